"""A modem that stops answering: the request comes back after its time-out
(30 s for time_out 0) and the server goes on serving. Slow, hence a file of
its own that CTest runs in parallel with the others."""
import time

import vxtest
from vxcelmond import CelmondRig, atclient, modemsim

R = modemsim.Response


def test_silent_modem_times_out():
    vxtest.celmond_path()

    def body():
        with CelmondRig() as rig:
            rig.sim.set("AT+SLOW", R(silent=True))
            took = []
            for n, time_out in enumerate((3, 0)):
                t = time.monotonic()
                r = rig.at("AT+SLOW", "+SLOW", time_out=time_out, wait=60)
                end = time.monotonic()
                # An ordinary client sees every failure as 5.
                assert r["ret_val"] == 5 and r["at_report_str"] == "", r
                # At least the time-out after the request, and at most a
                # little more than it after the command went out (the status
                # poll that goes first and the client's start do not count).
                sent = rig.sim.wait_command("AT+SLOW", count=n + 1)[n]["mono"]
                took.append((end - t, end - sent))
            assert took[0][0] >= 3 and took[0][1] < 6, took
            assert took[1][0] >= 30 and took[1][1] < 34, took
            assert rig.log().count(b"timeout and msg.time_out = 30 ") >= 1
            # The server still serves (a status poll may come in between).
            r = rig.at("AT+CSQ", "+CSQ")
            assert (r["ret_val"], r["at_report_str"]) == (2, "+CSQ: 20,99")
            # SIGTERM during a silent command ends the server cleanly. Only
            # that command goes unanswered: a status poll running meanwhile
            # would otherwise wait out its own time-outs first.
            rig.sim.set("AT+CSQ", R(silent=True))
            q = rig.queue()
            q.post(atclient.build_at_msg(3, 0, cmd=b"AT+CSQ", match=b"+CSQ"))
            rig.sim.wait_command("AT+CSQ", count=2)
            time.sleep(0.3)
            rig.signal(15)
            assert rig.wait_exit(30) == 0
            assert rig.read("/var/at/clmsv.pid") is None
            for proj in "rs":
                try:
                    atclient.queue_id(proj)
                    raise AssertionError("queue %s still there" % proj)
                except OSError:
                    pass
    vxtest.sandbox_call(body, timeout=120)

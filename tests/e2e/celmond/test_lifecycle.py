"""The server's life: fatal signals, removal of its queue, a second
instance, a flooding client, a once query that keeps failing."""
import signal
import subprocess
import threading
import time

import vxtest
from vxcelmond import CelmondRig, atclient, modemsim

R = modemsim.Response


def queues_gone(rig):
    for proj in "rs":
        try:
            atclient.queue_id(proj)
            return False
        except OSError:
            pass
    return rig.read("/var/at/clmsv.pid") is None


def test_fatal_signals_and_queue_removal():
    vxtest.celmond_path()

    def body():
        for how in ("SIGSEGV", "SIGBUS", "SIGABRT", "SIGHUP", "ipcrm"):
            with CelmondRig() as rig:
                assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
                if how == "ipcrm":
                    atclient.remove_queue(atclient.queue_id("r"))
                else:
                    rig.signal(getattr(signal, how))
                assert rig.wait_exit(15) == 0, how
                assert queues_gone(rig), how
                if how == "ipcrm":
                    assert b"clm state machine go to exit!" in rig.log()
                else:
                    assert b"main thread exited sigjmp" in rig.log(), how
                assert b"AT Server exit!" in rig.log()
    vxtest.sandbox_call(body, timeout=120)


def test_second_instance_leaves_the_first_alone():
    vxtest.celmond_path()

    def body():
        with CelmondRig() as rig:
            rcv = atclient.queue_id("r")
            out = subprocess.run([vxtest.celmond_path()], env=rig.env, timeout=20,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            assert out.returncode == 0
            rig.wait_log(b"Create CLM pid file error,exit!")
            time.sleep(0.5)
            assert atclient.queue_id("r") == rcv
            assert int(rig.read("/var/at/clmsv.pid")) == rig.pid
            assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
        assert rig.status == 0
    vxtest.sandbox_call(body, timeout=60)


def test_flooding_client_and_failing_once_query():
    vxtest.celmond_path()

    def body():
        with CelmondRig() as rig:
            # 500 requests as fast as the queue takes them, replies read by
            # another thread: every one is answered, in order.
            q = rig.queue()
            replies = []

            def reader():
                while len(replies) < 500:
                    replies.append(q.reply(timeout=30, want_signal=False))
            t = threading.Thread(target=reader)
            t.start()
            for i in range(500):
                q.post(atclient.build_at_msg(3, 0, seq=i, cmd=b"AT+CSQ", match=b"+CSQ"),
                       signal_server=(i % 7 == 0))
            t.join(240)
            assert len(replies) == 500
            assert [r["seq"] for r in replies] == list(range(500))
            assert all(r["ret_val"] == 2 for r in replies)
        assert rig.status == 0

        # ATE0 refused: the once query keeps failing, yet clients are served
        # (a starved client would wait for good; one status poll goes first,
        # not a command's 30-second time-out).
        rig = CelmondRig(start=False)
        rig.sim.set("ATE0", R(final="ERROR"))
        with rig:
            rig.start()
            for _ in range(3):
                t0 = time.monotonic()
                r = rig.at("AT+CSQ", "+CSQ")
                assert r["ret_val"] == 2
                assert time.monotonic() - t0 < 20
            assert rig.sim.commands().count("ATE0") >= 1
        assert rig.status == 0
    vxtest.sandbox_call(body, timeout=400)

"""A probed port that answers the port-mode commands with nothing but
ERROR is given up after two 30-tick waits (about 62 s); the next port's
answer is used. Slow: a file of its own."""
import signal
import time

import vxtest
from vxcelmond import CelmondRig, modemsim, wait_for

R = modemsim.Response


def test_probe_skips_a_port_that_only_says_error():
    vxtest.celmond_path()

    def body():
        with CelmondRig() as rig:
            with open(rig.path("/proc/proc_user_umts"), "wb"):
                pass
            for port, answer in ((0, None), (1, "^GETPORTMODE: MDM:0,DIAG:1,PCUI:2")):
                rig.sim.set("AT", R(), port=port)
                for cmd in ("AT^GETPORTMODE", "AT^GETPORTMODE?"):
                    rig.sim.set(cmd, R([answer]) if answer else R(final="ERROR"), port=port)
            t0 = time.monotonic()
            rig.signal(signal.SIGUSR2)
            wait_for(lambda: rig.read("/proc/proc_user_umts") != b"", 90, "the port map")
            took = time.monotonic() - t0
            assert 61 <= took <= 70, took
            assert rig.read("/proc/proc_user_umts") == \
                b"modem:ttyUSB0\nvoice:ttyUSB1\npcui:ttyUSB2\n"
            assert rig.sim.commands(port=0) == ["ATE0", "AT", "AT^GETPORTMODE", "AT^GETPORTMODE?"]
            assert b"==write at^getportmode? cmd err==" in rig.log()
            rig.wait_log(b"sigjumpretcode=100=")
            rig.wait_log(b"==AT_IDLE_S start==", count=2)
            assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
        assert rig.status == 0
    vxtest.sandbox_call(body, timeout=150)

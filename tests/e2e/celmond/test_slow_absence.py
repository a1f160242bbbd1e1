"""With the stick absent the server looks for it for about 92 s, then
resets (ending the dial-up and SMS daemons named in their pid files) and
looks again. Slow: a file of its own, run in parallel with the others."""
import subprocess
import sys
import time

import vxtest
from vxcelmond import CelmondRig, wait_for


def test_absent_stick_cycle():
    vxtest.celmond_path()

    def body():
        daemons = [subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
                   for _ in range(2)]
        try:
            with CelmondRig(start=False) as rig:
                for rel, p in zip(("/var/at/pppd.pid", "/var/run/kirnd.pid"), daemons):
                    with open(rig.path(rel), "w") as f:
                        f.write("%d\n" % p.pid)
                rig.start(plugged=False)
                # Timed from the first attempt on: the server's own start
                # takes a while on a loaded machine.
                rig.wait_log(b"Waiting usb pcui port up!")
                t0 = time.monotonic()
                wait_for(lambda: b"wait_wm_ready error" in rig.log(), 110, "the 46 attempts")
                took = time.monotonic() - t0
                assert 88 <= took <= 100, took
                wait_for(lambda: all(p.poll() is not None for p in daemons), 30, "the daemons")
                assert [p.returncode for p in daemons] == [-15, -15]
                assert b"Reset Wireless Module" in rig.log()
                assert rig.read("/var/at/umts_state") == b"2\n"
                assert rig.voice_of(1026) == []  # never present, never announced
                # Plugged in during the next round: found within seconds.
                rig.sim.replug()
                rig.wait_log(b"==AT_IDLE_S start==", timeout=15)
                wait_for(lambda: rig.voice_of(1026), 30, "the 1026 record")
                assert rig.voice_of(1026) == [b"\x01\x00\x01" + bytes(249)]
                assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
            assert rig.status == 0
        finally:
            for p in daemons:
                if p.poll() is None:
                    p.kill()
                p.wait()
    vxtest.sandbox_call(body, timeout=180)

"""The port layout probe on SIGUSR2: the map written for the USB driver and
the command port found again afterwards."""
import os
import signal

import vxtest
from vxcelmond import CelmondRig, modemsim, wait_for

R = modemsim.Response

# port-mode answer, port map
CASES = [
    ("^GETPORTMODE: TYPE: WCDMA: generic,MDM:0,DIAG:1,PCUI:2",
     b"modem:ttyUSB0\nvoice:ttyUSB1\npcui:ttyUSB2\n"),
    ("^GETPORTMODE: TYPE: WCDMA: generic,MDM:0,PCUI:2", b"modem:ttyUSB0\npcui:ttyUSB2\n"),
    # The port digit must lie inside the answer.
    ("^GETPORTMODE: MDM:3,PCUI", b"modem:ttyUSB3\n"),
]


def test_probe_writes_the_port_map_and_restarts():
    vxtest.celmond_path()

    def body():
        with CelmondRig() as rig:
            for answer, port_map in CASES:
                with open(rig.path("/proc/proc_user_umts"), "wb"):
                    pass
                # Port 0 answers the probe; the others stay silent.
                rig.sim.set("AT", R(), port=0)
                rig.sim.set("AT^GETPORTMODE", R([answer]), port=0)
                idles = rig.log().count(b"==AT_IDLE_S start==")
                starts = rig.sim.commands().count("AT+CMEE=1")
                rig.signal(signal.SIGUSR2)
                wait_for(lambda: rig.read("/proc/proc_user_umts") != b"", 30, "the port map")
                assert rig.read("/proc/proc_user_umts") == port_map, answer
                # The state machine starts over and finds the command port.
                rig.sim.wait_command("AT+CMEE=1", count=starts + 1)
                rig.wait_log(b"==AT_IDLE_S start==", count=idles + 1)
                assert b"sigjumpretcode=100=" in rig.log()
                assert b"parse the unknow datacard success" in rig.stdout()
                r = rig.at("AT+CSQ", "+CSQ")
                assert (r["ret_val"], r["at_report_str"]) == (2, "+CSQ: 20,99")
            assert rig.sim.commands(port=0)[:3] == ["ATE0", "AT", "AT^GETPORTMODE"]
            # Without the driver's file nothing is written and the server
            # carries on where it was.
            os.unlink(rig.path("/proc/proc_user_umts"))
            rig.signal(signal.SIGUSR2)
            rig.wait_log(b"Error opening file:")
            assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
            # SIGTERM still ends it cleanly after the jumps.
            rig.signal(signal.SIGINT)
            assert rig.wait_exit(30) == 0
    vxtest.sandbox_call(body, timeout=120)

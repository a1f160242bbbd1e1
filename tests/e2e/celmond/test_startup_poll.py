"""Start-up against the simulator and the 10-second status poll: the
command sequence, the event log, umts_state going 2, 0, 1 and the type 8
notification. Slow (several poll periods), hence a file of its own."""
import threading
import time

import vxtest
from vxcelmond import CelmondRig, modemsim, wait_for

R = modemsim.Response

STARTUP = ["AT+CMEE=1", "AT^SYSCFG=2,2,3FFFFFFF,1,2", "ATI"]
FIRST_POLL = ["ATE0", "AT^HWVER", "AT+CGMR", "AT^CPIN?", "AT+CLIP=1", "AT+CLVL=4", "AT^SYSINFO",
              "AT+COPS=3,2,,", "AT+COPS?"]
EVENTS = (b"USB-Ger\xe4t 'GW-3G' angesteckt. (UM101)\n"
          b"UMTS-Modem wurde initialisiert. (UM102)\n")


def test_startup_and_status_poll():
    vxtest.celmond_path()

    def body():
        rig = CelmondRig(start=False)
        rig.sim.set("AT^SYSINFO", R(["^SYSINFO:1,1,0,0,1,,0"]))
        states, stop = [], threading.Event()

        def watch():
            while not stop.is_set():
                v = rig.read("/var/at/umts_state", b"")
                if v and (not states or states[-1] != v):
                    states.append(v)
                time.sleep(0.005)
        w = threading.Thread(target=watch)
        w.start()
        try:
            with rig:
                rig.start(wait_idle=True)
                # On a slow machine the first poll may already have begun;
                # the start-up is followed by the first poll and nothing
                # else comes in between.
                assert rig.sim.commands()[:3] == STARTUP
                assert rig.read("/var/log/eventlog") == EVENTS
                rig.sim.wait_command("AT+COPS?", timeout=30)
                assert rig.sim.commands()[:3 + len(FIRST_POLL)] == STARTUP + FIRST_POLL
                assert rig.read("/var/at/umts_state") == b"0\n"
                # The network comes: SIM ready at the next poll.
                rig.sim.set("AT^SYSINFO", R(["^SYSINFO:2,3,0,5,1,,4"]))
                wait_for(lambda: rig.read("/var/at/umts_state") == b"1\n", 30, "umts_state 1")
                assert b"\n SIM card ready. \n" in rig.stdout()  # printed first
                rig.sim.wait_command("AT^SYSINFO", count=4, timeout=45)
                # Each poll starts with the first command after the last one
                # of the poll before (AT+COPS?): the polls' own lengths differ,
                # their starts are a tick period apart.
                log = [e for e in rig.sim.log if e["port"] == 2][3:]
                starts = [e["mono"] for i, e in enumerate(log)
                          if i == 0 or log[i - 1]["cmd"] == "AT+COPS?"][:4]
                gaps = [b - a for a, b in zip(starts, starts[1:])]
                assert len(gaps) == 3 and all(9 <= g <= 11 for g in gaps), gaps
                # The last poll's notification.
                sysinfo = rig.voice_of(8)[-1]
                assert sysinfo[:9] == bytes([0, 0, 2, 3, 0, 5, 1, 0, 5])
                assert sysinfo[9:] == bytes(243)
                assert rig.voice_of(8)[0][:9] == bytes([0, 0, 1, 1, 0, 0, 1, 0, 0])
                # Once done, the once query is not repeated.
                assert rig.sim.commands().count("AT^HWVER") == 1
                # Service with a SIM that is gone: ready, then down.
                rig.sim.set("AT^SYSINFO", R(["^SYSINFO:2,3,0,5,255,,4"]))
                wait_for(lambda: rig.read("/var/at/umts_state") == b"0\n", 30, "umts_state 0")
                assert b"\n SIM card down. \n" in rig.stdout()
            assert rig.status == 0
        finally:
            stop.set()
            w.join()
        assert [s.strip() for s in states] == [b"2", b"0", b"1", b"0"], states
    vxtest.sandbox_call(body, timeout=120)

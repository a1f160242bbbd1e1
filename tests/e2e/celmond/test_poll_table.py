"""Status poll results to /var/at/umts_state, per vendor class, as a
table: ^SYSINFO for most sticks, AT$SYSMODE for Bandluxe sticks."""
import vxtest
from vxcelmond import CelmondRig, modemsim, wait_for

R = modemsim.Response

# vendor, command, answer line, umts_state after the poll, once query sent
CASES = [
    ("Generic", "AT^SYSINFO", "^SYSINFO:2,3,0,5,1,,4", b"1\n", ["ATE0", "AT^HWVER", "AT+CGMR"]),
    ("Generic", "AT^SYSINFO", "^SYSINFO:1,1,0,0,1,,0", b"0\n", ["ATE0", "AT^HWVER", "AT+CGMR"]),
    # Service but the SIM gone: ready, then down in the same poll.
    ("Generic", "AT^SYSINFO", "^SYSINFO:2,3,0,5,255,,4", b"0\n", ["ATE0", "AT^HWVER", "AT+CGMR"]),
    ("ZTE", "AT^SYSINFO", "^SYSINFO:2,3,0,5,1,,4", b"1\n", ["ATE0"]),
    ("Bandluxe", "AT$SYSMODE", "$SYSMODE: WCDMA", b"1\n", ["ATE0"]),
    ("Bandluxe", "AT$SYSMODE", "$SYSMODE: NO SERVICE", b"0\n", ["ATE0"]),
    ("Bandluxe", "AT$SYSMODE", "$SYSMODE: ERROR", b"2\n", ["ATE0"]),
]


def test_poll_results_to_umts_state():
    vxtest.celmond_path()

    def body():
        for vendor, cmd, answer, state, once in CASES:
            case = (vendor, answer)
            rig = CelmondRig(start=False, vendor=vendor)
            rig.sim.set(cmd, R([answer]))
            with rig:
                rig.start()
                before = rig.read("/var/at/umts_state")
                # Unless the periodic poll came first on a slow machine, the
                # state is still the one the stick's arrival wrote.
                if cmd not in rig.sim.commands():
                    assert before == b"0\n", case
                rig.signal(42)   # a status poll now
                rig.sim.wait_command(cmd, timeout=30)
                rig.wait_log(b"==success return from at_handshake==")
                wait_for(lambda: rig.read("/var/at/umts_state") == state, 15, repr(case))
                cmds = rig.sim.commands()
                assert [c for c in cmds if c in ("ATE0", "AT^HWVER", "AT+CGMR")] == once, case
                other = "AT$SYSMODE" if cmd == "AT^SYSINFO" else "AT^SYSINFO"
                assert other not in cmds, case
                if vendor == "Bandluxe":
                    assert "AT+CLIP=1" not in cmds and "AT^CPIN?" not in cmds, case
            assert rig.status == 0, case
    vxtest.sandbox_call(body, timeout=120)

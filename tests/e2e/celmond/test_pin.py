"""SIM PIN handling: the PIN saved in NVRAM at each status poll and the PIN
record in flash after a modem start, as decision tables."""
import os

import vxtest
from vxcelmond import CelmondRig, wait_for

IMEI = "353142030000001"   # the simulator's ATI answer


def flash_record(imei, pin, autocheck):
    return (imei.encode().ljust(24, b"\0") + pin.encode().ljust(12, b"\0")
            + bytes([autocheck]) + bytes(3))


def start_rig(nvram=None, flash=None, sim_state="READY", attempts=3, pin="1234"):
    rig = CelmondRig(start=False)
    if nvram is not None:
        with open(rig.path("/var/flash/nvram"), "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in nvram.items()))
    if flash is not None:
        with open(rig.path("/var/flash/pininfo"), "wb") as f:
            f.write(flash)
    rig.sim.set_sim(sim_state, pin, attempts)
    rig.start()
    return rig


def poll(rig):
    """Runs one status poll now (real-time signal 42) and waits for its end."""
    n = rig.log().count(b"==success return from at_handshake==")
    n += rig.log().count(b"at_repetition_query error")
    os.kill(rig.pid, 42)
    wait_for(lambda: rig.log().count(b"==success return from at_handshake==")
             + rig.log().count(b"at_repetition_query error") > n, 30, "a status poll")


# nvram, sim state, attempts, PIN entries expected after two polls, bit 8
# set (no PIN query at the third poll), log line, state after
NVRAM_CASES = [
    ({"save_pin": "1234", "auto_validate_times": "3"}, "SIM PIN", 3, 1, True,
     b"Need pin validate!", "READY"),
    ({"save_pin": "1234", "auto_validate_times": "4"}, "SIM PIN", 3, 0, False,
     b"Need not validate!", "SIM PIN"),
    ({"save_pin": "1234"}, "READY", 3, 0, True, b"Need not validate!", "READY"),
    ({"save_pin": "1234"}, "SIM PUK", 0, 0, True, b"Need not validate!", "SIM PUK"),
    # A wrong saved PIN is tried once per modem start, not at every poll.
    ({"save_pin": "9999"}, "SIM PIN", 3, 1, False, b"Need pin validate!", "SIM PIN"),
    # Absent save_pin: an empty PIN is tried once.
    ({}, "SIM PIN", 3, 1, False, b"Need pin validate!", "SIM PIN"),
]


def test_nvram_pin_decisions():
    vxtest.celmond_path()

    def body():
        for nvram, state, attempts, entries, done, line, after in NVRAM_CASES:
            case = (nvram, state, attempts)
            with start_rig(nvram, sim_state=state, attempts=attempts) as rig:
                poll(rig)
                assert rig.read("/var/at/simreadystatus") == b"1\n", case
                poll(rig)
                sent = [c for c in rig.sim.commands() if c.startswith("AT^CPIN=")]
                assert len(sent) == entries, (case, sent)
                if entries and "save_pin" in nvram:
                    assert sent[0] == 'AT^CPIN="%s"' % nvram["save_pin"]
                assert line in rig.log(), case
                poll(rig)
                # The periodic poll may add polls of its own: look at the
                # last whole one (each poll sends one AT^SYSINFO, after its
                # PIN query); at least three have ended by now.
                cmds = rig.sim.commands()
                ends = [i for i, c in enumerate(cmds) if c == "AT^SYSINFO"]
                assert len(ends) >= 3, (case, cmds)
                more = cmds[ends[-2] + 1:ends[-1]].count("AT^CPIN?")
                assert more == (0 if done else 1), case
                assert rig.sim.sim_state == after, case
                log = rig.log()
                assert b"1234" not in log and b"9999" not in log, case
            assert rig.status == 0
    vxtest.sandbox_call(body, timeout=180)


# flash record, SIM state, PIN entered, autocheck byte afterwards
FLASH_CASES = [
    (flash_record(IMEI, "0000", 1), "SIM PIN", 'AT^CPIN="0000"', 1),
    (flash_record("111111111111111", "0000", 1), "SIM PIN", None, 0),
    (flash_record(IMEI, "0000", 0), "SIM PIN", None, 0),
    (flash_record(IMEI, "0000", 1), "READY", None, 1),
]


def test_flash_pin_decisions():
    vxtest.celmond_path()

    def body():
        for rec, state, entered, autocheck in FLASH_CASES:
            # Checked right after the modem start, before any status poll
            # (where the NVRAM path would run).
            with start_rig({}, rec, sim_state=state, pin="0000") as rig:
                # A status poll (starting with ATE0) may already have begun
                # on a slow machine: only what came before it counts.
                cmds = rig.sim.commands()
                start = cmds[:cmds.index("ATE0")] if "ATE0" in cmds else cmds
                sent = [c for c in start if c.startswith("AT^CPIN=")]
                assert sent == ([entered] if entered else []), (rec, sent)
                with open(rig.path("/var/flash/pininfo"), "rb") as f:
                    assert f.read()[36] == autocheck, rec
                assert b"0000\"" not in rig.log()
                assert b"get imei from flash success and imei=%s,autocheck=%d=" % (
                    rec[:15], rec[36]) in rig.log()
            assert rig.status == 0
    vxtest.sandbox_call(body, timeout=120)

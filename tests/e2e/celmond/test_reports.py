"""Unsolicited reports while idle: each report kind gives its exact
notification record on the voice queue or its stored image."""
import struct

import vxtest
from vxcelmond import CelmondRig, modemsim, wait_for

R = modemsim.Response


def rec(*head, text=None, text_at=0, tail=()):
    b = bytearray(252)
    b[:len(head)] = bytes(head)
    if text is not None:
        b[text_at:text_at + len(text)] = text
    for off, v in tail:
        b[off:off + len(v)] = v
    return bytes(b)


# report line, notification type, payload
NOTIFICATIONS = [
    ("RING", 2, rec(1, 0)),
    ('+CLIP: "01711234567",129,,,,0', 3, rec(1, 0, 129, 0, text=b"01711234567", text_at=4)),
    ("^ORIG:1,0", 4, rec(1, 0, 1, 0)),
    ("^CONN:1,0", 6, rec(1, 0, 1, 0)),  # prints its line once, before any ^CONF
    ("^CONF:1", 5, rec(1, 0, 1)),
    ("^CEND:1,65,104,16", 7, rec(1, 0, 1, 104, tail=[(4, struct.pack("=i", 65)), (11, b"\x10")])),
    ("^SIMST:255,1", 9, rec(1, 0, 255, 1)),
    ('+CCWA: "0301234",145,1', 10, rec(1, 0, text=b"0301234", text_at=2,
                                      tail=[(34, b"\x91\x01")])),
    ("+CSSI: 2", 11, rec(1, 0, 2)),
    ("+CSSU: 1", 12, rec(1, 0, 1)),
]

# report line, store, image name
STORES = [
    ("^SRVST:2", 5, "^SRVST"),
    ("^MODE:5,4", 7, "^MODE"),
    ("^DSFLOWRPT:00000010,00000000,00000000,0000000000000000,0000000000000000,0003E800,0003E800",
     8, "^DSFLOWRPT"),
]

DROPPED = ["^BOOT:20000000,0,0,0,72", "+CREG: 1", "^EARST", "^NOSUCH:1", "+CMT: ,24",
           "CONNECT 7200000", "+COLP: \"1\",129", "+CUSD: 0", "^CEND:", "+CLIP"]


def test_report_table():
    vxtest.celmond_path()

    def body():
        with CelmondRig() as rig:
            for line, mtype, payload in NOTIFICATIONS:
                n = len(rig.voice_of(mtype))
                rig.sim.inject(line)
                wait_for(lambda: len(rig.voice_of(mtype)) > n, 30, line)
                assert rig.voice_of(mtype)[-1] == payload, line
            assert b"\r\ncalled recv conn and ddsetex\r\n" in rig.stderr()
            assert b"\r\ncaller recv conf and ddsetex\r\n" in rig.stderr()
            for line, store, name in STORES:
                rig.sim.inject(line)
                wait_for(lambda: rig.get(store)["at_report_str"] == line, 30, line)
                g = rig.get(store)
                assert (g["ret_val"], g["at_match_str"]) == (2, name)
            # Dropped reports: nothing on the voice queue. A status poll
            # may post its own record (type 8) meanwhile; no report does.
            before = len(rig.voice)
            for line in DROPPED:
                rig.sim.inject(line)
            rig.sim.inject("^CONF:9")  # a marker after them
            wait_for(lambda: rig.voice_of(5)[-1:] == [rec(1, 0, 9)], 30, "the marker")
            assert [m for m in rig.voice[before:] if m[0] != 8] == [(5, rec(1, 0, 9))]
            # A full SIM memory is re-checked when fetched.
            rig.sim.inject('^SMMEMFULL: "SM"')
            rig.sim.set("AT+CPMS?", R(['+CPMS: "SM",20,20,"SM",20,20,"SM",20,20']))
            wait_for(lambda: rig.get(3)["at_report_str"] == '^SMMEMFULL: "SM"', 30, "store 3")
            rig.sim.set("AT+CPMS?", R(['+CPMS: "SM",19,20,"SM",19,20,"SM",19,20']))
            g = rig.get(3)
            assert (g["ret_val"], g["at_match_str"], g["at_report_str"]) == (0, "", "")
            assert rig.sim.commands().count("AT+CPMS?") == 2
        assert rig.status == 0
    vxtest.sandbox_call(body, timeout=120)

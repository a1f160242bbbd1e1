"""The AT server against the modem simulator: client requests, final
results, reports inside answers, save-to-file, two-phase SMS commands and
malformed requests. Each test runs one server in a sandbox of its own (own
IPC namespace for the queues, CELMOND_ROOT on a fresh fixture tree)."""
import os
import stat
import struct
import subprocess
import sys
import time

import vxtest
from vxcelmond import CelmondRig, atclient, modemsim, wait_for

R = modemsim.Response


def in_sandbox(fn):
    vxtest.celmond_path()  # skips when the server is not built
    vxtest.sandbox_call(fn, timeout=120)


def no_reply(rig, client_id):
    """True when the server left `client_id` without a reply. Requests are
    served in order: once a later request (client 2's) is answered, a reply
    for `client_id` would be queued already."""
    marker = atclient.Client(2, server_pid=rig.pid)
    marker.post(atclient.build_at_msg(2, 0, atclient.GET_REPORT_REQ, rep_type=1))
    marker.reply(timeout=30, want_signal=False)
    return atclient.msgrcv(marker.snd, atclient.AT_MSG_SIZE - 4, client_id,
                           atclient.IPC_NOWAIT | atclient.MSG_NOERROR) is None


# command, match, response, ret_val, at_report_str
ANSWERS = [
    ("AT+CSQ", "+CSQ", None, 2, b"+CSQ: 20,99"),
    ("AT+CGSN", "", R(["353142030000001"]), 2, b"353142030000001"),
    ("AT+CPBR=1", "+CPBR", R(['+CPBR: 1,"12345",129,"BOOK"']), 2,
     b'+CPBR: 1,"12345",129,"BOOK"'),
    # Every failure an ordinary client sees is 5, error lines kept.
    ("AT+CFUN=9", "+CFUN", R(final="+CME ERROR: 3"), 5, b"+CME ERROR: 3"),
    ("AT+CMGD=99", "+CMGD", R(final="+CMS ERROR: 321"), 5, b"+CMS ERROR: 321"),
    ("AT+BOGUS", "", R(final="ERROR"), 5, b""),
    ("ATD123;", "", R(final="NO CARRIER"), 5, b""),
    ("AT+CNUM", "+CNUM", R(["+CNUM: ,\"123\",129"], final="COMMAND NOT SUPPORT"), 5,
     b'+CNUM: ,"123",129'),
    # Lines without the match text belong to the answer; "+GCAP" looks like
    # a report and is dropped.
    ("ATI", "IMEI", None, 2, b"Manufacturer: genericModel: GW-3GRevision: 11.126.85.00.209"
     b"IMEI: 353142030000001"),
    # "OK" inside an answer line without the match text ends the command.
    ("AT+XNAME", "+XN", R(["LOOKUP"], final=None), 2, b""),
]


def test_answers_and_final_results():
    def body():
        with CelmondRig() as rig:
            for cmd, match, resp, ret, report in ANSWERS:
                if resp is not None:
                    rig.sim.set(cmd, resp)
                r = rig.at(cmd, match)
                assert (r["ret_val"], r["at_report_str"].encode("latin-1")) == (ret, report), \
                    (cmd, r)
                assert r["signalled"] and r["size"] == 2192 and r["report_terminated"], r
                assert r["client_id"] == 3 and r["reply_reserved"] == 0
                assert r["at_match_str"] == (match or "REP_CMD"), r
            # +CMGL is refused without reaching the modem.
            r = rig.at("AT+CMGL=4", "+CMGL")
            assert r["ret_val"] == 5
            assert not [c for c in rig.sim.commands() if "CMGL" in c]
            # A command of 600 characters goes out as 510 and a CR.
            rig.sim.clear_log()
            long_cmd = "AT+X" + "Y" * 596
            rig.sim.set(long_cmd[:510], R())
            r = rig.at(long_cmd, "")
            entry = rig.sim.wait_command(long_cmd[:510])[0]
            assert entry["raw"] == long_cmd[:510].encode() + b"\r"
            assert rig.alive()
        assert rig.status == 0
    in_sandbox(body)


def test_reports_inside_answers_and_while_idle():
    def body():
        with CelmondRig() as rig:
            rig.sim.set("AT+COPS?", R(['+COPS: 0,2,"26201",2'], before=["^RSSI:11"],
                                      after=["^MODE:5,4", "^FOO:1"]))
            r = rig.at("AT+COPS?", "+COPS")
            assert (r["ret_val"], r["at_report_str"]) == (2, '+COPS: 0,2,"26201",2')
            # Reports that came with the answer were stored: RSSI 11 in
            # WCDMA mode (5) is 35 %, level 3 while rising.
            g = rig.get(2)
            assert (g["ret_val"], g["at_match_str"], g["at_report_str"]) == (2, "^RSSI", "^RSSI:3")
            g = rig.get(7)
            assert (g["ret_val"], g["at_match_str"], g["at_report_str"]) == \
                (2, "^MODE", "^MODE:5,4")
            # Reports while idle: notifications on the voice queue.
            rig.sim.inject("RING")
            rig.sim.inject('+CLIP: "01711234567",129,,,,0')
            wait_for(lambda: rig.voice_of(3), 30, "the +CLIP record")
            ring = rig.voice_of(2)[0]
            assert ring == b"\x01\x00" + bytes(250)
            clip = rig.voice_of(3)[0]
            assert clip[:4] == bytes([1, 0, 129, 0])
            assert clip[4:36] == b"01711234567".ljust(32, b"\0")
            assert clip[36:] == bytes(252 - 36)
            # Empty stores answer cleared images; 15 is not a store.
            for rep in (4, 6, 14, 15, 1):
                g = rig.get(rep)
                assert (g["ret_val"], g["at_match_str"], g["at_report_str"]) == (0, "", ""), rep
        assert rig.status == 0
    in_sandbox(body)


def test_new_message_signal_and_list():
    def body():
        with CelmondRig() as rig:
            # A stand-in SMS daemon that records real-time signal 48.
            marker = rig.path("/tmp/sms-signalled")
            code = ("import signal,sys,time\n"
                    "signal.signal(48, lambda s,f: open(%r,'a').write('48\\n'))\n"
                    "open(%r + '.ready','w').close()\n"
                    "time.sleep(300)\n" % (marker, marker))
            sms = subprocess.Popen([sys.executable, "-c", code])
            try:
                wait_for(lambda: os.path.exists(marker + ".ready"), 30, "the SMS daemon")
                with open(rig.path("/var/at/kirnd.pid"), "w") as f:
                    f.write("%d\n" % sms.pid)
                rig.sim.inject('+CMTI: "SM",3')
                wait_for(lambda: os.path.exists(marker), 30, "signal 48")
                g = rig.get(0)
                assert (g["ret_val"], g["at_report_str"]) == (2, "SM,3;")
                g = rig.get(0)
                assert (g["ret_val"], g["at_report_str"]) == (5, "")
                # A message delivered directly (+CMT) is dropped.
                rig.sim.inject('+CMT: ,24')
                rig.sim.inject('+CDSI: "SM",9')
                wait_for(lambda: open(marker).read().count("48") == 2, 30, "second signal")
                assert rig.get(0)["at_report_str"] == "SM,9;"
            finally:
                sms.kill()
                sms.wait()
        assert rig.status == 0
    in_sandbox(body)


def test_burst_longer_than_the_ring():
    def body():
        with CelmondRig() as rig:
            # An answer of 3600 bytes split at awkward places, with reports
            # between its lines: the answer is cut at 2048 characters, the
            # reports all arrive.
            lines, want = [], b""
            for i in range(60):
                line = "+XLIST: %03d,%s" % (i, "D" * 44)
                lines.append(line)
                want += line.encode()
                lines.append("^CONF:%d" % (i % 200 + 1))
            rig.sim.set("AT+XLIST", R(lines, splits=range(7, 7200, 333)))
            r = rig.at("AT+XLIST", "+XLIST")
            assert r["ret_val"] == 2
            assert r["at_report_str"].encode() == want[:2048]
            wait_for(lambda: len(rig.voice_of(5)) == 60, 30, "60 ^CONF records")
            assert [p[2] for p in rig.voice_of(5)] == [i % 200 + 1 for i in range(60)]
            # A burst of reports in one write while idle.
            burst = b"".join(modemsim.frame("^CONF:%d" % (i + 1)) for i in range(150))
            rig.sim.send_raw(burst)
            wait_for(lambda: len(rig.voice_of(5)) == 210, 30, "the burst")
            assert [p[2] for p in rig.voice_of(5)[60:]] == list(range(1, 151))
        assert rig.status == 0
    in_sandbox(body)


def test_save_to_file():
    def body():
        with CelmondRig() as rig:
            rig.sim.set("AT^OPL?", R(["^OPL: 26201,0-65535,1", "^OPL: 26202,0-65535,2"]))
            r = rig.at("AT^OPL?", "^OPL:", save=True)
            path = rig.path("/tmp/atrsp/OPL:")
            assert (r["ret_val"], r["at_report_str"]) == (2, path)
            with open(path, "rb") as f:
                assert f.read() == b"^OPL: 26201,0-65535,1\r\n^OPL: 26202,0-65535,2\r\n"
            st = os.lstat(rig.path("/tmp/atrsp"))
            assert stat.S_IMODE(st.st_mode) == 0o700
            assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
            # An error answer removes the file.
            rig.sim.set("AT^PNN?", R(["^PNN: 1,\"X\""], final="+CME ERROR: 100"))
            r = rig.at("AT^PNN?", "^PNN:", save=True)
            assert r["ret_val"] == 5
            assert not os.path.exists(rig.path("/tmp/atrsp/PNN:"))
            # Unsafe names never become paths; the answer is still consumed.
            victim = rig.path("/tmp/victim")
            for match in ("^../victim", "^a/b"):
                rig.sim.set("AT^EVIL", R(["^EVIL line", "../victim"]))
                r = rig.at("AT^EVIL", match, save=True)
                assert (r["ret_val"], r["at_report_str"]) == (2, ""), r
            assert not os.path.exists(victim)
            # A planted link is not followed.
            os.symlink(victim, rig.path("/tmp/atrsp/LNK"))
            rig.sim.set("AT^LNK", R(["^LNK: 1"]))
            r = rig.at("AT^LNK", "^LNK", save=True)
            assert r["ret_val"] == 2 and r["at_report_str"] == ""
            assert not os.path.exists(victim)
            # The next command is not disturbed by the earlier ones.
            assert rig.at("AT+CSQ", "+CSQ")["at_report_str"] == "+CSQ: 20,99"
        assert rig.status == 0
    in_sandbox(body)


def test_two_phase_sms():
    def body():
        with CelmondRig() as rig:
            rig.sim.set("AT+CMGS=*", R(["+CMGS: 7"], prompt=True, delay=0.4))
            rig.sim.clear_log()
            r = rig.at("AT+CMGS=5\rhello\x1a", "+CMGS")
            assert (r["ret_val"], r["at_report_str"]) == (2, "+CMGS: 7")
            log = [e for e in rig.sim.log if e["port"] == 2]
            names = [e["cmd"] for e in log]
            i = names.index("AT+CMGS=5")
            assert names[i:i + 3] == ["AT+CMGS=5", "<PROMPT>", "<SMS>hello"], names
            assert log[i]["raw"] == b"AT+CMGS=5\r"
            assert log[i + 2]["raw"] == b"hello\x1a"
            # The modem refusing the command: no body is sent.
            rig.sim.set("AT+CMGW=*", R(final="+CMS ERROR: 302"))
            r = rig.at("AT+CMGW=3\rbody\x1a", "+CMGW")
            assert (r["ret_val"], r["at_report_str"]) == (4, "+CMS ERROR: 302")
            assert not [c for c in rig.sim.commands() if c.startswith("<SMS>body")]
            assert b"body" not in rig.sim.received()
            # Without a CR nothing is sent and the reply says so.
            r = rig.at("AT+CMGS=5", "+CMGS")
            assert (r["ret_val"], r["at_match_str"], r["at_report_str"]) == (8, "", "")
            assert rig.sim.commands().count("AT+CMGS=5") == 1
        assert rig.status == 0
    in_sandbox(body)


def test_malformed_and_special_requests():
    def body():
        with CelmondRig() as rig:
            q = rig.queue()
            # Client ids from 9 up are consumed without a reply.
            q.post(atclient.build_at_msg(9, 0, cmd=b"AT+CSQ", match=b"+CSQ"))
            assert no_reply(rig, 9)
            # Unknown request types: a cleared reply with 8.
            snd = atclient.queue_id("s")
            q.post(atclient.build_at_msg(4, 0, 7, cmd=b"AT+CSQ", match=b"+CSQ"))
            m = wait_for(lambda: atclient.msgrcv(snd, 2188, 4, atclient.IPC_NOWAIT), 30,
                         "the reply")
            rep = atclient.parse_reply(struct.pack("=i", m[0]) + m[1])
            assert (rep["ret_val"], rep["at_report_str"], rep["reply_reserved"]) == (8, b"", 0)
            # pid -1 or 1 in a request: the reply is queued, nobody is
            # signalled (a bystander that SIGUSR2 would end stays alive).
            bystander = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"])
            try:
                for pid in (-1, 1):
                    q.post(atclient.build_at_msg(6, pid, cmd=b"AT+CSQ", match=b"+CSQ"))
                    m = wait_for(lambda: atclient.msgrcv(snd, 2188, 6, atclient.IPC_NOWAIT), 30,
                                 "the reply")
                    assert atclient.parse_reply(struct.pack("=i", m[0]) + m[1])["ret_val"] == 2
                # A signal would have gone out before the next request is served.
                assert no_reply(rig, 6)
                time.sleep(0.2)
                assert bystander.poll() is None
            finally:
                bystander.kill()
                bystander.wait()
            # Oversized and undersized messages are consumed, never spin.
            q.post_raw(7, b"\0" * 4 + b"\0" * 4 + b"AT+CSQ" + b"x" * 6000)
            q.post_raw(7, b"\0\0")
            wait_for(lambda: atclient.msg_count(q.rcv) == 0, 30, "the queue to empty")
            r = rig.at("AT+CSQ", "+CSQ")
            assert r["ret_val"] == 2
            # The voice client gets a type 1 record instead of a reply.
            q8 = atclient.Client(8, server_pid=rig.pid)
            q8.post(atclient.build_at_msg(8, 0, cmd=b"AT+CSQ", match=b"+CSQ"))
            wait_for(lambda: rig.voice_of(1), 30, "the type 1 record")
            assert rig.voice_of(1)[0] == b"\x01\x01\x00" + bytes(249)
            rig.sim.set("AT+VTS=1", R(final="ERROR"))
            q8.post(atclient.build_at_msg(8, 0, cmd=b"AT+VTS=1"))
            wait_for(lambda: len(rig.voice_of(1)) == 2, 30, "the second type 1 record")
            assert rig.voice_of(1)[1][:3] == b"\x01\x00\x00"
            assert no_reply(rig, 8)
            # The virtual-command deposit: only ^PPPD is kept, without a reply.
            q.post(atclient.build_at_msg(3, 0, atclient.AT_VIR_QEQ,
                                         reply_view=(2, b"^NOPE", b"x")))
            q.post(atclient.build_at_msg(3, 0, atclient.AT_VIR_QEQ,
                                         reply_view=(2, b"^PPPD", b"^PPPD:1,up")))
            assert no_reply(rig, 3)
            g = rig.get(12)
            assert (g["ret_val"], g["at_match_str"], g["at_report_str"]) == \
                (2, "^PPPD", "^PPPD:1,up")
            assert rig.alive()
        assert rig.status == 0
    in_sandbox(body)

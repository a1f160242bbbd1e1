#!/usr/bin/python3
"""A client of the AT server's System V queues, for tests and by hand.

The records are laid out here from the protocol's offset tables, not from
the server's header, so that a test through this client also checks the
server's layout. A request goes on the 'r' queue (keys from ftok("/bin")),
the server is woken with real-time signal 41, the client waits for SIGUSR2
and takes its reply (message type = its client id) from the 's' queue.
Notifications are read from the 'v' queue.

    atclient.py [--server-pid PID | --pidfile FILE] at CMD [--match M]
                [--client N] [--timeout S] [--save] [--wait S]
    atclient.py ... get REP_TYPE
    atclient.py ... voice [--count N] [--wait S]
    atclient.py ... raw HEX --type T        (bytes after the 4-byte type)

Each prints JSON (one object per reply or notification).
"""
import argparse
import ctypes
import ctypes.util
import errno
import json
import os
import signal
import struct
import sys
import time

# ---- Record layout (offsets from the protocol tables) -----------------------------

AT_MSG_SIZE = 2192
OFF_CLIENT_ID = 0
OFF_PID = 4
OFF_REQ_TYPE = 8
OFF_REP_TYPE = 12
OFF_RESERVED = 16
OFF_SEQ = 20
OFF_SAVE_TO_FILE = 24
OFF_TIME_OUT = 28
OFF_AT_CMD_STR = 32          # request view, 512 bytes
AT_CMD_STR_LEN = 512
OFF_AT_MATCH_OK_STR = 544    # request view, 100 bytes
AT_MATCH_OK_STR_LEN = 100
OFF_RET_VAL = 32             # reply view
OFF_AT_MATCH_STR = 36        # reply view, 100 bytes
AT_MATCH_STR_LEN = 100
OFF_AT_REPORT_STR = 136      # reply view, 2049 bytes
AT_REPORT_STR_LEN = 2049
OFF_REPLY_RESERVED = 2188

OTHER_MSG_SIZE = 256         # 4-byte type + 252-byte payload
OTHER_PAYLOAD = 252

AT_REQ, ACTIVE_REPORT, GET_REPORT_REQ, AT_VIR_QEQ = 0, 1, 2, 3
SIG_REQUEST = 41

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long,
                         ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t
_libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

IPC_NOWAIT = 0o4000
MSG_NOERROR = 0o10000
IPC_RMID = 0
IPC_STAT = 2
LONG = ctypes.sizeof(ctypes.c_long)


def _err(what):
    e = ctypes.get_errno()
    return OSError(e, "%s: %s" % (what, os.strerror(e)))


def ftok(proj, path="/bin"):
    k = _libc.ftok(path.encode(), ord(proj) if isinstance(proj, str) else proj)
    if k == -1:
        raise _err("ftok")
    return k


def queue_id(proj, create=False):
    qid = _libc.msgget(ftok(proj), (0o1000 | 0o660) if create else 0)
    if qid < 0:
        raise _err("msgget %s" % proj)
    return qid


def msgsnd(qid, mtype, body, flags=0):
    """Sends `body` (the record's bytes after its 4-byte type)."""
    buf = ctypes.create_string_buffer(struct.pack("l", mtype) + body, LONG + len(body))
    if _libc.msgsnd(qid, buf, len(body), flags) < 0:
        raise _err("msgsnd")


def msgrcv(qid, size, mtype=0, flags=0):
    """(type, body) of one message, or None with IPC_NOWAIT and nothing there."""
    buf = ctypes.create_string_buffer(LONG + size)
    n = _libc.msgrcv(qid, buf, size, mtype, flags)
    if n < 0:
        e = ctypes.get_errno()
        if e == errno.ENOMSG:
            return None
        raise OSError(e, "msgrcv: " + os.strerror(e))
    raw = buf.raw
    return struct.unpack("l", raw[:LONG])[0], raw[LONG:LONG + n]


def msg_count(qid):
    """Messages waiting in a queue (msg_qnum from IPC_STAT)."""
    ds = ctypes.create_string_buffer(256)
    if _libc.msgctl(qid, IPC_STAT, ds) < 0:
        raise _err("msgctl")
    # struct msqid_ds on x86-64 glibc: ipc_perm (48), 3 times (24), then
    # __msg_cbytes, msg_qnum.
    return struct.unpack_from("L", ds.raw, 48 + 24 + 8)[0]


def remove_queue(qid):
    _libc.msgctl(qid, IPC_RMID, None)


def _put_str(rec, off, size, text):
    if isinstance(text, str):
        text = text.encode("latin-1")
    text = text[:size]
    rec[off:off + len(text)] = text


def _cstr(b):
    return b.split(b"\0", 1)[0]


def build_at_msg(client_id=3, pid=0, req_type=AT_REQ, rep_type=0, reserved=0, seq=0,
                 save_to_file=0, time_out=0, cmd=b"", match=b"", reply_view=None):
    """A 2192-byte at_msg. `reply_view` = (ret_val, at_match_str,
    at_report_str) builds the reply layout instead of the request view."""
    rec = bytearray(AT_MSG_SIZE)
    for off, v in ((OFF_CLIENT_ID, client_id), (OFF_PID, pid), (OFF_REQ_TYPE, req_type),
                   (OFF_REP_TYPE, rep_type), (OFF_RESERVED, reserved), (OFF_SEQ, seq),
                   (OFF_SAVE_TO_FILE, save_to_file), (OFF_TIME_OUT, time_out)):
        struct.pack_into("=i", rec, off, v)
    if reply_view is not None:
        ret, m, r = reply_view
        struct.pack_into("=i", rec, OFF_RET_VAL, ret)
        _put_str(rec, OFF_AT_MATCH_STR, AT_MATCH_STR_LEN, m)
        _put_str(rec, OFF_AT_REPORT_STR, AT_REPORT_STR_LEN, r)
    else:
        _put_str(rec, OFF_AT_CMD_STR, AT_CMD_STR_LEN, cmd)
        _put_str(rec, OFF_AT_MATCH_OK_STR, AT_MATCH_OK_STR_LEN, match)
    return bytes(rec)


def parse_reply(rec):
    """The fields of a reply record (bytes of the whole 2192-byte record)."""
    g = lambda off: struct.unpack_from("=i", rec, off)[0]  # noqa: E731
    return {
        "client_id": g(OFF_CLIENT_ID), "pid": g(OFF_PID), "req_type": g(OFF_REQ_TYPE),
        "rep_type": g(OFF_REP_TYPE), "reserved": g(OFF_RESERVED), "seq": g(OFF_SEQ),
        "save_to_file": g(OFF_SAVE_TO_FILE), "time_out": g(OFF_TIME_OUT),
        "ret_val": g(OFF_RET_VAL),
        "at_match_str": _cstr(rec[OFF_AT_MATCH_STR:OFF_AT_MATCH_STR + AT_MATCH_STR_LEN]),
        "at_report_str": _cstr(rec[OFF_AT_REPORT_STR:OFF_AT_REPORT_STR + AT_REPORT_STR_LEN]),
        "report_terminated": rec[OFF_AT_REPORT_STR + AT_REPORT_STR_LEN - 1] == 0,
        "reply_reserved": g(OFF_REPLY_RESERVED),
    }


class Client:
    """One client of the server (its own client id)."""

    def __init__(self, client_id=3, server_pid=None, pidfile=None):
        self.client_id = client_id
        self.server_pid = server_pid
        self.pidfile = pidfile
        self.rcv = queue_id("r")     # the server's receive queue
        self.snd = queue_id("s")     # replies
        self._voice = None

    @property
    def voice_q(self):
        if self._voice is None:
            self._voice = queue_id("v")
        return self._voice

    def _server(self):
        if self.server_pid:
            return self.server_pid
        if self.pidfile:
            with open(self.pidfile) as f:
                return int(f.read().split()[0])
        return None

    def post(self, rec, signal_server=True):
        """Puts a whole record on the request queue and signals the server."""
        msgsnd(self.rcv, struct.unpack_from("=i", rec, 0)[0], rec[4:])
        pid = self._server()
        if signal_server and pid:
            os.kill(pid, SIG_REQUEST)

    def post_raw(self, mtype, body, signal_server=True):
        msgsnd(self.rcv, mtype, body)
        pid = self._server()
        if signal_server and pid:
            os.kill(pid, SIG_REQUEST)

    def reply(self, timeout=40, want_signal=True):
        """Waits for SIGUSR2 (when asked for) and the reply record."""
        deadline = time.monotonic() + timeout
        got_signal = None
        if want_signal:
            left = max(0.0, deadline - time.monotonic())
            got_signal = signal.sigtimedwait([signal.SIGUSR2], left) is not None
        while True:
            m = msgrcv(self.snd, AT_MSG_SIZE - 4, self.client_id, IPC_NOWAIT | MSG_NOERROR)
            if m is not None:
                rec = struct.pack("=i", m[0] & 0xffffffff if m[0] < 0 else m[0]) + m[1]
                r = parse_reply(rec.ljust(AT_MSG_SIZE, b"\0"))
                r["signalled"] = got_signal
                r["size"] = len(m[1]) + 4
                return r
            if time.monotonic() >= deadline:
                raise TimeoutError("no reply for client %d" % self.client_id)
            time.sleep(0.005)

    def request(self, rec, timeout=40, want_signal=True):
        if want_signal:
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR2])
        self.post(rec)
        return self.reply(timeout, want_signal)

    def at(self, cmd, match="", timeout=40, time_out=0, save_to_file=0, want_signal=True,
           pid=None):
        rec = build_at_msg(self.client_id, os.getpid() if pid is None else pid, AT_REQ,
                           time_out=time_out, save_to_file=save_to_file, cmd=cmd, match=match)
        return self.request(rec, timeout, want_signal and pid is None)

    def get(self, rep_type, timeout=40):
        rec = build_at_msg(self.client_id, os.getpid(), GET_REPORT_REQ, rep_type=rep_type)
        return self.request(rec, timeout)

    def voice(self, timeout=5):
        """(type, payload bytes) of the next notification, or None."""
        deadline = time.monotonic() + timeout
        while True:
            m = msgrcv(self.voice_q, OTHER_PAYLOAD, 0, IPC_NOWAIT | MSG_NOERROR)
            if m is not None:
                return m
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.005)


def _jsonable(r):
    return {k: (v.decode("latin-1") if isinstance(v, bytes) else v) for k, v in r.items()}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--server-pid", type=int)
    ap.add_argument("--pidfile")
    ap.add_argument("--client", type=int, default=3)
    sub = ap.add_subparsers(dest="op", required=True)
    a_at = sub.add_parser("at")
    a_at.add_argument("cmd")
    a_at.add_argument("--match", default="")
    a_at.add_argument("--timeout", type=int, default=0, help="time_out field")
    a_at.add_argument("--save", action="store_true")
    a_at.add_argument("--wait", type=float, default=40)
    a_get = sub.add_parser("get")
    a_get.add_argument("rep_type", type=int)
    a_get.add_argument("--wait", type=float, default=40)
    a_voice = sub.add_parser("voice")
    a_voice.add_argument("--count", type=int, default=1)
    a_voice.add_argument("--wait", type=float, default=5)
    a_raw = sub.add_parser("raw")
    a_raw.add_argument("hex")
    a_raw.add_argument("--type", type=int, required=True)
    a = ap.parse_args(argv)
    c = Client(a.client, a.server_pid, a.pidfile)
    if a.op == "at":
        cmd = a.cmd.encode("latin-1").decode("unicode_escape").encode("latin-1")
        print(json.dumps(_jsonable(c.at(cmd, a.match, a.wait, a.timeout, int(a.save)))))
    elif a.op == "get":
        print(json.dumps(_jsonable(c.get(a.rep_type, a.wait))))
    elif a.op == "voice":
        for _ in range(a.count):
            m = c.voice(a.wait)
            if m is None:
                break
            print(json.dumps({"type": m[0], "payload_hex": m[1].hex()}))
    elif a.op == "raw":
        c.post_raw(a.type, bytes.fromhex(a.hex))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A 3G modem simulator on pseudo-terminals, for testing the AT server.

The simulator publishes its serial ports at ROOT/dev/ttyUSB0..N-1 (links to
pty slaves) and a USB driver view at ROOT/proc/UsbModem naming the vendor
and the command (PCUI) port. It answers AT commands from a settable table
with V1 framing ("\\r\\n" TEXT "\\r\\n"), echoes while echo is on (at power-on
and after ATE1; ATE0 turns it off), can split answers at chosen byte
positions with delays, inject unsolicited reports at any moment (also inside
an answer and in the same write as the final result), stay silent, be
unplugged and plugged back, and keeps a SIM with PIN state. Every command it
receives is logged with its raw bytes and a timestamp.

Use it in-process (ModemSim) or as a program with a control socket:

    modemsim.py --root DIR --control SOCK [--pcui 2] [--vendor Generic]

The control socket speaks one JSON object per line; each request gets one
JSON line back ({"ok": true, ...} or {"ok": false, "error": ...}). Requests:
{"op": "set", "cmd": "AT+CSQ", "lines": [...], "final": "OK", ...},
{"op": "inject", "text": "^RSSI:15"}, {"op": "raw", "data_hex": "..."},
{"op": "silent", "on": true}, {"op": "unplug"}, {"op": "replug"},
{"op": "sim", "state": "SIM PIN", "pin": "1234", "attempts": 3},
{"op": "log"}, {"op": "clear_log"}, {"op": "echo", "on": false},
{"op": "quit"}.
"""
import argparse
import json
import os
import select
import socket
import sys
import threading
import time
import tty

FINAL_RESULTS = ("OK", "ERROR", "+CME ERROR: 3", "+CMS ERROR: 500", "NO CARRIER", "NO ANSWER",
                 "COMMAND NOT SUPPORT", "TOO MANY PARAMETERS")

ATI_ANSWER = ["Manufacturer: generic", "Model: GW-3G", "Revision: 11.126.85.00.209",
              "IMEI: 353142030000001", "+GCAP: +CGSM,+DS,+ES"]


class Response:
    """How the simulator answers one command.

    lines     answer lines before the final result
    final     final result text, or None for no final result
    before    lines sent before `lines` (e.g. an unsolicited report)
    after     lines sent in the same write right after the final result
    splits    byte positions at which the answer is cut into writes
    delay     seconds to wait before each write (and before the first)
    silent    say nothing at all
    prompt    answer with the SMS prompt "\\r\\n> " and read a body up to ^Z;
              then `lines`/`final` are sent
    raw       bytes sent as they are instead of the framed answer
    """

    def __init__(self, lines=(), final="OK", before=(), after=(), splits=(), delay=0.0,
                 silent=False, prompt=False, raw=None):
        self.lines = list(lines)
        self.final = final
        self.before = list(before)
        self.after = list(after)
        self.splits = sorted(splits)
        self.delay = delay
        self.silent = silent
        self.prompt = prompt
        self.raw = raw

    @classmethod
    def from_dict(cls, d):
        d = dict(d)
        raw = d.pop("raw_hex", None)
        if raw is not None:
            d["raw"] = bytes.fromhex(raw)
        return cls(**d)

    def payload(self):
        if self.raw is not None:
            return self.raw
        out = b""
        for line in self.before + self.lines:
            out += frame(line)
        if self.final is not None:
            out += frame(self.final)
        for line in self.after:
            out += frame(line)
        return out


def frame(text):
    if isinstance(text, str):
        text = text.encode("latin-1")
    return b"\r\n" + text + b"\r\n"


def default_table():
    t = {
        "AT": Response(),
        "ATE0": Response(),
        "ATE1": Response(),
        "AT+CMEE=1": Response(),
        "AT^SYSCFG=2,2,3FFFFFFF,1,2": Response(),
        "ATI": Response(ATI_ANSWER),
        "AT^HWVER": Response(['^HWVER:"CD1TCPU"']),
        "AT+CGMR": Response(["11.126.85.00.209"]),
        "AT+CLIP=1": Response(),
        "AT+CLVL=4": Response(),
        "AT^SYSINFO": Response(["^SYSINFO:2,3,0,5,1,,4"]),
        "AT+COPS=3,2,,": Response(),
        "AT+COPS?": Response(['+COPS: 0,2,"26201",2']),
        "AT+CSQ": Response(["+CSQ: 20,99"]),
        "AT+CPMS?": Response(['+CPMS: "SM",3,20,"SM",3,20,"SM",3,20']),
        "AT$SYSMODE": Response(["$SYSMODE: WCDMA"]),
        "ATA": Response(),
        "AT+CMGS=*": Response(["+CMGS: 7"], prompt=True),
        "AT+CMGW=*": Response(["+CMGW: 4"], prompt=True),
    }
    return t


class Port:
    """One simulated serial port: a pty whose slave is linked at
    ROOT/dev/ttyUSB<n>."""

    def __init__(self, sim, index):
        self.sim = sim
        self.index = index
        self.master = None
        self.slave = None
        self.slave_name = None
        self.buf = b""
        self.sms_body = None   # bytes of an SMS body while one is being read
        self.sms_response = None
        self.received = bytearray()  # every byte read, until clear_log()
        # Counts plugs and unplugs: an answer begun on one pty never goes
        # out on the next one, even when it got the same descriptor number.
        self.generation = 0

    @property
    def link(self):
        return os.path.join(self.sim.root, "dev", "ttyUSB%d" % self.index)

    def plug(self):
        self.generation += 1
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.slave_name = os.ttyname(self.slave)
        self.buf = b""
        self.sms_body = None
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.slave_name, self.link)

    def unplug(self):
        self.generation += 1
        if os.path.lexists(self.link):
            os.unlink(self.link)
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def write(self, data):
        fd = self.master
        if fd is None:
            return
        view = memoryview(data)
        while view:
            try:
                n = os.write(fd, view)
            except OSError:
                return
            view = view[n:]


class ModemSim:
    """The simulated stick. Thread-safe; start() launches the port thread."""

    def __init__(self, root, pcui=2, ports=4, vendor="Generic", echo=True):
        self.root = root
        self.pcui = pcui
        self.vendor = vendor
        self.power_on_echo = echo
        self.echo = echo
        self.table = default_table()
        self.port_tables = {}          # port index -> {command: Response}
        self.silent = False
        self.sim_state = "READY"
        self.sim_pin = "1234"
        self.sim_attempts = 3
        self.sim_puk_attempts = 10
        self.log = []                  # dicts: t, port, raw, cmd
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        os.makedirs(os.path.join(root, "dev"), exist_ok=True)
        os.makedirs(os.path.join(root, "proc"), exist_ok=True)
        self.ports = [Port(self, i) for i in range(ports)]
        self.plugged = False
        self._stop_r, self._stop_w = os.pipe()
        self._thread = None

    # ---- set-up -------------------------------------------------------------

    def start(self):
        self.replug()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def close(self):
        os.write(self._stop_w, b"x")
        if self._thread:
            self._thread.join(5)
        with self.lock:
            for p in self.ports:
                p.unplug()
            self.plugged = False
        os.close(self._stop_r)
        os.close(self._stop_w)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False

    def _write_usbmodem(self, present):
        path = os.path.join(self.root, "proc", "UsbModem")
        text = "Vendor: %s\n" % self.vendor
        if present:
            text += "PCUI: ttyUSB%d\n" % self.pcui
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.rename(path + ".tmp", path)

    def unplug(self):
        """The stick goes away: links removed, ptys hung up."""
        with self.lock:
            self._write_usbmodem(False)
            for p in self.ports:
                p.unplug()
            self.plugged = False
        self._wake()

    def replug(self):
        """The stick (re)appears with fresh ports and power-on state."""
        with self.lock:
            for p in self.ports:
                p.unplug()
                p.plug()
            self.echo = self.power_on_echo
            self.plugged = True
            self._write_usbmodem(True)
        self._wake()

    def _wake(self):
        os.write(self._stop_w, b"w")

    # ---- behaviour ----------------------------------------------------------

    def set(self, cmd, response=None, port=None, **kw):
        """Sets the answer to `cmd` (exact text, or a prefix ending in '*')."""
        r = response if response is not None else Response(**kw)
        with self.lock:
            if port is None:
                self.table[cmd] = r
            else:
                self.port_tables.setdefault(port, {})[cmd] = r

    def set_sim(self, state=None, pin=None, attempts=None):
        with self.lock:
            if state is not None:
                self.sim_state = state
            if pin is not None:
                self.sim_pin = pin
            if attempts is not None:
                self.sim_attempts = attempts

    def inject(self, text, port=None):
        """Sends an unsolicited report now."""
        self.send_raw(frame(text), port)

    def send_raw(self, data, port=None):
        with self.lock:
            self.ports[self.pcui if port is None else port].write(data)

    def commands(self, port=None):
        """The command texts received so far (on the command port)."""
        with self.lock:
            p = self.pcui if port is None else port
            return [e["cmd"] for e in self.log if e["port"] == p]

    def wait_command(self, cmd, timeout=30, count=1, port=None):
        """Waits until `cmd` has been received `count` times; returns the
        log entries of it."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                p = self.pcui if port is None else port
                hits = [e for e in self.log if e["cmd"] == cmd and e["port"] == p]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%r not received %d times; log: %r"
                                       % (cmd, count, [e["cmd"] for e in self.log][-40:]))
                self.cond.wait(left)

    def clear_log(self):
        with self.lock:
            self.log = []
            for p in self.ports:
                p.received = bytearray()

    def received(self, port=None):
        """Every byte read from a port (the command port by default) since
        the last clear_log(), whether or not it made a command line."""
        with self.lock:
            return bytes(self.ports[self.pcui if port is None else port].received)

    # ---- the port loop ------------------------------------------------------

    def _run(self):
        while True:
            with self.lock:
                fds = {p.master: p for p in self.ports if p.master is not None}
            try:
                ready, _, _ = select.select(list(fds) + [self._stop_r], [], [], 0.5)
            except (OSError, ValueError):
                continue
            if self._stop_r in ready:
                if os.read(self._stop_r, 64).endswith(b"x"):
                    return
            for fd in ready:
                if fd == self._stop_r or fd not in fds:
                    continue
                # An unplug and replug during the wait may have given the
                # number to a new port that has nothing to read: look again
                # under the lock, or the read blocks the thread for good.
                with self.lock:
                    port = fds[fd]
                    if port.master != fd:
                        continue
                    gen = port.generation
                    try:
                        if not select.select([fd], [], [], 0)[0]:
                            continue
                        data = os.read(fd, 4096)
                    except OSError:
                        continue
                if data:
                    self._received(port, data, gen)

    def _received(self, port, data, gen):
        with self.lock:
            # Bytes of a pty that was unplugged since they were read.
            if port.master is None or port.generation != gen:
                return
            port.received += data
            if port.sms_body is not None:
                self._sms_body(port, data)
                return
            if self.echo and not self.silent:
                port.write(data)
            port.buf += data
            while b"\r" in port.buf and port.generation == gen:
                raw, port.buf = port.buf.split(b"\r", 1)
                text = raw.strip(b"\n").decode("latin-1")
                if not text:
                    continue
                self._log(port, raw + b"\r", text)
                self._answer(port, text)
                if port.sms_body is not None:
                    rest, port.buf = port.buf, b""
                    if rest:
                        self._sms_body(port, rest)
                    return

    def _log(self, port, raw, text):
        self.log.append({"t": time.time(), "mono": time.monotonic(), "port": port.index,
                         "raw": raw, "cmd": text})
        self.cond.notify_all()

    def _sms_body(self, port, data):
        port.sms_body += data
        for end in (b"\x1a", b"\x1b"):
            if end in port.sms_body:
                body, _ = port.sms_body.split(end, 1)
                self._log(port, body + end, "<SMS>" + body.decode("latin-1"))
                r = port.sms_response
                port.sms_body = None
                port.sms_response = None
                if end == b"\x1a":
                    self._send(port, Response(r.lines, r.final, r.before, r.after, r.splits))
                return

    def _lookup(self, port, text):
        tables = [self.port_tables.get(port.index, {})]
        if port.index == self.pcui:
            tables.append(self.table)
        up = text.upper()
        for t in tables:
            for k, r in t.items():
                if k.upper() == up:
                    return r
        for t in tables:
            for k, r in t.items():
                if k.endswith("*") and up.startswith(k[:-1].upper()):
                    return r
        return None

    def _sim_answer(self, text):
        up = text.upper()
        if up in ("AT^CPIN?",):
            if self.sim_state == "READY":
                return Response(["^CPIN: READY,,%d,%d,10,3" % (self.sim_puk_attempts,
                                                               self.sim_attempts)])
            return Response(["^CPIN: %s,%d,%d,%d,10,3" % (self.sim_state, self.sim_attempts,
                                                          self.sim_puk_attempts,
                                                          self.sim_attempts)])
        if up == "AT+CPIN?":
            return Response(["+CPIN: %s" % self.sim_state])
        for key in ("AT^CPIN=", "AT+CPIN="):
            if up.startswith(key):
                pin = text[len(key):].strip().strip('"')
                if self.sim_state != "SIM PIN":
                    return Response(final="+CME ERROR: 3")
                if pin == self.sim_pin:
                    self.sim_state = "READY"
                    return Response()
                self.sim_attempts = max(0, self.sim_attempts - 1)
                if self.sim_attempts == 0:
                    self.sim_state = "SIM PUK"
                return Response(final="+CME ERROR: 16")
        return None

    def _answer(self, port, text):
        if self.silent:
            return
        r = self._lookup(port, text)
        if r is None and port.index == self.pcui:
            r = self._sim_answer(text)
        up = text.upper()
        if up == "ATE0":
            self.echo = False
        elif up == "ATE1":
            self.echo = True
        if r is None:
            if port.index != self.pcui:
                return  # the other ports say nothing unless told to
            r = Response(final="ERROR")
        if r.silent:
            return
        if r.prompt:
            port.sms_body = b""
            port.sms_response = r
            if r.delay and not self._pause(port, r.delay):
                return
            self._log(port, b"", "<PROMPT>")
            port.write(b"\r\n> ")
            return
        self._send(port, r)

    def _pause(self, port, delay):
        """Waits `delay` without the lock, so tests can act meanwhile; false
        when the port was unplugged (and maybe plugged back) meanwhile, which
        ends the answer."""
        gen = port.generation
        self.lock.release()
        try:
            time.sleep(delay)
        finally:
            self.lock.acquire()
        return port.master is not None and port.generation == gen

    def _send(self, port, r):
        data = r.payload()
        cuts = [0] + [c for c in r.splits if 0 < c < len(data)] + [len(data)]
        for a, b in zip(cuts, cuts[1:]):
            if r.delay and not self._pause(port, r.delay):
                return
            port.write(data[a:b])


# ---- Control socket ------------------------------------------------------------------

def handle_request(sim, req):
    op = req.get("op")
    if op == "set":
        d = {k: v for k, v in req.items() if k not in ("op", "cmd", "port")}
        sim.set(req["cmd"], Response.from_dict(d), port=req.get("port"))
    elif op == "inject":
        sim.inject(req["text"], req.get("port"))
    elif op == "raw":
        sim.send_raw(bytes.fromhex(req["data_hex"]), req.get("port"))
    elif op == "silent":
        sim.silent = bool(req.get("on", True))
    elif op == "echo":
        sim.echo = bool(req.get("on", True))
    elif op == "unplug":
        sim.unplug()
    elif op == "replug":
        sim.replug()
    elif op == "sim":
        sim.set_sim(req.get("state"), req.get("pin"), req.get("attempts"))
    elif op == "log":
        with sim.lock:
            entries = [{"t": e["t"], "port": e["port"], "cmd": e["cmd"], "raw_hex": e["raw"].hex()}
                       for e in sim.log]
        return {"ok": True, "log": entries}
    elif op == "clear_log":
        sim.clear_log()
    elif op == "quit":
        return {"ok": True, "quit": True}
    else:
        return {"ok": False, "error": "unknown op %r" % op}
    return {"ok": True}


def serve_control(sim, path):
    """Serves the control socket until a "quit" request."""
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # The socket appears under its name only once it listens: a client that
    # waits for the name never connects too early.
    tmp = "%s.%d.tmp" % (path, os.getpid())
    srv.bind(tmp)
    srv.listen(4)
    os.rename(tmp, path)
    try:
        while True:
            conn, _ = srv.accept()
            with conn, conn.makefile("rwb") as f:
                for line in f:
                    try:
                        reply = handle_request(sim, json.loads(line))
                    except Exception as e:  # noqa: BLE001 - reported to the client
                        reply = {"ok": False, "error": repr(e)}
                    f.write(json.dumps(reply).encode() + b"\n")
                    f.flush()
                    if reply.get("quit"):
                        return
    finally:
        srv.close()
        os.unlink(path)


class ControlClient:
    """Talks to a simulator's control socket."""

    def __init__(self, path, timeout=30):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.f = self.sock.makefile("rwb")

    def request(self, **req):
        self.f.write(json.dumps(req).encode() + b"\n")
        self.f.flush()
        reply = json.loads(self.f.readline())
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        return reply

    def close(self):
        self.f.close()
        self.sock.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--control", required=True)
    ap.add_argument("--pcui", type=int, default=2)
    ap.add_argument("--ports", type=int, default=4)
    ap.add_argument("--vendor", default="Generic")
    ap.add_argument("--no-echo", action="store_true")
    a = ap.parse_args(argv)
    sim = ModemSim(a.root, pcui=a.pcui, ports=a.ports, vendor=a.vendor, echo=not a.no_echo)
    with sim:
        serve_control(sim, a.control)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A scripted FTP server on raw sockets, for replies real servers never
send: USER answered with 230, a PASV address elsewhere, replies without
separators, SIZE refused or huge, multi-line and over-long replies, data
connections that close early.

    with Server(files={"pub/f.bin": b"..."}, replies={"SIZE": "550 no"}) as srv:
        ... srv.port ...
    srv.commands -> every command line received, in order
    srv.uploads  -> {name: bytes} stored by STOR

Default behaviour is a small, well-behaved server: greeting 220, USER 331,
PASS 230, PASV/EPSV with a listener on the loopback, SIZE, REST, RETR,
STOR, ALLO, ABOR, QUIT. `replies` overrides the reply to a command (text
with "\\r\\n" between lines, or a callable(argument, server) returning it);
`greeting` replaces the greeting. Stdlib only; one connection at a time.
"""
import socket
import threading


class Server:
    def __init__(self, *, files=None, replies=None, greeting="220 ftpsim ready", host="127.0.0.1",
                 pasv_host="127,0,0,1"):
        self.files = dict(files or {})
        self.replies = dict(replies or {})
        self.greeting = greeting
        self.pasv_host = pasv_host
        self.commands = []
        self.uploads = {}
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.host = host
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._conn = None
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self._conn = conn
            try:
                if not self._stop.is_set():
                    self._session(conn)
            except OSError:
                pass
            finally:
                with self._lock:
                    self._conn = None
                    conn.close()

    def _send(self, conn, text):
        conn.sendall(text.encode() + b"\r\n")

    def _listen_data(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        lst = socket.socket(family, socket.SOCK_STREAM)
        lst.bind((self.host, 0))
        lst.listen(1)
        lst.settimeout(10)
        return lst

    def _session(self, conn):
        f = conn.makefile("rb")
        self._send(conn, self.greeting)
        data_listener = None
        rest = 0
        while True:
            line = f.readline()
            if not line:
                return
            line = line.rstrip(b"\r\n").decode(errors="replace")
            self.commands.append(line)
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            if cmd in self.replies:
                r = self.replies[cmd]
                text = r(arg, self) if callable(r) else r
                if text is not None:
                    self._send(conn, text)
                    if cmd not in ("PASV", "EPSV", "RETR", "STOR"):
                        continue
                    if cmd in ("RETR", "STOR") and not text.startswith("1"):
                        continue
                    if cmd in ("PASV", "EPSV") and not text.startswith("2"):
                        continue
            if cmd == "USER":
                self._send(conn, "331 password please")
            elif cmd == "PASS":
                self._send(conn, "230 logged in")
            elif cmd in ("TYPE", "CWD", "ALLO"):
                self._send(conn, "200 ok")
            elif cmd in ("PASV", "EPSV"):
                data_listener = self._listen_data()
                p = data_listener.getsockname()[1]
                if cmd not in self.replies:
                    if cmd == "PASV":
                        self._send(conn, "227 Entering Passive Mode (%s,%d,%d)" % (self.pasv_host, p >> 8, p & 255))
                    else:
                        self._send(conn, "229 Entering Extended Passive Mode (|||%d|)" % p)
            elif cmd == "SIZE":
                if arg in self.files:
                    self._send(conn, "213 %d" % len(self.files[arg]))
                else:
                    self._send(conn, "550 no such file")
            elif cmd == "REST":
                rest = int(arg)
                self._send(conn, "350 restarting")
            elif cmd == "RETR":
                if arg not in self.files or data_listener is None:
                    self._send(conn, "550 no such file")
                    continue
                if "RETR" not in self.replies:
                    self._send(conn, "150 sending")
                d, _ = data_listener.accept()
                try:
                    d.sendall(self.files[arg][rest:])
                except OSError:
                    pass
                d.close()
                data_listener.close()
                data_listener = None
                rest = 0
                self._send(conn, "226 done")
            elif cmd == "STOR":
                if "STOR" not in self.replies:
                    self._send(conn, "150 receiving")
                d, _ = data_listener.accept()
                chunks = []
                while True:
                    piece = d.recv(65536)
                    if not piece:
                        break
                    chunks.append(piece)
                d.close()
                data_listener.close()
                data_listener = None
                self.uploads[arg] = b"".join(chunks)
                self._send(conn, "226 stored")
            elif cmd == "ABOR":
                self._send(conn, "225 no transfer")
            elif cmd == "QUIT":
                self._send(conn, "221 bye")
                return
            else:
                self._send(conn, "502 not here")

    def stop(self):
        """Stop serving. The thread is woken (shutdown() ends a blocked
        accept() or recv()) and has ended before the listening socket is
        closed: a thread still about to accept() on a closed descriptor
        would take a connection of the next socket that reuses its number."""
        self._stop.set()
        with self._lock:
            for s in (self.sock, self._conn):
                if s is not None:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        self._thread.join(10)
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

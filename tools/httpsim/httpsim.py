"""A scripted HTTP peer on raw sockets, for what real servers never send:
odd status lines, bad header names, over-long lines, truncated bodies, bad
chunk sizes, redirect loops, stalls before and during TLS.

    with Server([Reply(b"HTTP/1.1 200 OK\\r\\n..."), ...]) as srv:
        ... srv.port ...
    srv.requests  -> list of raw request bytes, one per connection
    srv.peers     -> (address, port) each connection came from

Each accepted connection takes the next Reply of the script (the last one
repeats). A Reply reads the request head (and a body announced by
Content-Length) unless read=False, waits `stall` seconds, sends `data`, and
closes (or, with hold=True, keeps the connection open until the server
stops). With tls=(certfile, keyfile) the listening socket speaks TLS.

Stdlib only; one thread accepts, one thread serves each connection; every
socket is closed by stop().
"""
import socket
import ssl
import threading


class Reply:
    def __init__(self, data=b"", *, stall=0.0, read=True, hold=False, chunks=None, gap=0.0):
        self.data = data
        self.stall = stall
        self.read = read
        self.hold = hold
        self.chunks = chunks   # list of bytes sent one by one, `gap` seconds apart
        self.gap = gap


def response(status_line, headers=(), body=b"", length=True):
    """Bytes of a response: status line, headers (pairs or raw lines), an
    automatic Content-Length unless length is False, the body."""
    if isinstance(status_line, str):
        status_line = status_line.encode()
    out = [status_line + b"\r\n"]
    for h in headers:
        if isinstance(h, tuple):
            h = ("%s: %s" % h).encode()
        elif isinstance(h, str):
            h = h.encode()
        out.append(h + b"\r\n")
    if length:
        out.append(b"Content-Length: %d\r\n" % len(body))
    out.append(b"\r\n")
    return b"".join(out) + body


def chunked(*pieces, last=b"0\r\n\r\n"):
    """A chunked body of the given pieces (bytes, or raw size-line text)."""
    out = []
    for p in pieces:
        if isinstance(p, str):
            out.append(p.encode())
        else:
            out.append(b"%x\r\n" % len(p) + p + b"\r\n")
    return b"".join(out) + last


def read_request(conn, limit=1 << 20):
    """The request head and the body its Content-Length announces."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return data
        data += piece
        if len(data) > limit:
            return data
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = int(value.strip())
            except ValueError:
                length = 0
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    return head + b"\r\n\r\n" + rest


class Server:
    def __init__(self, script, *, host="127.0.0.1", port=0, tls=None):
        self.script = list(script)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(*tls)
        self.requests = []
        self.peers = []        # (address, port) of each connection
        self.connections = 0
        self._open = []
        self._workers = []
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.peers.append(peer[:2])
                index = self.connections
                self.connections += 1
                self._open.append(conn)
            reply = self.script[min(index, len(self.script) - 1)]
            worker = threading.Thread(target=self._serve, args=(conn, reply), daemon=True)
            with self._lock:
                self._workers.append(worker)
            worker.start()

    def _serve(self, conn, reply):
        try:
            if not reply.read and reply.stall:
                self._stop.wait(reply.stall)
                if self._stop.is_set():
                    return
            if self.ctx:
                conn = self.ctx.wrap_socket(conn, server_side=True)
                with self._lock:
                    self._open.append(conn)
            if reply.read:
                req = read_request(conn)
                with self._lock:
                    self.requests.append(req)
                if reply.stall:
                    self._stop.wait(reply.stall)
            if reply.data:
                conn.sendall(reply.data)
            for piece in reply.chunks or ():
                conn.sendall(piece)
                if reply.gap:
                    self._stop.wait(reply.gap)
            if reply.hold:
                self._stop.wait()
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with self._lock:  # never while stop() wakes it
                try:
                    conn.close()  # no TLS close alert: like a server that just hangs up
                except OSError:
                    pass

    @staticmethod
    def _wake(sock):
        # shutdown() ends a blocked accept(), recv() or send() at once; the
        # base class's, so that a TLS socket is not sent a close alert.
        try:
            socket.socket.shutdown(sock, socket.SHUT_RDWR)
        except OSError:
            pass

    def stop(self):
        """Stop serving. Every thread that uses a socket is woken and has
        ended before any socket is closed: a closed descriptor's number goes
        to the next socket this process opens (often the next Server's), and
        a thread still about to call accept() or recv() with it would take
        that server's connection."""
        self._stop.set()
        self._wake(self.sock)
        self._thread.join(10)
        with self._lock:
            conns, workers = list(self._open), list(self._workers)
            for c in conns:
                self._wake(c)
        for w in workers:
            w.join(10)
        for c in conns + [self.sock]:
            try:
                c.close()  # no TLS close alert: like a server that just hangs up
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

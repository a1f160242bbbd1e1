"""A scripted DNS responder on UDP for the gateway's stub resolver: server
order, wrong identifiers, silence, alias chains, answer counts and hostile
replies.

    with Responder(handler, addrs=("127.0.0.1", "::1")) as dns:
        ...
    dns.queries -> list of Query(server, id, name, qtype, raw)

`handler(query)` returns the reply bytes, or None to stay silent. The
helpers build replies: answer(query, records, ...) with records made by
a_record / aaaa_record / cname_record, or raw bytes for hostile cases.

Stdlib only; one thread per listening address; stop() closes everything.
"""
import select
import socket
import struct
import threading
from dataclasses import dataclass

TYPE_A, TYPE_CNAME, TYPE_AAAA = 1, 5, 28


@dataclass
class Query:
    server: str
    id: int
    name: str
    qtype: int
    raw: bytes
    question: bytes   # the question section as sent


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def parse_query(raw, server):
    """The identifier, name and type of a query (None if it is not one)."""
    if len(raw) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", raw[:6])
    pos, labels = 12, []
    while pos < len(raw) and raw[pos]:
        n = raw[pos]
        labels.append(raw[pos + 1:pos + 1 + n].decode(errors="replace"))
        pos += 1 + n
    pos += 1
    if pos + 4 > len(raw):
        return None
    qtype, _ = struct.unpack("!HH", raw[pos:pos + 4])
    return Query(server, qid, ".".join(labels), qtype, raw, raw[12:pos + 4])


def record(name, rtype, rdata, ttl=60, rclass=1):
    """One resource record; `name` is text or raw encoded bytes."""
    owner = name if isinstance(name, bytes) else encode_name(name)
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def a_record(name, addr, **kw):
    return record(name, TYPE_A, socket.inet_pton(socket.AF_INET, addr), **kw)


def aaaa_record(name, addr, **kw):
    return record(name, TYPE_AAAA, socket.inet_pton(socket.AF_INET6, addr), **kw)


def cname_record(name, target, **kw):
    return record(name, TYPE_CNAME, encode_name(target), **kw)


def answer(query, records=(), *, id_delta=0, rcode=0, qr=True, ancount=None, question=True):
    """A reply to `query` holding `records` (bytes each)."""
    flags = (0x8000 if qr else 0) | 0x0100 | 0x0080 | (rcode & 0xf)
    count = len(records) if ancount is None else ancount
    head = struct.pack("!HHHHHH", (query.id + id_delta) & 0xffff, flags,
                       1 if question else 0, count, 0, 0)
    return head + (query.question if question else b"") + b"".join(records)


class Responder:
    def __init__(self, handler, addrs=("127.0.0.1", "::1"), port=53):
        self.handler = handler
        self.queries = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._socks = []
        for addr in addrs:
            family = socket.AF_INET6 if ":" in addr else socket.AF_INET
            s = socket.socket(family, socket.SOCK_DGRAM)
            s.bind((addr, port))
            self._socks.append((addr, s))
        self._threads = [threading.Thread(target=self._serve, args=(a, s), daemon=True)
                         for a, s in self._socks]
        for t in self._threads:
            t.start()

    def _serve(self, addr, sock):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([sock], [], [], 0.1)
                if not ready:
                    continue
                raw, peer = sock.recvfrom(4096)
            except OSError:
                return
            q = parse_query(raw, addr)
            if q is None:
                continue
            with self._lock:
                self.queries.append(q)
            reply = self.handler(q)
            if reply is not None:
                try:
                    sock.sendto(reply, peer)
                except OSError:
                    pass

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(10)  # (at once, unless a loaded machine delays the thread)
        for _, s in self._socks:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

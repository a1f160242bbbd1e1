"""The simulators themselves: the scripted HTTP peer and the DNS responder
do what the transfer tests rely on, checked with plain sockets and curl."""
import socket
import struct
import subprocess
import time

from vxhttp import scenario
import dnssim
import httpsim
from httpsim import Reply, Server, chunked, response


def test_http_simulator():
    def run():
        out = {}
        script = [Reply(response("HTTP/1.1 200 OK", [("X-A", "1")], b"body")),
                  Reply(b"raw bytes", stall=0.05)]
        with Server(script) as srv:
            url = "http://127.0.0.1:%d/p" % srv.port
            out["curl"] = subprocess.run(["curl", "-sS", "-i", url], stdout=subprocess.PIPE, timeout=20).stdout
            s = socket.create_connection(("127.0.0.1", srv.port))
            s.sendall(b"POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz")
            out["second"] = s.recv(100)
            s.close()
            s = socket.create_connection(("127.0.0.1", srv.port))
            s.sendall(b"GET /again HTTP/1.1\r\n\r\n")
            out["third"] = s.recv(100)  # the last reply repeats
            s.close()
            out["requests"] = srv.requests
            out["connections"] = srv.connections
        with Server([Reply(b"early", read=False)]) as srv:
            s = socket.create_connection(("127.0.0.1", srv.port))
            out["unread"] = s.recv(100)
            s.close()
        return out

    r = scenario(run)
    assert r["curl"].startswith(b"HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\n\r\nbody")
    assert r["second"] == b"raw bytes" and r["third"] == b"raw bytes"
    assert r["requests"][1] == b"POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"
    assert r["requests"][0].startswith(b"GET /p HTTP/1.1\r\n")
    assert r["connections"] == 3 and r["unread"] == b"early"
    assert chunked(b"ab", "zz\r\n") == b"2\r\nab\r\nzz\r\n0\r\n\r\n"
    assert httpsim.response("HTTP/1.1 204 X", length=False) == b"HTTP/1.1 204 X\r\n\r\n"


def test_dns_simulator():
    def run():
        def handler(q):
            if q.name == "quiet.example":
                return None
            return dnssim.answer(q, [dnssim.a_record(q.name, "192.0.2.7")], id_delta=q.qtype == 28)
        out = []
        with dnssim.Responder(handler) as dns:
            for server, family, name, qtype in (("127.0.0.1", socket.AF_INET, "a.example", 1),
                                                ("::1", socket.AF_INET6, "b.example", 28),
                                                ("127.0.0.1", socket.AF_INET, "quiet.example", 1)):
                s = socket.socket(family, socket.SOCK_DGRAM)
                # An answer may take a while on a loaded machine; silence
                # is what the quiet name shows in half a second.
                s.settimeout(0.5 if name == "quiet.example" else 30)
                s.sendto(struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + dnssim.encode_name(name)
                         + struct.pack("!HH", qtype, 1), (server, 53))
                try:
                    out.append(s.recv(512))
                except socket.timeout:
                    out.append(None)
                s.close()
            # The silent query is recorded by the responder's thread.
            deadline = time.monotonic() + 30
            while len(dns.queries) < 3 and time.monotonic() < deadline:
                time.sleep(0.01)
            queries = [(q.server, q.id, q.name, q.qtype) for q in dns.queries]
        return out, queries

    (a, b, quiet), queries = scenario(run)
    assert queries == [("127.0.0.1", 0x1234, "a.example", 1), ("::1", 0x1234, "b.example", 28),
                       ("127.0.0.1", 0x1234, "quiet.example", 1)]
    qid, flags, qd, an = struct.unpack("!HHHH", a[:8])
    assert (qid, flags & 0x8000, qd, an) == (0x1234, 0x8000, 1, 1)
    assert a.endswith(b"\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x07")
    assert struct.unpack("!H", b[:2])[0] == 0x1235  # the identifier was shifted on purpose
    assert quiet is None


def test_http_simulator_stop_ends_its_threads_before_closing():
    # A stopped server's threads are gone, so none of them can take a
    # connection of the server that opens next (and reuses the closed
    # descriptor numbers), whatever state each connection was left in.
    def run():
        servers, clients = [], []
        for reply in (Reply(hold=True), Reply(read=False, stall=60), Reply(b"HTTP/1.1 200 OK\r\n\r\n")):
            srv = Server([reply])
            c = socket.create_connection(("127.0.0.1", srv.port))
            c.sendall(b"GET / HTTP/1.1\r\n\r\n")
            clients.append(c)
            servers.append(srv)
        for srv in servers:
            deadline = time.monotonic() + 30
            while srv.connections == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            srv.stop()
        leftover = [t.is_alive() for srv in servers for t in [srv._thread] + srv._workers]
        rounds = []
        for i in range(50):
            with Server([Reply(b"HTTP/1.1 200 OK\r\n\r\n")]) as a:
                with socket.create_connection(("127.0.0.1", a.port)) as c:
                    c.sendall(b"GET /%d HTTP/1.1\r\n\r\n" % i)
                    c.recv(100)
            rounds.append(a.requests)
        for c in clients:
            c.close()
        return leftover, rounds

    leftover, rounds = scenario(run)
    assert not any(leftover)
    assert rounds == [[b"GET /%d HTTP/1.1\r\n\r\n" % i] for i in range(50)]

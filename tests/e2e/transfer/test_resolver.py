"""The gateway's stub resolver, through wget: server order, attempts, wrong
identifiers, alias chains, answer counts, hostile replies, the WAN IPv6
state, and dnsmasq as a real proxy."""
import struct
import subprocess

import vxhttp
from vxhttp import scenario, wget
from dnssim import Responder, a_record, aaaa_record, answer, cname_record, record
from httpsim import Reply, Server, response

NAME = "fw.example.net"


def resolve(handler, addrs=("127.0.0.1", "::1"), name=NAME, http_host="127.0.0.1"):
    """wget of NAME with a scripted proxy; (result, queries, http requests)."""
    with Responder(handler, addrs) as dns, \
            Server([Reply(response("HTTP/1.1 200 OK", (), b"got it"))], host=http_host) as srv:
        r = wget("-g", "-l", "/tmp/f", "-r", "/x", "-P", srv.port, name, timeout=30)
    return r, [(q.server, q.id, q.name, q.qtype) for q in dns.queries], srv.requests


def fixed(*records, **kw):
    return lambda q: answer(q, list(records), **kw)


def ip_line(r):
    return r.stdout.split(b"\n")[0]


def failed(r):
    return r.stdout == b"Please check your Http URL %s! \n" % NAME.encode()


def pointer_loop(q):
    head = struct.pack("!HHHHHH", q.id, 0x8180, 1, 1, 0, 0)
    # The answer's owner name points at itself.
    pos = 12 + len(q.question)
    return head + q.question + struct.pack("!H", 0xc000 | pos) + struct.pack("!HHIH", 1, 1, 60, 4) + b"\x7f\0\0\1"


def long_name(labels):
    """An owner name of `labels` labels of 63 characters (4: 255 decoded
    characters, 5: 319)."""
    owner = b"".join(bytes([63]) + b"a" * 63 for _ in range(labels)) + b"\0"
    return lambda q: answer(q, [record(owner, 1, b"\x7f\0\0\1")])


def cut_short(q):
    return answer(q, [a_record(NAME, "127.0.0.1")])[:-2]


def test_answers_and_order():
    def run():
        out = {}
        out["a"] = resolve(fixed(a_record(NAME, "127.0.0.1")))
        out["v6_only"] = resolve(fixed(a_record(NAME, "127.0.0.1")), addrs=("::1",))
        out["cname"] = resolve(fixed(cname_record(NAME, "cdn.example.net"),
                                     a_record("cdn.example.net", "127.0.0.1"),
                                     a_record("cdn.example.net", "127.0.0.9")))
        out["pointer"] = resolve(lambda q: answer(q, [record(b"\xc0\x0c", 1, b"\x7f\0\0\1")]))
        out["ids"] = [resolve(fixed(a_record(NAME, "127.0.0.1")))[1][0][1] for _ in range(3)]
        out["name-255"] = resolve(long_name(4))
        return out

    r = scenario(run)
    res, queries, reqs = r["a"]
    assert res.status == 0 and ip_line(res) == b"The IP is [127.0.0.1]"
    assert [(s, n, t) for s, _, n, t in queries] == [("127.0.0.1", NAME, 1)]
    assert reqs[0].split(b"\r\n")[1].startswith(b"Host: %s:" % NAME.encode())
    res, queries, _ = r["v6_only"]
    assert res.status == 0 and [q[0] for q in queries] == ["::1"]
    assert ip_line(r["cname"][0]) == b"The IP is [127.0.0.1]"
    assert ip_line(r["pointer"][0]) == b"The IP is [127.0.0.1]"
    assert len(set(r["ids"])) > 1  # a fresh random identifier per lookup
    assert ip_line(r["name-255"][0]) == b"The IP is [127.0.0.1]"


HOSTILE = [
    # (name, handler, queries sent before giving up)
    ("wrong-id", fixed(a_record(NAME, "127.0.0.1"), id_delta=1), 4),
    ("not-response", fixed(a_record(NAME, "127.0.0.1"), qr=False), 4),
    ("rcode", fixed(rcode=3), 4),
    ("no-answers", fixed(), 4),
    ("short-header", lambda q: b"\0\1\2", 4),
    ("cut-short", cut_short, 4),
    ("loop", pointer_loop, 4),
    ("name-256", long_name(5), 4),
    ("length-16", lambda q: answer(q, [record(NAME, 1, b"\x7f" * 16)]), 4),
    ("mixed-length", fixed(a_record(NAME, "127.0.0.1"), record(NAME, 1, b"\x7f" * 16)), 4),
    ("count-lies", fixed(a_record(NAME, "127.0.0.1"), ancount=2), 4),
    ("alias-only", fixed(cname_record(NAME, "x.example.net")), 1),
    # 53 more answers after the first address fit the entry; 54 do not.
    ("room-53", fixed(a_record(NAME, "127.0.0.1"), ancount=54), 4),
    ("too-many", fixed(a_record(NAME, "127.0.0.1"), ancount=55), 1),
]


def test_hostile_replies():
    def run():
        return [resolve(h) for _, h, _ in HOSTILE]

    for (name, _, count), (res, queries, reqs) in zip(HOSTILE, scenario(run)):
        assert failed(res), (name, res)
        assert res.status == len(res.stdout) % 256
        assert reqs == [], name
        assert len(queries) == count, (name, queries)
        if count == 4:
            assert [q[0] for q in queries] == ["127.0.0.1"] * 2 + ["::1"] * 2, name


def test_query_bytes():
    def run():
        seen = []

        def h(q):
            seen.append(q.raw)
            return answer(q, [a_record(NAME, "127.0.0.1")])
        resolve(h)
        long_label = wget("-g", "-l", "/tmp/f", "-r", "/", "a" * 64 + ".example")
        return seen, long_label

    seen, long_label = scenario(run)
    raw = seen[0]
    assert raw[2:12] == b"\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    assert raw[12:] == b"\x02fw\x07example\x03net\x00\x00\x01\x00\x01"
    # A label too long for the message format is never sent.
    assert long_label.stdout.startswith(b"Please check your Http URL ")


def test_wan_ipv6_state():
    v6 = lambda q: answer(q, [aaaa_record(NAME, "::1")] if q.qtype == 28 else [a_record(NAME, "127.0.0.1")])

    def run(ppp):
        def inner():
            if ppp:
                subprocess.run(["ip", "link", "add", "ppp257", "type", "veth", "peer", "name", "wanpeer"],
                               check=True)
                subprocess.run(["ip", "addr", "add", "fd00::9/64", "dev", "ppp257", "nodad"], check=True)
            return resolve(v6, http_host="::1" if ppp else "127.0.0.1")
        return inner

    up = {"/var/wan/ppp257/status6": "3\n"}
    res, queries, _ = scenario(run(True), files=up)
    assert ip_line(res) == b"The IP is [::1]" and res.status == 0
    assert [(s, t) for s, _, _, t in queries] == [("::1", 28)]
    # Up, but no PPP interface with an IPv6 address: IPv4, no AAAA query.
    res, queries, _ = scenario(run(False), files=up)
    assert ip_line(res) == b"The IP is [127.0.0.1]"
    assert [(s, t) for s, _, _, t in queries] == [("127.0.0.1", 1)]
    # Any other state, or no state file: IPv4.
    for files in ({"/var/wan/ppp257/status6": "2\n"}, {"/var/wan/ppp257/status6": ""}, {}):
        res, queries, _ = scenario(run(True), files=files)
        assert [t for _, _, _, t in queries] == [1], files


def udp_bound(local):
    with open("/proc/net/udp") as f:
        return any(line.split()[1] == local for line in f.read().splitlines()[1:])


def test_dnsmasq_proxy():
    def run():
        p = subprocess.Popen(["dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port=53",
                              "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                              "--group=root",
                              "--pid-file=/tmp/dnsmasq.pid", "--host-record=%s,127.0.0.1" % NAME,
                              "--cname=alias.example.net,%s" % NAME],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            import time
            # Ready once its socket is bound (a query sent before would be
            # refused and the lookup would go on without it).
            deadline = time.monotonic() + vxhttp.WAIT
            while not udp_bound("0100007F:0035"):
                if p.poll() is not None:
                    raise RuntimeError("dnsmasq ended: %r" % p.stderr.read())
                if time.monotonic() > deadline:
                    raise RuntimeError("dnsmasq did not bind its port")
                time.sleep(0.01)
            with Server([Reply(response("HTTP/1.1 200 OK", (), b"via dnsmasq"))]) as srv:
                out = [wget("-g", "-l", "/tmp/f", "-r", "/x", "-P", srv.port, n, timeout=30)
                       for n in (NAME, "alias.example.net", "unknown.example.net")]
            return out
        finally:
            p.kill()
            p.wait()

    direct, alias, unknown = scenario(run, real_root=True)
    assert direct.status == 0 and ip_line(direct) == b"The IP is [127.0.0.1]"
    assert alias.status == 0 and ip_line(alias) == b"The IP is [127.0.0.1]"
    assert unknown.stdout == b"Please check your Http URL unknown.example.net! \n"

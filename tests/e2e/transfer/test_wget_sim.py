"""wget against the scripted HTTP peer: exact request bytes, ranges cut
locally, redirects, odd statuses and headers, bodies that break off,
chunk sizes, refused arguments, resolution failures."""
import os

import pytest

from vxhttp import scenario, wget
from httpsim import Reply, Server, chunked, response

BODY = bytes(range(256)) * 4  # 1000+ bytes with every byte value
BODY = BODY[:1000]


def fetch(script, *args, host="127.0.0.1", out="/tmp/f"):
    """Runs wget -g against a scripted server; (result, requests, file)."""
    if os.path.exists(out):
        os.unlink(out)
    with Server(script, host=host) as srv:
        r = wget("-g", "-l", out, "-P", srv.port, *args, host)
    data = open(out, "rb").read() if os.path.exists(out) else None
    return r, srv.requests, data


def ok(body=BODY, headers=()):
    return Reply(response("HTTP/1.1 200 OK", headers, body))


def test_request_lines_and_ranges():
    def run():
        out = {}
        out["plain"] = fetch([ok()], "-r", "/a/b.bin")
        for name, args in (("e", ("-e", 100)), ("be", ("-b", 50, "-e", 100)), ("b", ("-b", 50))):
            out[name] = fetch([ok()], "-r", "/x", *args)
        out["v6"] = fetch([ok()], "-r", "/x", host="::1")
        with Server([ok()]) as srv:
            out["bind"] = (wget("-g", "-l", "/tmp/b", "-r", "/x", "-P", srv.port, "-B", "127.0.0.2", "127.0.0.1"),
                           srv.peers)
        return out

    r = scenario(run)
    res, reqs, data = r["plain"]
    assert res.status == 0 and data == BODY
    port = reqs[0].split(b"Host: 127.0.0.1:")[1].split(b"\r\n")[0]
    assert reqs == [b"GET /a/b.bin HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUser-Agent: Wget\r\n"
                    b"Connection: close\r\n\r\n" % port]
    for name, line, want in (("e", b"Range: bytes=-100", BODY[-100:]),
                             ("be", b"Range: bytes=50-149", BODY[50:150]),
                             ("b", b"Range: bytes=50-", BODY[50:])):
        res, reqs, data = r[name]
        assert res.status == 0, (name, res)
        lines = reqs[0].split(b"\r\n")
        assert lines[3] == line and lines[4] == b"Connection: close", (name, lines)
        # The server ignored the Range line (200): the client cut the range.
        assert data == want, name
    res, reqs, data = r["v6"]
    assert res.status == 0 and res.stdout == b"The IP is [::1]\n"
    assert b"\r\nHost: [::1]:" in reqs[0]
    # -B: the connection comes from the bind address.
    res, peers = r["bind"]
    assert res.status == 0 and peers[0][0] == "127.0.0.2"


def test_range_cut_and_partial_content():
    def run():
        out = {}
        partial = Reply(response("HTTP/1.1 206 Partial Content", [("Content-Range", "bytes 50-149/1000")],
                                 BODY[50:150]))
        out["206"] = fetch([partial], "-r", "/x", "-b", 50, "-e", 100)
        # -e alone and a server that ignores Range and sends no length:
        # the last bytes cannot be told, so nothing is written.
        out["tail_unknown"] = fetch([Reply(response("HTTP/1.1 200 OK", (), BODY, length=False))],
                                    "-r", "/x", "-e", 100)
        out["tail_chunked"] = fetch([Reply(response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                                                    chunked(BODY), length=False))],
                                    "-r", "/x", "-e", 100)
        out["skip_chunked"] = fetch([Reply(response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                                                    chunked(BODY[:300], BODY[300:]), length=False))],
                                    "-r", "/x", "-b", 290, "-e", 20)
        # -b 0 -e 1 is the first byte only.
        out["first"] = fetch([ok()], "-r", "/x", "-b", 0, "-e", 1)
        return out

    r = scenario(run)
    assert r["206"][0].status == 0 and r["206"][2] == BODY[50:150]
    res, _, data = r["tail_unknown"]
    assert res.status == 243 and data is None and res.stderr.startswith(b"wget: ")
    res, _, data = r["tail_chunked"]
    assert res.status == 243 and data is None
    assert r["skip_chunked"][0].status == 0 and r["skip_chunked"][2] == BODY[290:310]
    res, reqs, data = r["first"]
    assert b"Range: bytes=0-0\r\n" in reqs[0] and data == BODY[:1]


def test_redirects():
    def run():
        out = {}
        with Server([ok(b"second")]) as other:
            absolute = "http://127.0.0.1:%d/x?y=1" % other.port
            out["abs"] = fetch([Reply(response("HTTP/1.1 302 Found", [("Location", absolute)])), ok(b"no")],
                               "-r", "/start")
            out["abs_other"] = other.requests
        out["rel"] = fetch([Reply(response("HTTP/1.1 301 Moved", [("Location", "/new/path")])), ok(b"moved")],
                           "-r", "/old")
        out["loop"] = fetch([Reply(response("HTTP/1.1 302 Found", [("Location", "/again")]))], "-r", "/a")
        out["bad_scheme"] = fetch([Reply(response("HTTP/1.1 302 Found", [("Location", "ftp://h/x")]))],
                                  "-r", "/a")
        out["307"] = fetch([Reply(response("HTTP/1.1 307 Temporary Redirect", [("Location", "/b")]))],
                           "-r", "/a")
        return out

    r = scenario(run)
    res, reqs, data = r["abs"]
    assert res.status == 0 and data == b"second" and len(reqs) == 1
    other = r["abs_other"]
    lines = other[0].split(b"\r\n")
    assert lines[0] == b"GET /x?y=1 HTTP/1.1"
    # The port of the URL stays in the Host text; the scheme's port follows.
    assert lines[1].startswith(b"Host: 127.0.0.1:") and lines[1].endswith(b":80")
    res, reqs, data = r["rel"]
    assert res.status == 0 and data == b"moved"
    assert [q.split(b"\r\n")[0] for q in reqs] == [b"GET /old HTTP/1.1", b"GET /new/path HTTP/1.1"]
    res, reqs, data = r["loop"]
    assert res.status == 243 and res.stderr == b"wget: too many redirections\n"
    assert len(reqs) == 4 and data is None
    res, _, _ = r["bad_scheme"]
    assert res.status == 243 and res.stderr == b"wget: not an https or http url: ftp://h/x\n"
    res, _, _ = r["307"]
    assert res.status == 243 and res.stderr == b"wget: server returned error: HTTP/1.1 307 Temporary Redirect\n"


STATUS_CASES = [
    # (reply bytes, exit status, standard error)
    (response("HTTP/1.1 404 Not Found"), 148, b"wget: 404 error\n"),
    (response("HTTP/1.1 408 Timeout"), 152, b"wget: 408 error\n"),
    (response("HTTP/1.1 412 Precondition Failed"), 156, b"wget: 412 error\n"),
    (response("HTTP/1.1 500 Internal"), 244, b"wget: 500 error\n"),
    (response("HTTP/1.1 418 I'm a teapot"), 243, b"wget: server returned error: HTTP/1.1 418 I'm a teapot\n"),
    (response("HTTP/1.1 403 No\x1b[31mred"), 243, b"wget: server returned error: HTTP/1.1 403 No\n"),
    (response("HTTP/1.1 204 No Content"), 243, b"wget: server returned error: HTTP/1.1 204 No Content\n"),
    (b"", 243, b"wget: no response from server\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 243, b"wget: fgets\n"),
    (b"HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n", 243, b"wget: bad header line: Bad Header: x\n"),
    (b"HTTP/1.1 200 OK\r\nX_Y: x\r\n\r\n", 243, b"wget: bad header line: X_Y: x\n"),
    (b"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", 243, b"wget: bad header line: NoColon\n"),
    (response("HTTP/1.1 200 OK", ["Transfer-Encoding: GZip"], b"x", length=False), 243,
     b"wget: server wants to do gzip transfer encoding\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", 242, b"wget: file too large\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 242, b"wget: file too large\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", 242, b"wget: file too large\n"),
]


def test_statuses_and_headers():
    def run():
        return [fetch([Reply(reply)], "-r", "/x") for reply, _, _ in STATUS_CASES]

    results = scenario(run)
    for (reply, status, err), (res, _, data) in zip(STATUS_CASES, results):
        assert (res.status, res.stderr) == (status, err), reply
        assert data is None, reply  # no file without a 2xx status


def test_interim_and_long_lines():
    long_header = b"X-Long: " + b"a" * 3000 + b"\r\n"
    def run():
        out = {}
        out["100"] = fetch([Reply(b"HTTP/1.1 100 Continue\r\nX: y\r\n\r\n" + response("HTTP/1.1 200 OK", (), b"abc"))],
                           "-r", "/x")
        out["0"] = fetch([Reply(b"garbage\r\n\r\n" + response("HTTP/1.1 200 OK", (), b"abc"))], "-r", "/x")
        out["long"] = fetch([Reply(b"HTTP/1.1 200 OK\r\n" + long_header + b"Content-Length: 3\r\n\r\nabc")],
                            "-r", "/x")
        out["long_status"] = fetch([Reply(b"HTTP/1.1 200 " + b"O" * 2000 + b"\r\nContent-Length: 3\r\n\r\nabc")],
                                   "-r", "/x")
        out["cr_only"] = fetch([Reply(b"HTTP/1.1 200 OK\nContent-Length: 3\n\r\r\nabc")], "-r", "/x")
        return out

    r = scenario(run)
    for name in ("100", "0", "long", "long_status", "cr_only"):
        res, _, data = r[name]
        assert (res.status, data) == (0, b"abc"), (name, res)


BODY_CASES = [
    # (name, reply, options, exit status, file)
    ("short", b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdef", (), 243, b"abcdef"),
    ("to-end", response("HTTP/1.1 200 OK", (), BODY, length=False), (), 0, BODY),
    # The piece that would pass the limit is not written.
    ("to-end-max", response("HTTP/1.1 200 OK", (), BODY, length=False), ("-m", 999), 242, BODY[:512]),
    ("max-equal", response("HTTP/1.1 200 OK", (), BODY), ("-m", 1000), 0, BODY),
    ("max-below", response("HTTP/1.1 200 OK", (), BODY), ("-m", 999), 242, None),
    ("chunk", response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], chunked(b"hello"), length=False),
     (), 0, b"hello"),
    ("chunks", response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                        chunked(b"he", "3;ext=1\r\nllo\r\n", b"!"), length=False), (), 0, b"hello!"),
    ("chunk-max", response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], chunked(b"hello"), length=False),
     ("-m", 3), 242, b""),
    ("chunk-hex", response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], chunked("zz\r\n"), length=False),
     (), 242, b""),
    ("chunk-huge", response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                            chunked("80000000\r\n"), length=False), (), 242, b""),
    ("chunk-cut", response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], b"a\r\nabc", length=False),
     (), 243, b"abc"),
    ("chunk-no-last", response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], b"3\r\nabc\r\n", length=False),
     (), 243, b"abc"),
]


def test_bodies():
    def run():
        return [fetch([Reply(reply)], "-r", "/x", *opts) for _, reply, opts, _, _ in BODY_CASES]

    results = scenario(run)
    for (name, _, _, status, data), (res, _, got) in zip(BODY_CASES, results):
        assert res.status == status, (name, res)
        assert got == data, name


def test_big_body_is_exact():
    big = os.urandom(3 * 1024 * 1024 + 17)

    def run():
        return (fetch([ok(big)], "-r", "/x"),
                fetch([Reply(response("HTTP/1.1 200 OK", (), big, length=False))], "-r", "/x"),
                fetch([Reply(response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                                      chunked(big[:70000], big[70000:]), length=False))], "-r", "/x"))

    for res, _, data in scenario(run):
        assert res.status == 0 and data == big


def test_refused_arguments_and_secrets():
    def run():
        out = {}
        with Server([ok()]) as srv:
            for name, args in (("path", ("-r", "/a\r\nX-Injected: 1")),
                               ("user", ("-r", "/a", "-u", "me\n", "-p", "x")),
                               ("password", ("-r", "/a", "-u", "me", "-p", "x\x7f")),
                               ("host", ("-r", "/a", "-A", "127.0.0.1\r"))):
                out[name] = wget("-g", "-l", "/tmp/f", "-P", srv.port, *args, "127.0.0.1")
            out["connections"] = srv.connections
        # While a transfer waits, the password is not in its command line.
        import subprocess
        import time
        with Server([Reply(hold=True)]) as srv:
            p = subprocess.Popen(["wget", "-g", "-l", "/tmp/f", "-u", "me", "-p", "TopSecret1",
                                  "-k", "KeySecret2", "-P", str(srv.port), "127.0.0.1"],
                                 executable=os.environ["VX_VORLIX"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            deadline = time.monotonic() + 20
            while not srv.requests:
                if p.poll() is not None or time.monotonic() > deadline:
                    p.kill()
                    out_, err_ = p.communicate()
                    raise AssertionError("no request from wget: %r %r %r" % (p.returncode, out_, err_))
                time.sleep(0.01)
            out["cmdline"] = open("/proc/%d/cmdline" % p.pid, "rb").read()
            p.kill()
            p.wait()
        return out

    r = scenario(run)
    for name, what in (("path", b"remote path"), ("user", b"user name"), ("password", b"password"),
                       ("host", b"host")):
        assert r[name].status == 243 and r[name].stderr == b"wget: invalid character in " + what + b"\n"
    assert r["connections"] == 0
    assert b"TopSecret1" not in r["cmdline"] and b"KeySecret2" not in r["cmdline"]
    assert b"-p\0" in r["cmdline"] and b"127.0.0.1" in r["cmdline"]


def test_resolution_failure_status():
    # Without a DNS proxy the name does not resolve; the status is what the
    # message printed, modulo 256, and never 0.
    short = "nosuch.example"
    zero = ".".join(["a" * 50] * 4) + "." + "b" * 22  # 226 characters: 256 printed
    assert len(zero) == 226

    def run():
        return wget("-g", "-l", "/tmp/f", "-r", "/", short), wget("-g", "-l", "/tmp/f", "-r", "/", zero)

    a, b = scenario(run)
    msg = b"Please check your Http URL %s! \n" % short.encode()
    assert a.stdout == msg and a.status == len(msg) % 256
    assert b.stdout == b"Please check your Http URL %s! \n" % zero.encode() and b.status == 243


@pytest.mark.parametrize("args", [
    ("-l", "/tmp/f", "127.0.0.1"),              # neither -g nor -s
    ("-g", "127.0.0.1"),                        # no -l
    ("-g", "-l", "/tmp/f", "-e", "0", "127.0.0.1"),
    ("-g", "-l", "/tmp/f"),                     # no host
    ("-g", "-l", "/tmp/f", "a", "b"),
])
def test_usage_errors(args):
    res = scenario(lambda: wget(*args))
    assert res.status == 243 and b"Usage: wget [OPTION]... HOST" in res.stderr

"""wget over TLS against the scripted peer: the TLS line reader, chunk
lines echoed, a range that came with the headers, the upload, the switch
between TLS and plain on redirects."""
import os

import vxhttp
from vxhttp import scenario, wget, write
from httpsim import Reply, Server, chunked, response

CERT = ("/tmp/pki/server.pem", "/tmp/pki/server.key")


def files():
    f = {"/tmp/pki/" + k: v for k, v in vxhttp.pki().items()}
    f.update(vxhttp.gateway_cert_files(vxhttp.pki()))
    return f


def fetch(script, *args, out="/tmp/f", port=None):
    if os.path.exists(out):
        os.unlink(out)
    with Server(script, tls=CERT, port=port or 0) as srv:
        port_args = () if port == 443 else ("-P", srv.port)
        r = wget("-g", "-a", 1, "-l", out, *port_args, "-A", "127.0.0.1", *args, "gw.test")
    data = open(out, "rb").read() if os.path.exists(out) else None
    return r, srv.requests, data


def test_tls_reader_and_bodies():
    def run():
        out = {}
        out["443"] = fetch([Reply(response("HTTP/1.1 200 OK", (), b"hello"))], "-r", "/x", port=443)
        out["mode3"] = fetch([Reply(response("HTTP/1.1 200 OK", (), b"hello"))], "-r", "/x", "-a", 3)
        out["chunked"] = fetch([Reply(response("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                                               chunked(b"hello", b"!"), length=False))], "-r", "/x")
        out["ok"] = fetch([Reply(response("HTTP/1.1 200 OK", (), b"0123456789"))], "-r", "/x",
                          "-b", 2, "-e", 3)
        # The same range from bytes that arrive after the headers.
        out["later"] = fetch([Reply(response("HTTP/1.1 200 OK", (), b"0123456789")[:-10],
                                    chunks=[b"0123456789"], gap=0)], "-r", "/x", "-b", 2, "-e", 3)
        out["to_end"] = fetch([Reply(response("HTTP/1.1 200 OK", (), b"x" * 70000, length=False))], "-r", "/x")
        out["long_line"] = fetch([Reply(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 600 + b"\r\nContent-Length: 2\r\n\r\nok")],
                                 "-r", "/x")
        out["no_crlf"] = fetch([Reply(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 5000, hold=True)], "-r", "/x")
        out["eof"] = fetch([Reply(b"HTTP/1.1 200 OK\r\nContent-Le")], "-r", "/x")
        out["short"] = fetch([Reply(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")], "-r", "/x")
        return out

    r = scenario(run, files=files())
    res, reqs, data = r["443"]
    assert res.status == 0 and data == b"hello"
    assert reqs[0].split(b"\r\n")[1] == b"Host: gw.test:443"
    assert r["mode3"][0].status == 0 and r["mode3"][2] == b"hello"
    res, _, data = r["chunked"]
    assert res.status == 0 and data == b"hello!"
    assert res.stdout == (b"The IP is [127.0.0.1]\n"
                          b"recv http packet  5\r\n\n" b"recv http packet  \r\n\n"
                          b"recv http packet  1\r\n\n" b"recv http packet  \r\n\n"
                          b"recv http packet  0\r\n\n")
    res, _, data = r["ok"]
    assert (res.status, res.stderr, data) == (0, b"wget: ok\n", b"234")
    res, _, data = r["later"]
    assert (res.status, data) == (0, b"234")
    assert r["to_end"][0].status == 0 and r["to_end"][2] == b"x" * 70000
    assert r["long_line"][0].status == 0 and r["long_line"][2] == b"ok"
    assert (r["no_crlf"][0].status, r["no_crlf"][0].stderr) == (243, b"wget: ssl fgets\n")
    assert (r["eof"][0].status, r["eof"][0].stderr) == (243, b"wget: ssl read\n")
    res, _, data = r["short"]
    assert res.status == 243 and data == b"abc"


def test_tls_upload_and_scheme_switch():
    blob = os.urandom(20000)

    def run():
        write("/tmp/up.bin", blob)
        out = {}
        with Server([Reply(response("HTTP/1.1 200 OK", (), b"ok"))], tls=CERT) as srv:
            out["up"] = wget("-s", "-a", 1, "-l", "/tmp/up.bin", "-r", "/u", "-P", srv.port,
                             "-A", "127.0.0.1", "gw.test")
            out["up_req"] = srv.requests
            out["port"] = srv.port
        with Server([Reply(response("HTTP/1.1 200 OK", (), b"plain now"))]) as plain:
            away = "http://127.0.0.1:%d/p" % plain.port
            out["down"] = fetch([Reply(response("HTTP/1.1 401 No", [("WWW-Authenticate", "Basic realm=x")])),
                                 Reply(response("HTTP/1.1 302 Found", [("Location", away)]))],
                                "-r", "/x", "-u", "u", "-p", "pw")
            out["plain_req"] = plain.requests
        return out

    r = scenario(run, files=files())
    assert r["up"].status == 0
    host = b"Host: gw.test:%d\r\nUser-Agent: Wget\r\n" % r["port"]
    b = b"QuorvaVorlixHttpUploader"
    body = (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"Quorva\"; filename=\"up.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n" + blob + b"\r\n--" + b + b"--\r\n")
    assert r["up_req"] == [b"POST /u HTTP/1.1\r\n" + host
                           + b"Content-Type: multipart/form-data; boundary=" + b + b"\r\nCache-Control:no-cache\r\n"
                           + host + b"Content-Length: %d\r\n\r\n" % len(body) + body]
    res, reqs, data = r["down"]
    assert res.status == 0 and data == b"plain now"
    assert b"Authorization: Basic" in reqs[1]
    # From https to plain http: no credentials.
    assert len(r["plain_req"]) == 1 and b"Authorization" not in r["plain_req"][0]

"""wget authentication (Basic, Digest and its parser's errors, credentials
kept to their origin) and the multipart upload, against the scripted peer
and lighttpd's real Digest."""
import base64
import hashlib
import os
import re

from vxhttp import Lighttpd, curl, scenario, wget, write
from httpsim import Reply, Server, response

BOUNDARY = b"QuorvaVorlixHttpUploader"


def md5(*parts):
    return hashlib.md5(b":".join(p if isinstance(p, bytes) else p.encode() for p in parts)).hexdigest()


def challenge(value):
    return Reply(response("HTTP/1.1 401 Unauthorized", [("WWW-Authenticate", value)]))


def ok(body=b"fine"):
    return Reply(response("HTTP/1.1 200 OK", (), body))


def authorization(request):
    for line in request.split(b"\r\n"):
        if line.startswith(b"Authorization: "):
            return line[len(b"Authorization: "):].decode()
    return None


def get(script, *args, user="u", password="pw", path="/dir/x"):
    with Server(script) as srv:
        cred = []
        if user is not None:
            cred += ["-u", user]
        if password is not None:
            cred += ["-p", password]
        r = wget("-g", "-l", "/tmp/f", "-P", srv.port, "-r", path, *cred, *args, "127.0.0.1")
    return r, srv.requests


def test_basic_and_digest_answers():
    def run():
        out = {}
        out["basic"] = get([challenge('Basic realm="gw"'), ok()])
        out["basic_empty"] = get([challenge("basic"), ok()], password="")
        out["noqop"] = get([challenge('Digest realm="r@h", nonce="abc123"'), ok()])
        out["qop"] = get([challenge('Digest realm="r", nonce="n1", qop="auth", opaque="op"'), ok()])
        out["unquoted"] = get([challenge("Digest realm=r, nonce=n1, qop=auth, opaque=op"), ok()])
        out["sess"] = get([challenge('Digest realm="r", nonce="n1", qop="auth", algorithm=MD5-sess'), ok()])
        out["authint"] = get([challenge('Digest realm="r", nonce="n1", qop="auth-int"'), ok()])
        out["realmx"] = get([challenge('Digest realmX="first", realm="second", nonce="n"'), ok()])
        out["twice"] = get([challenge('Digest realm="r", nonce="n"')])
        out["nocred"] = get([challenge('Digest realm="r", nonce="n"')], user=None, password=None)
        out["nopass"] = get([challenge('Basic realm="r"')], password=None)
        return out

    r = scenario(run)
    res, reqs = r["basic"]
    assert res.status == 0 and len(reqs) == 2 and authorization(reqs[0]) is None
    assert authorization(reqs[1]) == "Basic " + base64.b64encode(b"u:pw").decode()
    res, reqs = r["basic_empty"]
    assert res.status == 0 and authorization(reqs[1]) == "Basic " + base64.b64encode(b"u:").decode()

    res, reqs = r["noqop"]
    assert res.status == 0
    want = md5(md5("u", "r@h", "pw"), "abc123", md5("GET", "/dir/x"))
    assert authorization(reqs[1]) == ('Digest username="u", realm="r@h", nonce="abc123", uri="/dir/x", '
                                      'algorithm="MD5", response="%s"' % want)
    # Both lines of the second request, in order.
    assert reqs[1].split(b"\r\n")[:4][3].startswith(b"Authorization: Digest ")

    for name in ("qop", "unquoted"):
        res, reqs = r[name]
        assert res.status == 0, name
        a = authorization(reqs[1])
        cnonce = re.search(r'cnonce="([0-9a-f]{32})"', a).group(1)
        want = md5(md5("u", "r", "pw"), "n1", "00000001", cnonce, "auth", md5("GET", "/dir/x"))
        assert a == ('Digest username="u", realm="r", nonce="n1", uri="/dir/x", nc=00000001, '
                     'cnonce="%s", qop="auth", algorithm="MD5", opaque="op", response="%s"'
                     % (cnonce, want)), name

    res, reqs = r["sess"]
    a = authorization(reqs[1])
    cnonce = re.search(r'cnonce="([0-9a-f]{32})"', a).group(1)
    raw = hashlib.md5(b"u:r:pw").digest()
    ha1 = hashlib.md5(raw + b":n1:" + cnonce.encode()).hexdigest()
    want = md5(ha1, "n1", "00000001", cnonce, "auth", md5("GET", "/dir/x"))
    assert a.endswith('algorithm="MD5-sess", response="%s"' % want)

    res, reqs = r["authint"]
    a = authorization(reqs[1])
    cnonce = re.search(r'cnonce="([0-9a-f]{32})"', a).group(1)
    ha2 = md5("GET", "/dir/x", hashlib.md5(b"").hexdigest())
    assert a.endswith('response="%s"' % md5(md5("u", "r", "pw"), "n1", "00000001", cnonce, "auth-int", ha2))

    assert 'realm="first"' in authorization(r["realmx"][1][1])

    for name in ("twice", "nocred", "nopass"):
        res, reqs = r[name]
        assert (res.status, res.stderr) == (244, b"wget: auth error\n"), name
    assert len(r["twice"][1]) == 2 and len(r["nocred"][1]) == 1


DIGEST_ERRORS = [
    ('Digest realm="r"', b"lack fields"),
    ('Digest nonce="n"', b"lack fields"),
    ("Digest realm=r, nonce=n ", b"syntax error"),
    ("Digest realm", b"syntax error"),
    ("Digest realm=", b"syntax error"),
    ("Digest " + "k" * 32, b"parse auth header error"),
    ('Digest realm="' + "v" * 128 + '", nonce="n"', b"parse auth header error"),
    ("Negotiate abc", b"no response from server"),
]


def test_digest_parse_errors():
    def run():
        return [get([challenge(value), ok()]) for value, _ in DIGEST_ERRORS]

    for (value, msg), (res, reqs) in zip(DIGEST_ERRORS, scenario(run)):
        assert (res.status, res.stderr) == (243, b"wget: " + msg + b"\n"), value
        assert len(reqs) == 1


def test_credentials_stay_with_their_origin():
    def run():
        out = {}
        with Server([ok(b"elsewhere")]) as other:
            away = "http://127.0.0.1:%d/y" % other.port
            out["away"] = get([challenge('Basic realm="r"'),
                               Reply(response("HTTP/1.1 302 Found", [("Location", away)]))])
            out["away_req"] = other.requests
        with Server([challenge('Basic realm="r"'), ok(b"later")]) as srv:
            # Same scheme, host and port: the credentials go along.
            same = "http://127.0.0.1:%d/z" % srv.port
            srv.script = [challenge('Basic realm="r"'),
                          Reply(response("HTTP/1.1 302 Found", [("Location", same)])), ok(b"same")]
            out["same"] = wget("-g", "-l", "/tmp/s", "-P", srv.port, "-r", "/a", "-u", "u", "-p", "pw",
                               "127.0.0.1")
            out["same_req"] = srv.requests
        return out

    r = scenario(run)
    res, reqs = r["away"]
    assert res.status == 0 and authorization(reqs[1]).startswith("Basic ")
    assert len(r["away_req"]) == 1 and authorization(r["away_req"][0]) is None
    assert r["same"].status == 0
    assert [authorization(q) is not None for q in r["same_req"]] == [False, True, True]


def test_digest_against_lighttpd():
    realm = "gateway"
    ha1 = md5("admin", realm, "s3cret")

    def run():
        write("/srv/cfg/conf.bin", b"configuration bytes\n" * 10)
        write("/tmp/htdigest", "admin:%s:%s\n" % (realm, ha1))
        conf = """
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "/tmp/htdigest"
auth.require = ( "/cfg/" => ( "method" => "digest", "realm" => "%s", "require" => "valid-user",
                              "algorithm" => "MD5" ) )
""" % realm
        out = {}
        with Lighttpd("/srv", 8081, conf) as httpd:
            out["curl"] = curl("--digest", "-u", "admin:s3cret", "http://127.0.0.1:8081/cfg/conf.bin")
            out["ok"] = wget("-g", "-l", "/tmp/c", "-r", "/cfg/conf.bin", "-P", 8081, "-u", "admin",
                             "-p", "s3cret", "127.0.0.1")
            out["data"] = open("/tmp/c", "rb").read()
            out["bad"] = wget("-g", "-l", "/tmp/d", "-r", "/cfg/conf.bin", "-P", 8081, "-u", "admin",
                              "-p", "wrong", "127.0.0.1")
        out["log"] = httpd.access_log()  # complete once the server has stopped
        return out

    r = scenario(run)
    assert r["curl"] == (0, b"configuration bytes\n" * 10)
    assert r["ok"].status == 0 and r["data"] == b"configuration bytes\n" * 10
    # curl, then wget: the challenge and success on the second request;
    # with a wrong password a second challenge, and no third request.
    assert [line.split('"')[2].split()[0] for line in r["log"]] == ["401", "200", "401", "200", "401", "401"]
    assert (r["bad"].status, r["bad"].stderr) == (244, b"wget: auth error\n")


def upload_request(port, name, data, auth=None):
    part = (b"--%s\r\nContent-Disposition: form-data; name=\"Quorva\"; filename=\"%s\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, name))
    body = part + data + b"\r\n--%s--\r\n" % BOUNDARY
    host = b"Host: 127.0.0.1:%d\r\nUser-Agent: Wget\r\n" % port
    head = (b"POST /up HTTP/1.1\r\n" + host
            + b"Content-Type: multipart/form-data; boundary=%s\r\nCache-Control:no-cache\r\n" % BOUNDARY
            + (b"Authorization: " + auth.encode() + b"\r\n" if auth else b"")
            + host + b"Content-Length: %d\r\n\r\n" % len(body))
    return head + body


def test_upload():
    blob = os.urandom(100000)

    def run():
        write("/tmp/a.txt", b"abc")
        write("/tmp/blob.bin", blob)
        write("/tmp/empty", b"")
        out = {}
        for name, path, script in (
                ("small", "/tmp/a.txt", [Reply(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", hold=True)]),
                ("blob", "/tmp/blob.bin", [ok()]),
                ("empty", "/tmp/empty", [ok()]),
                ("digest", "a.txt", [challenge('Digest realm="r", nonce="n"'), ok()]),
                ("missing", "/tmp/none", [ok()]),
                ("refused", "/tmp/a.txt", [Reply(response("HTTP/1.1 403 Forbidden"))])):
            with Server(script) as srv:
                out[name] = (wget("-s", "-l", path, "-r", "/up", "-P", srv.port, "-u", "u", "-p", "pw",
                                  "127.0.0.1", timeout=20), srv.requests, srv.port)
        return out

    def runner():
        os.chdir("/tmp")
        return run()

    r = scenario(runner)
    res, reqs, port = r["small"]
    # Nothing of the response body is waited for (the read limit is 30 s).
    assert res.status == 0 and res.elapsed < 15
    assert reqs == [upload_request(port, b"a.txt", b"abc")]
    # 3 bytes of data, 5 of the name, and the fixed parts.
    assert b"Content-Length: %d\r\n" % (3 + 5 + 162) in reqs[0]
    res, reqs, port = r["blob"]
    assert res.status == 0 and reqs == [upload_request(port, b"blob.bin", blob)]
    res, reqs, port = r["empty"]
    assert res.status == 0 and reqs == [upload_request(port, b"empty", b"")]
    res, reqs, port = r["digest"]
    assert res.status == 0 and len(reqs) == 2
    want = md5(md5("u", "r", "pw"), "n", md5("POST", "/up"))
    auth = ('Digest username="u", realm="r", nonce="n", uri="/up", algorithm="MD5", response="%s"' % want)
    assert reqs[1] == upload_request(port, b"a.txt", b"abc", auth)
    res, reqs, _ = r["missing"]
    assert res.status == 242 and reqs == []
    res, reqs, _ = r["refused"]
    assert res.status == 243 and res.stderr == b"wget: server returned error: HTTP/1.1 403 Forbidden\n"

"""wget against nginx: plain and TLS downloads, ranges, Basic
authentication, client certificates, gzip output, error statuses. curl
checks each peer first."""
import gzip
import hashlib

import pytest

import vxhttp
from vxhttp import Nginx, curl, read, scenario, wget, write

DATA = hashlib.sha256(b"seed").digest() * 40000  # 1.28 MB, not compressible by chance
PLAIN = """
server {
    listen 127.0.0.1:8080;
    listen [::1]:8080;
    root /srv;
    location /secret/ { auth_basic "gw"; auth_basic_user_file /tmp/htpasswd; }
}
"""
TLS = """
server {
    listen 127.0.0.1:443 ssl;
    listen [::1]:443 ssl;
    server_name gw.test;
    ssl_certificate /tmp/pki/%(cert)s.pem;
    ssl_certificate_key /tmp/pki/%(cert)s.key;
    ssl_client_certificate /tmp/pki/ca1.pem;
    ssl_verify_client %(verify)s;
    root /srv;
}
"""


def pki_files():
    p = vxhttp.pki()
    return {"/tmp/pki/" + k: v for k, v in p.items()}


def serve_files():
    write("/srv/data.bin", DATA)
    write("/srv/secret/s.txt", b"top secret\n")
    write("/tmp/htpasswd", "admin:{PLAIN}s3cret\n")


def test_plain_download_ranges_and_errors():
    def run():
        serve_files()
        out = {}
        with Nginx(PLAIN, ports=[8080]):
            out["curl"] = curl("http://127.0.0.1:8080/data.bin")
            out["whole"] = wget("-g", "-l", "/tmp/f", "-r", "/data.bin", "-P", 8080, "127.0.0.1")
            out["whole_data"] = read("/tmp/f")
            out["v6"] = wget("-g", "-l", "/tmp/f6", "-r", "/data.bin", "-P", 8080, "::1")
            out["v6_data"] = read("/tmp/f6")
            for name, args in (("be", ("-b", 50, "-e", 100)), ("e", ("-e", 100)),
                               ("b", ("-b", 1000000))):
                out[name] = wget("-g", "-l", "/tmp/r", "-r", "/data.bin", "-P", 8080, *args,
                                 "127.0.0.1")
                out[name + "_data"] = read("/tmp/r")
            out["404"] = wget("-g", "-l", "/tmp/n", "-r", "/none", "-P", 8080, "127.0.0.1")
            out["404_file"] = __import__("os").path.exists("/tmp/n")
            out["gz"] = wget("-g", "-c", "-l", "/tmp/z", "-r", "/data.bin", "-P", 8080, "127.0.0.1")
            out["gz_data"] = read("/tmp/z")
            out["max"] = wget("-g", "-m", 1000, "-l", "/tmp/m", "-r", "/data.bin", "-P", 8080,
                              "127.0.0.1")
        return out

    r = scenario(run)
    assert r["curl"] == (0, DATA)
    assert (r["whole"].status, r["whole"].stdout) == (0, b"The IP is [127.0.0.1]\n")
    assert r["whole_data"] == DATA
    assert r["v6"].status == 0 and r["v6_data"] == DATA
    assert r["be"].status == 0 and r["be_data"] == DATA[50:150]
    assert r["e"].status == 0 and r["e_data"] == DATA[-100:]
    assert r["b"].status == 0 and r["b_data"] == DATA[1000000:]
    assert r["404"].status == 148 and r["404"].stderr == b"wget: 404 error\n"
    assert not r["404_file"]
    assert r["gz"].status == 0 and r["gz_data"][:2] == b"\x1f\x8b"
    assert gzip.decompress(r["gz_data"]) == DATA
    assert r["max"].status == 242 and r["max"].stderr == b"wget: file too large\n"


def test_basic_authentication():
    def run():
        serve_files()
        out = {}
        with Nginx(PLAIN, ports=[8080]):
            out["curl"] = curl("-u", "admin:s3cret", "http://127.0.0.1:8080/secret/s.txt")
            base = ("-g", "-l", "/tmp/s", "-r", "/secret/s.txt", "-P", 8080)
            out["ok"] = wget(*base, "-u", "admin", "-p", "s3cret", "127.0.0.1")
            out["ok_data"] = read("/tmp/s")
            out["bad"] = wget(*base, "-u", "admin", "-p", "wrong", "127.0.0.1")
            out["none"] = wget(*base, "127.0.0.1")
        return out

    r = scenario(run)
    assert r["curl"] == (0, b"top secret\n")
    assert r["ok"].status == 0 and r["ok_data"] == b"top secret\n"
    # A second challenge after the credentials were sent: refused.
    assert r["bad"].status == 244 and r["bad"].stderr == b"wget: auth error\n"
    assert r["none"].status == 244 and r["none"].stderr == b"wget: auth error\n"


@pytest.mark.parametrize("case", [
    # (name, server cert, host, client cert given, trust anchor, outcome)
    ("client-cert", "server", "gw.test", True, "ca1.pem", "ok"),
    ("ip-literal", "server", "127.0.0.1", True, "ca1.pem", "ok"),
    ("ipv6-literal", "server", "::1", True, "ca1.pem", "ok"),
    ("other-ca", "rogue", "gw.test", True, "ca1.pem", "ssl"),
    ("other-name", "other", "gw.test", True, "ca1.pem", "ssl"),
    ("name-not-ip", "other", "127.0.0.1", True, "ca1.pem", "ssl"),
    ("trust-other-ca", "server", "gw.test", True, "ca2.pem", "ssl"),
    ("no-anchors", "server", "gw.test", True, None, "ssl"),
    # nginx finishes the handshake and answers 400 without a client certificate.
    ("no-client-cert", "server", "gw.test", False, "ca1.pem", "400"),
], ids=lambda c: c[0])
def test_https(case):
    name, cert, host, client, anchor, outcome = case
    files = pki_files()
    if anchor:
        files.update(vxhttp.gateway_cert_files(vxhttp.pki(), root=anchor, key=client))

    def run():
        serve_files()
        out = {}
        with Nginx(TLS % {"cert": cert, "verify": "on"}, ports=[443]):
            if name == "client-cert":
                out["curl"] = curl("--cacert", "/tmp/pki/ca1.pem", "--cert", "/tmp/pki/client.pem",
                                   "--key", "/tmp/pki/client.key", "--resolve",
                                   "gw.test:443:127.0.0.1", "https://gw.test/data.bin")
            # A name is contacted at the address -A gives.
            resolved = ("-A", "127.0.0.1") if host.endswith(".test") else ()
            out["w"] = wget("-g", "-a", 1, "-k", vxhttp.KEY_PASSWORD, "-l", "/tmp/t",
                            "-r", "/data.bin", *resolved, host)
            try:
                out["data"] = read("/tmp/t")
            except OSError:
                out["data"] = None
        return out

    r = scenario(run, files=files)
    if "curl" in r:
        assert r["curl"] == (0, DATA)
    if outcome == "ok":
        assert r["w"].status == 0, r["w"]
        assert r["data"] == DATA
        return
    assert r["w"].status == 243, r["w"]
    assert r["data"] is None
    if outcome == "ssl":
        assert r["w"].stderr.startswith(b"wget: ssl connect")
    else:
        assert r["w"].stderr == b"wget: server returned error: HTTP/1.1 400 Bad Request\n"

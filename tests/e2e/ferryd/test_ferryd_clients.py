"""Real clients against ferryd: curl, lftp, inetutils-ftp and ftplib on
IPv4 and ::1, passive and active; every file compared byte for byte."""
import ftplib
import io
import os

import pytest

import vxftp
import vxtest
from vxftp import FtpServer, conf

SIZES = {"f0": 0, "f1": 1, "f64k": 64000}
CONTENT = {n: os.urandom(s) for n, s in SIZES.items()}
TEXT = b"line one\r\nline two\r\n"
LATIN = "caf\u00e9.txt"  # on disk in UTF-8, on the wire in ISO-8859-1


@pytest.fixture(scope="module")
def srv():
    files = {"/srv/alice/" + n: c for n, c in CONTENT.items()}
    files["/srv/alice/text.txt"] = TEXT
    files["/srv/alice/" + LATIN] = b"latin name"
    with FtpServer(conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp"}), files=files,
                   setup="chown -R 1001:1001 /srv/alice") as s:
        yield s


@pytest.fixture
def local():
    return vxtest.make_temp_dir("ftpclient")


HOST = {4: "127.0.0.1", 6: "[::1]"}
MODES = ["passive", "active"]


def url(family, path=""):
    return "ftp://alice:alicepw@%s/%s" % (HOST[family], path)


def curl(srv, family, mode, *args, input=None):
    argv = ["curl", "-sS", "--max-time", "60", "-g"] + (["-P", "-"] if mode == "active" else []) + list(args)
    r = srv.client(argv, input=input)
    assert r.status == 0, r
    return r.stdout


@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("mode", MODES)
def test_curl(srv, local, family, mode):
    tag = "curl%d%s" % (family, mode)
    for name, data in CONTENT.items():
        assert curl(srv, family, mode, url(family, name)) == data, name
        src = os.path.join(local, name)
        with open(src, "wb") as f:
            f.write(data)
        curl(srv, family, mode, "-T", src, url(family, "%s-%s" % (tag, name)))
        assert srv.read("/srv/alice/%s-%s" % (tag, name)) == data
    # REST on RETR, and resuming an upload (SIZE, then APPE of the rest).
    assert curl(srv, family, mode, "-C", "1000", url(family, "f64k")) == CONTENT["f64k"][1000:]
    srv.write("/srv/alice/%s-resume" % tag, CONTENT["f64k"][:5000], owner=(1001, 1001))
    curl(srv, family, mode, "-C", "-", "-T", os.path.join(local, "f64k"), url(family, "%s-resume" % tag))
    assert srv.read("/srv/alice/%s-resume" % tag) == CONTENT["f64k"]
    curl(srv, family, mode, "--append", "-T", os.path.join(local, "f1"), url(family, "%s-resume" % tag))
    assert srv.read("/srv/alice/%s-resume" % tag) == CONTENT["f64k"] + CONTENT["f1"]
    # ASCII type: the server sends the bytes as they are; curl makes the
    # line ends local.
    assert curl(srv, family, mode, "-B", url(family, "text.txt")) == TEXT.replace(b"\r\n", b"\n")
    listing = curl(srv, family, mode, url(family))
    assert b" f64k\n" in listing and b"-rw-r--r--" in listing  # curl lists in ASCII type
    names = curl(srv, family, mode, "-l", url(family)).split(b"\n")
    assert {b"f0", b"f1", b"f64k", b"text.txt"} <= set(names)


def lftp(srv, family, mode, script, cwd):
    host = "127.0.0.1" if family == 4 else "[::1]"
    if family == 6 and mode == "active":
        # lftp announces "::" instead of a loopback address in EPRT, which
        # the server refuses: its active IPv6 mode runs over the LAN address.
        host = "[%s]" % vxftp.LAN6
    setup = ("set net:max-retries 1; set net:timeout 30; set ftp:ssl-allow no; set xfer:clobber on; "
             "set ftp:passive-mode %s; lcd %s; " % ("on" if mode == "passive" else "off", cwd))
    r = srv.client(["lftp", "-u", "alice,alicepw", "-e", setup + script + "; bye", "ftp://" + host],
                   env={"HOME": cwd})
    assert r.status == 0, r
    return r.stdout


@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("mode", MODES)
def test_lftp(srv, local, family, mode):
    tag = "lftp%d%s" % (family, mode)
    up = os.path.join(local, "up")
    os.mkdir(up)
    for name, data in CONTENT.items():
        with open(os.path.join(up, "%s-%s" % (tag, name)), "wb") as f:
            f.write(data)
    out = lftp(srv, family, mode, "mget f0 f1 f64k; lcd up; mput %s-*; cls -1" % tag, local)
    for name, data in CONTENT.items():
        with open(os.path.join(local, name), "rb") as f:
            assert f.read() == data, name
        assert srv.read("/srv/alice/%s-%s" % (tag, name)) == data
        assert ("%s-%s" % (tag, name)).encode() in out
    # Resume a download (REST on RETR).
    with open(os.path.join(local, "f64k"), "wb") as f:
        f.write(CONTENT["f64k"][:20000])
    lftp(srv, family, mode, "get -c f64k", local)
    with open(os.path.join(local, "f64k"), "rb") as f:
        assert f.read() == CONTENT["f64k"]
    assert b"f64k" in lftp(srv, family, mode, "ls", local)


@pytest.mark.parametrize("family", [4, 6])
def test_lftp_latin1_names(srv, local, family):
    out = lftp(srv, family, "passive", "set ftp:charset iso-8859-1; set file:charset utf-8; cls -1; get %s" % LATIN,
               local)
    assert LATIN.encode() in out.split(b"\n")
    with open(os.path.join(local, LATIN), "rb") as f:
        assert f.read() == b"latin name"


@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("mode", MODES)
def test_inetutils_ftp(srv, local, family, mode):
    tag = "inet%d%s" % (family, mode)
    with open(os.path.join(local, "up.bin"), "wb") as f:
        f.write(CONTENT["f64k"])
    script = "\n".join([
        "open %s" % ("127.0.0.1" if family == 4 else "::1"), "user alice alicepw", "binary",
        "lcd %s" % local, "get f64k", "get f1", "put up.bin %s-up.bin" % tag, "ls", "quit", ""])
    argv = ["inetutils-ftp", "-n", "-v"] + (["-p"] if mode == "passive" else [])
    r = srv.client(argv, input=script)
    assert r.status == 0, r
    assert b"226 File transmission successful." in r.stdout
    assert b"226 Directory list has been submitted." in r.stdout
    for name in ("f64k", "f1"):
        with open(os.path.join(local, name), "rb") as f:
            assert f.read() == CONTENT[name]
    assert srv.read("/srv/alice/%s-up.bin" % tag) == CONTENT["f64k"]


@pytest.mark.parametrize("family", [4, 6])
@pytest.mark.parametrize("mode", MODES)
def test_ftplib(srv, family, mode):
    tag = "py%d%s" % (family, mode)
    with srv.inside():
        f = ftplib.FTP(encoding="latin-1", timeout=30)
        f.connect("127.0.0.1" if family == 4 else "::1", 21)
        f.login("alice", "alicepw")
        f.set_pasv(mode == "passive")
        for name, data in CONTENT.items():
            buf = io.BytesIO()
            assert f.retrbinary("RETR " + name, buf.write) == "226 File transmission successful."
            assert buf.getvalue() == data
            f.storbinary("STOR %s-%s" % (tag, name), io.BytesIO(data))
        buf = io.BytesIO()
        f.retrbinary("RETR f64k", buf.write, rest=64000 - 10)
        assert buf.getvalue() == CONTENT["f64k"][-10:]
        f.storbinary("STOR %s-\u00e9t\u00e9" % tag, io.BytesIO(b"summer"))
        assert "%s-\u00e9t\u00e9" % tag in f.nlst()
        assert f.size(LATIN) == 10
        lines = []
        f.retrlines("LIST " + LATIN, lines.append)
        assert lines[0].endswith(" /" + LATIN)
        f.quit()
    for name, data in CONTENT.items():
        assert srv.read("/srv/alice/%s-%s" % (tag, name)) == data
    assert srv.read("/srv/alice/%s-\u00e9t\u00e9" % tag) == b"summer"  # stored under its UTF-8 name

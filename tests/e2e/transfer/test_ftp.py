"""ftpget/ftpput against pyftpdlib (a real server) and the scripted FTP
peer: the command sequence, ranges, limits, uploads, replies real servers
never send, refused arguments."""
import os
import threading

from vxhttp import applet, scenario, wait_port
from ftpsim import Server

DATA = os.urandom(300000)


class Pyftpd:
    """pyftpdlib in a thread of the scenario, anonymous and user "me"."""

    def __init__(self, root, host="127.0.0.1"):
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.servers import FTPServer
        a = DummyAuthorizer()
        a.add_anonymous(root, perm="elradfmw")
        a.add_user("me", "s3cret", root, perm="elradfmw")
        handler = type("H", (FTPHandler,), {"authorizer": a})
        import logging
        logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)
        self.server = FTPServer((host, 0), handler)
        self.port = self.server.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"timeout": 0.05}, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.close_all()
        return False


def ftpget(*args, **kw):
    return applet("ftpget", *args, **kw)


def read_file(path):
    return open(path, "rb").read() if os.path.exists(path) else None


def test_against_pyftpdlib():
    def run():
        os.makedirs("/srv/pub/dir")
        with open("/srv/pub/dir/file.bin", "wb") as f:
            f.write(DATA)
        with open("/tmp/up.bin", "wb") as f:
            f.write(DATA[:123457])
        out = {}
        with Pyftpd("/srv") as srv:
            p = srv.port
            out["get"] = ftpget("-g", "-l", "/tmp/g", "-r", "/pub/dir/file.bin", "-P", p, "127.0.0.1")
            out["get_data"] = read_file("/tmp/g")
            for name, args in (("be", ("-b", 10, "-e", 5)), ("e", ("-e", 100)), ("b", ("-b", 250000)),
                               ("big_range", ("-b", 1000, "-e", 290000))):
                out[name] = ftpget("-g", "-l", "/tmp/r", "-r", "/pub/dir/file.bin", "-P", p, *args, "127.0.0.1")
                out[name + "_data"] = read_file("/tmp/r")
            out["gz"] = ftpget("-g", "-c", "-l", "/tmp/z", "-r", "/pub/dir/file.bin", "-P", p, "127.0.0.1")
            out["gz_data"] = read_file("/tmp/z")
            out["max"] = ftpget("-g", "-m", 1000, "-l", "/tmp/m", "-r", "/pub/dir/file.bin", "-P", p, "127.0.0.1")
            out["max_file"] = read_file("/tmp/m")
            out["badpw"] = ftpget("-g", "-u", "me", "-p", "wrong", "-l", "/tmp/w", "-r", "/pub/dir/file.bin",
                                  "-P", p, "127.0.0.1")
            out["put"] = applet("ftpput", "-u", "me", "-p", "s3cret", "-l", "/tmp/up.bin", "-r", "/pub/new.bin",
                                "-P", p, "127.0.0.1")
            out["put_data"] = read_file("/srv/pub/new.bin")
            out["put_dir"] = applet("ftpget", "-l", "/tmp/up.bin", "-r", "/pub/dir/", "-P", p, "127.0.0.1")
            out["put_dir_data"] = read_file("/srv/pub/dir/up.bin")
            out["missing"] = ftpget("-g", "-l", "/tmp/x", "-r", "/pub/none", "-P", p, "127.0.0.1")
        with Pyftpd("/srv", host="::1") as srv:
            out["v6"] = ftpget("-g", "-v", "-l", "/tmp/6", "-r", "/pub/dir/file.bin", "-P", srv.port, "::1")
            out["v6_data"] = read_file("/tmp/6")
        return out

    r = scenario(run)
    assert (r["get"].status, r["get"].stdout) == (0, b"The IP is [127.0.0.1]\n")
    assert r["get_data"] == DATA
    assert r["be"].status == 0 and r["be_data"] == DATA[10:15]
    assert r["e"].status == 0 and r["e_data"] == DATA[-100:]
    assert r["b"].status == 0 and r["b_data"] == DATA[250000:]
    # A range larger than the socket buffers: the data connection is closed before ABOR.
    assert r["big_range"].status == 0 and r["big_range_data"] == DATA[1000:291000]
    import gzip
    assert r["gz"].status == 0 and gzip.decompress(r["gz_data"]) == DATA
    assert (r["max"].status, r["max"].stderr) == (242, b"ftpget: File too big\n\n")
    assert r["max_file"] is None  # refused before RETR
    assert r["badpw"].status == 244
    assert r["badpw"].stderr.startswith(b"ftpget: unexpected server response to PASS: 530")
    assert r["put"].status == 0 and r["put_data"] == DATA[:123457]
    assert r["put_dir"].status == 0 and r["put_dir_data"] == DATA[:123457]
    assert r["missing"].status == 242
    assert r["missing"].stderr.startswith(b"ftpget: unexpected server response to RETR: 550")
    assert r["v6"].status == 0 and r["v6_data"] == DATA
    assert b"cmd EPSV" in r["v6"].stderr and b"PASV" not in r["v6"].stderr.replace(b"EPSV", b"")


def sim(files=None, args=(), path="/pub/dir/file.bin", local="/tmp/f", input=None, name="ftpget", **kw):
    if "-g" in args and os.path.exists(local):
        os.unlink(local)
    with Server(files=files if files is not None else {"file.bin": DATA[:1000]}, **kw) as srv:
        r = applet(name, *args, "-l", local, "-r", path, "-P", srv.port, "127.0.0.1", input=input, timeout=30)
    return r, srv.commands, read_file(local), srv.uploads


def test_scripted_replies():
    def run():
        out = {}
        out["plain"] = sim(args=("-g",))
        out["user230"] = sim(args=("-g",), replies={"USER": "230 no password needed"})
        out["elsewhere"] = sim(args=("-g",), pasv_host="10,0,0,1")
        out["noparen"] = sim(args=("-g",), replies={"PASV": "227 Entering Passive Mode 127,0,0,1,4,1"})
        out["nocomma"] = sim(args=("-g",), replies={"PASV": "227 Entering (4)"})
        out["size_refused"] = sim(args=("-g", "-m", 600), replies={"SIZE": "502 no SIZE here"})
        out["size_ok_nosize"] = sim(args=("-g", "-m", 1000), replies={"SIZE": "502 no SIZE here"})
        out["size_huge"] = sim(args=("-g",), replies={"SIZE": "213 2147483648"})
        out["short12"] = sim({"file.bin": DATA[:12]}, args=("-g", "-b", 10, "-e", 5))
        out["short14"] = sim({"file.bin": DATA[:14]}, args=("-g", "-b", 10, "-e", 5))
        out["exact15"] = sim({"file.bin": DATA[:15]}, args=("-g", "-b", 10, "-e", 5))
        out["multi"] = sim(args=("-g",), greeting="220-Welcome\r\n to the\r\n230-gateway\r\n220 ready")
        out["long"] = sim(args=("-g",), greeting="220-" + "x" * 2000 + "\r\n220 ready")
        out["greet"] = sim(args=("-g",), greeting="421 busy")
        out["rootfile"] = sim(args=("-g",), path="file.bin")
        out["rest_refused"] = sim(args=("-g", "-b", 1), replies={"REST": "502 no"})
        out["retr_refused"] = sim(args=("-g",), replies={"RETR": "550 gone"})
        out["stdin"] = sim(name="ftpput", path="/up/in.txt", local="-", input=b"from stdin")
        open("/tmp/local.txt", "w").write("local")
        out["stor_refused"] = sim(name="ftpput", path="/up/x", local="/tmp/local.txt", replies={"STOR": "553 no"})
        out["bad_path"] = sim(args=("-g",), path="/a\r\nDELE b")
        out["bad_pw"] = sim(args=("-g", "-p", "x\ny"))
        return out

    r = scenario(run)
    res, cmds, data, _ = r["plain"]
    assert res.status == 0 and data == DATA[:1000]
    assert cmds == ["USER anonymous", "PASS pelican@", "TYPE I", "CWD pub/dir", "PASV", "SIZE file.bin",
                    "RETR file.bin", "QUIT"]
    res, cmds, data, _ = r["user230"]
    assert res.status == 0 and "PASS pelican@" not in cmds and cmds[1] == "TYPE I"
    assert r["elsewhere"][0].status == 0 and r["elsewhere"][2] == DATA[:1000]
    for name in ("noparen", "nocomma"):
        res = r[name][0]
        assert res.status == 243 and res.stderr.startswith(b"ftpget: unexpected server response to PASV: 227"), name
    res, cmds, data, _ = r["size_refused"]
    assert (res.status, res.stderr) == (242, b"ftpget: File too big\n\n")
    assert data == DATA[:600]  # what was written stays under the limit
    assert r["size_ok_nosize"][0].status == 0 and r["size_ok_nosize"][2] == DATA[:1000]
    assert r["size_huge"][0].status == 243
    assert r["size_huge"][0].stderr == b"ftpget: unexpected server response to SIZE: 213 2147483648\n"
    for name in ("short12", "short14"):
        res, cmds, data, _ = r[name]
        assert res.status == 242 and b"to SIZE" in res.stderr and "RETR file.bin" not in cmds, name
    res, cmds, data, _ = r["exact15"]
    assert res.status == 0 and data == DATA[10:15] and "REST 10" in cmds
    assert cmds.index("ABOR") > cmds.index("RETR file.bin")
    assert r["multi"][0].status == 0 and r["long"][0].status == 0
    assert (r["greet"][0].status, r["greet"][0].stderr) == (243, b"ftpget: unexpected server response: 421 busy\n")
    assert "CWD /" in r["rootfile"][1]
    assert r["rest_refused"][0].stderr == b"ftpget: unexpected server response to REST: 502 no\n"
    assert r["retr_refused"][0].status == 242
    res, cmds, _, uploads = r["stdin"]
    assert res.status == 0 and uploads == {"in.txt": b"from stdin"}
    assert not any(c.startswith("ALLO") for c in cmds) and "CWD up" in cmds
    res, cmds, _, _ = r["stor_refused"]
    assert res.status == 242 and res.stderr == b"ftpput: unexpected server response to STOR: 553 no\n"
    assert any(c.startswith("ALLO ") for c in cmds)
    for name in ("bad_path", "bad_pw"):
        res, cmds, _, _ = r[name]
        assert res.status == 243 and b"invalid character" in res.stderr and cmds == [], name


def test_unresolvable_and_usage():
    def run():
        return (ftpget("-g", "-l", "/tmp/f", "-r", "x", "no.such.example"),
                ftpget("-g", "-r", "x", "127.0.0.1"))

    unresolved, usage = scenario(run)
    assert (unresolved.status, unresolved.stdout) == (28, b"Please check your FTP URL! \n")
    assert usage.status == 243 and b"Usage: ftpget [options] remote-host" in usage.stderr


VSFTPD_CONF = """
listen=YES
listen_address=127.0.0.1
listen_port=2121
background=NO
anonymous_enable=YES
anon_root=/srv/ftp
no_anon_password=NO
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_umask=022
ftp_username=ftpanon
nopriv_user=nobody
secure_chroot_dir=/var/empty
seccomp_sandbox=NO
pasv_enable=YES
pasv_min_port=30000
pasv_max_port=30100
xferlog_enable=NO
vsftpd_log_file=/tmp/vsftpd.log
"""


def test_against_vsftpd():
    def run():
        os.makedirs("/var/empty")
        os.makedirs("/srv/ftp/pub/dir")
        os.makedirs("/srv/ftp/in")
        os.chmod("/srv/ftp", 0o555)
        with open("/etc/passwd", "a") as f:
            f.write("ftpanon:x:65533:65533::/srv/ftp:/usr/sbin/nologin\n")
        os.chown("/srv/ftp/in", 65533, 65533)
        with open("/srv/ftp/pub/dir/file.bin", "wb") as f:
            f.write(DATA)
        with open("/tmp/vsftpd.conf", "w") as f:
            f.write(VSFTPD_CONF)
        with open("/tmp/up.bin", "wb") as f:
            f.write(DATA[:77777])
        import subprocess
        p = subprocess.Popen(["vsftpd", "/tmp/vsftpd.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_port(2121, proc=p)
            out = {}
            out["get"] = ftpget("-g", "-v", "-l", "/tmp/g", "-r", "/pub/dir/file.bin", "-P", 2121, "127.0.0.1")
            out["get_data"] = read_file("/tmp/g")
            out["range"] = ftpget("-g", "-l", "/tmp/r", "-r", "/pub/dir/file.bin", "-P", 2121, "-b", 5000,
                                  "-e", 250000, "127.0.0.1")
            out["range_data"] = read_file("/tmp/r")
            out["max"] = ftpget("-g", "-m", 100, "-l", "/tmp/m", "-r", "/pub/dir/file.bin", "-P", 2121, "127.0.0.1")
            out["put"] = applet("ftpput", "-l", "/tmp/up.bin", "-r", "/in/up.bin", "-P", 2121, "127.0.0.1")
            out["put_data"] = read_file("/srv/ftp/in/up.bin")
            return out
        finally:
            p.kill()
            p.wait()

    r = scenario(run, real_root=True)
    assert r["get"].status == 0 and r["get_data"] == DATA
    trace = [line for line in r["get"].stderr.decode().splitlines()]
    assert trace == ["ftpget: cmd USER anonymous", "ftpget: cmd PASS ", "ftpget: cmd TYPE I ",
                     "ftpget: cmd CWD pub/dir", "ftpget: cmd PASV ", "ftpget: cmd SIZE file.bin",
                     "ftpget: cmd RETR file.bin", "ftpget: cmd QUIT "]
    assert r["range"].status == 0 and r["range_data"] == DATA[5000:255000]
    assert (r["max"].status, r["max"].stderr) == (242, b"ftpget: File too big\n\n")
    assert r["put"].status == 0 and r["put_data"] == DATA[:77777]

"""ferryd's login: system accounts, the server's own password file, limits,
WAN refusal through the login-control service, login records."""
import os
import re
import subprocess
import time

import pytest

import vxftp
from vxftp import FtpServer, User, conf, LAN4, LAN6, WAN4, WAN6

USERS = vxftp.DEFAULT_USERS + (
    User("erin", 1004, "erinpw"),                      # on the deny list
    User("frank", 1005, "frankpw", in_passwd=True),    # hash in /etc/passwd itself
    User("gina", 1006, "ginapw"),                      # refused by the login-control service
    User("hank", 1007, "hankpw", gecos="ftp user", shell="/bin/false"),
    User("ivan", 1008, "ivanpw", gecos="Ivan", shell="/bin/false"),
)

SYSTEM_CONF = conf({
    "PATH_FERRYDUTMP": "/var/ferryd.utmp", "USERLIMIT_SINGLEUSER": "2",
    "PATH_FTPUSERS": "/etc/ftpusers", "MOTD_USER": "/etc/motd.%u", "QUIT_MSG": "bye",
}, extra='user al {\n  ALIAS="alice"\n}\n'
         'user bob {\n  DO_CHROOT="no"\n  ROOTDIR="/nonexistent/%u"\n}\n'
         'user carol {\n  DENY_LOGIN="closed for maintenance"\n}\n'
         'user frank {\n  DENY_LOGIN="yes"\n}\n')


@pytest.fixture(scope="module")
def srv():
    with FtpServer(SYSTEM_CONF, users=USERS, args=["-L"],
                   policy="XEM_LoginCtlAllowWanAcc bob 1\nXEM_LoginCtlCheck gina 1\n",
                   files={"/etc/ftpusers": "# comment\nroot\nERIN\n",
                          "/srv/alice/etc/motd.alice": "hello alice\n",  # read inside the root
                          "/srv/alice/a.txt": "aaa"}) as s:
        yield s


def journal_since(srv, mark):
    return srv.journal()[mark:]


def wait_gone(srv, timeout=vxftp.WAIT):
    vxftp.wait_for(lambda: not srv.sessions(), timeout, "sessions to end")


def test_system_account_with_shadow_password(srv):
    wait_gone(srv)
    mark = len(srv.journal())
    with srv.connect() as c:
        assert c.cmd("USER alice") == b"331 Password please.\r\n"
        began = time.monotonic()
        assert c.cmd("PASS wrong") == b"426 Login incorrect. \r\n"
        assert time.monotonic() - began >= 0.9  # refusals are answered after a pause
        assert c.cmd("PASS alicepw") == b"230-hello alice\r\n230 User logged in.\r\n"
        assert c.cmd("PWD") == b'257 "/" is the current working directory.\r\n'
        assert c.cmd("SIZE a.txt") == b"213 3\r\n"
        assert c.cmd("QUIT") == b"221 bye\r\n"
    wait_gone(srv)
    j = journal_since(srv, mark)
    assert j[0] == "XEM_LoginCtlAllowWanAcc\talice\t1\t-> 0"
    assert "XEM_LoginCtlCheck\talice\t127.0.0.1\t32769\t0\t-> 0" in j  # loopback is not br0: WAN
    assert j[-1] == "XEM_LoginCtlLogout\talice\t127.0.0.1\t1\t-> 0"


@pytest.mark.parametrize("name,password,reply", [
    ("hank", "hankpw", b"230 User logged in.\r\n"),   # gateway FTP account with a non-login shell
    ("ivan", "ivanpw", b"421 Login incorrect.\r\n426 Login incorrect. \r\n"),  # shell check
    ("carol", "carolpw", b"421-Server disabled.\r\n421 Reason: closed for maintenance\r\n"),
    ("erin", "erinpw", b"421 Login incorrect.\r\n426 Login incorrect. \r\n"),   # deny list, any case
    ("gina", "ginapw", b"421 Login incorrect.\r\n426 Login incorrect. \r\n"),   # login-control refuses
    ("bob", "wrong", b"426 Login incorrect. \r\n"),
])
def test_refusals_and_replies(srv, name, password, reply):
    with srv.connect(src=LAN4, dst=LAN4) as c:
        assert login_replies(c, name, password, reply.count(b"\r\n")) == reply


def login_replies(c, name, password, count):
    got = c.login(name, password)
    while got.count(b"\r\n") < count:
        got += c.reply()
    return got


def test_not_an_ftp_user():
    with FtpServer(conf({}), users=USERS) as s, s.connect() as c:
        want = b"421 the login name is not ftp user name.\r\n426 Login incorrect. \r\n"
        assert login_replies(c, "carol", "carolpw", 2) == want
        assert c.cmd("PASS carolpw") + c.reply() == want  # the session goes on


def test_deny_login_yes_ends_session(srv):
    with srv.connect() as c:
        assert c.login("frank", "frankpw") == b"421 Login incorrect.\r\n"
        assert c.read_until_closed() == b""


def test_unknown_system_user_ends_session(srv):
    with srv.connect() as c:
        assert c.login("nosuch", "x") == b"421 Login incorrect.\r\n"
        assert c.read_until_closed() == b""


def test_anonymous_never_asks_the_service(srv):
    wait_gone(srv)
    mark = len(srv.journal())
    with srv.connect() as c:
        assert c.login("AnOnYmOuS", "x") == b"530 Login incorrect.\r\n"
        assert c.cmd("PWD") == b"503 USER expected.\r\n"  # back to the start
    wait_gone(srv)
    assert journal_since(srv, mark) == []


def test_alias_and_chroot_off_with_missing_root(srv):
    with srv.connect(src=LAN4, dst=LAN4) as c:
        assert c.login("al", "alicepw") == b"230-hello alice\r\n230 User logged in.\r\n"
        assert c.cmd("SIZE a.txt") == b"213 3\r\n"
    with srv.connect(src=LAN4, dst=LAN4) as c:
        assert c.login("bob", "bobpw") + c.reply() == (
            b"230 Couldn't change cwd to '/nonexistent/bob': No such file or directory.\r\n"
            b"230 User logged in.\r\n")
        assert c.cmd("PWD") == b'257 "/" is the current working directory.\r\n'


@pytest.mark.parametrize("family,src,dst,reply", [
    (4, WAN4, LAN4, b"530 The user is not allowed to access from WAN.\r\n"),
    (4, LAN4, LAN4, b"331 Password please.\r\n"),
    (4, None, None, b"530 The user is not allowed to access from WAN.\r\n"),  # loopback is not br0
    (6, WAN6, LAN6, b"530 The user is not allowed to access from WAN.\r\n"),
    (6, LAN6, LAN6, b"331 Password please.\r\n"),
])
def test_wan_refusal(srv, family, src, dst, reply):
    wait_gone(srv)
    mark = len(srv.journal())
    with srv.connect(family, src=src, dst=dst) as c:
        assert c.cmd("USER bob") == reply
        if reply.startswith(b"530"):
            assert c.cmd("PASS bobpw") == b"503 USER expected.\r\n"
    j = journal_since(srv, mark)
    assert j[0] == "XEM_LoginCtlAllowWanAcc\tbob\t1\t-> 1"
    if reply.startswith(b"530"):
        addr = src if family == 4 and src else ("0.0.0.0" if family == 6 else "127.0.0.1")
        assert j[1] == "XEM_LoginCtlCheck\tbob\t%s\t32769\t1\t-> 0" % addr
    else:
        assert len(j) == 1


def test_lan_client_reports_kind_1(srv):
    wait_gone(srv)
    mark = len(srv.journal())
    with srv.connect(src=LAN4, dst=LAN4) as c:
        assert c.login("alice", "alicepw").endswith(b"230 User logged in.\r\n")
    assert "XEM_LoginCtlCheck\talice\t192.168.7.1\t1\t0\t-> 0" in journal_since(srv, mark)


def test_single_user_limit_and_registry(srv):
    wait_gone(srv)
    # The refused session connects first: a session that ends signals the
    # session whose pid is one below its own when that one has not set a
    # transfer type yet.
    c = srv.connect()
    a = srv.connect()
    b = srv.connect()
    try:
        assert a.login("alice", "alicepw").endswith(b"230 User logged in.\r\n")
        assert b.login("alice", "alicepw").endswith(b"230 User logged in.\r\n")
        # The record is written just after the 230 reply: the limit counts
        # only the records already there.
        srv.wait_logins(2)
        live = [r for r in registry(srv) if r[0] == 1]
        assert len(live) == 2 and all(r[2] == "alice" and r[3] == "127.0.0.1" for r in live)
        with c:
            assert c.login("alice", "alicepw") == b"421 User alice is already logged in 2 times.\r\n"
            assert c.read_until_closed() == b""
        a.cmd("QUIT")
        vxftp.wait_for(lambda: len([r for r in registry(srv) if r[0]]) == 1, what="logout record")
        freed = [r for r in registry(srv) if not r[0]]
        assert freed and freed[0][2] == "" and freed[0][1] > 0 and freed[0][4] > 0
        with srv.connect() as c:  # the freed slot is taken again
            n = len(registry(srv))
            assert c.login("alice", "alicepw").endswith(b"230 User logged in.\r\n")
            vxftp.wait_for(lambda: len([r for r in registry(srv) if r[0]]) == 2, what="login record")
            assert len(registry(srv)) == n
    finally:
        a.close()
        b.close()


def registry(srv):
    data = srv.read("/var/ferryd.utmp")
    out = []
    for off in range(0, len(data) - 531, 532):
        r = data[off:off + 532]
        out.append((r[0], int.from_bytes(r[4:8], "little", signed=True),
                    r[8:265].split(b"\0")[0].decode(), r[265:521].split(b"\0")[0].decode(),
                    int.from_bytes(r[524:528], "little", signed=True), r[528]))
    return out


def test_wtmp_records_readable_by_utmpdump(srv):
    wait_gone(srv)
    before = len(srv.read("/var/log/wtmp"))
    with srv.connect() as c:
        pid = int(re.search(rb" (\d+)\r\n$", c.greeting).group(1))
        assert c.login("alice", "alicepw").endswith(b"230 User logged in.\r\n")
        c.cmd("QUIT")
    vxftp.wait_for(lambda: len(srv.read("/var/log/wtmp")) == before + 768, what="logout record")
    with open(srv.path("/var/log/wtmp"), "rb") as f:
        f.seek(before)
        tail = f.read()
    path = vxftp.vxtest.make_temp_dir("wtmp") + "/wtmp"
    with open(path, "wb") as f:
        f.write(tail)
    out = subprocess.run(["utmpdump", path], capture_output=True, timeout=30).stdout.decode()
    lines = out.splitlines()
    assert len(lines) == 2, out
    assert re.match(r"\[7\] \[%05d\] \[\s*\] \[alice\s*\] \[ftp%d\s*\] \[127\.0\.0\.1\s*\]" % (pid, pid), lines[0]), lines[0]
    assert re.match(r"\[8\] \[%05d\] \[\s*\] \[\s*\] \[ftp%d\s*\]" % (pid, pid), lines[1]), lines[1]
    last = subprocess.run(["last", "-f", path], capture_output=True, timeout=30).stdout.decode()
    assert re.search(r"^alice\s+ftp", last, re.M), last


PASSWORD_FILE = "dave davepw users /srv/dave\nguest * users /srv/guest\n"


@pytest.fixture(scope="module")
def pwsrv():
    with FtpServer(conf({"FILE_AUTH": "/etc/ferryd.passwd"}), args=["-L"],
                   files={"/etc/ferryd.passwd": PASSWORD_FILE, "/srv/dave/d.txt": "dd",
                          "/srv/guest/g.txt": "g"}) as s:
        yield s


def test_password_file_wrong_password_then_retry(pwsrv):
    mark = len(pwsrv.journal())
    with pwsrv.connect() as c:
        assert c.cmd("USER dave") == b"331 Password please.\r\n"
        assert c.cmd("PASS nope") == b"426 Login incorrect. \r\n"
        assert c.cmd("PASS davepw") == b"230 User logged in.\r\n"
        assert c.cmd("PWD") == b'257 "/" is the current working directory.\r\n'  # confined to its home
        assert c.cmd("SIZE d.txt") == b"213 2\r\n"
        assert c.cmd("SIZE ../../etc/ferryd.passwd") == b"550 Error: No such file or directory.\r\n"
    j = journal_since(pwsrv, mark)
    assert "XEM_LoginCtlCheck\tdave\t127.0.0.1\t32769\t1\t-> 0" in j


def test_password_file_star_and_unknown(pwsrv):
    with pwsrv.connect() as c:
        assert c.login("guest", "anything") == b"230 User logged in.\r\n"
        assert c.cmd("SIZE g.txt") == b"213 1\r\n"
    with pwsrv.connect() as c:
        assert c.login("nobody-here", "x") == b"426 Login incorrect. \r\n"
        assert c.cmd("USER x") == b"503 Username already given.\r\n"


def test_password_file_anonymous_fallback_is_confined():
    cfg = conf({"FILE_AUTH": "/etc/ferryd.passwd", "ANONYMOUS_USER": "yes", "INITIAL_CHROOT": "/srv/pub"})
    with FtpServer(cfg, files={"/srv/pub/etc/ferryd.passwd": PASSWORD_FILE, "/srv/pub/pub.txt": "pub"},
                   dirs=["/srv/pub/var/log"]) as s, s.connect() as c:
        assert c.login("whoever", "x") == b"230 User logged in.\r\n"
        assert c.cmd("SIZE pub.txt") == b"213 3\r\n"
        assert c.cmd("SIZE /etc/passwd") == b"550 Error: No such file or directory.\r\n"


def test_global_user_limit_and_equality():
    cfg = conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp", "USERLIMIT_GLOBAL": "2", "USERLIMIT_HOST": "5"})
    with FtpServer(cfg) as s:
        a, b = s.connect(), s.connect()
        try:
            assert a.login("alice", "alicepw") == b"230 User logged in.\r\n"
            assert b.login("bob", "bobpw") == b"230 User logged in.\r\n"
            s.wait_logins(2)  # each record follows its 230 reply
            with s.connect() as c:
                assert c.login("alice", "alicepw") == b"421 There are already 2 users logged in.\r\n"
                assert c.read_until_closed() == b""
        finally:
            a.close()
            b.close()


def test_host_limit():
    cfg = conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp", "USERLIMIT_HOST": "1"})
    with FtpServer(cfg) as s, s.connect() as a:
        assert a.login("alice", "alicepw") == b"230 User logged in.\r\n"
        s.wait_logins(1)  # the record follows the 230 reply
        with s.connect() as c:
            assert c.login("bob", "bobpw") == b"421 Too many connections from your IP address.\r\n"
        with s.connect(src=LAN4, dst=LAN4) as c:
            assert c.login("bob", "bobpw") == b"230 User logged in.\r\n"


@pytest.mark.parametrize("acl,allowed", [
    ("0 0 1 0 0 0 0 0\n", {"lan": True, "wan": False}),
    ("0 0 0 1 0 0 0 0\n", {"lan": False, "wan": True}),
    ("1 1\n", {"lan": False, "wan": False}),  # does not say: nobody
])
def test_access_file(acl, allowed):
    with FtpServer(conf({}), files={"/var/AclServices.conf": acl}) as s:
        for kind, src, family in (("lan", LAN4, 4), ("wan", WAN4, 4), ("lan", LAN6, 6), ("wan", WAN6, 6)):
            dst = LAN4 if family == 4 else LAN6
            with s.connect(family, src=src, dst=dst, greeting=False) as c:
                got = c.read_until_closed() if not allowed[kind] else c.reply()
                if allowed[kind]:
                    assert got.startswith(b"220 "), (kind, family)
                else:
                    assert got == b"", (kind, family)


def test_limit_is_a_test_for_equality():
    cfg = conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp", "USERLIMIT_GLOBAL": "2"})
    with FtpServer(cfg) as s:
        # Three live records (left by sessions of a higher limit): more than
        # the limit, so a further login is not refused.
        rec = bytearray(532)
        rec[0] = 1
        with open(s.path("/var/ferryd.utmp"), "wb") as f:
            for pid in (9001, 9002, 9003):
                rec[4:8] = pid.to_bytes(4, "little")
                f.write(rec)
        with s.connect() as c:
            assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"


def test_anonymous_user_with_system_accounts():
    with FtpServer(conf({"ANONYMOUS_USER": "yes"}), users=USERS) as s:
        with s.connect() as c:
            assert c.login("alice", "any password") == b"230 User logged in.\r\n"
        with s.connect() as c:  # still needs the marker
            assert login_replies(c, "carol", "whatever", 2) == \
                b"421 the login name is not ftp user name.\r\n426 Login incorrect. \r\n"

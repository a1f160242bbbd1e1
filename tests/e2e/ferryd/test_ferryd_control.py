"""ferryd's control channel: greeting, dispatch, the small commands,
configuration looked up at the moment of use, SIGHUP reload."""
import os
import re
import time

import pytest

import vxftp
from vxftp import FtpServer, conf

MOTD = "first motd line\nsecond line\n"
CONF = conf({
    "HELLO_STRING": "Hi %i", "QUIT_MSG": "bye now", "MOTD_GLOBAL": "/etc/motd",
    "PATH_FERRYDUTMP": "/var/ferryd.utmp", "ALLOWCOMMAND_RETR": "no",
}, extra='user alice {\n  directory "/locked" {\n    ALLOWCOMMAND_SIZE="no"\n  }\n'
         '  directory "/locked/open" {\n    ALLOWCOMMAND_SIZE="yes"\n  }\n}\n')


@pytest.fixture(scope="module")
def srv():
    with FtpServer(CONF, files={"/etc/motd": MOTD, "/srv/alice/file.txt": "x" * 1234,
                                "/srv/alice/locked/f": "abc", "/srv/alice/locked/open/g": "abcd",
                                "/srv/alice/lockedmore/h": "abcde"},
                   setup="chown -R 1001:1001 /srv/alice && touch -d '2021-03-04 05:06:07' /srv/alice/file.txt") as s:
        yield s


def logged_in(srv, family=4):
    c = srv.connect(family)
    assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
    return c


def test_greeting_ipv4_has_motd_and_pid(srv):
    with srv.connect() as c:
        m = re.fullmatch(rb"220-first motd line\r\n220-second line\r\n220 Hi 127\.0\.0\.1 (\d+)\r\n", c.greeting)
        assert m, c.greeting
        sessions = srv.wait_sessions(1)
        assert int(m.group(1)) == vxftp.ns_pid(sessions[0])


def test_greeting_ipv6_has_no_pid(srv):
    with srv.connect(6) as c:
        assert c.greeting == b"220-first motd line\r\n220-second line\r\n220 Hi ::1\r\n"


@pytest.mark.parametrize("line,want", [
    ("NOOP", b"503 USER expected.\r\n"),
    ("SYST", b"215 UNIX Type: L8\r\n"),
    ("syst", b"215 UNIX Type: L8\r\n"),
    ("FEAT", b"503 USER expected.\r\n"),
    ("PASS x", b"503 USER expected.\r\n"),
    ("RETR file.txt", b"550 The command 'RETR' is disabled.\r\n"),
    ("STOU x", b'500 Unknown command: "STOU x"\r\n'),
    ("\x01NO\x02OP\r", b"503 USER expected.\r\n"),
])
def test_before_login(srv, line, want):
    with srv.connect() as c:
        assert c.cmd(line) == want


def test_states_after_user(srv):
    with srv.connect() as c:
        assert c.cmd("USER alice") == b"331 Password please.\r\n"
        assert c.cmd("USER alice") == b"503 Username already given.\r\n"
        assert c.cmd("PWD") == b"503 PASS expected.\r\n"
        assert c.cmd("PASS alicepw") == b"230 User logged in.\r\n"
        assert c.cmd("PASS alicepw") == b"503 Already logged in.\r\n"
        assert c.cmd("RNTO x") == b"503 RNFR before RNTO expected.\r\n"


def test_feat_help_and_small_commands(srv):
    with logged_in(srv) as c:
        assert c.cmd("FEAT") == (b"211-Extensions supported:\r\n XPWD\r\n EPRT\r\n EPSV\r\n ALLO\r\n"
                                 b" APPE\r\n MDTM\r\n XCWD\r\n XCUP\r\n XMKD\r\n XRMD\r\n REST\r\n"
                                 b" SIZE\r\n211 End\r\n")
        help_all = c.cmd("HELP")
        assert help_all.startswith(b"214-The following commands are recognized.\r\n214-USER\r\n")
        names = re.findall(rb"214-(\S+)\r\n", help_all)
        assert names[:3] == [b"USER", b"PASS", b"XPWD"]
        assert names[-1] == b"MPUT" and len(names) == 39
        assert help_all.endswith(b"214 End of help\r\n")
        assert c.cmd("HELP retr") == b"214 Syntax: <sp> pathname\r\n"
        assert c.cmd("HELP nosuch").startswith(b"502 ")
        assert c.cmd("NOOP") == b"200 OK\r\n"
        assert c.cmd("ALLO 100") == b"200 OK\r\n"
        assert c.cmd("SIZE file.txt") == b"213 1234\r\n"
        assert c.cmd("SIZEfile.txt") == b"213 1234\r\n"  # prefix match: the rest is the argument
        assert c.cmd("SIZE /") == b"550 Error: Is a directory.\r\n"
        assert c.cmd("SIZE nothere") == b"550 Error: No such file or directory.\r\n"
        assert c.cmd("MDTM file.txt") == b"213 20210304050607\r\n"
        assert c.cmd("MDTM nothere") == b"550 Error while determining the modification time: No such file or directory\r\n"
        assert c.cmd("QUIT") == b"221 bye now\r\n"
        assert c.read_until_closed() == b""


def test_site_commands(srv):
    srv.write("/srv/alice/site.txt", "s", owner=(1001, 1001))
    with logged_in(srv) as c:
        assert c.cmd("SITE help") == (b"211-Possible usages for SITE command:\r\n211-site chmod <mask> <filename>\r\n"
                                      b"211-site chown <owner> <filename>\r\n211 site md5 <filename>\r\n")
        assert c.cmd("SITE CHMOD 640") == b"550 Usage: SITE CHMOD <permissions> <filename>\r\n"
        assert c.cmd("SITE CHMOD 4751 site.txt") == b"200 CHMOD successful.\r\n"
        assert os.stat(srv.path("/srv/alice/site.txt")).st_mode & 0o7777 == 0o751  # no set-id bit
        assert c.cmd("SITE chmod 600 nothere") == b"550 Error: No such file or directory.\r\n"
        assert c.cmd("SITE CHOWN 1001") == b"550 Usage: SITE CHOWN <owner>[.<group>] <filename>\r\n"
        assert c.cmd("SITE CHOWN 1001 site.txt") == b"550 Group '' not found.\r\n"
        assert c.cmd("SITE CHOWN alice.x site.txt") == b"550 User 'alice' not found.\r\n"
        assert c.cmd("SITE CHOWN 0.0 site.txt") == b"550 Error: Operation not permitted.\r\n"
        assert c.cmd("SITE FOO") == b"550 Unknown command: 'SITE FOO'.\r\n"


def test_dele_rmd(srv):
    srv.write("/srv/alice/gone.txt", "g", owner=(1001, 1001))
    os.mkdir(srv.path("/srv/alice/emptydir"))
    os.chown(srv.path("/srv/alice/emptydir"), 1001, 1001)
    with logged_in(srv) as c:
        assert c.cmd("DELE gone.txt") == b"200 OK\r\n"
        assert not os.path.exists(srv.path("/srv/alice/gone.txt"))
        assert c.cmd("DELE gone.txt") == b"451 Error: No such file or directory.\r\n"
        assert c.cmd("RMD emptydir") == b"250 OK\r\n"
        assert c.cmd("XRMD emptydir") == b"451 Error: No such file or directory.\r\n"


def test_cannot_leave_the_root(srv):
    os.symlink("/etc/passwd", srv.path("/srv/alice/escape"))
    os.symlink("/etc", srv.path("/srv/alice/etcdir"))
    with logged_in(srv) as c:
        for arg in ("../../etc/passwd", "/etc/passwd", "/../../../etc/shadow", "escape",
                    "etcdir/passwd", "../alice/../../etc/group"):
            assert c.cmd("SIZE " + arg) == b"550 Error: No such file or directory.\r\n", arg
            if arg != "escape":
                assert c.cmd("DELE " + arg).startswith(b"451 Error: "), arg
        assert c.cmd("CWD ../../..") == b"250 OK\r\n"
        assert c.cmd("PWD") == b'257 "/" is the current working directory.\r\n'
        assert c.cmd("CWD etcdir") == b"451 Error: No such file or directory.\r\n"
        assert c.cmd("CDUP") == b"250 OK\r\n"
        assert c.cmd("SIZE file.txt") == b"213 1234\r\n"
        assert c.cmd("DELE escape") == b"200 OK\r\n"  # the link itself, inside the root
    assert not os.path.lexists(srv.path("/srv/alice/escape"))
    for f in ("/etc/passwd", "/etc/group", "/etc/shadow"):
        assert os.path.exists(srv.path(f))


def test_directory_sections_at_the_moment_of_use(srv):
    with logged_in(srv) as c:
        assert c.cmd("SIZE locked/f") == b"213 3\r\n"  # looked up where the session is, not the file
        assert c.cmd("CWD locked") == b"250 OK\r\n"
        assert c.cmd("SIZE f") == b"550 The command 'SIZE' is disabled.\r\n"
        assert c.cmd("CWD open") == b"250 OK\r\n"
        assert c.cmd("SIZE g") == b"213 4\r\n"  # the longer path wins
        assert c.cmd("CWD /lockedmore") == b"250 OK\r\n"
        assert c.cmd("SIZE h") == b"213 5\r\n"  # a name that merely begins the same
        assert c.cmd("CWD /no:such") == b"250 OK\r\n"
        assert c.cmd("PWD") == b'257 "/no:such" is the current working directory.\r\n'
        assert c.cmd("CWD /nonexistent") == b"451 Error: No such file or directory.\r\n"


def test_line_rules(srv):
    with srv.connect() as c:
        # 254 characters fit one read: the last is cut like a newline.
        c.send("NOOP" + "x" * 250 + "SYST\r\n")
        assert c.reply() == b"503 USER expected.\r\n"
        assert c.reply() == b"215 UNIX Type: L8\r\n"
        c.send("\n")  # an empty line ends the session
        assert c.read_until_closed() == b""


def test_sighup_reloads_global_values_and_keeps_idle_session(srv):
    # Before login the session still sees the server's file (afterwards it
    # is inside the user's root, where the file cannot be opened).
    with srv.connect() as c:
        session = srv.wait_sessions(1)[0]
        with open(srv.path("/etc/ferryd.conf")) as f:
            text = f.read()
        try:
            with open(srv.path("/etc/ferryd.conf"), "w") as f:
                f.write(text.replace("bye now", "reloaded bye").replace('ALLOWCOMMAND_RETR="no"', ""))
            os.kill(session, 1)
            vxftp.wait_for(lambda: b"SigCgt" and _hup_handled(session), what="SIGHUP handled")
            assert c.cmd("NOOP") == b"503 USER expected.\r\n"
            assert c.cmd("RETR x") == b"550 The command 'RETR' is disabled.\r\n"  # not a reloaded key
            assert c.cmd("QUIT") == b"221 reloaded bye\r\n"
        finally:
            with open(srv.path("/etc/ferryd.conf"), "w") as f:
                f.write(text)


def _hup_handled(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigPnd:") or line.startswith("ShdPnd:"):
                if int(line.split()[1], 16) & 1:
                    return False
    return True


def test_each_command_has_its_own_key(srv):
    # RETR is disabled; MGET (its own row and key) still downloads.
    with logged_in(srv) as c:
        assert c.cmd("RETR file.txt") == b"550 The command 'RETR' is disabled.\r\n"
        d = vxftp.pasv_socket(srv, c)
        c.send("MGET file.txt\r\n")
        assert c.reply() == b"150 BINARY data connection established.\r\n"
        assert vxftp.recv_all(d) == b"x" * 1234
        assert c.reply() == b"226 File transmission successful.\r\n"

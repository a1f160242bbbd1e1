"""ferryd's administrative session: ADMIN_LOGIN, ADMIN_WHO, ADMIN_KICK,
ADMIN_LOG and ADMIN_STOPLOG."""
import crypt
import re
import time

import pytest

import vxftp
from vxftp import FtpServer, conf, LAN4

OPTIONS = {"PATH_FERRYDUTMP": "/var/ferryd.utmp", "ADMIN_PASS": vxftp.hash_password("adminpw")}
CONF = conf(OPTIONS)


@pytest.fixture(scope="module")
def srv():
    with FtpServer(CONF) as s:
        yield s


def admin(srv):
    c = srv.connect(src=LAN4, dst=LAN4)
    assert c.cmd("ADMIN_LOGIN adminpw rootpw") == b"230 Administrative login successful.\r\n"
    return c


@pytest.mark.parametrize("arg,src", [
    ("adminpw rootpw", None),      # from the WAN side (loopback is not br0)
    ("adminpw wrong", LAN4),
    ("wrong rootpw", LAN4),
    ("adminpw", LAN4),
])
def test_refused_logins_end_the_connection(srv, arg, src):
    with srv.connect(src=src, dst=src) as c:
        began = time.monotonic()
        c.send("ADMIN_LOGIN %s\r\n" % arg)
        assert c.read_until_closed() == b"421 Login incorrect.\r\n"
        assert time.monotonic() - began >= 0.9


def test_who_kick_and_commands(srv):
    vxftp.wait_for(lambda: not srv.sessions(), what="idle server")
    user = srv.connect()
    assert user.login("alice", "alicepw") == b"230 User logged in.\r\n"
    vxftp.wait_for(lambda: srv.read("/var/ferryd.utmp")[:1] == b"\x01", what="login record")
    pid = int.from_bytes(srv.read("/var/ferryd.utmp")[4:8], "little")
    with admin(srv) as c:
        c.send("ADMIN_WHO\r\n")
        who = b""
        deadline = time.monotonic() + vxftp.WAIT
        while not c.buf.endswith(b"200 User listing finished.\n"):
            c._fill(deadline)
        who, c.buf = c.buf, b""
        assert re.fullmatch(rb"200-User listing follows\.\n200-PID       User           Host                Login time\n"
                            rb"200-%-10d%-15s%-20s\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
                            rb"200 User listing finished\.\n" % (pid, b"alice", b"127.0.0.1"), who), who
        assert c.cmd("ADMIN_KICK 0") == b"500 Error: Given PID is not valid.\r\n"
        assert c.cmd("ADMIN_KICK abc") == b"500 Error: Given PID is not valid.\r\n"
        assert c.cmd("ADMIN_KICK 3000000000") == b"500 Error: Given PID is not valid.\r\n"
        assert c.cmd("ADMIN_KICK 1") == b"500 Error: The given PID does not belong to ferryd.\r\n"
        assert c.cmd("ADMIN_GETCONF") == b"500 Not implemented yet.\r\n"
        assert c.cmd("admin_frob") == b'500 Unknown command: "admin_frob"\r\n'
        c.send("ADMIN_GETCONF\n")  # loses its last character before dispatch
        assert c.reply() == b'500 Unknown command: "ADMIN_GETCON"\r\n'
        assert c.cmd("ADMIN_KICK %d" % pid) == b"200 OK\r\n"
        assert user.read_until_closed() == b""
        vxftp.wait_for(lambda: srv.read("/var/ferryd.utmp")[:1] == b"\x00", what="record freed")
        assert c.cmd("ADMIN_QUIT") == b"221 See you later...\r\n"
        assert c.read_until_closed() == b""


def test_control_timeout_spares_the_administrative_session():
    # The time-out runs before a login too, and counts the server's own
    # work on the login as idle time: long enough for a loaded machine, and
    # the line goes out at once, so no delay of this process counts.
    with FtpServer(conf(dict(OPTIONS, CONTROL_TIMEOUT="5"))) as s, \
            s.connect(src=LAN4, dst=LAN4, greeting=False) as c:
        c.send("ADMIN_LOGIN adminpw rootpw\r\n")
        assert c.reply().startswith(b"220 ")
        assert c.reply() == b"230 Administrative login successful.\r\n"
        time.sleep(6)  # longer than the control time-out
        assert c.cmd("ADMIN_QUIT") == b"221 See you later...\r\n"
        assert c.read_until_closed() == b""


def test_control_timeout_during_the_login_check_spares_the_session():
    # A password hash with many rounds keeps the check busy for seconds
    # (longer still on a loaded machine), so the one-second time-out runs
    # out while ADMIN_LOGIN is being checked; the session it logs in must
    # not be kicked for it at its next command.
    slow = crypt.crypt("adminpw", "$6$rounds=8000000$ferrytimeout")
    with FtpServer(conf(dict(OPTIONS, ADMIN_PASS=slow, CONTROL_TIMEOUT="1"))) as s, \
            s.connect(src=LAN4, dst=LAN4, greeting=False) as c:
        c.send("ADMIN_LOGIN adminpw rootpw\r\n")
        assert c.reply().startswith(b"220 ")
        began = time.monotonic()
        assert c.reply() == b"230 Administrative login successful.\r\n"
        assert time.monotonic() - began >= 1.5  # the check outlasted the time-out
        assert c.cmd("ADMIN_STOPLOG") == b"201 Stopping logfile transmission.\r\n"
        assert c.cmd("ADMIN_QUIT") == b"221 See you later...\r\n"
        assert c.read_until_closed() == b""


def test_log_stream(srv):
    with admin(srv) as c:
        assert c.cmd("ADMIN_LOG") == b"200 Starting logfile transmission.\r\n"
        with open(srv.path("/var/ferryd.status"), "ab") as f:
            f.write(b"status line one\n")
        # The stream looks at the file at least once a second.
        deadline = time.monotonic() + vxftp.WAIT
        while len(c.buf) < len(b"status line one\n"):
            c._fill(deadline)
        assert c.buf == b"status line one\n"
        c.buf = b""
        c.send("ADMIN_STOPLOG\r\n")
        assert c.reply() == b"201 Stopping logfile transmission.\r\n"
        assert c.reply() == b"202 Logfile transmission stopped.\r\n"
        assert c.cmd("ADMIN_STOPLOG") == b"201 Stopping logfile transmission.\r\n"

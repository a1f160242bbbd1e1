"""A connection that does not log in is closed after 60 seconds, whatever
the control time-out says (idle connections cannot hold every slot); a
session that has logged in is not."""
import time

from vxftp import FtpServer, conf


def test_login_deadline():
    with FtpServer(conf({"CONTROL_TIMEOUT": "0"})) as s, s.connect() as c, s.connect() as logged:
        began = time.monotonic()
        assert logged.login("alice", "alicepw") == b"230 User logged in.\r\n"
        assert c.cmd("USER alice") == b"331 Password please.\r\n"
        got = c.read_until_closed(timeout=75)
        took = time.monotonic() - began
        assert got == b"421 Kicked from the server due to control connection timeout.\r\n"
        assert 58 <= took <= 66, took
        time.sleep(3)
        assert logged.cmd("NOOP") == b"200 OK\r\n"

"""A connection that does not log in is closed after 60 seconds, whatever
the control time-out says (idle connections cannot hold every slot)."""
import time

from vxftp import FtpServer, conf


def test_login_deadline():
    with FtpServer(conf({"CONTROL_TIMEOUT": "0"})) as s, s.connect() as c:
        began = time.monotonic()
        assert c.cmd("USER alice") == b"331 Password please.\r\n"
        got = c.read_until_closed(timeout=75)
        took = time.monotonic() - began
        assert got == b"421 Kicked from the server due to control connection timeout.\r\n"
        assert 58 <= took <= 66, took

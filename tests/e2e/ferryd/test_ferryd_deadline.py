"""A connection that does not log in is closed after 60 seconds, whatever
the control time-out says (idle connections cannot hold every slot); a
session that has logged in is not."""
import time

from vxftp import FtpServer, conf


def test_login_deadline():
    with FtpServer(conf({"CONTROL_TIMEOUT": "0"})) as s:
        # The deadline starts between the connect and the greeting: the
        # earliest end is measured from before the one, the latest from
        # after the other.
        began = time.monotonic()
        with s.connect() as c:
            greeted = time.monotonic()
            with s.connect() as logged:
                assert logged.login("alice", "alicepw") == b"230 User logged in.\r\n"
                assert c.cmd("USER alice") == b"331 Password please.\r\n"
                got = c.read_until_closed(timeout=75)
                ended = time.monotonic()
                assert got == b"421 Kicked from the server due to control connection timeout.\r\n"
                assert 58 <= ended - began and ended - greeted <= 66, (ended - began, ended - greeted)
                time.sleep(3)
                assert logged.cmd("NOOP") == b"200 OK\r\n"

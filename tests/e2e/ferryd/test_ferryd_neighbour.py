"""A session that ends never ends another client's session, although the
two processes' ids follow each other."""
import vxftp
from vxftp import FtpServer, conf


def test_refused_login_leaves_the_neighbouring_session_alive():
    with FtpServer(conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp"})) as srv:
        with srv.connect() as first:
            first.login("alice", "alicepw")         # logged in, no TYPE sent yet
            (a,) = srv.wait_sessions(1)
            srv.wait_logins(1)                       # its record is there (written after the reply)
            with srv.connect() as second:
                (b,) = [p for p in srv.wait_sessions(2) if p != a]
                assert vxftp.ns_pid(b) == vxftp.ns_pid(a) + 1  # the case that matters
                # An unknown user is refused and this session ends.
                assert second.login("nosuchuser", "x") == b"421 Login incorrect.\r\n"
                second.read_until_closed()
            srv.wait_sessions(1)
            assert first.cmd("NOOP").startswith(b"200")

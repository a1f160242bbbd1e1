"""A listening socket handed over with -s/-t: it is served, the other
family is opened as usual, and the idle listener ends after 60 seconds."""
import time

from vxftp import FtpServer, conf


def test_handed_over_socket_and_idle_exit():
    with FtpServer(conf({"HELLO_STRING": "handed"}), mode="handover") as s:
        with s.connect() as c:
            assert c.greeting.startswith(b"220 handed ")
            assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
            assert c.cmd("QUIT") == b"221 \r\n"
        with s.connect(6) as c:
            assert c.greeting == b"220 handed\r\n"
        began = time.monotonic()
        status = s.bg.wait(timeout=90)
        assert status == 0 and 55 <= time.monotonic() - began <= 70

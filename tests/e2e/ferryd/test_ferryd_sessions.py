"""ferryd's processes: the session cap, super-server mode, listening on
both families, time-outs and signals."""
import os
import re
import signal
import time

import pytest

import vxftp
from vxftp import FtpServer, conf

KICK = b"421 Kicked from the server due to control connection timeout.\r\n"


def test_thirteenth_connection_closed_without_a_byte():
    with FtpServer(conf({"HELLO_STRING": "cap"})) as s:
        conns = [s.connect(family=4 if i % 2 else 6) for i in range(12)]
        try:
            assert all(c.greeting.startswith(b"220 cap") for c in conns)
            s.wait_sessions(12)
            with s.connect(greeting=False) as extra:
                assert extra.read_until_closed() == b""
            last = conns.pop()  # an IPv4 one: its greeting names its process
            pid = int(re.search(rb" (\d+)\r\n$", last.greeting).group(1))
            (session,) = [p for p in s.sessions() if vxftp.ns_pid(p) == pid]
            last.close()
            # Once it has ended the listener reaps it at once, with no other
            # connection or signal to wake it (its SIGCHLD ends the wait even
            # when it comes just before): the slot is free for the next
            # connection, and the listener's copy of the connection is closed.
            # (A zombie leader alone is not the end: the session's other
            # threads may still be exiting, and SIGCHLD comes after them.)
            vxftp.wait_for(lambda: not os.path.exists("/proc/%d" % session), vxftp.WAIT,
                           "the listener to reap session %d" % session)
            with s.connect() as again:
                assert again.greeting.startswith(b"220 cap")
                assert len(os.listdir("/proc/%d/fd" % s.pid)) < 3 + 2 + 13
        finally:
            for c in conns:
                c.close()


@pytest.mark.parametrize("family", [4, 6])
def test_super_server_mode(family):
    cfg = conf({"HELLO_STRING": "inetd %i", "PATH_FERRYDUTMP": "/var/ferryd.utmp", "QUIT_MSG": "q"})
    with FtpServer(cfg, mode="inetd") as s, s.connect(family) as c:
        if family == 4:
            assert re.fullmatch(rb"220 inetd 127\.0\.0\.1 \d+\r\n", c.greeting), c.greeting
        else:
            assert c.greeting == b"220 inetd ::1\r\n"
        assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
        assert c.cmd("PWD") == b'257 "/" is the current working directory.\r\n'
        assert c.cmd("QUIT") == b"221 q\r\n"
        assert c.read_until_closed() == b""


def test_control_timeout_kicks_and_frees_the_record():
    # The time-out runs before the login as well, and counts the server's
    # own work on a command as idle time: long enough for a loaded machine
    # to log in, and the login lines are sent at once, so no delay of this
    # process between replies counts.
    cfg = conf({"CONTROL_TIMEOUT": "5", "PATH_FERRYDUTMP": "/var/ferryd.utmp"})
    with FtpServer(cfg) as s, s.connect(greeting=False) as c:
        sent = time.monotonic()
        c.send("USER alice\r\nPASS alicepw\r\n")
        assert c.reply().startswith(b"220 ")
        assert c.reply() == b"331 Password please.\r\n"
        assert c.reply() == b"230 User logged in.\r\n"
        logged_in = time.monotonic()
        assert c.read_until_closed() == KICK
        ended = time.monotonic()
        # Five seconds after the login's reply (nothing else ends a session
        # this soon): not before the lines were sent, not long after the
        # reply came.
        assert ended - sent >= 4.9 and ended - logged_in < 15, (ended - sent, ended - logged_in)
        rec = s.read("/var/ferryd.utmp")
        assert len(rec) == 532 and rec[0] == 0


def test_sigterm_ends_a_session_through_its_exit_steps():
    cfg = conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp"})
    with FtpServer(cfg) as s, s.connect() as c:
        assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
        vxftp.wait_for(lambda: s.read("/var/ferryd.utmp")[:1] == b"\x01", what="login record")
        before = len(s.read("/var/log/wtmp"))
        os.kill(s.wait_sessions(1)[0], signal.SIGTERM)
        assert c.read_until_closed() == b""
        s.wait_sessions(0)
        assert s.read("/var/ferryd.utmp")[0] == 0
        wtmp = s.read("/var/log/wtmp")
        assert len(wtmp) == before + 384 and wtmp[before] == 8


def test_sighup_does_not_end_the_listener_or_sessions():
    with FtpServer(conf({"HELLO_STRING": "h"})) as s, s.connect() as c:
        s.hup()
        os.kill(s.wait_sessions(1)[0], signal.SIGHUP)
        assert c.cmd("SYST") == b"215 UNIX Type: L8\r\n"
        with s.connect() as d:
            assert d.greeting.startswith(b"220 h ")


def test_port_from_configuration_wins_over_option():
    cfg = conf({"PORT": "2121"})
    with FtpServer(cfg, args=["-p", "2222"], listen_port=2121) as s:
        with s.inside():
            import socket
            sk = socket.create_connection(("127.0.0.1", 2121), timeout=vxftp.WAIT)
        c = vxftp.FtpConn(sk)
        with c:
            assert c.reply().startswith(b"220 ")


def test_greeting_expands_host_name_and_resolves_the_client():
    cfg = conf({"HELLO_STRING": "on %h (%i)", "RESOLVE_CLIENT_IP": "yes", "PATH_FERRYDUTMP": "/var/ferryd.utmp"})
    with FtpServer(cfg) as s, s.connect() as c:
        assert re.fullmatch(rb"220 on localhost \(127\.0\.0\.1\) \d+\r\n", c.greeting), c.greeting
        assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
        vxftp.wait_for(lambda: s.read("/var/ferryd.utmp")[:1] == b"\x01", what="login record")
        assert s.read("/var/ferryd.utmp")[265:275] == b"localhost\0"


def test_background_daemon_mode():
    with FtpServer(conf({"HELLO_STRING": "bg"}), mode="background") as s:
        with open("/proc/%d/stat" % s.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        assert int(fields[3]) != s.pid  # in the session the middle process made, not its leader
        with s.connect() as c:
            assert c.greeting.startswith(b"220 bg ")
            assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"


def test_shared_files_removed_only_by_their_owner():
    cfg = conf({"LOGFILE": "/var/log/ferryd.log"})
    with FtpServer(cfg) as s:
        with s.connect() as c:
            assert c.cmd("QUIT") == b"221 \r\n"
        s.wait_sessions(0)
        # A session of the listener leaves the listener's files alone.
        assert os.path.exists(s.path("/var/ferryd.status")) and os.path.exists(s.path("/var/log/ferryd.log"))
    with FtpServer(cfg, mode="inetd") as s:
        with s.connect() as c:
            assert c.cmd("QUIT") == b"221 \r\n"
            assert c.read_until_closed() == b""
        vxftp.wait_for(lambda: not os.path.exists(s.path("/var/ferryd.status")), what="status file removed")
        assert not os.path.exists(s.path("/var/log/ferryd.log"))

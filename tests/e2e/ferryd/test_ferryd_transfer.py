"""ferryd's data channel with raw sockets: exact replies, restart offsets,
ASCII, aborts, hostile data addresses, the storage checks."""
import os
import re
import socket
import threading
import time

import pytest

import vxftp
from vxftp import FtpServer, conf, pasv_socket, active_listener, recv_all, LAN4, WAN4

DATA = bytes(range(256)) * 4  # 1000-odd bytes with every value
# No short data time-out here: a loaded machine may pause this process for
# seconds between a 150 reply and the data (its own test has its own server).
CONF = conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp", "PASSIVE_PORTS": "40000-40002,40010"},
            extra='user bob {\n  ALLOWCOMMAND_DELE="no"\n  DATAPORT20="yes"\n}\n'
                  'user alice {\n  directory "/private" {\n    UMASK="077"\n  }\n}\n')


@pytest.fixture(scope="module")
def srv():
    with FtpServer(CONF, policy="XEM_MSG_SendAndRecv /mnt/usb/open.bin 1\n",
                   files={"/srv/alice/d.bin": DATA, "/srv/bob/keep.txt": "keep"},
                   dirs=["/srv/alice/private", "/srv/alice/small"],
                   setup="mount -t tmpfs -o size=64k tmpfs /srv/alice/small && "
                         "chown -R 1001:1001 /srv/alice && chown -R 1002:1002 /srv/bob") as s:
        yield s


def login(srv, name="alice", family=4, src=None, dst=None):
    c = srv.connect(family, src=src, dst=dst)
    r = c.login(name, name + "pw")
    assert r == b"230 User logged in.\r\n", r
    return c


def retr(srv, c, name, family=4):
    d = pasv_socket(srv, c, family)
    c.send("RETR %s\r\n" % name)
    first = c.reply()
    if not first.startswith(b"150"):
        d.close()
        return first, None, None
    data = recv_all(d)
    return first, data, c.reply()


def stor(srv, c, name, data, cmd="STOR", family=4):
    d = pasv_socket(srv, c, family)
    c.send("%s %s\r\n" % (cmd, name))
    first = c.reply()
    if not first.startswith(b"150"):
        d.close()
        return first, None
    try:
        d.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server stopped reading (a full disk): its reply tells
    d.close()
    return first, c.reply()


def test_passive_replies_and_ports(srv):
    with login(srv) as c:
        r = c.cmd("PASV")
        m = re.fullmatch(rb"227 Entering Passive Mode \(127,0,0,1,(\d+),(\d+)\)\r\n", r)
        assert m and int(m.group(1)) * 256 + int(m.group(2)) in (40000, 40001, 40002, 40010), r
        assert re.fullmatch(rb"229 Entering extended passive mode \(\|\|\|\d+\|\)\r\n", c.cmd("EPSV"))
        assert c.cmd("EPSV 3") == b"522 Network protocol not supported, use (1,2)\r\n"
        assert c.cmd("EPSV x") == b"500 Syntax error.\r\n"
        assert c.cmd("EPSV 1").startswith(b"229 ")
        assert c.cmd("EPSV ALL").startswith(b"229 ")
        for cmd in ("PASV", "PORT 127,0,0,1,100,100", "EPRT |1|127.0.0.1|20000|"):
            assert c.cmd(cmd) == b"500 EPSV ALL has been called.\r\n"
        assert c.cmd("EPSV").startswith(b"229 ")  # EPSV itself goes on working


def test_download_replies_rest_and_second_transfer(srv):
    with login(srv) as c:
        assert c.cmd("TYPE I") == b"200 Transfer type changed to BINARY\r\n"
        first, data, last = retr(srv, c, "d.bin")
        assert first == b"150 BINARY data connection established.\r\n"
        assert data == DATA and last == b"226 File transmission successful.\r\n"
        assert c.cmd("REST 100") == b"350 Restarting at offset 100.\r\n"
        _, data, _ = retr(srv, c, "d.bin")
        assert data == DATA[100:]
        _, data, _ = retr(srv, c, "d.bin")
        assert data == DATA  # the offset served one transfer only
        assert c.cmd("REST 5000000000") == b"350 Restarting at offset 5000000000.\r\n"
        _, data, _ = retr(srv, c, "d.bin")
        assert data == b""
        assert retr(srv, c, "nothere")[0] == b"553 Error: No such file or directory.\r\n"
        assert retr(srv, c, "private")[0] == b"550 Error: Is a directory.\r\n"
        for escape in ("../../etc/passwd", "/../../../etc/shadow"):
            assert retr(srv, c, escape)[0] == b"553 Error: No such file or directory.\r\n"
        assert c.cmd("TYPE X") == b"500 Type 'X' not supported.\r\n"
        # After one PASV the passive socket is gone: a second transfer fails.
        pasv_socket(srv, c).close()
        c.send("LIST\r\n")
        c.reply()
        c.reply()
        assert c.cmd("NLST") == b"425-Unable to accept data connection.\r\n425 Bad file descriptor.\r\n"


def test_upload_restart_append_ascii(srv):
    with login(srv) as c:
        assert stor(srv, c, "u.bin", DATA) == (b"150 BINARY data connection established.\r\n",
                                               b"226 File transmission successful.\r\n")
        assert srv.read("/srv/alice/u.bin") == DATA
        assert c.cmd("REST 100")
        stor(srv, c, "u.bin", b"X" * 50)
        # A restarted upload keeps what was there before the offset.
        assert srv.read("/srv/alice/u.bin") == DATA[:100] + b"X" * 50 + DATA[150:]
        stor(srv, c, "u.bin", b"tail", cmd="APPE")
        assert srv.read("/srv/alice/u.bin").endswith(DATA[150:] + b"tail")
        assert c.cmd("TYPE A") == b"200 Transfer type changed to ASCII\r\n"
        first, _ = stor(srv, c, "a.txt", b"line one\r\nline two\x00dropped")
        assert first == b"150 ASCII data connection established.\r\n"
        assert srv.read("/srv/alice/a.txt") == b"line one\r\nline two"  # cut at the zero byte
        _, data, _ = retr(srv, c, "a.txt")
        assert data == b"line one\r\nline two"  # sent as it is
        os.stat(srv.path("/srv/alice/u.bin"))


def test_new_file_and_directory_modes(srv):
    mark = len(srv.journal())
    with login(srv) as c:
        stor(srv, c, "open.bin", b"o")
        stor(srv, c, "closed.bin", b"c")
        assert c.cmd("MKD newdir") == b'257 "newdir" has been created.\r\n'
        assert c.cmd("CWD private") == b"250 OK\r\n"
        assert c.cmd("MKD inner") == b'257 "inner" has been created.\r\n'
        assert c.cmd("MKD inner") == b"451 Error: File exists.\r\n"
    mode = lambda p: os.stat(srv.path("/srv/alice/" + p)).st_mode & 0o777
    assert mode("open.bin") == 0o755 and mode("closed.bin") == 0o640
    assert mode("newdir") == 0o750 and mode("private/inner") == 0o700  # UMASK follows the directory
    queries = [l for l in srv.journal()[mark:] if l.startswith("XEM_MSG_SendAndRecv")]
    msg = bytes.fromhex(queries[0].split("\t")[1])
    body = b"/mnt/usb/open.bin\0"
    assert msg == ((0x00060017).to_bytes(4, "little") + bytes(16) + b"rkv" + bytes(9) + bytes(4)
                   + (len(body) - 1).to_bytes(4, "little") + body)
    assert queries[0].endswith("\t5000\t-> 1")
    assert sum("/mnt/usb/private/inner" in bytes.fromhex(q.split("\t")[1]).decode(errors="replace")
               for q in queries) == 4  # asked twice per MKD


def test_write_protected_and_storage_checks(srv):
    with login(srv, "bob") as c:
        assert c.cmd("STOR keep.txt") == b"553 Error: Remote file is write protected.\r\n"
        assert c.cmd("DELE keep.txt") == b"550 The command 'DELE' is disabled.\r\n"
    with login(srv) as c:
        big = os.urandom(200 * 1024)
        first, last = stor(srv, c, "small/full.bin", big)
        assert first.startswith(b"150") and last == b"452 Error: memory or disk space is not enough.\r\n"
        # Removed (just after the reply).
        vxftp.wait_for(lambda: not os.path.exists(srv.path("/srv/alice/small/full.bin")), what="removal")
        with open(srv.path("/srv/alice/small/filler"), "wb") as f:
            try:
                f.write(b"\0" * (128 * 1024))
            except OSError:
                pass
        assert c.cmd("CWD small") == b"250 OK\r\n"
        assert c.cmd("STOR x") == b"452 Error: Insufficient storage space in system!\r\n"
        assert c.cmd("MKD y") == b"452 Error: Insufficient storage space in system!\r\n"
        assert c.cmd("RNFR filler") == b"452 Error: Insufficient storage space in system!\r\n"
        os.unlink(srv.path("/srv/alice/small/filler"))


def test_rename(srv):
    srv.write("/srv/alice/r1", "r", owner=(1001, 1001))
    srv.write("/srv/alice/r2", "s", owner=(1001, 1001))
    with login(srv) as c:
        assert c.cmd("RNFR nothere") == b"451 Error: No such file or directory.\r\n"
        assert c.cmd("RNFR r1") == b"350 File exists, ready for destination name\r\n"
        assert c.cmd("RNTO r2") == b"550 Error: file exists.\r\n"
        assert c.cmd("RNTO r3") == b"503 RNFR before RNTO expected.\r\n"
        assert c.cmd("RNFR r1") == b"350 File exists, ready for destination name\r\n"
        assert c.cmd("RNTO r3") == b"250 OK\r\n"
        assert srv.read("/srv/alice/r3") == b"r"


def test_port_and_eprt_rules(srv):
    with login(srv) as c:
        assert c.cmd("PORT 127,0,0,1,4,0") == b"504 Command not implemented for that parameter.\r\n"
        assert c.cmd("RETR d.bin").startswith(b"425-")  # a refused PORT stored nothing
        assert c.cmd("PORT 127,0,0,1,4,1") == b"200 PORT 127.0.0.1:1025 OK\r\n"
        assert c.cmd("PORT 10,99,0,1,100,0") == b"500 The given address is not yours.\r\n"
        assert c.cmd("PORT 127,0,0,300,4,1") == b"500 Syntax error.\r\n"
        assert c.cmd("EPRT |2|::1|5000|") == b"500 The given address is not yours.\r\n"  # other family
        assert c.cmd("EPRT |3|::1|5000|") == b"522 Protocol unsupported, use (1)\r\n"
        assert c.cmd("EPRT |1|127.0.0.1|") == b"500 Syntax error.\r\n"
        assert c.cmd("EPRT |1|") == b"500 Syntax error.\r\n"
        assert c.cmd("EPRT |1|127.0.0.1|1024|") == b"504 Command not implemented for that parameter.\r\n"
        assert c.cmd("EPRT |1|127.0.0.1|6000|") == b"200 EPRT 127.0.0.1:6000 OK\r\n"
        ls, port = active_listener(srv)
        assert c.cmd("PORT 127,0,0,1,%d,%d" % (port // 256, port % 256)) == \
            b"200 PORT 127.0.0.1:%d OK\r\n" % port
        c.send("RETR d.bin\r\n")
        d, _ = ls.accept()
        assert c.reply() == b"150 BINARY data connection established.\r\n"
        assert recv_all(d) == DATA and c.reply() == b"226 File transmission successful.\r\n"
    with login(srv, family=6) as c:
        assert c.cmd("PORT 127,0,0,1,20,0") == b"500 The given address is not yours.\r\n"
        assert c.cmd("EPRT |1|127.0.0.1|6000|") == b"500 The given address is not yours.\r\n"
        assert c.cmd("EPRT |2|::|6000|") == b"500 The given address is not yours.\r\n"
        assert c.cmd("EPRT |2|fd99::1|6000|") == b"500 The given address is not yours.\r\n"
        ls, port = active_listener(srv, 6)
        assert c.cmd("EPRT |2|::1|%d|" % port) == b"200 EPRT ::1:%d OK\r\n" % port
        c.send("RETR d.bin\r\n")
        d, _ = ls.accept()
        assert c.reply().startswith(b"150") and recv_all(d) == DATA
        assert c.reply() == b"226 File transmission successful.\r\n"


def test_passive_port_only_for_the_client(srv):
    with login(srv, src=LAN4, dst=LAN4) as c:
        r = c.cmd("PASV")
        m = re.search(rb"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", r)
        port = int(m.group(5)) * 256 + int(m.group(6))
        intruder = srv.socket(src=WAN4, dst=LAN4, port=port)
        c.send("RETR d.bin\r\n")
        intruder.settimeout(vxftp.WAIT)
        assert intruder.recv(10) == b""  # closed without data
        d = srv.socket(src=LAN4, dst=LAN4, port=port)
        assert c.reply().startswith(b"150") and recv_all(d) == DATA
        assert c.reply() == b"226 File transmission successful.\r\n"


def test_abort_during_download_and_session_goes_on(srv):
    big = os.urandom(8 * 1024 * 1024)
    srv.write("/srv/alice/big.bin", big, owner=(1001, 1001))
    with login(srv) as c:
        d = pasv_socket(srv, c)
        d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.send("RETR big.bin\r\n")
        assert c.reply().startswith(b"150")
        d.recv(1000)
        c.send(b"\xff\xf4\xff\xf2ABOR\r\n")
        assert c.reply() == b"426 Transfer aborted.\r\n"
        assert c.reply() == b"226 Aborted.\r\n"
        d.close()
        assert c.cmd("NOOP") == b"200 OK\r\n"
        assert retr(srv, c, "d.bin")[1] == DATA


def test_line_during_upload_ends_it(srv):
    with login(srv) as c:
        d = pasv_socket(srv, c)
        c.send("STOR part.bin\r\n")
        assert c.reply().startswith(b"150")
        d.sendall(b"first part")
        vxftp.wait_for(lambda: srv.read("/srv/alice/part.bin") == b"first part", what="data written")
        c.send("NOOP\r\n")
        assert c.reply() == b"426 Transfer aborted.\r\n"
        d.settimeout(vxftp.WAIT)
        assert d.recv(10) == b""  # the data connection is closed
        assert srv.read("/srv/alice/part.bin") == b"first part"
        assert c.cmd("NOOP") == b"200 OK\r\n"


def test_upload_data_timeout_ends_session():
    with FtpServer(conf({"DATA_TIMEOUT": "3"})) as s, login(s) as c:
        d = pasv_socket(s, c)
        c.send("STOR slow.bin\r\n")
        assert c.reply().startswith(b"150")
        assert c.read_until_closed() == b"426 Kicked due to data transmission timeout.\r\n"
        d.close()


@pytest.mark.parametrize("what", ["RETR", "STOR"])
def test_abrupt_disconnect_frees_the_record(srv, what):
    vxftp.wait_for(lambda: not srv.sessions(), what="idle server")
    big = os.urandom(4 * 1024 * 1024)
    srv.write("/srv/alice/big.bin", big, owner=(1001, 1001))
    c = login(srv)
    vxftp.wait_for(lambda: any(r[0] for r in records(srv)), what="login record")
    d = pasv_socket(srv, c)
    c.send("%s big.bin\r\n" % what)
    assert c.reply().startswith(b"150")
    if what == "STOR":
        d.sendall(b"x" * 100000)
    else:
        d.recv(1000)
    c.sock.close()
    d.close()
    vxftp.wait_for(lambda: not srv.sessions(), what="session end")
    assert not any(r[0] for r in records(srv))


def records(srv):
    data = srv.read("/var/ferryd.utmp")
    return [data[o:o + 532] for o in range(0, len(data) - 531, 532)]


def test_type_sets_the_registry_flag(srv):
    vxftp.wait_for(lambda: not srv.sessions(), what="idle server")
    with login(srv) as c:
        pid = vxftp.ns_pid(srv.wait_sessions(1)[0])
        mine = lambda: [r for r in records(srv) if r[0] and int.from_bytes(r[4:8], "little") == pid]
        vxftp.wait_for(mine, what="login record")
        assert mine()[0][528] == 0
        c.cmd("TYPE I")
        vxftp.wait_for(lambda: mine()[0][528] == 1, what="type flag")  # written after the reply


def test_mget_and_mput(srv):
    with login(srv) as c:
        ls, port = active_listener(srv)
        results = []

        def serve(n):
            for _ in range(n):
                d, _ = ls.accept()
                results.append(recv_all(d))
        t = threading.Thread(target=serve, args=(2,))
        t.start()
        c.cmd("PORT 127,0,0,1,%d,%d" % (port // 256, port % 256))
        c.send("MGET d.bin   d.bin\r\n")
        replies = [c.reply() for _ in range(4)]
        t.join(vxftp.WAIT)
        assert replies == [b"150 BINARY data connection established.\r\n",
                           b"226 File transmission successful.\r\n"] * 2
        assert results == [DATA, DATA]


def test_active_connections_from_port_20(srv):
    srv.write("/srv/bob/p.bin", DATA, owner=(1002, 1002))
    with login(srv, "bob") as c:
        ls, port = active_listener(srv)
        c.cmd("PORT 127,0,0,1,%d,%d" % (port // 256, port % 256))
        c.send("RETR p.bin\r\n")
        d, peer = ls.accept()
        assert peer[1] == 20
        assert c.reply().startswith(b"150") and recv_all(d) == DATA
        assert c.reply() == b"226 File transmission successful.\r\n"
        assert c.cmd("SIZE /etc/passwd") == b"550 Error: No such file or directory.\r\n"  # still confined


def test_transfer_delay_and_block_size():
    cfg = conf({"XFER_BUFSIZE": "1000", "XFER_DELAY": "100000", "CHANGE_BUFSIZE": "yes",
                "PATH_FERRYDUTMP": "/var/ferryd.utmp"})
    with FtpServer(cfg, files={"/srv/alice/d.bin": DATA * 3}, setup="chown 1001 /srv/alice/d.bin") as s, \
            login(s) as c:
        began = time.monotonic()
        first, data, last = retr(s, c, "d.bin")
        took = time.monotonic() - began
        assert data == DATA * 3 and last == b"226 File transmission successful.\r\n"
        assert took >= 0.3  # 1000-byte blocks, 0.1 s after each
        began = time.monotonic()
        assert stor(s, c, "u.bin", DATA * 3)[1] == b"226 File transmission successful.\r\n"
        assert time.monotonic() - began >= 0.3
        assert s.read("/srv/alice/u.bin") == DATA * 3


def test_fxp_allows_other_hosts_but_never_local_or_group_addresses():
    with FtpServer(conf({"ALLOW_FXP": "yes please"})) as s, login(s) as c:
        assert c.cmd("PORT 10,99,0,1,100,0") == b"200 PORT 10.99.0.1:25600 OK\r\n"
        for bad in ("127,0,0,2,100,0", "0,0,0,0,100,0", "224,0,0,1,100,0", "255,255,255,255,100,0"):
            assert c.cmd("PORT " + bad) == b"500 The given address is not yours.\r\n", bad
        assert c.cmd("PORT 127,0,0,1,100,0") == b"200 PORT 127.0.0.1:25600 OK\r\n"  # the client itself

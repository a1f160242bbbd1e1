"""netstat: socket listings of real sockets in a namespace (with ss as the
oracle for what exists) and of crafted /proc tables, and the routing
table."""
import re
import textwrap

import pytest

import vxnet
from vxtest import applet_argv

HEAD = ("Proto Recv-Q Send-Q Local Address           Foreign Address         State\n")
HEAD_W = "Proto Recv-Q Send-Q %-51s %-51s State\n" % ("Local Address", "Foreign Address")

# Sockets held open in the node while the listings are taken: TCP
# listeners (IPv4 port 22 and 2222, IPv6 2223), one established TCP
# connection, a UDP socket, a UNIX listener.
SERVER = textwrap.dedent("""
    import socket, sys, time
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("0.0.0.0", 2222)); l.listen(5)
    s22 = socket.socket(); s22.bind(("0.0.0.0", 22)); s22.listen(1)
    l6 = socket.socket(socket.AF_INET6); l6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    l6.bind(("::", 2223)); l6.listen(1)
    c = socket.create_connection(("127.0.0.1", 2222)); a, _ = l.accept()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", 5000))
    x = socket.socket(socket.AF_UNIX); x.bind(sys.argv[1]); x.listen(1)
    print(c.getsockname()[1], flush=True)
    time.sleep(3600)
""")


@pytest.fixture(scope="module")
def sockets(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("unix") / "listen.sock")
    with vxnet.pair() as topo:
        a = topo["a"]
        # Held for the whole module, however long a loaded machine takes.
        bg = a.start(["/usr/bin/python3", "-c", SERVER, path], timeout=3600)
        try:
            port = int(bg.wait_for_output(b"\n").split()[0])
            yield a, port, path
        finally:
            bg.close()


def netstat(node, *args):
    res = node.applet("netstat", *args)
    assert res.status == 0, res
    return res


def test_tcp_listening_exact(sockets):
    a, _, _ = sockets
    res = netstat(a, "-tln")
    assert res.stderr == b""
    out = res.stdout.decode()
    assert out.startswith("Active Internet connections (only servers)\n" + HEAD)
    # Rows come in the kernel's hash order.
    assert sorted(out.splitlines()[2:]) == sorted([
        "tcp        0      0 0.0.0.0:2222            0.0.0.0:*               LISTEN      ",
        "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      ",
        "tcp        0      0 :::2223                 :::*                    LISTEN      ",
    ])


def test_tcp_connected_only_and_all(sockets):
    a, port, _ = sockets
    out = netstat(a, "-tn").stdout.decode()
    assert out.startswith("Active Internet connections (w/o servers)\n" + HEAD)
    rows = sorted(out.splitlines()[2:])
    assert rows == sorted([
        "tcp        0      0 %-23s %-23s ESTABLISHED " % ("127.0.0.1:%d" % port, "127.0.0.1:2222"),
        "tcp        0      0 %-23s %-23s ESTABLISHED " % ("127.0.0.1:2222", "127.0.0.1:%d" % port),
    ])
    out = netstat(a, "-tan").stdout.decode()
    assert out.startswith("Active Internet connections (servers and established)\n" + HEAD)
    ss = a.run(["ss", "-tanH"]).stdout.decode().splitlines()
    assert len(out.splitlines()) - 2 == len(ss)


def test_names_unless_numeric(sockets):
    a, _, _ = sockets
    out = netstat(a, "-tl").stdout.decode()
    assert "tcp        0      0 0.0.0.0:ssh             0.0.0.0:*               LISTEN      \n" in out
    assert "0.0.0.0:2222" in out


def test_udp_and_wide(sockets):
    a, _, _ = sockets
    out = netstat(a, "-uln").stdout.decode()
    assert out == ("Active Internet connections (only servers)\n" + HEAD +
                   "udp        0      0 0.0.0.0:5000            0.0.0.0:*                           \n")
    out = netstat(a, "-ulnW").stdout.decode()
    assert out == ("Active Internet connections (only servers)\n" + HEAD_W +
                   "udp        0      0 %-51s %-51s %-12s\n" % ("0.0.0.0:5000", "0.0.0.0:*", ""))
    assert netstat(a, "-un").stdout.decode() == "Active Internet connections (w/o servers)\n" + HEAD


def test_unix_listener(sockets):
    a, _, path = sockets
    out = netstat(a, "-lx").stdout.decode()
    assert out.startswith("Active UNIX domain sockets (only servers)\n"
                          "Proto RefCnt Flags       Type       State         I-Node Path\n")
    rows = out.splitlines()[2:]
    assert len(rows) == 1
    assert re.fullmatch(r"unix  2      \[ ACC \]     STREAM     LISTENING     +\d+ " + re.escape(path),
                        rows[0]), rows


def test_routing_table_columns(sockets):
    a, _, _ = sockets
    out = netstat(a, "-rn").stdout.decode()
    assert out == ("Kernel IP routing table\n"
                   "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n"
                   "10.77.0.0       0.0.0.0         255.255.255.0   U         0 0          0 veth0\n")
    out = netstat(a, "-ren").stdout.decode()
    assert out == ("Kernel IP routing table\n"
                   "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
                   "10.77.0.0       0.0.0.0         255.255.255.0   U     0      0        0 veth0\n")
    assert "10.77.0.0       *  " in netstat(a, "-r").stdout.decode()


# ---- Crafted tables ---------------------------------------------------------------

TCP_HEAD = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
            "   uid  timeout inode\n")
UNIX_HEAD = "Num       RefCount Protocol Flags    Type St Inode Path\n"


def crafted(files, *args):
    return vxnet.proc_sandbox(files).run(applet_argv("netstat", *args))


def test_crafted_inet_tables():
    files = {
        "net/tcp": TCP_HEAD +
        "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0201A8C0:0050 0101A8C0:C350 01 0000000A:00000014 00:00000000 00000000     0        0 2 1\n"
        "   2: 0201A8C0:0051 0101A8C0:C351 06 00000000:00000000 00:00000000 00000000\n"
        "   3: bogus\n",
        "net/tcp6": TCP_HEAD +
        "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 3 1\n"
        "   1: B80D0120000000000000000001000000:1F90 B80D0120000000000000000002000000:D431 08 "
        "00000001:00000002 00:00000000 00000000     0        0 4 1\n",
        "net/udp": TCP_HEAD +
        "   0: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 5 2\n"
        "   1: 0201A8C0:0035 0101A8C0:0035 01 00000000:00000000 00:00000000 00000000     0        0 6 2\n"
        "   2: 0201A8C0:0036 0101A8C0:0036 05 00000000:00000000 00:00000000 00000000     0        0 7 2\n",
        "net/raw": TCP_HEAD +
        "   1: 00000000:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 8 2\n"
        "   1: 0201A8C0:0001 0101A8C0:0000 01 00000000:00000000 00:00000000 00000000     0        0 9 2\n",
    }
    res = crafted(files, "-tuwan")
    assert res.status == 0, res
    assert res.stdout.decode() == (
        "Active Internet connections (servers and established)\n" + HEAD +
        "tcp        0      0 127.0.0.1:22            0.0.0.0:*               LISTEN      \n"
        "tcp       20     10 192.168.1.2:80          192.168.1.1:50000       ESTABLISHED \n"
        "tcp        0      0 192.168.1.2:81          192.168.1.1:50001       TIME_WAIT   \n"
        "tcp        0      0 ::1:22                  :::*                    LISTEN      \n"
        "tcp        2      1 2001:db8::1:8080        2001:db8::2:54321       CLOSE_WAIT  \n"
        "udp        0      0 0.0.0.0:53              0.0.0.0:*                           \n"
        "udp        0      0 192.168.1.2:53          192.168.1.1:53          ESTABLISHED \n"
        "udp        0      0 192.168.1.2:54          192.168.1.1:54          UNKNOWN     \n"
        "raw        0      0 0.0.0.0:1               0.0.0.0:*               7           \n"
        "raw        0      0 192.168.1.2:1           192.168.1.1:*           1           \n")
    assert res.stderr.decode() == (
        "netstat: warning, got bogus tcp line\n"
        "netstat: no support for 'AF INET6 (udp)' on this system\n"
        "netstat: no support for 'AF INET6 (raw)' on this system\n")


@pytest.mark.parametrize("args, shown", [
    (("-tn",), ["192.168.1.2:80"]),
    (("-tln",), ["127.0.0.1:22"]),
    (("-wn",), ["192.168.1.2:1"]),
    (("-wln",), ["0.0.0.0:1"]),
])
def test_crafted_selection(args, shown):
    files = {
        "net/tcp": TCP_HEAD +
        "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0201A8C0:0050 0101A8C0:C350 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n",
        "net/raw": TCP_HEAD +
        "   1: 00000000:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 8 2\n"
        "   1: 0201A8C0:0001 0101A8C0:0000 01 00000000:00000000 00:00000000 00000000     0        0 9 2\n",
        "net/tcp6": TCP_HEAD, "net/raw6": TCP_HEAD,
    }
    res = crafted(files, *args)
    assert res.status == 0 and res.stderr == b"", res
    rows = res.stdout.decode().splitlines()[2:]
    assert [r.split()[3] for r in rows] == shown


def test_crafted_unix_table():
    text = UNIX_HEAD + (
        "0000000000000001: 00000002 00000000 00010000 0001 01 100 /run/a.sock\n"
        "0000000000000002: 00000003 00000000 00000000 0001 03 101 /run/a.sock\n"
        "0000000000000003: 00000002 00000000 00000000 0002 01 102 @abstract\n"
        "0000000000000004: 00000002 00000001 00060000 0005 02 103\n"
        "0000000000000005: 00000002 00000000 00000000 0009 04 104 /x\n"
        "0000000000000006: 00000002 00000000 00000000 0003 07 105 /y\n"
        "garbage\n")
    res = crafted({"net/unix": text}, "-xa")
    assert res.status == 0, res
    assert res.stdout.decode() == (
        "Active UNIX domain sockets (servers and established)\n"
        "Proto RefCnt Flags       Type       State         I-Node Path\n"
        "unix  2      [ ACC ]     STREAM     LISTENING        100 /run/a.sock\n"
        "unix  3      [ ]         STREAM     CONNECTED        101 /run/a.sock\n"
        "unix  2      [ ]         DGRAM                       102 @abstract\n"
        "??    2      [ W N ]     SEQPACKET  CONNECTING       103 \n"
        "unix  2      [ ]         UNKNOWN    DISCONNECTING    104 /x\n"
        "unix  2      [ ]         RAW        UNKNOWN          105 /y\n")
    assert res.stderr == b"netstat: got bogus unix line 'garbage'\n"
    # Without -a: only the listener with -l, everything else without.
    res = crafted({"net/unix": text}, "-xl")
    assert res.stdout.decode().splitlines()[2:] == [
        "unix  2      [ ACC ]     STREAM     LISTENING        100 /run/a.sock"]
    res = crafted({"net/unix": UNIX_HEAD + text.split("\n", 1)[1].replace("garbage\n", "")}, "-x")
    assert len(res.stdout.decode().splitlines()[2:]) == 5


def test_missing_unix_table():
    res = crafted({"net/other": ""}, "-x")
    assert res.status == 0
    assert res.stderr == b"netstat: no support for 'AF UNIX' on this system\n"

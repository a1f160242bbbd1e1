"""The network test rig itself: the chain routes and forwards IPv4 and
IPv6 end to end, each node resolves names only from its own hosts file,
and the LAN bridges its hosts."""
import textwrap

import vxnet

PROBE = textwrap.dedent("""
    import socket, sys
    fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect((sys.argv[1], 7007))
    print(s.recv(16).decode())
""")
SERVE = textwrap.dedent("""
    import socket
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", 7007)); s.listen(4)
    print("ready", flush=True)
    while True:
        c, _ = s.accept(); c.sendall(b"hello"); c.close()
""")


def test_chain_forwards_both_families_and_route_shows_it():
    with vxnet.chain() as topo:
        h1, r1, h2 = topo["h1"], topo["r1"], topo["h2"]
        server = h2.start(["/usr/bin/python3", "-c", SERVE])
        try:
            server.wait_for_output(b"ready")
            for addr in (vxnet.CHAIN_V4["h2"], vxnet.CHAIN_V6["h2"]):
                res = h1.run(["/usr/bin/python3", "-c", PROBE, addr])
                assert res.stdout == b"hello\n", res
        finally:
            server.close()
        res = r1.applet("route", "-n")
        assert ("10.81.3.0       10.81.2.2       255.255.255.0   UG    0      0        0 eth1\n"
                in res.stdout.decode()), res
        assert r1.run(["cat", "/proc/sys/net/ipv4/ip_forward"]).stdout == b"1\n"
        assert r1.run(["cat", "/proc/sys/net/ipv4/icmp_ratelimit"]).stdout == b"0\n"


def test_names_come_from_the_nodes_own_files():
    with vxnet.pair(hosts_a="10.77.0.2 peer-b\n") as topo:
        a = topo["a"]
        res = a.run(["cat", "/etc/resolv.conf", "/etc/hosts"])
        assert res.stdout == b"nameserver 127.0.0.1\n10.77.0.2 peer-b\n"
        res = a.applet("arp", "-s", "peer-b", "00:11:22:33:44:55")
        assert res.status == 0, res
        assert b"peer-b (10.77.0.2) at 00:11:22:33:44:55 [ether] PERM on veth0\n" in a.applet("arp").stdout


def test_lan_bridges_its_hosts():
    with vxnet.lan(3) as topo:
        server = topo["h3"].start(["/usr/bin/python3", "-c", SERVE])
        try:
            server.wait_for_output(b"ready")
            for h in ("h1", "h2"):
                res = topo[h].run(["/usr/bin/python3", "-c", PROBE, "10.82.0.3"])
                assert res.stdout == b"hello\n", res
        finally:
            server.close()

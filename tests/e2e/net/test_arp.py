"""arp: cache entries set, listed and deleted (checked with ip neigh), the
error paths, and the gratuitous announcement captured byte for byte."""
import errno
import os
import time

import pytest

import vxnet

HOSTS = "127.0.0.1\tlocalhost\n10.77.0.5\tpeer5\n"


@pytest.fixture(scope="module")
def topo():
    with vxnet.pair(hosts_a=HOSTS) as t:
        yield t


def arp(node, *args):
    return node.applet("arp", *args)


def neigh(node, *extra):
    return node.ip("neigh", "show", *extra).stdout.decode()


def test_set_list_delete_private(topo):
    a = topo["a"]
    res = arp(a, "-s", "10.77.0.5", "00:11:22:33:44:55")
    assert (res.status, res.stdout, res.stderr) == (0, b"", b""), res
    assert "10.77.0.5 dev veth0 lladdr 00:11:22:33:44:55 PERMANENT" in neigh(a)
    res = arp(a, "-n", "-a", "10.77.0.5")
    assert res.stdout == b"? (10.77.0.5) at 00:11:22:33:44:55 [ether] PERM on veth0\n"
    res = arp(a, "-a", "10.77.0.5")
    assert res.stdout == b"peer5 (10.77.0.5) at 00:11:22:33:44:55 [ether] PERM on veth0\n"
    res = arp(a, "-d", "10.77.0.5")
    assert (res.status, res.stdout) == (0, b""), res
    assert "10.77.0.5" not in neigh(a)


def test_temp_entry_is_not_permanent(topo):
    a = topo["a"]
    assert arp(a, "-s", "10.77.0.7", "00:11:22:33:44:77", "temp").status == 0
    line = [l for l in neigh(a).splitlines() if l.startswith("10.77.0.7 ")]
    assert line and "lladdr 00:11:22:33:44:77" in line[0] and "PERMANENT" not in line[0]
    res = arp(a, "-n", "-a", "10.77.0.7")
    assert res.stdout == b"? (10.77.0.7) at 00:11:22:33:44:77 [ether] on veth0\n"
    assert arp(a, "-d", "10.77.0.7").status == 0


def test_published_entry_and_delete_fallback(topo):
    a = topo["a"]
    res = arp(a, "-i", "veth0", "-s", "10.77.0.6", "00:11:22:33:44:66", "pub")
    assert (res.status, res.stderr) == (0, b""), res
    assert "10.77.0.6 dev veth0" in neigh(a, "proxy")
    res = arp(a, "-n")
    assert b"? (10.77.0.6) at * PERM PUP on veth0\n" in res.stdout
    # Only a published entry exists: the private delete finds nothing and
    # the published one goes. (The kernel keeps published entries per
    # device, so the delete names it.)
    res = arp(a, "-i", "veth0", "-d", "10.77.0.6")
    assert (res.status, res.stdout, res.stderr) == (0, b"", b""), res
    assert "10.77.0.6" not in neigh(a, "proxy")


def test_set_from_device_address(topo):
    a = topo["a"]
    mac = a.mac("veth0")
    assert arp(a, "-D", "-s", "10.77.0.8", "veth0").status == 0
    assert ("10.77.0.8 dev veth0 lladdr %s PERMANENT" % mac) in neigh(a)
    assert arp(a, "-d", "10.77.0.8", "dev", "veth0").status == 0
    res = arp(a, "-D", "-s", "10.77.0.8", "nosuch0")
    assert (res.status, res.stderr) == (1, b"arp: cant get HW-Address for 'nosuch0': "
                                        + os.strerror(errno.ENODEV).encode() + b"\n")
    res = arp(a, "-H", "ether", "-D", "-s", "10.77.0.8", "lo")
    assert (res.status, res.stderr) == (1, b"arp: protocol type mismatch\n")


@pytest.mark.parametrize("args", [
    ("-d", "10.77.0.9"),
    ("-d", "10.77.0.9", "priv"),
    ("-d", "10.77.0.9", "pub"),
])
def test_delete_missing_entry(topo, args):
    res = arp(topo["a"], *args)
    assert (res.status, res.stdout, res.stderr) == (255, b"No ARP entry for 10.77.0.9\n", b""), res


def test_no_match(topo):
    a = topo["a"]
    entries = len(open_proc_arp(a)) - 1
    res = arp(a, "-a", "10.77.0.99")
    assert (res.status, res.stdout) == (0, b"No match found in %d entries\n" % entries)
    res = arp(a, "-i", "nosuch0")
    assert res.stdout == b"No match found in %d entries\n" % entries


def open_proc_arp(node):
    return node.run(["cat", "/proc/net/arp"]).stdout.decode().splitlines()


@pytest.mark.parametrize("args, stderr", [
    (("-s",), b"arp: need host name\n"),
    (("-s", "10.77.0.5"), b"arp: need hardware address\n"),
    (("-s", "10.77.0.5", "00:11:22:33:44"), b"arp: invalid hardware address\n"),
    (("-s", "10.77.0.5", "00:11:22:33:44:55:66"), b"arp: invalid hardware address\n"),
    (("-d",), b"arp: need host name\n"),
    (("-A", "inet6", "-a"), b"arp: inet6: kernel only supports 'inet'\n"),
    (("-A", "ipx", "-a"), b"arp: ipx: unknown address family\n"),
    (("-H", "tokenring", "-a"), b"arp: tokenring: unknown hardware type\n"),
    (("-t", "loop", "-a"), b"arp: loop: hardware type without ARP support\n"),
    (("-c", "veth0"), b"arp: veth0: unknown address family\n"),
    (("-c", "nosuch0"), b"arp: xem,arp ,SIOCGIFADDR failed\n\narp: nosuch0: unknown address family\n"),
])
def test_errors(topo, args, stderr):
    res = arp(topo["a"], *args)
    assert (res.status, res.stderr) == (1, stderr), res


def test_unsupported_keywords_are_reported(topo):
    a = topo["a"]
    res = arp(a, "-s", "10.77.0.10", "00:11:22:33:44:10", "dontpub", "auto")
    assert res.status == 0
    assert res.stderr == (b"arp: feature ATF_DONTPUB is not supported\n"
                          b"arp: feature ATF_MAGIC is not supported\n")
    assert arp(a, "-d", "10.77.0.10").status == 0
    res = arp(a, "-s", "10.77.0.10", "00:11:22:33:44:10", "bogus")
    assert res.status == 1 and b"Usage: arp" in res.stderr


# ---- Gratuitous announcement -----------------------------------------------------

SRC_MAC = "02:00:00:00:02:02"
SRC_IP = "10.88.0.1"


def test_announcement_sends_three_frames_out_of_the_other_interface():
    with vxnet.pair() as topo:
        a, b = topo["a"], topo["b"]
        # The announced interface: one end of a second veth pair inside a.
        a.ip("link", "add", "lan0", "address", SRC_MAC, "type", "veth", "peer", "name", "lan1")
        a.ip("addr", "add", SRC_IP + "/24", "dev", "lan0")
        a.ip("link", "set", "lan0", "up")
        with vxnet.Capture(b, "veth1") as cap:
            res = arp(a, "-c", "lan0", "-i", "veth0")
            assert (res.status, res.stdout, res.stderr) == (0, b"", b""), res
            vxnet.wait_until(lambda: len(cap.frames()) >= 3, what="three frames")
            time.sleep(0.3)  # and nothing after them
            frames = [f for _, f in cap.frames()]
    expected = (b"\xff" * 6 + vxnet.mac_bytes(SRC_MAC) + b"\x08\x06"
                + b"\x00\x01\x08\x00\x06\x04\x00\x01"
                + vxnet.mac_bytes(SRC_MAC) + vxnet.ip_bytes(SRC_IP)
                + b"\x00" * 6 + vxnet.ip_bytes(SRC_IP) + b"\x00" * 18)
    assert len(expected) == 60
    assert frames == [expected] * 3


def test_announcement_to_missing_interface_falls_back():
    with vxnet.pair() as topo:
        a = topo["a"]
        a.ip("addr", "add", "10.88.0.1/24", "dev", "veth0")
        res = arp(a, "-c", "veth0", "-i", "nosuch0")
    assert res.status == 1
    assert res.stderr == b"arp: SIOCGIFINDEX failed\n\narp: veth0: unknown address family\n"


def test_announcement_updates_the_neighbours_on_a_lan():
    with vxnet.lan(3) as topo:
        h1, h2, h3 = topo["h1"], topo["h2"], topo["h3"]
        h1.ip("link", "add", "lan0", "address", SRC_MAC, "type", "veth", "peer", "name", "lan1")
        h1.ip("addr", "add", "10.82.0.100/24", "dev", "lan0")
        h1.ip("link", "set", "lan0", "up")
        for h in (h2, h3):
            h.ip("neigh", "add", "10.82.0.100", "lladdr", "02:00:00:00:09:09", "dev", "eth0", "nud", "stale")
        res = arp(h1, "-c", "lan0", "-i", "eth0")
        assert (res.status, res.stderr) == (0, b""), res
        for h in (h2, h3):
            vxnet.wait_until(lambda: ("lladdr " + SRC_MAC) in neigh(h, "10.82.0.100"), timeout=30,
                             what="the neighbour's cache entry")

"""ifconfig: the listing byte for byte (real interfaces in namespaces and
crafted /proc trees), and configuration checked with iproute2."""
import errno
import json
import os

import pytest

import vxnet
from vxtest import applet_argv

MAC_A = "02:00:00:00:01:01"


def link_info(node, ifname):
    return json.loads(node.ip("-j", "link", "show", ifname).stdout)[0]


def addr_info(node, ifname):
    return json.loads(node.ip("-j", "addr", "show", ifname).stdout)[0]


def zero_counters(qlen):
    return ("          RX packets:0 errors:0 dropped:0 overruns:0 frame:0\n"
            "          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0\n"
            "          collisions:0 txqueuelen:%d \n"
            "          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)\n" % qlen)


@pytest.fixture
def quiet_pair():
    """a:veth0 (known MAC, 10.77.0.1/24) <-> b:veth1, IPv6 off on both so
    that nothing is sent and the counters stay at zero."""
    with vxnet.pair(addr_a=None, addr_b=None, mac_a=MAC_A, up=False) as topo:
        for node, ifname in ((topo["a"], "veth0"), (topo["b"], "veth1")):
            node.sysctl("net.ipv6.conf.%s.disable_ipv6" % ifname, 1)
            node.ip("link", "set", ifname, "up")
        topo["a"].ip("addr", "add", "10.77.0.1/24", "broadcast", "+", "dev", "veth0")
        # RUNNING follows the operational state, which the kernel sets a
        # moment after the carrier, in a work queue of its own.
        vxnet.wait_until(lambda: link_info(topo["a"], "veth0").get("operstate") == "UP", timeout=30,
                         what="veth0 operationally up")
        yield topo


def test_listing_all_exact(quiet_pair):
    a = quiet_pair["a"]
    veth, lo = link_info(a, "veth0"), link_info(a, "lo")
    res = a.applet("ifconfig")
    assert res.status == 0, res
    expected = (
        "veth0     Link encap:Ethernet  HWaddr 02:00:00:00:01:01  \n"
        "          inet addr:10.77.0.1  Bcast:10.77.0.255  Mask:255.255.255.0\n"
        "          UP BROADCAST RUNNING MULTICAST  MTU:%d  Metric:1\n" % veth["mtu"]
        + zero_counters(veth["txqlen"]) + "\n"
        "lo        Link encap:Local Loopback  \n"
        "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
        "          inet6 addr: ::1/128 Scope:Host\n"
        "          UP LOOPBACK RUNNING  MTU:%d  Metric:1\n" % lo["mtu"]
        + zero_counters(lo["txqlen"]) + "\n")
    assert res.stdout.decode() == expected
    assert res.stderr == b""


def test_down_interfaces_only_with_a_or_by_name(quiet_pair):
    a = quiet_pair["a"]
    a.ip("link", "set", "veth0", "down")
    assert b"veth0" not in a.applet("ifconfig").stdout
    for args in (("-a",), ("veth0",), ("-a", "veth0")):
        res = a.applet("ifconfig", *args)
        assert res.status == 0
        assert res.stdout.startswith(b"veth0     Link encap:Ethernet  HWaddr 02:00:00:00:01:01  \n")
        assert b"          BROADCAST MULTICAST  MTU:" in res.stdout


def test_unknown_interface():
    with vxnet.pair() as topo:
        res = topo["a"].applet("ifconfig", "nosuch0")
    assert res.status == 1
    assert res.stdout == b""
    assert res.stderr == b"ifconfig: nosuch0: error fetching interface information: Device not found\n"


@pytest.mark.skipif(not os.path.exists("/dev/net/tun"), reason="no /dev/net/tun")
def test_tun_device_shows_unspec_hardware_address():
    with vxnet.pair() as topo:
        a = topo["a"]
        a.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
        res = a.applet("ifconfig", "tun0")
    assert res.status == 0, res
    lines = res.stdout.decode().split("\n")
    assert lines[0] == ("tun0      Link encap:UNSPEC  HWaddr "
                        "00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  ")
    assert lines[1] == "          POINTOPOINT NOARP MULTICAST  MTU:1500  Metric:1"
    assert lines[-2:] == ["", ""]


# ---- Crafted /proc trees -----------------------------------------------------

DEV_HEAD_16 = ("Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|"
               "bytes    packets errs drop fifo colls carrier compressed\n")
DEV_HEAD_13 = ("Inter-|   Receive                           |  Transmit\n"
               " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n")
DEV_HEAD_11 = ("Inter-|   Receive                  |  Transmit\n"
               " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n")


def lo_listing(files):
    return vxnet.proc_sandbox(files).run(applet_argv("ifconfig", "lo"))


@pytest.mark.parametrize("files, rx, tx", [
    # Newest layout: 16 counters.
    ({"net/dev": DEV_HEAD_16 + "    lo:5000000 11 1 2 3 4 5 6 1048576 12 7 8 9 10 13 14\n"},
     ("RX packets:11 errors:1 dropped:2 overruns:3 frame:4",
      "RX bytes:5000000 (4.7 MiB)"),
     ("TX packets:12 errors:7 dropped:8 overruns:9 carrier:13", "TX bytes:1048576 (1.0 MiB)",
      "collisions:10 ")),
    # Byte counters, no compressed or multicast columns.
    ({"net/dev": DEV_HEAD_13 + "    lo: 1023 11 1 2 3 4 2048 12 7 8 9 10 13\n"},
     ("RX packets:11 errors:1 dropped:2 overruns:3 frame:4", "RX bytes:1023 (1023.0 B)"),
     ("TX packets:12 errors:7 dropped:8 overruns:9 carrier:13", "TX bytes:2048 (2.0 KiB)",
      "collisions:10 ")),
    # No byte counters at all.
    ({"net/dev": DEV_HEAD_11 + "    lo: 11 1 2 3 4 12 7 8 9 10 13\n"},
     ("RX packets:11 errors:1 dropped:2 overruns:3 frame:4", "RX bytes:0 (0.0 B)"),
     ("TX packets:12 errors:7 dropped:8 overruns:9 carrier:13", "TX bytes:0 (0.0 B)",
      "collisions:10 ")),
], ids=["16-counters", "13-counters", "11-counters"])
def test_proc_net_dev_layouts(files, rx, tx):
    res = lo_listing(files)
    assert res.status == 0, res
    out = res.stdout.decode()
    for text in rx + tx:
        assert text in out, (text, out)
    lines = out.split("\n")
    assert lines[-3].startswith("          RX bytes:")
    assert "  TX bytes:" in lines[-3]


@pytest.mark.parametrize("count, text", [
    (5000000, "5000000 (4.7 MiB)"),
    (0, "0 (0.0 B)"),
    (1024, "1024 (1.0 KiB)"),
    (1536, "1536 (1.5 KiB)"),
    (1073741823, "1073741823 (1023.9 MiB)"),
    (5 * 1024 ** 4 + 1, "5497558138881 (5.0 TiB)"),
    (3 * 1024 ** 5, "3377699720527872 (3072.0 TiB)"),
])
def test_byte_scaling(count, text):
    res = lo_listing({"net/dev": DEV_HEAD_16 + "lo: %d 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n" % count})
    assert ("RX bytes:%s  TX bytes:0 (0.0 B)\n" % text).encode() in res.stdout, res


def test_inet6_lines_and_scopes():
    inet6 = "".join("%s 01 %02x %02x 80       lo\n" % (a, p, s) for a, p, s in [
        ("20010db8000000000000000000000001", 64, 0x00),
        ("fe800000000000000000000000000002", 64, 0x20),
        ("fec00000000000000000000000000003", 10, 0x40),
        ("00000000000000000000000000000001", 128, 0x10),
        ("00000000000000000000ffff0a000001", 96, 0x80),
        ("20010db8000000000000000000000004", 48, 0x0e),
        ("20010db8000000000000000000000005", 48, 0x30),
    ]) + "20010db8000000000000000000000009 02 40 00 80     eth9\n"
    res = lo_listing({"net/dev": DEV_HEAD_16 + "lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                      "net/if_inet6": inet6})
    assert res.status == 0, res
    got = [l for l in res.stdout.decode().split("\n") if "inet6" in l]
    assert got == [
        "          inet6 addr: 2001:db8::1/64 Scope:Global",
        "          inet6 addr: fe80::2/64 Scope:Link",
        "          inet6 addr: fec0::3/10 Scope:Site",
        "          inet6 addr: ::1/128 Scope:Host",
        "          inet6 addr: ::ffff:10.0.0.1/96 Scope:Compat",
        "          inet6 addr: 2001:db8::4/48 Scope:Global",
        "          inet6 addr: 2001:db8::5/48 Scope:Unknown",
    ]


def test_missing_proc_net_dev_lists_from_kernel():
    res = vxnet.proc_sandbox({"net/other": ""}).run(applet_argv("ifconfig"))
    assert res.status == 0, res
    assert res.stderr == ("ifconfig: warning: cannot open /proc/net/dev, limiting output: %s\n"
                          % os.strerror(errno.ENOENT)).encode()
    out = res.stdout.decode()
    assert out.startswith("lo        Link encap:Local Loopback  \n"
                          "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
                          "          UP LOOPBACK RUNNING  MTU:")
    assert "RX packets" not in out and "txqueuelen" not in out
    assert out.endswith("  Metric:1\n\n")


def test_overlong_name_in_proc_net_dev_is_empty():
    res = lo_listing({"net/dev": DEV_HEAD_16 + "averyverylongname0: 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                      "lo: 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"})
    assert b"RX bytes:7 (7.0 B)" in res.stdout


# ---- Configuration ------------------------------------------------------------

@pytest.fixture(scope="module")
def cfg_pair():
    with vxnet.pair(addr_a="10.77.0.1/24", addr_b="10.77.0.2/24") as topo:
        yield topo


def flags_of(node):
    return set(link_info(node, "veth0")["flags"])


def v4_addrs(node):
    return [(a["local"], a["prefixlen"], a.get("broadcast"))
            for a in addr_info(node, "veth0")["addr_info"] if a["family"] == "inet"]


def v6_addrs(node):
    return [(a["local"], a["prefixlen"])
            for a in addr_info(node, "veth0")["addr_info"] if a["family"] == "inet6"]


def ifconfig_ok(node, *args):
    res = node.applet("ifconfig", *args)
    assert (res.status, res.stderr) == (0, b""), res
    assert res.stdout == b""


def test_address_netmask_broadcast_plus(cfg_pair):
    a = cfg_pair["a"]
    ifconfig_ok(a, "veth0", "192.168.1.1", "netmask", "255.255.255.0", "broadcast", "+")
    assert ("192.168.1.1", 24, "192.168.1.255") in v4_addrs(a)
    ifconfig_ok(a, "veth0", "inet", "10.77.0.1", "netmask", "255.255.255.0", "broadcast", "10.77.0.255")
    assert v4_addrs(a) == [("10.77.0.1", 24, "10.77.0.255")]
    assert {"UP", "BROADCAST"} <= flags_of(a)


@pytest.mark.parametrize("args, check", [
    (("mtu", "1400"), lambda n: link_info(n, "veth0")["mtu"] == 1400),
    (("mtu", "1500"), lambda n: link_info(n, "veth0")["mtu"] == 1500),
    (("txqueuelen", "0x40"), lambda n: link_info(n, "veth0")["txqlen"] == 64),
    (("txqueuelen", "010"), lambda n: link_info(n, "veth0")["txqlen"] == 8),
    (("hw", "ether", "0:1:2:3:4:5"), lambda n: link_info(n, "veth0")["address"] == "00:01:02:03:04:05"),
    (("hw", "ether", "02aAbBcC0D0e"), lambda n: link_info(n, "veth0")["address"] == "02:aa:bb:cc:0d:0e"),
    (("promisc",), lambda n: "PROMISC" in flags_of(n)),
    (("-promisc",), lambda n: "PROMISC" not in flags_of(n)),
    (("allmulti",), lambda n: "ALLMULTI" in flags_of(n)),
    (("-allmulti",), lambda n: "ALLMULTI" not in flags_of(n)),
    (("-arp",), lambda n: "NOARP" in flags_of(n)),
    (("arp",), lambda n: "NOARP" not in flags_of(n)),
    (("-multicast",), lambda n: "MULTICAST" not in flags_of(n)),
    (("multicast",), lambda n: "MULTICAST" in flags_of(n)),
    (("down",), lambda n: "UP" not in flags_of(n)),
    (("up",), lambda n: "UP" in flags_of(n)),
    (("down", "mtu", "1300", "up"), lambda n: link_info(n, "veth0")["mtu"] == 1300
     and "UP" in flags_of(n)),
    (("add", "fd00:77::5/64"), lambda n: ("fd00:77::5", 64) in v6_addrs(n)),
    (("del", "fd00:77::5/64"), lambda n: ("fd00:77::5", 64) not in v6_addrs(n)),
    (("fd00:77::6/80",), lambda n: ("fd00:77::6", 80) in v6_addrs(n)),
])
def test_keywords_reach_the_kernel(cfg_pair, args, check):
    a = cfg_pair["a"]
    ifconfig_ok(a, "veth0", *args)
    assert check(a), link_info(a, "veth0")


def usage_of(res):
    return res.status == 1 and b"Usage: ifconfig" in res.stderr


@pytest.mark.parametrize("args, stderr", [
    (("-up",), b"ifconfig: bad: '-up'\n"),
    (("-netmask", "255.0.0.0"), b"ifconfig: bad: '-netmask'\n"),
    (("hw", "ether", "00:11:22:33:44:5g"), b"ifconfig: invalid hw-addr 00:11:22:33:44:5g\n"),
    (("hw", "ether", "0:1:2:3:4:5:6"), b"ifconfig: invalid hw-addr 0:1:2:3:4:5:6\n"),
    (("hw", "ether", "00:11:22:33:44"), b"ifconfig: invalid hw-addr 00:11:22:33:44\n"),
    (("hw", "ether", "00::22:33:44:55"), b"ifconfig: invalid hw-addr 00::22:33:44:55\n"),
    (("irq", "5"), b"ifconfig: SIOCSIFMAP: " + os.strerror(errno.EOPNOTSUPP).encode() + b"\n"),
    (("metric", "3"), b"ifconfig: SIOCSIFMETRIC: " + os.strerror(errno.EOPNOTSUPP).encode() + b"\n"),
    (("mtu", "70000"), b"ifconfig: SIOCSIFMTU: " + os.strerror(errno.EINVAL).encode() + b"\n"),
    (("keepalive", "5"), b"ifconfig: SIOCSKEEPALIVE: " + os.strerror(errno.EOPNOTSUPP).encode() + b"\n"),
    (("outfill", "5"), b"ifconfig: SIOCSOUTFILL: " + os.strerror(errno.EOPNOTSUPP).encode() + b"\n"),
    (("add", "fd00::1/129"), b"ifconfig: number 129 is not in 0..128 range\n"),
])
def test_errors(cfg_pair, args, stderr):
    res = cfg_pair["a"].applet("ifconfig", "veth0", *args)
    assert (res.status, res.stderr) == (1, stderr), res


@pytest.mark.parametrize("args", [
    ("netmask", "255.0.0.0", "netmask", "255.255.0.0"),
    ("mtu",),
    ("hw", "ieee802", "00:11:22:33:44:55"),
    ("hw", "ether"),
])
def test_usage_errors(cfg_pair, args):
    assert usage_of(cfg_pair["a"].applet("ifconfig", "veth0", *args))


def test_ipv4_delete_is_reported_unsupported(cfg_pair):
    a = cfg_pair["a"]
    before = v4_addrs(a)
    assert before
    res = a.applet("ifconfig", "veth0", "del", before[0][0])
    assert res.status == 1
    assert res.stderr.startswith(b"ifconfig: SIOCDIFADDR: ")
    assert v4_addrs(a) == before


def test_unknown_interface_configuration():
    with vxnet.pair() as topo:
        res = topo["a"].applet("ifconfig", "nosuch0", "up")
    assert (res.status, res.stderr) == (1, b"ifconfig: SIOCGIFFLAGS: "
                                        + os.strerror(errno.ENODEV).encode() + b"\n")



def test_kernel_list_grows_past_its_first_buffer():
    # Without /proc/net/dev the names come from SIOCGIFCONF, whose first
    # buffer holds fewer requests than there are addressed interfaces here.
    with vxnet.pair(addr_a=None, addr_b=None) as topo:
        a = topo["a"]
        batch = "".join("link add v%02d type veth peer name w%02d\naddr add 10.70.%d.1/24 dev v%02d\n"
                        "link set v%02d up\n" % (i, i, i, i, i) for i in range(40))
        path = os.path.join(vxnet.vxtest.make_temp_dir("batch"), "cmds")
        with open(path, "w") as f:
            f.write(batch)
        a.ip("-batch", path)
        res = vxnet.proc_sandbox({"net/other": ""}, netns=a).run(applet_argv("ifconfig"))
    assert res.status == 0, res
    names = [l.split()[0] for l in res.stdout.decode().split("\n") if l and not l.startswith(" ")]
    assert sorted(names) == sorted(["lo"] + ["v%02d" % i for i in range(40)])
    assert names == sorted(names, reverse=True)

"""route: changes checked with iproute2, the tables byte for byte (real
and crafted /proc files), the netmask checks and the connection-tracking
hook."""
import errno
import os
import shlex

import pytest

import vxnet
from vxtest import applet_argv, applet_link

HEADER = ("Kernel IP routing table\n"
          "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n")
HEADER_E = ("Kernel IP routing table\n"
            "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n")


@pytest.fixture(scope="module")
def topo():
    with vxnet.pair(addr_a="10.77.0.1/24", addr_b="10.77.0.2/24") as t:
        yield t


def route(node, *args):
    return node.applet("route", *args)


def ip_routes(node, *extra):
    return node.ip(*extra, "route", "show").stdout.decode()


def ok(res):
    assert (res.status, res.stderr) == (0, b""), res
    return res


def test_add_net_with_gateway_then_delete(topo):
    a = topo["a"]
    ok(route(a, "add", "-net", "10.0.0.0/8", "gw", "10.77.0.2"))
    assert "10.0.0.0/8 via 10.77.0.2 dev veth0" in ip_routes(a)
    ok(route(a, "del", "-net", "10.0.0.0/8", "gw", "10.77.0.2"))
    assert "10.0.0.0/8" not in ip_routes(a)
    res = route(a, "delete", "-net", "10.0.0.0/8", "gw", "10.77.0.2")
    assert (res.status, res.stderr) == (1, b"route: SIOCDELRT: " + os.strerror(errno.ESRCH).encode() + b"\n")


@pytest.mark.parametrize("args, expect", [
    (("add", "10.1.1.1", "dev", "veth0"), "10.1.1.1 dev veth0 scope link"),
    (("add", "-host", "10.1.1.2", "veth0"), "10.1.1.2 dev veth0 scope link"),
    (("add", "-net", "10.2.0.0", "netmask", "255.255.0.0", "dev", "veth0", "metric", "5"),
     "10.2.0.0/16 dev veth0 scope link metric 5"),
    (("add", "10.3.0.0/16", "gateway", "10.77.0.2", "mss", "1000", "window", "2000"),
     "10.3.0.0/16 via 10.77.0.2 dev veth0 window 2000 advmss 960"),
    (("add", "-net", "10.5.0.0/16", "reject"), "unreachable 10.5.0.0/16"),
    (("add", "default", "gw", "10.77.0.2"), "default via 10.77.0.2 dev veth0"),
])
def test_add_reaches_the_kernel(topo, args, expect):
    a = topo["a"]
    ok(route(a, *args))
    assert expect in ip_routes(a), ip_routes(a)


def test_numeric_table_exact(topo):
    a = topo["a"]
    res = ok(route(a, "-n"))
    rows = res.stdout.decode()
    assert rows.startswith(HEADER)
    got = rows[len(HEADER):].splitlines()
    assert "0.0.0.0         10.77.0.2       0.0.0.0         UG    0      0        0 veth0" in got
    assert "10.1.1.1        0.0.0.0         255.255.255.255 UH    0      0        0 veth0" in got
    assert "10.2.0.0        0.0.0.0         255.255.0.0     U     5      0        0 veth0" in got
    assert "10.3.0.0        10.77.0.2       255.255.0.0     UG    0      0        0 veth0" in got
    assert "10.5.0.0        0.0.0.0         255.255.0.0     !     0      0        0 *" in got
    assert "10.77.0.0       0.0.0.0         255.255.255.0   U     0      0        0 veth0" in got
    # One row per route of the kernel's main table.
    assert len(got) == len(ip_routes(a).splitlines())


def test_extended_and_named_tables(topo):
    a = topo["a"]
    res = ok(route(a, "-ne"))
    assert res.stdout.decode().startswith(HEADER_E)
    assert ("10.3.0.0        10.77.0.2       255.255.0.0     UG     1000 2000       0 veth0\n"
            in res.stdout.decode())
    res = ok(route(a))
    out = res.stdout.decode()
    assert "default         10.77.0.2       0.0.0.0         UG    0      0        0 veth0\n" in out
    assert "10.1.1.1        *               255.255.255.255 UH    0      0        0 veth0\n" in out


def test_hook_receives_target_and_mask(topo):
    a = topo["a"]
    link = applet_link("route")
    script = (
        "set -e; mount -t tmpfs vxct /proc/sys/net/ipv4; mkdir /proc/sys/net/ipv4/netfilter\n"
        "f=/proc/sys/net/ipv4/netfilter/ip_ct_clean_filter; : > $f\n"
        "for args in '%s' '%s' '%s'; do\n"
        "  %s $args; cat $f; : > $f\n"
        "done\n" % ("add -net 10.20.0.0/16 gw 10.77.0.2", "add 10.21.1.1 dev veth0",
                    "del -net 10.20.0.0/16 gw 10.77.0.2", shlex.quote(link)))
    res = a.sh(script)
    assert (res.status, res.stderr) == (0, b""), res
    assert res.stdout == b"10.20.0.0/255.255.0.0\n10.21.1.1/255.255.255.255\n10.20.0.0/255.255.0.0\n"


@pytest.mark.parametrize("args, stderr", [
    (("add", "-net", "10.0.0.1", "netmask", "255.0.0.0"), b"route: netmask and route address conflict\n"),
    (("add", "-net", "10.0.0.0", "netmask", "255.0.255.0"), b"route: bogus netmask 255.0.255.0\n"),
    (("add", "-host", "10.0.0.1", "netmask", "255.0.0.0"), b"route: netmask ff000000 and host route conflict\n"),
    (("add", "10.0.0.1/8", "dev", "veth0"), b"route: netmask and route address conflict\n"),
    (("add", "-net", "10.9.0.0/16", "gw", "default"), b"route: gateway default is a NETWORK\n"),
    (("add", "-net", "10.9.0.0/16", "gw", "10.77.0.2", "mss", "63"),
     b"route: number 63 is not in 64..32768 range\n"),
    (("add", "-net", "10.9.0.0/16", "gw", "10.77.0.2", "window", "127"),
     b"route: number 127 is not in 128..2147483647 range\n"),
    (("add", "10.9.0.0/33"), b"route: number 33 is not in 0..32 range\n"),
    (("add", "nosuch.invalid"), b"route: resolving nosuch.invalid\n"),
    (("add", "-net", "10.9.0.0/16", "dev", "nosuch0"),
     b"route: SIOCADDRT: " + os.strerror(errno.ENODEV).encode() + b"\n"),
])
def test_errors(topo, args, stderr):
    res = route(topo["a"], *args)
    assert (res.status, res.stderr) == (1, stderr), res


@pytest.mark.parametrize("args", [
    ("add",),
    ("replace", "10.0.0.0/8"),
    ("-A", "inet7"),
    ("add", "10.9.0.0/16", "netmask", "255.255.0.0"),
    ("add", "-net", "10.9.0.0/16", "gw", "10.77.0.2", "gw", "10.77.0.3"),
    ("add", "-net", "10.9.0.0/16", "dev", "veth0", "veth0"),
    ("add", "-net", "10.9.0.0/16", "bogus", "veth0"),
    ("add", "-net", "10.9.0.0/16", "metric"),
])
def test_usage(topo, args):
    res = route(topo["a"], *args)
    assert res.status == 1 and b"Usage: route" in res.stderr, res


def test_ipv6_add_list_delete(topo):
    a = topo["a"]
    a.ip("addr", "add", "fd00:77::1/64", "dev", "veth0", "nodad")
    ok(route(a, "-A", "inet6", "add", "2001:db8:5::/48", "gw", "fd00:77::2", "dev", "veth0"))
    ok(route(a, "-A", "inet6", "add", "2001:db8:6::1", "metric", "7", "veth0"))
    routes = ip_routes(a, "-6")
    assert "2001:db8:5::/48 via fd00:77::2 dev veth0 metric 1" in routes
    assert "2001:db8:6::1 dev veth0 metric 7" in routes
    res = ok(route(a, "-A", "inet6"))
    out = res.stdout.decode()
    assert out.startswith("Kernel IPv6 routing table\n"
                          "Destination                                 Next Hop"
                          "                                Flags Metric Ref    Use Iface\n")
    rows = out.splitlines()
    assert any(r.startswith("2001:db8:5::/48                             fd00:77::2"
                            "                              UG    1      ") and r.endswith(" veth0   ")
               for r in rows), out
    assert any(r.startswith("2001:db8:6::1/128                           ::"
                            "                                      UH    7      ")
               for r in rows), out
    ok(route(a, "-A", "inet6", "del", "2001:db8:5::/48", "gw", "fd00:77::2", "dev", "veth0"))
    assert "2001:db8:5::/48" not in ip_routes(a, "-6")
    res = route(a, "-A", "inet6", "add", "2001:db8:7::/48", "dev", "nosuch0")
    assert (res.status, res.stderr) == (1, b"route: SIOGIFINDEX: " + os.strerror(errno.ENODEV).encode() + b"\n")


# ---- Crafted /proc/net/route and ipv6_route -------------------------------------

ROUTE_HEAD = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"


def proc_route(text, *args, hosts=None):
    opts = {"hosts": hosts} if hosts else {}
    return vxnet.proc_sandbox({"net/route": text}, **opts).run(applet_argv("route", *args))


def test_crafted_table_byte_order_and_names():
    # Addresses are the kernel's numbers of network-order words, as this
    # (little-endian) machine prints them.
    text = ROUTE_HEAD + (
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t1\t22\t3\t00FFFFFF\t1400\t8192\t25\n"
        "eth1\t0000000A\t00000000\t0000\t0\t0\t0\t000000FF\t0\t0\t0\n"
        "lo\t0000050A\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "eth0\t0A01A8C0\t0101A8C0\t0017\t0\t0\t9\tFFFFFFFF\t0\t0\t0\n")
    res = proc_route(text, "-n")
    assert (res.status, res.stderr) == (0, b""), res
    assert res.stdout.decode() == HEADER + (
        "0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0\n"
        "192.168.1.0     0.0.0.0         255.255.255.0   U     3      1       22 eth0\n"
        "10.5.0.0        0.0.0.0         255.255.0.0     !     0      0        0 lo\n"
        "192.168.1.10    192.168.1.1     255.255.255.255 UGHD  9      0        0 eth0\n")
    res = proc_route(text, "-e", hosts="127.0.0.1 localhost\n192.168.1.1 gw.lan\n192.168.1.10 box\n")
    assert res.stdout.decode() == HEADER_E + (
        "default         gw.lan          0.0.0.0         UG        0 0          0 eth0\n"
        "192.168.1.0     *               255.255.255.0   U      1400 8192      25 eth0\n"
        "10.5.0.0        *               255.255.0.0     !         0 0          0 lo\n"
        "192.168.1.10    gw.lan          255.255.255.255 UGHD      0 0          0 eth0\n")


def test_crafted_table_bad_line():
    res = proc_route(ROUTE_HEAD + "eth0\t00000000\tzz\n", "-n")
    assert res.status == 1
    assert res.stdout == HEADER.encode()
    assert res.stderr == b"route: fscanf\n"


def test_missing_table():
    res = vxnet.proc_sandbox({"net/other": ""}).run(applet_argv("route", "-n"))
    assert (res.status, res.stderr) == (1, b"route: can't open '/proc/net/route': "
                                        + os.strerror(errno.ENOENT).encode() + b"\n")


def test_crafted_ipv6_table():
    text = (
        "20010db8000000000000000000000000 30 00000000000000000000000000000000 00 "
        "fd000000000000000000000000000002 00000001 00000002 00000003 00050003     eth0\n"
        "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
        "20010db8000000000000000000000001 80 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000000 00000001 00000000 01000001     eth0\n")
    res = vxnet.proc_sandbox({"net/ipv6_route": text}).run(applet_argv("route", "-A", "inet6"))
    assert (res.status, res.stderr) == (0, b""), res
    assert res.stdout.decode() == (
        "Kernel IPv6 routing table\n"
        "Destination                                 Next Hop                                Flags Metric Ref    Use Iface\n"
        "2001:db8::/48                               fd00::2                                 UGDA  1      2        3 eth0    \n"
        "fe80::/64                                   ::                                      U     256    1        0 eth0    \n"
        "2001:db8::1/128                             ::                                      UC    0      1        0 eth0    \n")

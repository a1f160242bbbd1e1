"""vconfig and smuxctl: the failure paths against this kernel (no 802.1Q,
no overlay driver), and the success paths through the test-only stand-in
library, which logs each request byte for byte and makes macvlan devices."""
import errno
import json
import os
import struct

import pytest

import vxnet
from vxtest import applet_argv, base_env, build_dir


def usage(res, name):
    return res.status == 1 and ("Usage: %s" % name).encode() in res.stderr


@pytest.fixture(scope="module")
def node():
    with vxnet.pair(addr_a=None, addr_b=None) as topo:
        yield topo["a"]


# ---- This kernel ------------------------------------------------------------------

def test_vconfig_without_vlan_support(node):
    res = node.applet("vconfig", "add", "veth0", "5")
    assert (res.status, res.stderr) == (1, b"vconfig: can't open '/proc/net/vlan/config': "
                                        + os.strerror(errno.ENOENT).encode() + b"\n")


@pytest.mark.parametrize("args, word", [
    (("add", "pppoe", "veth0", "nas0"), "pppoe"),
    (("add", "Bridge", "veth0", "nas0"), "Bridge"),
    (("rem", "nas0"), "rem"),
])
def test_smuxctl_without_overlay_driver(node, args, word):
    res = node.applet("smuxctl", *args)
    assert res.status == 1
    assert res.stderr == ("smuxctl: socket or ioctl error for %s: %s\n"
                          % (word, os.strerror(errno.ENOTTY))).encode()


@pytest.mark.parametrize("name, args", [
    ("vconfig", ()),
    ("vconfig", ("add",)),
    ("smuxctl", ()),
    ("smuxctl", ("add",)),
    ("smuxctl", ("add", "eth0", "nas0")),
    ("smuxctl", ("add", "pppoa", "eth0", "nas0")),
    ("smuxctl", ("del", "nas0")),
    ("smuxctl", ("rem", "nas0", "extra")),
])
def test_usage(node, name, args):
    assert usage(node.applet(name, *args), name)


# ---- Through the stand-in library ------------------------------------------------

def stub_path():
    p = os.path.join(build_dir(), "tools", "netstub", "libnetstub.so")
    if not os.path.exists(p):
        pytest.skip("the stand-in library is not built")
    return p


@pytest.fixture
def stub(node, tmp_path):
    log, state = str(tmp_path / "log"), str(tmp_path / "state")
    env = base_env(LD_PRELOAD=stub_path(), NETSTUB_LOG=log, NETSTUB_STATE=state)

    def run(name, *args):
        return node.run(applet_argv(name, *args), env=env)

    def requests():
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [(l.split()[0], bytes.fromhex(l.split()[1])) for l in f]
    run.requests = requests
    yield run
    for dev in ("veth0.5", "veth0.0007", "nas0", "ovl1"):
        node.ip("link", "del", dev, check=False)


def vlan(cmd, dev=b"", value=0, qos=0):
    return struct.pack("=i24s24shxx", cmd, dev, struct.pack("=I", value), qos)


def smux(cmd, service, lower=b"", overlay=b""):
    return struct.pack("=ii16s16s", cmd, service, lower, overlay)


def links(node):
    return {l["ifname"] for l in json.loads(node.ip("-j", "link", "show").stdout)}


def test_vlan_commands_send_the_kernel_records(node, stub):
    steps = [
        (("add", "veth0", "5"), vlan(0, b"veth0", 5)),
        (("set_ingress_map", "veth0.5", "4294967295", "7"), vlan(2, b"veth0.5", 0xFFFFFFFF, 7)),
        (("SET_EGRESS_MAP", "veth0.5", "3", "5"), vlan(3, b"veth0.5", 3, 5)),
        (("set_flag", "veth0.5", "1", "0"), vlan(7, b"veth0.5", 1, 0)),
        (("nfmark_to_priority", "veth0.5", "29"), vlan(10, b"veth0.5", 29)),
        (("set_name_type", "dev_plus_vid"), vlan(6, b"", 1)),
        (("add", "veth0", "7"), vlan(0, b"veth0", 7)),
        (("rem", "veth0.5"), vlan(1, b"veth0.5")),
    ]
    for args, record in steps:
        res = stub("vconfig", *args)
        assert (res.status, res.stdout, res.stderr) == (0, b"", b""), (args, res)
        assert stub.requests()[-1] == ("SIOCSIFVLAN", record), args
        assert len(record) == 56
        if args[0] == "add" and args[2] == "5":
            assert "veth0.5" in links(node)
    assert len(stub.requests()) == len(steps)
    names = links(node)
    assert "veth0.0007" in names and "veth0.5" not in names


@pytest.mark.parametrize("args, name_type", [
    (("set_name_type", "VLAN_PLUS_VID"), 0),
    (("set_name_type", "dev_plus_vid"), 1),
    (("set_name_type", "Vlan_Plus_Vid_No_Pad"), 2),
    (("set_name_type", "DEV_PLUS_VID_NO_PAD"), 3),
])
def test_name_types(stub, args, name_type):
    assert stub("vconfig", *args).status == 0
    assert stub.requests() == [("SIOCSIFVLAN", vlan(6, b"", name_type))]


@pytest.mark.parametrize("args, stderr", [
    (("add", "veth0", "4096"), b"vconfig: number 4096 is not in 0..4095 range\n"),
    (("set_egress_map", "veth0", "1", "8"), b"vconfig: number 8 is not in 0..7 range\n"),
    (("set_flag", "veth0", "2", "1"), b"vconfig: number 2 is not in 0..1 range\n"),
    (("nfmark_to_priority", "veth0", "30"), b"vconfig: number 30 is not in 0..29 range\n"),
    (("add", "veth0", "x"), b"vconfig: invalid number 'x'\n"),
    (("add", "eth0.with.a.long.name", "5"), b"vconfig: if_name >= 16 chars\n"),
    (("rem", "nosuch0"), b"vconfig: ioctl error for rem: " + os.strerror(errno.ENODEV).encode() + b"\n"),
])
def test_vlan_errors(stub, args, stderr):
    res = stub("vconfig", *args)
    assert (res.status, res.stderr) == (1, stderr), res


@pytest.mark.parametrize("args", [
    ("add", "veth0"),
    ("rem",),
    ("set_name_type", "DEV_PLUS_NAME"),
    ("set_ingress_map", "veth0", "1"),
    ("frobnicate", "veth0"),
])
def test_vlan_usage(stub, args):
    assert usage(stub("vconfig", *args), "vconfig")
    assert stub.requests() == []


def test_overlay_add_and_remove(node, stub):
    res = stub("smuxctl", "add", "pppoe", "veth0", "nas0")
    assert (res.status, res.stdout, res.stderr) == (0, b"", b""), res
    assert stub.requests() == [("SIOCSMUX", smux(0, 0, b"veth0", b"nas0"))]
    assert "nas0" in links(node)
    assert stub("smuxctl", "ADD", "IPoE", "veth0", "ovl1").status == 0
    assert stub.requests()[-1] == ("SIOCSMUX", smux(0, 1, b"veth0", b"ovl1"))
    assert stub("smuxctl", "rem", "nas0").status == 0
    assert stub.requests()[-1] == ("SIOCSMUX", smux(1, 0, b"", b"nas0"))
    assert "nas0" not in links(node) and "ovl1" in links(node)
    res = stub("smuxctl", "add", "bridge", "nosuch0", "nas0")
    assert (res.status, res.stderr) == (1, b"smuxctl: socket or ioctl error for bridge: "
                                        + os.strerror(errno.ENODEV).encode() + b"\n")
    assert stub.requests()[-1] == ("SIOCSMUX", smux(0, 2, b"nosuch0", b"nas0"))


@pytest.mark.parametrize("args", [
    ("add", "pppoe", "veth0", "overlay-name-16ch"),
    ("add", "pppoe", "lower-name-16chr", "nas0"),
    ("rem", "overlay-name-16ch"),
])
def test_overlay_names_must_fit(stub, args):
    res = stub("smuxctl", *args)
    assert (res.status, res.stderr) == (1, b"smuxctl: if_name >= 16 chars\n"), res
    assert stub.requests() == []


def test_fifteen_character_names_fit(node, stub):
    assert stub("smuxctl", "add", "pppoe", "veth0", "ovl-fifteen-chr").status == 0
    assert stub.requests() == [("SIOCSMUX", smux(0, 0, b"veth0", b"ovl-fifteen-chr"))]
    assert stub("smuxctl", "rem", "ovl-fifteen-chr").status == 0

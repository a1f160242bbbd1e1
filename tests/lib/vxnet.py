"""Network test rig: namespace topologies, packet captures, fixture /proc
trees and the C library's random generator.

Topologies (each node is a named network namespace of its own, removed
with the topology; stale ones of dead runs are removed on first use):
    pair()   two nodes "a" and "b" joined by one veth (a:veth0 - b:veth1)
    chain()  h1 - r1 - r2 - h2 over IPv4 and IPv6, forwarding on and ICMP
             rate limits off in the routers, default routes in the hosts
    lan(n)   a bridge in node "sw" with hosts h1..hn (each hK:eth0)
Every command run in a node gets the node's own resolv.conf (nameserver
127.0.0.1) and hosts file, so no lookup leaves the namespace.

Captures: Capture(node, ifname, count=..., filter=...) runs tcpdump in a
node; frames() gives (time, bytes) of each captured frame.

Fixture /proc: proc_sandbox({"net/dev": "..."}) is a Sandbox whose /proc
is a read-only tree of crafted files (private mount namespace).

Random numbers: LibcRand(seed) draws from the C library's own srand/rand;
zcip_candidates(mac) gives the link-local candidates zcip draws.
"""
import contextlib
import ctypes
import os
import shutil
import struct
import subprocess
import time

import vxtest


def _hex_mac(mac):
    return bytes(int(x, 16) for x in mac.split(":"))


class Node:
    """One network namespace of a topology."""

    def __init__(self, role, hosts=None):
        self.role = role
        self.ns = vxtest.NetNS("-" + role)
        self.name = self.ns.name
        self.hosts = hosts if hosts is not None else vxtest.DEFAULT_HOSTS

    def ip(self, *args, check=True):
        return self.ns.ip(*args, check=check)

    def sysctl(self, key, value):
        subprocess.run(["ip", "netns", "exec", self.name, "sysctl", "-qw", "%s=%s" % (key, value)],
                       check=True, timeout=30, stdout=subprocess.DEVNULL)

    def sandbox(self, **opts):
        opts.setdefault("hosts", self.hosts)
        return vxtest.Sandbox(netns=self.ns, **opts)

    def run(self, cmd, *, input=None, env=None, cwd=None, timeout=None, **opts):
        """Run `cmd` (argv list or shell text) in this node: Result."""
        return self.sandbox(**opts).run(cmd, input=input, env=env, cwd=cwd, timeout=timeout)

    def sh(self, script, **kw):
        return self.run(["/bin/sh", "-c", script], **kw)

    def applet(self, name, *args, **kw):
        """Run applet `name` in this node: Result."""
        return self.run(vxtest.applet_argv(name, *args), **kw)

    def start(self, cmd, *, env=None, timeout=None, input=None, **opts):
        """Start `cmd` in this node in the background: vxtest.Background
        (input="pipe" gives it a pipe as standard input)."""
        return self.sandbox(**opts).start(cmd, env=env, timeout=timeout, input=input)

    def mac(self, ifname):
        out = self.ip("-o", "link", "show", ifname).stdout.decode()
        return out.split("link/ether ")[1].split()[0]

    def close(self):
        self.ns.close()


class Topology:
    """A set of nodes, all removed by close()."""

    def __init__(self):
        self.nodes = {}

    def add(self, role, hosts=None):
        node = Node(role, hosts)
        self.nodes[role] = node
        return node

    def __getitem__(self, role):
        return self.nodes[role]

    def link(self, a, ifa, b, ifb, mac_a=None, mac_b=None, up=True):
        """A veth from node a (named ifa) to node b (named ifb); when up,
        returns once both ends carry traffic."""
        a.ip("link", "add", ifa, "type", "veth", "peer", "name", ifb, "netns", b.name)
        for node, ifname, mac in ((a, ifa, mac_a), (b, ifb, mac_b)):
            if mac:
                node.ip("link", "set", ifname, "address", mac)
            if up:
                node.ip("link", "set", ifname, "up")
        if up:
            wait_oper_up(a, ifa)
            wait_oper_up(b, ifb)

    def close(self):
        for node in self.nodes.values():
            node.close()
        self.nodes = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def wait_oper_up(node, ifname, timeout=30):
    """Wait until `ifname` in `node` (a Node or vxtest.NetNS) is
    operationally up. The kernel brings a link up in a work queue of its
    own after the carrier comes: until then the link drops what is sent
    (a first ping or ARP request lost) and shows no RUNNING flag."""
    def up():
        out = node.ip("-o", "link", "show", ifname).stdout.decode()
        return " state UP " in out
    wait_until(up, timeout, what="%s operationally up" % ifname)


def _addr(node, ifname, addr):
    args = ["addr", "add", addr, "dev", ifname]
    if ":" in addr:
        args.append("nodad")
    else:
        args += ["broadcast", "+"]
    node.ip(*args)


@contextlib.contextmanager
def pair(addr_a="10.77.0.1/24", addr_b="10.77.0.2/24", mac_a=None, mac_b=None,
         hosts_a=None, hosts_b=None, up=True):
    """Two nodes "a" and "b", a:veth0 <-> b:veth1; addresses optional."""
    topo = Topology()
    try:
        a = topo.add("a", hosts_a)
        b = topo.add("b", hosts_b)
        topo.link(a, "veth0", b, "veth1", mac_a, mac_b, up)
        if addr_a:
            _addr(a, "veth0", addr_a)
        if addr_b:
            _addr(b, "veth1", addr_b)
        yield topo
    finally:
        topo.close()


# The chain's addresses: link k (1..3) is 10.81.k.0/24 and fd81:k::/64.
CHAIN_V4 = {"h1": "10.81.1.1", "r1a": "10.81.1.2", "r1b": "10.81.2.1",
            "r2a": "10.81.2.2", "r2b": "10.81.3.1", "h2": "10.81.3.2"}
CHAIN_V6 = {k: "fd81:%s::%s" % (v.split(".")[2], v.split(".")[3]) for k, v in CHAIN_V4.items()}


@contextlib.contextmanager
def chain():
    """h1:eth0 - eth0:r1:eth1 - eth0:r2:eth1 - eth0:h2, IPv4 and IPv6."""
    topo = Topology()
    try:
        h1, r1, r2, h2 = (topo.add(n) for n in ("h1", "r1", "r2", "h2"))
        for r in (r1, r2):
            r.sysctl("net.ipv4.ip_forward", 1)
            r.sysctl("net.ipv6.conf.all.forwarding", 1)
            r.sysctl("net.ipv4.icmp_ratelimit", 0)
            r.sysctl("net.ipv6.icmp.ratelimit", 0)
        topo.link(h1, "eth0", r1, "eth0")
        topo.link(r1, "eth1", r2, "eth0")
        topo.link(r2, "eth1", h2, "eth0")
        for node, ifname, key in ((h1, "eth0", "h1"), (r1, "eth0", "r1a"), (r1, "eth1", "r1b"),
                                  (r2, "eth0", "r2a"), (r2, "eth1", "r2b"), (h2, "eth0", "h2")):
            _addr(node, ifname, CHAIN_V4[key] + "/24")
            _addr(node, ifname, CHAIN_V6[key] + "/64")
        h1.ip("route", "add", "default", "via", CHAIN_V4["r1a"])
        h1.ip("-6", "route", "add", "default", "via", CHAIN_V6["r1a"])
        h2.ip("route", "add", "default", "via", CHAIN_V4["r2b"])
        h2.ip("-6", "route", "add", "default", "via", CHAIN_V6["r2b"])
        r1.ip("route", "add", "10.81.3.0/24", "via", CHAIN_V4["r2a"])
        r1.ip("-6", "route", "add", "fd81:3::/64", "via", CHAIN_V6["r2a"])
        r2.ip("route", "add", "10.81.1.0/24", "via", CHAIN_V4["r1b"])
        r2.ip("-6", "route", "add", "fd81:1::/64", "via", CHAIN_V6["r1b"])
        yield topo
    finally:
        topo.close()


@contextlib.contextmanager
def lan(count=3, prefix="10.82.0"):
    """A bridge br0 in node "sw" and hosts h1..hN, hK:eth0 = PREFIX.K/24."""
    topo = Topology()
    try:
        sw = topo.add("sw")
        sw.ip("link", "add", "br0", "type", "bridge")
        sw.ip("link", "set", "br0", "up")
        for k in range(1, count + 1):
            h = topo.add("h%d" % k)
            topo.link(h, "eth0", sw, "port%d" % k)
            sw.ip("link", "set", "port%d" % k, "master", "br0")
            _addr(h, "eth0", "%s.%d/24" % (prefix, k))
        yield topo
    finally:
        topo.close()


# ---- Captures ---------------------------------------------------------------

def read_pcap(path):
    """(timestamp, frame bytes) of every record of a pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        e = "<"
    else:
        e = ">"
    nano = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    frames, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack(e + "IIII", data[off:off + 16])
        if off + 16 + incl > len(data):
            break   # still being written: not a frame yet
        frames.append((sec + frac / (1e9 if nano else 1e6), data[off + 16:off + 16 + incl]))
        off += 16 + incl
    return frames


class Capture:
    """tcpdump on `ifname` in `node`, writing every frame (or `count`
    frames, then it ends by itself) to a file; started and ready on return."""

    def __init__(self, node, ifname, count=None, filter="arp", timeout=300):
        if not shutil.which("tcpdump", path="/usr/sbin:/usr/bin:/sbin:/bin"):
            import pytest
            pytest.skip("tcpdump is not installed")
        self.dir = vxtest.make_temp_dir("pcap")
        self.path = os.path.join(self.dir, "cap.pcap")
        argv = ["tcpdump", "-Z", "root", "--immediate-mode", "-i", ifname, "-U", "-n", "-w", self.path]
        if count:
            argv += ["-c", str(count)]
        argv += filter.split() if filter else []
        self.bg = node.start(argv, timeout=timeout)
        self.bg.wait_for_output(b"listening on", timeout=60, stream="stderr")

    def wait(self, timeout=30):
        """Wait for tcpdump to end by itself (after `count` frames)."""
        self.bg.wait(timeout)
        return self.frames()

    def frames(self):
        if not os.path.exists(self.path):
            return []
        return read_pcap(self.path)

    def close(self):
        self.bg.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def wait_until(predicate, timeout=20, interval=0.05, what="condition"):
    """Poll `predicate` until it returns a true value; return that value."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(interval)


# ---- Fixture /proc trees -------------------------------------------------------

def proc_tree(files):
    """A directory holding `files` ({"net/dev": text, ...}) for use as /proc."""
    d = vxtest.make_temp_dir("proc")
    for rel, content in files.items():
        path = os.path.join(d, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
    os.makedirs(os.path.join(d, "self"), exist_ok=True)
    return d


def proc_sandbox(files, netns=None, **opts):
    """A Sandbox (user namespaces, or the given NetNS/Node) whose /proc is a
    read-only tree of the crafted `files`."""
    tree = proc_tree(files)
    if isinstance(netns, Node):
        netns = netns.ns
    return vxtest.Sandbox(netns=netns, binds=[(tree, "/proc", True)], **opts)


# ---- The C library's random generator -----------------------------------------

class LibcRand:
    """srand(seed) and rand() of the C library the programs use (in a
    process of its own, so the test's own generator is left alone)."""

    def __init__(self, seed, count=64):
        code = ("import ctypes,sys;l=ctypes.CDLL(None);l.srand(ctypes.c_uint(%d));"
                "sys.stdout.write(' '.join(str(l.rand()) for _ in range(%d)))" % (seed, count))
        out = subprocess.run(["/usr/bin/python3", "-c", code], check=True, timeout=30,
                             stdout=subprocess.PIPE).stdout.decode()
        self.values = [int(x) for x in out.split()]
        self.pos = 0

    def rand(self):
        v = self.values[self.pos]
        self.pos += 1
        return v


def mac_seed(mac):
    """Bytes 2 to 5 of a MAC address as one number in network order."""
    b = _hex_mac(mac)
    return struct.unpack(">I", b[2:6])[0]


def zcip_pick(rng):
    """One candidate as zcip draws it from `rng` (a LibcRand)."""
    while True:
        n = rng.rand() & 0xFFFF
        if n <= 0xFDFF:
            break
    v = 0xA9FE0100 + n
    return "%d.%d.%d.%d" % (v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255)


def ip_bytes(text):
    return bytes(int(x) for x in text.split("."))


def mac_bytes(mac):
    return _hex_mac(mac)


# ---- ARP frames -------------------------------------------------------------------

def arp_frame(op, sha, spa, tha, tpa, src=None, dst="ff:ff:ff:ff:ff:ff"):
    """A 42-byte Ethernet ARP frame (op 1 request, 2 reply)."""
    return (mac_bytes(dst) + mac_bytes(src or sha) + b"\x08\x06"
            + b"\x00\x01\x08\x00\x06\x04" + struct.pack(">H", op)
            + mac_bytes(sha) + ip_bytes(spa) + mac_bytes(tha) + ip_bytes(tpa))


def probe_frame(mac, ip):
    """A link-local probe: sender 0.0.0.0, target hardware all zero."""
    return arp_frame(1, mac, "0.0.0.0", "00:00:00:00:00:00", ip)


def announce_frame(mac, ip):
    """A link-local announcement: sender and target IP the candidate,
    target hardware the own address."""
    return arp_frame(1, mac, ip, mac, ip)


def arp_target(frame):
    """Target IP of an ARP frame, dotted."""
    return ".".join(str(b) for b in frame[38:42])


def arp_sender(frame):
    return ".".join(str(b) for b in frame[28:32])


SCAPY_SEND = (
    "import sys\n"
    "from scapy.all import Ether, ARP, sendp\n"
    "iface, op, hwsrc, psrc, hwdst, pdst = sys.argv[1:7]\n"
    "sendp(Ether(src=hwsrc, dst='ff:ff:ff:ff:ff:ff') / ARP(op=int(op), hwsrc=hwsrc, psrc=psrc,"
    " hwdst=hwdst, pdst=pdst), iface=iface, verbose=False)\n")


ARP_SENDER = (
    "import sys\n"
    "from scapy.all import Ether, ARP, sendp\n"
    "iface = sys.argv[1]\n"
    "print('ready', flush=True)\n"
    "for n, line in enumerate(sys.stdin, 1):\n"
    "    op, hwsrc, psrc, hwdst, pdst = line.split()\n"
    "    sendp(Ether(src=hwsrc, dst='ff:ff:ff:ff:ff:ff') / ARP(op=int(op), hwsrc=hwsrc, psrc=psrc,"
    " hwdst=hwdst, pdst=pdst), iface=iface, verbose=False)\n"
    "    print('sent %d' % n, flush=True)\n")


class ArpSender:
    """A scapy process in `node`, started and ready on return, that sends one
    ARP frame on each send(): frames go out at once, without the seconds
    scapy takes to start (for tests where a frame must come within a
    window the program's own timers set)."""

    def __init__(self, node, ifname, timeout=300):
        self.bg = node.start(["/usr/bin/python3", "-c", ARP_SENDER, ifname], timeout=timeout, input="pipe")
        self.sent = 0
        self.bg.wait_for_output(b"ready\n", timeout=60)

    def send(self, op, hwsrc, psrc, hwdst, pdst):
        """Send one frame; returns once scapy has sent it."""
        self.bg.stdin.write(("%d %s %s %s %s\n" % (op, hwsrc, psrc, hwdst, pdst)).encode())
        self.bg.stdin.flush()
        self.sent += 1
        self.bg.wait_for_output(b"sent %d\n" % self.sent, timeout=30)

    def close(self):
        self.bg.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Armed:
    """`argv` in `node`, its sandbox started beforehand and waiting: fire()
    runs it at once (for a peer that must act within a short window)."""

    def __init__(self, node, argv, timeout=300):
        self.bg = node.start(["/bin/sh", "-c", 'echo armed; read go && exec "$@"', "sh"] + list(argv),
                             timeout=timeout, input="pipe")
        self.bg.wait_for_output(b"armed\n", timeout=60)

    def fire(self):
        self.bg.stdin.write(b"go\n")
        self.bg.stdin.close()
        self.bg.proc.stdin = None

    def wait(self, timeout=60):
        return self.bg.wait(timeout)

    def close(self):
        self.bg.close()


def scapy_arp(node, ifname, op, hwsrc, psrc, hwdst, pdst):
    """Send one ARP frame from `node` with scapy (a peer independent of the
    programs under test)."""
    res = node.run(["/usr/bin/python3", "-c", SCAPY_SEND, ifname, str(op), hwsrc, psrc, hwdst, pdst],
                   timeout=60)
    assert res.status == 0, res


class ScriptLog:
    """A zcip script that appends "ACTION INTERFACE IP" to a log file and
    exits with the given status; it also notes the clock (seconds since the
    epoch) of each call in a second file, see times()."""

    def __init__(self, status=0):
        self.dir = vxtest.make_temp_dir("zcip")
        self.path = os.path.join(self.dir, "script")
        self.log = os.path.join(self.dir, "log")
        self.clock = os.path.join(self.dir, "times")
        with open(self.path, "w") as f:
            f.write("#!/bin/sh\n/bin/date +%%s.%%N >> %s\necho \"$1 $interface $ip\" >> %s\nexit %d\n"
                    % (self.clock, self.log, status))
        os.chmod(self.path, 0o755)

    def times(self):
        """When each call of the script began (one float per line of the log)."""
        if not os.path.exists(self.clock):
            return []
        with open(self.clock) as f:
            return [float(x) for x in f.read().split()]

    def lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def wait_for(self, line, timeout=30):
        return wait_until(lambda: line in self.lines(), timeout, what="script line %r" % line)

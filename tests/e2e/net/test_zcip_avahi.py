"""zcip next to avahi-autoipd, an independent RFC 3927 implementation, on
one link: whichever claims an address first keeps it, the other ends up
with another one."""
import os
import shutil

import pytest

import vxnet
from vxtest import applet_argv, make_temp_dir

AVAHI = shutil.which("avahi-autoipd", path="/usr/sbin:/usr/bin:/sbin:/bin")


class Avahi:
    """avahi-autoipd on `ifname` in `node`, starting with `start`; its
    action script logs each event and configures the address, and its pid
    and state files live in private directories."""

    def __init__(self, node, ifname, start):
        self.dir = make_temp_dir("avahi")
        self.log = os.path.join(self.dir, "log")
        action = os.path.join(self.dir, "action")
        with open(action, "w") as f:
            f.write("#!/bin/sh\necho \"$1 $2 $3\" >> %s\n"
                    "if [ \"$1\" = BIND ]; then ip addr add \"$3/16\" dev \"$2\"; fi\n" % self.log)
        os.chmod(action, 0o755)
        binds = []
        for name, target in (("run", "/run"), ("lib", "/var/lib/avahi-autoipd")):
            os.mkdir(os.path.join(self.dir, name))
            binds.append((os.path.join(self.dir, name), target, False))
        self.bg = node.start([AVAHI, "--no-drop-root", "--no-chroot", "--no-proc-title", "-S", start,
                              "-t", action, ifname], binds=binds, timeout=300)

    def events(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [l.split() for l in f.read().splitlines()]

    def bound(self, timeout=60):
        ev = vxnet.wait_until(lambda: [e for e in self.events() if e[0] == "BIND"], timeout,
                              what="avahi-autoipd's BIND")
        return ev[0][2]

    def close(self):
        self.bg.close()


@pytest.mark.skipif(not AVAHI, reason="avahi-autoipd is not installed")
def test_coexistence_with_avahi_autoipd():
    with vxnet.pair(addr_a=None, addr_b=None) as topo:
        a, b = topo["a"], topo["b"]

        def wait_addr(node, ifname, addr):
            # The action scripts log first and add the address after: the
            # other side's probes are answered by the kernel only from then.
            vxnet.wait_until(lambda: (" %s/16 " % addr) in node.ip("-o", "addr", "show", "dev", ifname)
                             .stdout.decode(), timeout=30, what="address %s on %s" % (addr, ifname))

        # avahi-autoipd holds 169.254.20.20: zcip, asked to try it, moves on.
        avahi = Avahi(b, "veth1", "169.254.20.20")
        try:
            assert avahi.bound() == "169.254.20.20"
            wait_addr(b, "veth1", "169.254.20.20")
            script = vxnet.ScriptLog()
            res = a.run(applet_argv("zcip", "-f", "-q", "-r", "169.254.20.20", "veth0", script.path),
                        timeout=60)
            assert res.status == 0, res
            got = script.lines()[-1].split()
            assert got[0] == "config" and got[2] != "169.254.20.20"
            assert [e[0] for e in avahi.events()] == ["BIND"]
        finally:
            avahi.close()
        b.ip("addr", "flush", "dev", "veth1")

        # zcip holds 169.254.21.21 (its script configures it): avahi-autoipd,
        # started with the same address, takes another one; zcip keeps its own.
        d = make_temp_dir("zcipcfg")
        script2 = os.path.join(d, "script")
        log2 = os.path.join(d, "log")
        with open(script2, "w") as f:
            f.write("#!/bin/sh\necho \"$1 $ip\" >> %s\n"
                    "if [ \"$1\" = config ]; then ip addr add \"$ip/16\" dev \"$interface\"; fi\n" % log2)
        os.chmod(script2, 0o755)
        zc = a.start(applet_argv("zcip", "-f", "-r", "169.254.21.21", "veth0", script2), timeout=300)
        try:
            vxnet.wait_until(lambda: os.path.exists(log2) and "config 169.254.21.21" in open(log2).read(),
                             timeout=60, what="zcip's config")
            wait_addr(a, "veth0", "169.254.21.21")
            avahi = Avahi(b, "veth1", "169.254.21.21")
            try:
                other = avahi.bound(timeout=60)
                assert other != "169.254.21.21" and other.startswith("169.254.")
            finally:
                avahi.close()
            assert zc.alive()
            with open(log2) as f:
                assert f.read().splitlines() == ["init ", "config 169.254.21.21"]
        finally:
            zc.close()

"""tftp against the scripted TFTP peer and tftpd-hpa: downloads and
uploads from port 37926, the transfer-ID latch, stray and repeated
packets, ERROR texts, the firewall command lines in order."""
import os
import subprocess
import time

import vxhttp
import vxtest
from vxhttp import applet, scenario
from tftpsim import Server

STUB = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> /tmp/ipt.log\n"
ENV = vxtest.base_env(PATH="/tmp/stub:/usr/sbin:/usr/bin:/sbin:/bin")


def setup_stub():
    os.makedirs("/tmp/stub", exist_ok=True)
    for tool in ("iptables", "ip6tables"):
        with open("/tmp/stub/" + tool, "w") as f:
            f.write(STUB)
        os.chmod("/tmp/stub/" + tool, 0o755)
    if os.path.exists("/tmp/ipt.log"):
        os.unlink("/tmp/ipt.log")


def firewall_log():
    return open("/tmp/ipt.log").read().splitlines() if os.path.exists("/tmp/ipt.log") else []


def tftp(*args, input=None):
    return applet("tftp", *args, env=ENV, input=input, timeout=30)


def rules(addr="127.0.0.1"):
    tail = "-p udp -s %s --dport 37926 -j ACCEPT" % addr
    return ["iptables -t nat -A PRE_SERVICE " + tail, "iptables -A INPUT_SERVICE " + tail,
            "iptables -t nat -D PRE_SERVICE " + tail, "iptables -D INPUT_SERVICE " + tail]


def wait_udp_port(port):
    """Until something is bound to the UDP port on 127.0.0.1."""
    deadline = time.monotonic() + vxhttp.WAIT
    while time.monotonic() < deadline:
        with open("/proc/net/udp") as f:
            if any(line.split()[1] == "0100007F:%04X" % port for line in list(f)[1:]):
                return
        time.sleep(0.01)
    raise RuntimeError("nothing listens on UDP port %d" % port)


def wait_no_children(pid):
    """Until the process has no child processes left."""
    deadline = time.monotonic() + vxhttp.WAIT
    while True:
        kids = ""
        for t in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                kids += f.read()
        if not kids.split():
            return
        if time.monotonic() > deadline:
            raise RuntimeError("children of %d still running: %s" % (pid, kids))
        time.sleep(0.01)


def read_file(path):
    return open(path, "rb").read() if os.path.exists(path) else None


K1024 = os.urandom(1024)
K3000 = os.urandom(3000)


def test_against_the_scripted_peer():
    def run():
        setup_stub()
        out = {}
        for name, mode, remote in (("k1024", "normal", "cfg.bin"), ("k3000", "normal", "big"),
                                   ("inject", "inject", "big"), ("inject_addr", "inject-addr", "big"),
                                   ("dup", "duplicate", "big")):
            with Server(files={"cfg.bin": K1024, "big": K3000}, mode=mode) as srv:
                os.chdir("/tmp")
                if os.path.exists("/tmp/" + remote):
                    os.unlink("/tmp/" + remote)
                res = tftp("-g", "-r", remote, "-P", srv.port, "127.0.0.1")
                out[name] = (res, read_file("/tmp/" + remote), srv.log, srv.requests)
        for name, error in (("err1", (1, b"")), ("err0", (0, b"custom text")), ("err9", (9, b""))):
            with Server(mode="error", error=error) as srv:
                open("/tmp/old", "wb").write(b"old")
                setup_stub()
                res = tftp("-g", "-r", "x", "-l", "/tmp/old", "-P", srv.port, "127.0.0.1")
                out[name] = (res, read_file("/tmp/old"), firewall_log())
        with Server(files={"cfg.bin": K1024}) as srv:
            out["stdout"] = tftp("-g", "-r", "cfg.bin", "-l", "-", "-P", srv.port, "127.0.0.1")
        up = os.urandom(1500)
        open("/tmp/up.bin", "wb").write(up)
        for name, mode in (("up", "normal"), ("up_err", "error-after-last")):
            with Server(mode=mode) as srv:
                res = tftp("-s", "-l", "/tmp/up.bin", "-r", "stored", "-P", srv.port, "127.0.0.1")
                out[name] = (res, srv.uploads.get("stored"), up)
        with Server(mode="normal") as srv:
            out["up_stdin"] = (tftp("-s", "-l", "-", "-r", "in", "-P", srv.port, "127.0.0.1", input=b"piped"),
                               srv.uploads.get("in"))
        setup_stub()
        out["long"] = (tftp("-g", "-r", "n" * 507, "-l", "/tmp/long", "-P", 9, "127.0.0.1"), firewall_log(),
                       read_file("/tmp/long"))
        # A fatal error after the rules were added still removes them.
        setup_stub()
        out["fatal"] = (tftp("-g", "-B", "::1", "-r", "x", "-l", "/tmp/fatal", "-P", 9, "127.0.0.1"),
                        firewall_log())
        out["usage"] = tftp("-r", "x", "127.0.0.1")
        return out

    r = scenario(run)
    res, data, log, requests = r["k1024"]
    assert res.status == 0 and data == K1024
    assert requests[0] == (b"\x00\x01cfg.bin\x00octet\x00", 37926)
    # 1024 bytes end with an empty third block, acknowledged like the others.
    assert [(op, num, n) for d, op, num, n, _ in log if d == "out"] == [(3, 1, 516), (3, 2, 516), (3, 3, 4)]
    assert [(op, num) for d, op, num, _, _ in log if d == "in"] == [(4, 1), (4, 2), (4, 3)]
    assert all(port == 37926 for d, _, _, _, port in log if d == "in")
    for name in ("k3000", "inject", "inject_addr", "dup"):
        res, data, log, _ = r[name]
        assert res.status == 0 and data == K3000, (name, res)
    # Repeated blocks are acknowledged again.
    acks = [num for d, op, num, _, _ in r["dup"][2] if d == "in"]
    assert acks.count(1) >= 2 and acks.count(2) >= 2

    for name, text in (("err1", b"(1) file not found"), ("err0", b"(0) custom text"), ("err9", b"(9) ")):
        res, data, log = r[name]
        assert (res.status, res.stderr) == (1, b"tftp: server error: " + text + b"\n"), name
        assert data is None, name  # a failed download removes its file
        assert log == rules(), name
    assert r["stdout"].status == 0 and r["stdout"].stdout == K1024
    res, stored, up = r["up"]
    assert res.status == 0 and stored == up
    res, stored, up = r["up_err"]
    assert (res.status, res.stderr) == (1, b"tftp: server error: (3) disk full\n")
    assert r["up_stdin"][0].status == 0 and r["up_stdin"][1] == b"piped"
    res, log, data = r["long"]
    assert (res.status, res.stderr) == (1, b"tftp: remote filename is too long\n")
    assert log == rules() and data is None
    res, log = r["fatal"]
    assert res.status == 1 and log == rules(), res
    assert r["usage"].status == 1 and b"Usage: tftp" in r["usage"].stderr


def test_against_tftpd_hpa():
    def run():
        setup_stub()
        os.makedirs("/srv/tftp")
        open("/srv/tftp/cfg.bin", "wb").write(K3000)
        open("/srv/tftp/upped", "wb").close()
        os.chmod("/srv/tftp/upped", 0o666)
        open("/tmp/up.bin", "wb").write(K1024)
        # tftpd-hpa resolves its listening address only when some address
        # other than the loopback's is configured: one on lo does.
        subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"], check=True)
        p = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-u", "root", "-s", "/srv/tftp", "-c",
                              "-a", "127.0.0.1:6969"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_udp_port(6969)
            out = {"get": tftp("-g", "-r", "cfg.bin", "-l", "/tmp/got", "-P", 6969, "127.0.0.1"),
                   "get_data": read_file("/tmp/got")}
            out["put"] = tftp("-s", "-l", "/tmp/up.bin", "-r", "upped", "-P", 6969, "127.0.0.1")
            # The server acknowledges a block before it writes it, and its
            # transfer process closes the file when it ends.
            wait_no_children(p.pid)
            out["put_data"] = read_file("/srv/tftp/upped")
            out["missing"] = tftp("-g", "-r", "none", "-l", "/tmp/none", "-P", 6969, "127.0.0.1")
            out["log"] = firewall_log()
        finally:
            p.kill()
            p.wait()
        return out

    r = scenario(run, real_root=True)
    assert r["get"].status == 0 and r["get_data"] == K3000
    assert r["put"].status == 0 and r["put_data"] == K1024
    assert r["missing"].status == 1 and r["missing"].stderr.startswith(b"tftp: server error: (1) ")
    assert r["log"] == rules() * 3


def test_real_firewall_hole():
    """Real iptables in the namespace: the gateway's chains, and a DROP
    for the client's port behind them. The transfer only works through
    the hole; afterwards the port is closed again."""
    # The command reaches its program through /etc/alternatives, which the
    # sandbox's own /etc lacks: the same link is made inside.
    real = os.path.realpath("/usr/sbin/iptables")

    def ipt(*args):
        subprocess.run(["/usr/sbin/iptables"] + list(args), check=True)

    def run():
        os.makedirs("/etc/alternatives", exist_ok=True)
        os.symlink(real, "/etc/alternatives/iptables")
        ipt("-N", "INPUT_SERVICE")
        ipt("-t", "nat", "-N", "PRE_SERVICE")
        ipt("-A", "INPUT", "-j", "INPUT_SERVICE")
        ipt("-A", "INPUT", "-p", "udp", "--dport", "37926", "-j", "DROP")
        env = vxtest.base_env()
        with Server(files={"cfg.bin": K3000}) as srv:
            res = applet("tftp", "-g", "-r", "cfg.bin", "-l", "/tmp/cfg.bin", "-P", srv.port, "127.0.0.1",
                         env=env, timeout=30)
        after = subprocess.run(["/usr/sbin/iptables", "-S", "INPUT_SERVICE"], stdout=subprocess.PIPE, check=True).stdout
        nat = subprocess.run(["/usr/sbin/iptables", "-t", "nat", "-S", "PRE_SERVICE"], stdout=subprocess.PIPE,
                             check=True).stdout
        # Closed again: a datagram to the port does not arrive.
        import socket
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("127.0.0.1", 37926))
        rx.settimeout(0.3)
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("127.0.0.1", 37926))
        try:
            got = rx.recv(10)
        except socket.timeout:
            got = None
        return res, read_file("/tmp/cfg.bin"), after, nat, got

    res, data, after, nat, got = scenario(run)
    assert res.status == 0 and data == K3000
    assert after == b"-N INPUT_SERVICE\n" and nat == b"-N PRE_SERVICE\n"
    assert got is None

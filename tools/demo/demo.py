#!/usr/bin/python3
"""Boot the gateway's firmware root in namespaces.

    demo.py [--ci] [--build-dir DIR] [--keep-root]
    demo.py lan [COMMAND ...]      (a command on the LAN host of a running demo)

The build's install target lays out a firmware root in a temporary
directory; `init` runs as process 1 of fresh user, mount, PID, network, IPC
and UTS namespaces after pivot_root into that root. The network namespace
has a bridge br0 with one port, whose other end is the LAN host: a network
namespace of its own (the machine's file system, its own resolv.conf and
hosts). A modem simulator runs on ptys inside the root and stands in for
the USB stick and its driver (below /modem, see /etc/rc.conf). The console
is a pty: on the user's terminal (raw mode, relayed), or in --ci mode
driven by this program, which checks every step and ends with `reboot`.

Nothing is left behind: init dies with the demo (parent-death signals all
the way down), its PID namespace ends every process in it, the mounts and
interfaces live only in the namespaces, and the temporary root is removed.
Ctrl-] on the console ends the demo at once.
"""
import argparse
import fcntl
import json
import os
import re
import secrets
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "modemsim"))
import vxsandbox as ns  # noqa: E402  (namespace and mount calls, stdlib only)

try:
    import modemsim  # noqa: E402
except ImportError:  # the simulator is optional: no modem then
    modemsim = None

GW_ADDR, LAN_ADDR, PREFIX = "192.168.1.1", "192.168.1.2", 24
PROMPT = b"gateway# "
FTP_USER = "usb"
STATE_GLOB_PREFIX = "vorlix-demo."
ESCAPE = b"\x1d"  # Ctrl-]
CI_DEADLINE = 300

# ---- small helpers ---------------------------------------------------------------


def say(text):
    sys.stderr.write("demo: %s\n" % text)
    sys.stderr.flush()


def tool(name):
    path = shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin")
    if not path:
        raise SystemExit("demo: %s is needed (iproute2 / util-linux / curl)" % name)
    return path


def write(path, content, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    os.chmod(path, mode)


def applet_built(vorlix, name):
    """True when the applet is in this build (not the placeholder)."""
    r = subprocess.run([vorlix, name, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=10)
    return b"applet not built" not in r.stderr


def shell_works(vorlix):
    d = tempfile.mkdtemp(prefix="vorlix-demo-sh.")
    try:
        os.symlink(vorlix, d + "/sh")
        r = subprocess.run([d + "/sh", "-c", "echo hi"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=10)
        return r.returncode == 0 and r.stdout == b"hi\n"
    except (OSError, subprocess.TimeoutExpired):
        return False
    finally:
        shutil.rmtree(d, ignore_errors=True)


def shell_prompts(vorlix):
    """True when an interactive shell on a terminal shows its prompt."""
    import pty
    d = tempfile.mkdtemp(prefix="vorlix-demo-sh.")
    os.symlink(vorlix, d + "/sh")
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(d + "/sh", ["sh", "-i"], {"PS1": "demo> ", "TERM": "vt100"})
        finally:
            os._exit(127)
    out = b""
    deadline = time.monotonic() + 3
    try:
        while b"demo> " not in out and time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                try:
                    data = os.read(fd, 1024)
                except OSError:
                    break
                if not data:
                    break
                out += data
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)
        shutil.rmtree(d, ignore_errors=True)
    return b"demo> " in out


# ---- the firmware root ------------------------------------------------------------


def copy_runtime_libs(root, programs):
    """The shared libraries the programs need, at the same paths in the root
    (a firmware image has them from its toolchain)."""
    libs = set()
    for prog in programs:
        out = subprocess.run(["ldd", prog], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=30).stdout.decode()
        libs.update(re.findall(r"(/\S+) \(0x", out))
    for lib in sorted(libs):
        dst = root + lib
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(os.path.realpath(lib), dst)


def make_root(build, tmp, password):
    root = os.path.join(tmp, "root")
    env = dict(os.environ, DESTDIR=root)
    r = subprocess.run(["cmake", "--install", build, "--prefix", "/"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if r.returncode != 0:
        raise SystemExit("demo: install failed:\n" + r.stdout.decode(errors="replace"))
    progs = [p for p in (root + "/bin/vorlix", root + "/sbin/celmond", root + "/sbin/ferryd")
             if os.path.exists(p)]
    copy_runtime_libs(root, progs)
    # What the board's configuration manager and the USB stick would give.
    write(root + "/etc/rc.conf",
          "# Written by the demo: the modem's USB view and ports are simulated below /modem.\n"
          "LAN_IF=br0\nLAN_ADDR=%s\nLAN_MASK=255.255.255.0\nCELMOND_ROOT=/modem\n" % GW_ADDR)
    write(root + "/etc/ferryd.passwd", "%s %s users /mnt/usb\n" % (FTP_USER, password), 0o600)
    write(root + "/etc/hosts", "127.0.0.1\tlocalhost\n%s\tgateway\n%s\tlanhost\n" % (GW_ADDR, LAN_ADDR))
    write(root + "/etc/resolv.conf", "nameserver 127.0.0.1\n")
    write(root + "/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n")
    write(root + "/mnt/usb/readme.txt", "Files on the USB stick of the gateway.\n")
    os.makedirs(root + "/modem", exist_ok=True)
    os.makedirs(root + "/var/xem", exist_ok=True)
    return root


# ---- inside the namespaces ----------------------------------------------------------

def _pdeathsig():
    ns._libc.prctl(ns.PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _setup_dev(root, console):
    dev = root + "/dev"
    ns.mount("gwdev", dev, "tmpfs", ns.MS_NOSUID | ns.MS_NOEXEC, "mode=0755")
    for n in ("null", "zero", "full", "random", "urandom", "tty"):
        open(dev + "/" + n, "ab").close()
        ns.bind("/dev/" + n, dev + "/" + n)
    open(dev + "/console", "ab").close()
    ns.bind(console, dev + "/console")
    os.mkdir(dev + "/pts")
    ns.mount("devpts", dev + "/pts", "devpts", ns.MS_NOSUID | ns.MS_NOEXEC,
             "newinstance,ptmxmode=0666,mode=0620")
    os.symlink("pts/ptmx", dev + "/ptmx")
    os.mkdir(dev + "/shm")
    ns.mount("gwshm", dev + "/shm", "tmpfs", ns.MS_NOSUID | ns.MS_NODEV, "mode=1777")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, dev + "/" + name)
    # init's log device: a plain file here (there are no virtual consoles).
    open(dev + "/tty5", "ab").close()


def _run_modem(ready_w):
    """The simulated stick, below /modem of the booted root."""
    os.setsid()
    log = os.open("/modem/sim.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    null = os.open("/dev/null", os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)
    sim = modemsim.ModemSim("/modem")
    sim.start()
    os.write(ready_w, b"modem\n")
    os.close(ready_w)
    while True:
        signal.pause()


def gateway_pid1(root, console_fd, console_path, go_r, term, with_modem):
    """Process 1 of the new PID namespace: root, devices, then init."""
    _pdeathsig()
    if os.read(go_r, 1) != b"g":
        os._exit(1)
    os.close(go_r)
    ns.unshare(ns.CLONE_NEWNS)
    ns.mount(None, "/", None, ns.MS_REC | ns.MS_PRIVATE)
    ns.mount(root, root, None, ns.MS_BIND | ns.MS_REC)
    _setup_dev(root, console_path)
    # The kernel lets a namespace mount proc and sysfs only where one is
    # fully visible already: these are the ones rcS mounts over.
    ns.mount("proc", root + "/proc", "proc", ns.MS_NOSUID | ns.MS_NODEV | ns.MS_NOEXEC)
    ns.mount("sysfs", root + "/sys", "sysfs", ns.MS_NOSUID | ns.MS_NODEV | ns.MS_NOEXEC)
    os.chdir(root)
    os.mkdir(".oldroot")
    subprocess.run([tool("pivot_root"), ".", ".oldroot"], check=True)
    os.chdir("/")
    ns.umount2("/.oldroot", ns.MNT_DETACH)
    os.rmdir("/.oldroot")
    if with_modem:
        r, w = os.pipe()
        if os.fork() == 0:
            os.close(r)
            os.close(console_fd)
            try:
                _run_modem(w)
            finally:
                os._exit(1)
        os.close(w)
        select.select([r], [], [], 15)
        os.close(r)
    for fd in range(3):
        os.dup2(console_fd, fd)
    if console_fd > 2:
        os.close(console_fd)
    os.closerange(3, 1024)
    for s in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)
    try:
        os.execve("/sbin/init", ["init"], {"TERM": term})
    except OSError as e:
        os.write(2, ("demo: cannot run /sbin/init: %s\r\n" % e.strerror).encode())
    os._exit(127)


def lan_host(tmp, ready_w, hold_r):
    """The LAN host: a network and mount namespace of its own."""
    _pdeathsig()
    ns.unshare(ns.CLONE_NEWNET | ns.CLONE_NEWNS)
    ns.mount(None, "/", None, ns.MS_REC | ns.MS_PRIVATE)
    for name in ("resolv.conf", "hosts"):
        if os.path.exists("/etc/" + name):
            ns.bind(os.path.join(tmp, "lan", name), "/etc/" + name)
    os.write(ready_w, b"lan\n")
    os.close(ready_w)
    os.read(hold_r, 1)  # until the holder goes away
    os._exit(0)


def ip(*args, netns_pid=None):
    argv = [tool("ip")] + list(args)
    if netns_pid:
        argv = [tool("nsenter"), "--net=/proc/%d/ns/net" % netns_pid] + argv
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if r.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.decode().strip()))


def namespace_holder(root, tmp, console_fd, console_path, report_w, term, with_modem):
    """New user, mount, PID, network, IPC and UTS namespaces; starts the
    gateway's process 1 and the LAN host, wires br0, reports, then waits."""
    code = 1
    try:
        _pdeathsig()
        uid, gid = os.getuid(), os.getgid()
        # The PID namespace comes last: the LAN host stays out of it (the
        # gateway's process list shows only the gateway).
        ns.unshare(ns.CLONE_NEWUSER | ns.CLONE_NEWNS | ns.CLONE_NEWNET | ns.CLONE_NEWIPC
                   | ns.CLONE_NEWUTS)
        ns._write_maps(uid, gid)
        ns.mount(None, "/", None, ns.MS_REC | ns.MS_PRIVATE)
        ns._libc.sethostname(b"gateway", 7)
        ready_r, ready_w = os.pipe()
        hold_r, hold_w = os.pipe()
        lan = os.fork()
        if lan == 0:
            os.close(ready_r)
            os.close(hold_w)
            os.close(report_w)
            os.close(console_fd)
            lan_host(tmp, ready_w, hold_r)
        os.close(ready_w)
        os.close(hold_r)
        if os.read(ready_r, 16) != b"lan\n":
            raise RuntimeError("the LAN host did not start")
        ip("link", "set", "lo", "up")
        ip("link", "add", "br0", "type", "bridge")
        ip("link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", str(lan))
        ip("link", "set", "lan0", "master", "br0")
        ip("link", "set", "lan0", "up")
        ip("link", "set", "br0", "up")
        ip("link", "set", "lo", "up", netns_pid=lan)
        ip("addr", "add", "%s/%d" % (LAN_ADDR, PREFIX), "dev", "eth0", netns_pid=lan)
        ip("link", "set", "eth0", "up", netns_pid=lan)
        ns.unshare(ns.CLONE_NEWPID)
        go_r, go_w = os.pipe()
        init = os.fork()
        if init == 0:
            os.close(go_w)
            os.close(report_w)
            os.close(hold_w)
            gateway_pid1(root, console_fd, console_path, go_r, term, with_modem)
        os.close(go_r)
        os.close(console_fd)
        os.write(report_w, ("pids %d %d\n" % (init, lan)).encode())
        os.write(go_w, b"g")
        os.close(go_w)
        while True:
            try:
                pid, st = os.waitpid(-1, 0)
            except ChildProcessError:
                break
            if pid == init:
                os.write(report_w, ("status %d\n" % st).encode())
                code = 0
                break
    except BaseException as e:  # noqa: B902 - reported to the demo
        try:
            os.write(report_w, ("error %s\n" % e).encode())
        except OSError:
            pass
    os._exit(code)


# ---- the demo itself ---------------------------------------------------------------


class Gateway:
    """One booted firmware root and its console pty."""

    def __init__(self, build, ci, keep_root=False):
        self.build = build
        self.ci = ci
        self.keep_root = keep_root
        self.tmp = tempfile.mkdtemp(prefix=STATE_GLOB_PREFIX)
        self.password = secrets.token_urlsafe(9)
        self.holder = None
        self.init_pid = self.lan_pid = None
        self.status = None
        self.ns_ids = None
        self.output = bytearray()
        self.cond = threading.Condition()
        self.master = None
        self.have = {}

    # -- start --

    def probe(self):
        vorlix = os.path.join(self.build, "vorlix", "vorlix")
        if not os.path.exists(vorlix):
            raise SystemExit("demo: %s is not built" % vorlix)
        self.have["sh"] = shell_works(vorlix)
        self.have["prompt"] = self.have["sh"] and shell_prompts(vorlix)
        for a in ("init", "mount", "ifconfig", "ping", "ps", "ls", "cat", "reboot", "mkdir", "ln"):
            self.have[a] = applet_built(vorlix, a)
        self.have["celmond"] = os.path.exists(os.path.join(self.build, "celmond", "celmond"))
        self.have["ferryd"] = os.path.exists(os.path.join(self.build, "ferryd", "ferryd"))
        self.have["modem"] = modemsim is not None
        self.have["atclient"] = os.path.exists(os.path.join(SOURCE, "tools", "atclient", "atclient.py"))
        for name, ok in sorted(self.have.items()):
            if not ok:
                say("%s: not available yet" % name)
        if not (self.have["init"] and self.have["sh"] and self.have["mount"]):
            raise SystemExit("demo: init, mount and the shell are needed to boot; not available yet")

    def start(self, term, winsize):
        self.root = make_root(self.build, self.tmp, self.password)
        write(os.path.join(self.tmp, "lan", "resolv.conf"), "nameserver 127.0.0.1\n")
        write(os.path.join(self.tmp, "lan", "hosts"),
              "127.0.0.1\tlocalhost\n%s\tlanhost\n%s\tgateway\n" % (LAN_ADDR, GW_ADDR))
        write(os.path.join(self.tmp, "lan", "netrc"),
              "machine %s login %s password %s\n" % (GW_ADDR, FTP_USER, self.password), 0o600)
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, winsize)
        report_r, report_w = os.pipe()
        with_modem = self.have["modem"] and self.have["celmond"]
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.close(report_r)
            os.close(self.master)
            namespace_holder(self.root, self.tmp, slave, os.ttyname(slave), report_w, term, with_modem)
        os.close(slave)
        os.close(report_w)
        self.holder = pid
        self.report = os.fdopen(report_r, "r")
        line = self.report.readline().split()
        if not line or line[0] != "pids":
            self.stop()
            raise SystemExit("demo: the namespaces could not be set up: %s\n"
                             "demo: (the kernel must allow user namespaces for this user)"
                             % " ".join(line[1:]))
        self.init_pid, self.lan_pid = int(line[1]), int(line[2])
        self.ns_ids = ns.ns_ids(self.init_pid)
        write(os.path.join(self.tmp, "state.json"),
              json.dumps({"init": self.init_pid, "lan": self.lan_pid, "root": self.root,
                          "netrc": os.path.join(self.tmp, "lan", "netrc")}))
        threading.Thread(target=self._wait_report, daemon=True).start()

    def _wait_report(self):
        for line in self.report:
            w = line.split()
            if w and w[0] == "status":
                self.status = int(w[1])
            elif w and w[0] == "error":
                say("namespaces: " + line.strip())
        os.waitpid(self.holder, 0)
        self.holder = None
        with self.cond:
            self.cond.notify_all()

    # -- the console --

    def reader(self, sink=None):
        """Reads the console until every holder of its terminal is gone."""
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                data = b""
            if not data:
                break
            if sink:
                sink(data)
            if self.ci:  # only the checked run looks back at the output
                with self.cond:
                    self.output += data
                    self.cond.notify_all()
        with self.cond:
            self.console_closed = True
            self.cond.notify_all()

    def send(self, data):
        os.write(self.master, data)

    def expect(self, pattern, timeout, start=0):
        """The first match of `pattern` in the console output after `start`."""
        rx = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                m = rx.search(bytes(self.output), start)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "console_closed", False):
                    return None
                self.cond.wait(min(left, 0.5))

    def ended(self, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.holder is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.5))
        return True

    # -- the other side --

    def lan(self, argv, timeout=30):
        """A command on the LAN host (its network and mount namespaces)."""
        full = [tool("nsenter"), "-t", str(self.lan_pid), "-U", "-n", "-m", "--preserve-credentials"] + argv
        return subprocess.run(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              cwd=self.tmp)

    def queue_client(self, args, timeout=60):
        """The AT server's queue client, in the gateway's PID and IPC
        namespaces, rooted in the firmware root."""
        full = [tool("nsenter"), "-t", str(self.init_pid), "-U", "-i", "-p", "--preserve-credentials",
                sys.executable, os.path.join(HERE, "queue_client.py"), "/proc/%d/root" % self.init_pid,
                "--pidfile", "/var/at/clmsv.pid"] + args
        return subprocess.run(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def path(self, p):
        """`p` in the gateway's root; symbolic links resolve inside it."""
        top = "/proc/%d/root" % self.init_pid
        parts = [x for x in p.split("/") if x]
        done = []
        hops = 0
        while parts:
            name = parts.pop(0)
            if name == "..":
                done = done[:-1]
                continue
            here = top + "/" + "/".join(done + [name])
            if os.path.islink(here) and hops < 20:
                hops += 1
                target = os.readlink(here)
                parts = [x for x in target.split("/") if x] + parts
                if target.startswith("/"):
                    done = []
                continue
            done.append(name)
        return top + "/" + "/".join(done)

    def read(self, p):
        try:
            with open(self.path(p), "rb") as f:
                return f.read()
        except OSError:
            return None

    # -- stop --

    def leftovers(self, timeout=10):
        """Processes still in one of the demo's namespaces (waiting a little
        for the last ones to be reaped)."""
        deadline = time.monotonic() + timeout
        while True:
            left = self._in_namespaces()
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.05)

    def _in_namespaces(self):
        left = []
        if not self.ns_ids:
            return left
        mine = {v for k, v in self.ns_ids.items() if k in ("user", "pid", "net", "ipc")}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                ids = ns.ns_ids(d)
            except OSError:
                continue
            if mine & set(ids.values()):
                left.append(int(d))
        return left

    def stop(self):
        """Ends everything at once (used when something went wrong)."""
        for pid in (self.init_pid, self.holder):
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.holder:
            self.ended(10)

    def cleanup(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None
        if not self.keep_root:
            shutil.rmtree(self.tmp, ignore_errors=True)


# ---- CI mode -----------------------------------------------------------------------


class Steps:
    def __init__(self):
        self.results = []

    def record(self, name, status, detail=""):
        self.results.append((name, status))
        line = "%-5s %s%s" % (status, name, ("  -- " + detail) if detail else "")
        print(line, flush=True)

    def ok(self, name, detail=""):
        self.record(name, "ok", detail)

    def fail(self, name, detail=""):
        self.record(name, "FAIL", detail)

    def skip(self, name, what):
        self.record(name, "skip", "%s not available yet" % what)

    def check(self, name, cond, detail=""):
        """Passes or fails the step; the detail shows only on failure."""
        if cond:
            self.ok(name)
        else:
            self.fail(name, detail)
        return cond

    def failed(self):
        return [n for n, s in self.results if s == "FAIL"]


class Console:
    """Commands typed on the console shell, each followed by a marker that
    carries its exit status."""

    def __init__(self, gw):
        self.gw = gw
        self.n = 0

    def run(self, cmd, timeout=30):
        self.n += 1
        start = len(self.gw.output)
        tag = "@%d@" % self.n
        self.gw.send(("%s; echo \"%s$?%s\"\n" % (cmd, tag, tag)).encode())
        m = self.gw.expect(re.escape(tag.encode()) + rb"(\d+)" + re.escape(tag.encode()), timeout, start)
        if not m:
            return None, bytes(self.gw.output[start:])
        return int(m.group(1)), bytes(self.gw.output[start:m.start()])


def ci_run(gw, steps):
    have = gw.have
    con = Console(gw)
    t0 = time.monotonic()
    m = gw.expect(rb"rcS: done", 60)
    if not steps.check("boot: init ran rcS from /etc/inittab", m is not None,
                       "%.1f s" % (time.monotonic() - t0)):
        print("---- init's log (/dev/tty5) ----\n%s" % (gw.read("/dev/tty5") or b"").decode(errors="replace"))
        return
    # The respawned console shell: it answers a command.
    answered = None
    # Each try waits long enough for a loaded machine: a shorter wait would
    # give up on every answer of a shell that is merely slow.
    deadline = time.monotonic() + 60
    while answered is None and time.monotonic() < deadline:
        st, text = con.run("echo $((6 * 7))", timeout=5)
        if st == 0 and b"42\r\n" in text:
            answered = time.monotonic() - t0
    if not steps.check("boot: the console shell answers", answered is not None,
                       "%.1f s after start" % answered if answered else ""):
        return
    if PROMPT in bytes(gw.output) or have["prompt"]:
        steps.check("console: the shell shows its prompt", PROMPT in bytes(gw.output))
    else:
        steps.skip("console: the shell shows its prompt", "the interactive prompt")
    out = bytes(gw.output)
    steps.check("rcS: mounted /proc, /sys, /var and started the daemons", b"rcS: done" in out)
    # The mounts, through the shell's own applets.
    st, text = con.run("mount")
    steps.check("console: mount lists proc, sysfs and the tmpfs /var",
                st == 0 and re.search(rb"proc on /proc type proc", text) is not None
                and b" /sys type sysfs" in text and b"tmpfs on /var type tmpfs" in text,
                "" if st == 0 else repr(text[-300:]))
    if have["ps"]:
        st, text = con.run("ps")
        want = [b"init"] + ([b"ferryd"] if have["ferryd"] else []) + ([b"celmond"] if have["celmond"] else [])
        steps.check("console: ps shows " + ", ".join(w.decode() for w in want),
                    st == 0 and all(w in text for w in want), "" if st == 0 else repr(text[-300:]))
    else:
        steps.skip("console: ps", "ps")
    if have["ifconfig"]:
        st, text = con.run("ifconfig br0")
        steps.check("console: ifconfig br0 shows the LAN address",
                    st == 0 and ("inet addr:" + GW_ADDR).encode() in text, repr(text[-300:]) if st else "")
    else:
        steps.skip("console: ifconfig", "ifconfig")
    st, text = con.run("ls /bin")
    steps.check("console: ls /bin lists the applet links", st == 0 and b"vorlix" in text and b"sh" in text)

    # ferryd from the LAN host.
    netrc = os.path.join(gw.tmp, "lan", "netrc")
    url = "ftp://%s/" % GW_ADDR
    if have["ferryd"]:
        deadline = time.monotonic() + 60
        while True:
            r = gw.lan([tool("curl"), "-sS", "--max-time", "10", "--netrc-file", netrc, url])
            if r.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        if steps.check("ferryd: answers on the LAN address with a listing",
                       r.returncode == 0 and b"readme.txt" in r.stdout, r.stderr.decode(errors="replace").strip()):
            down = os.path.join(gw.tmp, "lan", "down.txt")
            r = gw.lan([tool("curl"), "-sS", "--max-time", "20", "--netrc-file", netrc, "-o", down,
                        url + "readme.txt"])
            got = open(down, "rb").read() if os.path.exists(down) else b""
            steps.check("ferryd: curl downloads a file from the LAN host",
                        r.returncode == 0 and got == gw.read("/mnt/usb/readme.txt"),
                        r.stderr.decode(errors="replace").strip())
            up = os.path.join(gw.tmp, "lan", "up.txt")
            payload = ("uploaded from the LAN host %s\n" % secrets.token_hex(8)).encode() * 200
            write(up, payload)
            r = gw.lan([tool("curl"), "-sS", "--max-time", "20", "--netrc-file", netrc, "-T", up,
                        url + "upload.txt"])
            steps.check("ferryd: curl uploads a file from the LAN host",
                        r.returncode == 0 and gw.read("/mnt/usb/upload.txt") == payload,
                        r.stderr.decode(errors="replace").strip())
            st, text = con.run("ls -l /mnt/usb")
            steps.check("console: the upload is on the USB storage",
                        st == 0 and b"upload.txt" in text and str(len(payload)).encode() in text)
    else:
        steps.skip("ferryd", "ferryd")

    # celmond against the simulated stick.
    if have["celmond"] and have["modem"]:
        deadline = time.monotonic() + 90
        while gw.read("/var/at/umts_state") != b"1\n" and time.monotonic() < deadline:
            time.sleep(0.2)
        state = gw.read("/var/at/umts_state")
        # The server writes it through system(): the root's only shell is ours.
        steps.check("celmond: /var/at/umts_state shows the modem ready (1), "
                    "written by its system() on our shell", state == b"1\n", repr(state))
        st, text = con.run("cat /var/at/umts_state")
        steps.check("console: cat /var/at/umts_state", st == 0 and b"1\r\n" in text)
        if have["atclient"]:
            r = gw.queue_client(["at", "AT+CSQ", "--match", "+CSQ", "--wait", "30"])
            reply = {}
            try:
                reply = json.loads(r.stdout.decode().splitlines()[0])
            except (ValueError, IndexError):
                pass
            steps.check("celmond: an AT request through the queue client (AT+CSQ)",
                        r.returncode == 0 and "+CSQ: 20,99" in reply.get("at_report_str", "")
                        and reply.get("signalled") is True,
                        r.stderr.decode(errors="replace").strip()[-300:] or json.dumps(reply)[:200])
        else:
            steps.skip("celmond: queue client", "the queue client")
    else:
        steps.skip("celmond", "celmond or the modem simulator")

    # ping -w: the management interface's statistics file.
    if have["ping"]:
        st, text = con.run("ping -w -c 2 %s" % LAN_ADDR, timeout=30)
        stats = gw.read("/var/pingStats") or b""
        steps.check("console: ping -w -c 2 the LAN host",
                    st == 0 and b"2 packets received" in text, repr(text[-300:]))
        steps.check("ping: /var/pingStats counts the replies",
                    b"Host = %s" % LAN_ADDR.encode() in stats and b"Receive = 2\n" in stats, repr(stats))
    else:
        steps.skip("ping", "ping")

    # reboot ends the namespace.
    gw.send(b"reboot\n")
    ended = gw.ended(90)
    st = gw.status
    steps.check("reboot: init ran the shutdown and the namespace ended",
                ended and st is not None and os.WIFSIGNALED(st) and os.WTERMSIG(st) == signal.SIGHUP,
                "status %r" % st)
    out = bytes(gw.output)
    steps.check("reboot: the console showed the shutdown", b"The system is going down NOW!" in out
                and b"rcK: done" in out)


def ci_main(gw):
    steps = Steps()
    gw.start("vt100", struct.pack("HHHH", 50, 200, 0, 0))
    log = open(os.path.join(tempfile.gettempdir(), "vorlix-demo-console.%d.log" % os.getpid()), "wb") \
        if os.environ.get("VX_DEMO_CONSOLE_LOG") else None
    reader = threading.Thread(target=gw.reader, args=(log.write if log else None,), daemon=True)
    reader.start()
    timer = threading.Timer(CI_DEADLINE, lambda: (say("time is up"), gw.stop()))
    timer.start()
    try:
        ci_run(gw, steps)
    finally:
        timer.cancel()
        if gw.holder:
            gw.stop()
        reader.join(10)
        left = gw.leftovers()
        steps.check("clean exit: no process left in the demo's namespaces", not left, repr(left))
        if log:
            log.close()
    if os.environ.get("VX_DEMO_SHOW_CONSOLE") or steps.failed():
        sys.stdout.write("---- console ----\n")
        sys.stdout.write(bytes(gw.output).decode(errors="replace").replace("\r\n", "\n"))
        sys.stdout.write("\n---- end of console ----\n")
    failed = steps.failed()
    print("demo: %d steps, %d failed%s" % (len(steps.results), len(failed),
                                           (": " + "; ".join(failed)) if failed else ""))
    return 1 if failed else 0


# ---- interactive mode ---------------------------------------------------------------


def banner(gw):
    lan = "python3 %s lan" % os.path.relpath(os.path.abspath(__file__))
    return (
        "\n"
        "  The gateway boots: init from /etc/inittab, rcS mounts /proc, /sys and /var,\n"
        "  brings up br0 (%s), starts ferryd and celmond (on a simulated 3G stick).\n"
        "  Try: ps   ifconfig   ls -l /bin   ping -w -c 3 %s   cat /var/at/umts_state\n"
        "  (In ps, the python3 process is the simulated 3G stick.)\n"
        "  From another terminal, the LAN host (%s):\n"
        "      %s curl --netrc-file %s ftp://%s/\n"
        "  FTP account: %s / %s.   End: reboot or poweroff (Ctrl-] ends at once).\n%s\n"
        % (GW_ADDR, LAN_ADDR, LAN_ADDR, lan, os.path.join(gw.tmp, "lan", "netrc"), GW_ADDR,
           FTP_USER, gw.password,
           "" if gw.have.get("prompt") else
           "  (The shell shows no prompt yet: type commands all the same.)\n"))


def interactive_main(gw):
    fd = sys.stdin.fileno()
    try:
        winsize = fcntl.ioctl(sys.stdout.fileno(), termios.TIOCGWINSZ, b"\0" * 8)
    except OSError:
        winsize = struct.pack("HHHH", 24, 80, 0, 0)
    gw.start(os.environ.get("TERM", "vt100"), winsize)
    os.write(sys.stdout.fileno(), banner(gw).encode())
    saved = termios.tcgetattr(fd)

    def on_winch(*_):
        try:
            ws = fcntl.ioctl(sys.stdout.fileno(), termios.TIOCGWINSZ, b"\0" * 8)
            fcntl.ioctl(gw.master, termios.TIOCSWINSZ, ws)
        except OSError:
            pass
    signal.signal(signal.SIGWINCH, on_winch)
    reader = threading.Thread(target=gw.reader, args=(lambda d: os.write(sys.stdout.fileno(), d),),
                              daemon=True)
    reader.start()
    tty.setraw(fd)
    try:
        while reader.is_alive():
            r, _, _ = select.select([fd], [], [], 0.2)
            if not r:
                continue
            data = os.read(fd, 1024)
            if not data or ESCAPE in data:
                break
            gw.send(data)
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)
        if gw.holder:
            gw.stop()
        reader.join(5)
    st = gw.status
    how = "ended"
    if st is not None and os.WIFSIGNALED(st):
        how = {signal.SIGHUP: "rebooted", signal.SIGINT: "halted or powered off"}.get(
            os.WTERMSIG(st), "ended by signal %d" % os.WTERMSIG(st))
    left = gw.leftovers()
    say("the gateway %s; %s" % (how, "nothing is left behind" if not left else "left: %r" % left))
    return 0 if not left else 1


# ---- the LAN host of a running demo ---------------------------------------------------


def lan_main(argv):
    tmpdir = tempfile.gettempdir()
    found = []
    for d in os.listdir(tmpdir):
        p = os.path.join(tmpdir, d, "state.json")
        if d.startswith(STATE_GLOB_PREFIX) and os.path.exists(p) and os.stat(p).st_uid == os.getuid():
            found.append((os.stat(p).st_mtime, p))
    for _, p in sorted(found, reverse=True):
        with open(p) as f:
            st = json.load(f)
        if os.path.exists("/proc/%d" % st["lan"]):
            cmd = argv or [os.environ.get("SHELL", "/bin/sh")]
            os.execv(tool("nsenter"), [tool("nsenter"), "-t", str(st["lan"]), "-U", "-n", "-m",
                                       "--preserve-credentials"] + cmd)
    raise SystemExit("demo: no running demo found")


def remove_stale_roots():
    """Temporary roots of demos that were killed before they could clean up
    (ours only; a demo still starting has no state file yet, or a young one)."""
    tmpdir = tempfile.gettempdir()
    for d in os.listdir(tmpdir):
        path = os.path.join(tmpdir, d)
        if not d.startswith(STATE_GLOB_PREFIX) or not os.path.isdir(path) or os.path.islink(path):
            continue
        try:
            if os.lstat(path).st_uid != os.getuid():
                continue
            with open(os.path.join(path, "state.json")) as f:
                st = json.load(f)
            alive = any(os.path.exists("/proc/%d" % st[k]) for k in ("init", "lan"))
        except (OSError, ValueError, KeyError):
            alive = time.time() - os.lstat(path).st_mtime < 600
        if not alive:
            shutil.rmtree(path, ignore_errors=True)


def _terminate(signum, frame):
    raise SystemExit(128 + signum)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "lan":
        return lan_main(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--ci", action="store_true", help="boot, check every step, reboot")
    ap.add_argument("--build-dir", default=os.path.join(SOURCE, "build-release"))
    ap.add_argument("--keep-root", action="store_true", help="keep the temporary root")
    a = ap.parse_args()
    for t in ("ip", "nsenter", "cmake"):
        tool(t)
    if a.ci:
        tool("curl")
    # Killed or hung up: the terminal is restored and everything ended.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _terminate)
    remove_stale_roots()
    gw = Gateway(os.path.abspath(a.build_dir), a.ci, a.keep_root)
    try:
        gw.probe()
        return ci_main(gw) if a.ci else interactive_main(gw)
    finally:
        if gw.holder:
            gw.stop()
        gw.cleanup()


if __name__ == "__main__":
    sys.exit(main())

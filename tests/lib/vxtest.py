"""Shared helpers for the end-to-end tests.

Programs:   build_dir(), source_dir(), vorlix_path(), celmond_path(),
            ferryd_path() (each skips the test if the program is not built).
Running:    run(), run_applet(), run_vorlix(), run_argv0(), applet_link(),
            applet_argv(), base_env(), start() (background process).
Terminals:  Pty (from vxpty), spawn_pty().
Sandboxes:  Sandbox, sandbox_run(), sandbox_sh(), sandbox_call(),
            require_sandbox(), in_sandbox().
Networks:   netns() context manager (NetNS), veth(), remove_stale_netns().
Chroots:    make_install_root().
Data:       BANNER, APPLETS (name, install directory) in table order.

Every command runs under a time limit and every process is ended by pid
(or by the process group the helper created for it).
"""
import atexit
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxsandbox  # noqa: E402
from vxsandbox import (SandboxError, sandbox_problem, ns_ids,  # noqa: E402,F401
                       remove_stale_netns, NETNS_PREFIX, DEFAULT_RESOLV, DEFAULT_HOSTS)
from vxpty import Pty, PtyTimeout  # noqa: E402,F401

DEFAULT_TIMEOUT = 30
SANDBOX_TIMEOUT = 60

BANNER = b"Vorlix vv1.9.1 (2019-11-22 15:36:25 CST)"

# The applet table: name and install directory, in table order.
APPLETS = [
    ("[", "/usr/bin"), ("[[", "/usr/bin"), ("arp", "/sbin"), ("ash", "/bin"),
    ("cat", "/bin"), ("chmod", "/bin"), ("chown", "/bin"), ("cp", "/bin"),
    ("date", "/bin"), ("echo", "/bin"), ("ftpget", "/usr/bin"), ("ftpput", "/usr/bin"),
    ("halt", "/sbin"), ("ifconfig", "/sbin"), ("init", "/sbin"), ("insmod", "/sbin"),
    ("kill", "/bin"), ("killall", "/usr/bin"), ("linuxrc", "/"), ("ln", "/bin"),
    ("ls", "/bin"), ("mkdir", "/bin"), ("mknod", "/bin"), ("mount", "/bin"),
    ("mv", "/bin"), ("netstat", "/bin"), ("ping", "/bin"), ("ping6", "/bin"),
    ("poweroff", "/sbin"), ("ps", "/bin"), ("reboot", "/sbin"), ("rm", "/bin"),
    ("route", "/sbin"), ("sh", "/bin"), ("smuxctl", "/sbin"), ("test", "/usr/bin"),
    ("tftp", "/usr/bin"), ("top", "/usr/bin"), ("traceroute", "/usr/bin"),
    ("traceroute6", "/bin"), ("umount", "/bin"), ("vconfig", "/sbin"),
    ("wget", "/usr/bin"), ("zcip", "/sbin"),
]
APPLET_NAMES = [n for n, _ in APPLETS]

# Namespaces of the test process itself: the sandbox guard compares against
# these. Inherited through the environment so that a nested Python started
# inside a sandbox still knows the outside.
if "VX_OUTER_NS" not in os.environ:
    os.environ["VX_OUTER_NS"] = json.dumps(ns_ids())
OUTER_NS = vxsandbox.outer_ns_from_env()


# ---- Paths ----------------------------------------------------------------

def build_dir():
    d = os.environ.get("VX_BUILD_DIR")
    if not d:
        pytest.skip("VX_BUILD_DIR is not set (run the tests through ctest)")
    return os.path.abspath(d)


def source_dir():
    d = os.environ.get("VX_SOURCE_DIR")
    if d:
        return os.path.abspath(d)
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def _program(rel):
    p = os.path.join(build_dir(), rel)
    if not os.access(p, os.X_OK):
        pytest.skip("%s is not built" % rel)
    return p


def vorlix_path():
    return _program("vorlix/vorlix")


def celmond_path():
    return _program("celmond/celmond")


def ferryd_path():
    return _program("ferryd/ferryd")


# ---- Temporary names --------------------------------------------------------

_process_dir = [None, None]  # (pid, directory) of this process's scratch area


def _remove_process_dir():
    pid, d = _process_dir
    if pid == os.getpid() and d:
        shutil.rmtree(d, ignore_errors=True)


def make_temp_dir(tag="tmp"):
    """A new directory with a name unique to this process and call, inside
    a scratch directory of this process that is removed when it exits."""
    if _process_dir[0] != os.getpid() or not os.path.isdir(_process_dir[1]):
        _process_dir[:] = [os.getpid(), tempfile.mkdtemp(prefix="vx-%d-" % os.getpid())]
    return tempfile.mkdtemp(prefix=tag + "-", dir=_process_dir[1])


atexit.register(_remove_process_dir)


_link_dir = [None]


def applet_link(name):
    """Path of a symbolic link named `name` to the program, in a directory
    private to this test process."""
    d = _link_dir[0]
    if d is None or not os.path.isdir(d):
        d = _link_dir[0] = make_temp_dir("links")
    path = os.path.join(d, name)
    target = vorlix_path()
    if not os.path.islink(path) or os.readlink(path) != target:
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(target, path)
    return path


def applet_argv(name, *args):
    return [applet_link(name)] + [os.fsdecode(a) if isinstance(a, bytes) else a for a in args]


def base_env(**extra):
    """A small, fixed environment; keyword arguments add or override."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "HOME": "/root", "TERM": "dumb"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    env.update(extra)
    return env


# ---- Running ------------------------------------------------------------------

@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int          # exit status, or the negative signal number
    argv: list = field(default_factory=list)

    def __repr__(self):
        def cut(b):
            return b if len(b) < 600 else b[:600] + b"..."
        return "Result(argv=%r, status=%d, stdout=%r, stderr=%r)" % (
            self.argv, self.status, cut(self.stdout), cut(self.stderr))


def _stdin_for(input):
    if input is None:
        return subprocess.DEVNULL, None
    return subprocess.PIPE, input.encode() if isinstance(input, str) else input


def _kill_group_and_reap(proc):
    """Kill the group the helper created for `proc`, then `proc` by pid;
    return what was left of its output."""
    if proc.returncode is None:
        # The helper made the process a session leader; while it is not
        # reaped its group id cannot be reused.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        proc.kill()
    return proc.communicate()


def run(argv, *, executable=None, input=None, env=None, cwd=None, timeout=DEFAULT_TIMEOUT,
        pass_fds=()):
    """Run a program to its end: Result(stdout, stderr, status).

    Standard input is /dev/null unless `input` is given. `env` defaults to
    base_env(). The program leads a new session; on time-out its whole
    process group is killed and subprocess.TimeoutExpired raised.
    """
    stdin, data = _stdin_for(input)
    proc = subprocess.Popen(argv, executable=executable, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=base_env() if env is None else env,
                            cwd=cwd, start_new_session=True, pass_fds=pass_fds)
    try:
        out, err = proc.communicate(data, timeout=timeout)
    except subprocess.TimeoutExpired:
        out, err = _kill_group_and_reap(proc)
        raise subprocess.TimeoutExpired(argv, timeout, out, err) from None
    except BaseException:
        _kill_group_and_reap(proc)
        raise
    return Result(out, err, proc.returncode, list(argv))


def run_applet(name, *args, **kw):
    """Run applet `name` through a link named after it."""
    return run(applet_argv(name, *args), **kw)


def run_vorlix(*args, **kw):
    """Run the program under its own name (argv[0] is its path)."""
    return run([vorlix_path()] + list(args), **kw)


def run_argv0(argv0, *args, **kw):
    """Run the program with any argv[0] ("-sh", "/usr/bin/./test", "ls/")."""
    return run([argv0] + list(args), executable=vorlix_path(), **kw)


class Background:
    """A program running in the background, output to files.

    Use as a context manager (or call stop()); it is killed by its process
    group, which this helper created, and by pid.
    """

    def __init__(self, argv, *, executable=None, env=None, cwd=None, input=None,
                 pass_fds=(), on_stop=None):
        self.argv = list(argv)
        self._dir = make_temp_dir("bg")
        self._out = open(os.path.join(self._dir, "stdout"), "w+b")
        self._err = open(os.path.join(self._dir, "stderr"), "w+b")
        self._on_stop = on_stop
        stdin = subprocess.PIPE if input == "pipe" else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, executable=executable, stdin=stdin, stdout=self._out,
                                     stderr=self._err, env=base_env() if env is None else env,
                                     cwd=cwd, start_new_session=True, pass_fds=pass_fds)
        self.pid = self.proc.pid

    @property
    def stdin(self):
        return self.proc.stdin

    def stdout(self):
        with open(self._out.name, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self._err.name, "rb") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        """Signal the process we started, by pid."""
        if self.proc.returncode is None:
            self.proc.send_signal(sig)

    def descendants(self):
        """Host pids of all processes below ours (e.g. the program inside a
        sandbox, which sees itself under another pid)."""
        found, todo = [], [self.pid]
        while todo:
            p = todo.pop()
            try:
                tasks = os.listdir("/proc/%d/task" % p)
            except OSError:
                continue
            for t in tasks:
                try:
                    with open("/proc/%d/task/%s/children" % (p, t)) as f:
                        kids = [int(x) for x in f.read().split()]
                except OSError:
                    continue
                found += kids
                todo += kids
        return found

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Exit status; raises subprocess.TimeoutExpired if still running."""
        return self.proc.wait(timeout)

    def wait_for_output(self, pattern, timeout=DEFAULT_TIMEOUT, stream="stdout"):
        """Poll the output file until it contains `pattern` (bytes)."""
        deadline = time.monotonic() + timeout
        read = self.stdout if stream == "stdout" else self.stderr
        while True:
            data = read()
            if pattern in data:
                return data
            if time.monotonic() >= deadline or not self.alive():
                data = read()
                if pattern in data:
                    return data
                raise AssertionError("%r not in %s of %r (alive=%s): %r"
                                     % (pattern, stream, self.argv, self.alive(), data))
            time.sleep(0.02)

    def stop(self):
        """Kill the process group and the process; return the exit status."""
        if self.proc.stdin:
            self.proc.stdin.close()
        if self.proc.returncode is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            self.proc.kill()
        status = self.proc.wait()
        for f in (self._out, self._err):
            f.close()
        if self._on_stop:
            self._on_stop()
            self._on_stop = None
        return status

    def close(self):
        self.stop()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def start(argv, **kw):
    """Start a program in the background; see Background."""
    return Background(argv, **kw)


def spawn_pty(argv, **kw):
    """Start a program on a new pseudo-terminal; see vxpty.Pty. `env`
    defaults to base_env() with TERM=vt100."""
    if kw.get("env") is None:
        kw["env"] = base_env(TERM="vt100")
    return Pty.spawn(argv, **kw)


# ---- Sandboxes ----------------------------------------------------------------

def in_sandbox(userns=True):
    return sandbox_problem(OUTER_NS, userns) is None


def require_sandbox(userns=True):
    """Refuse (raise SandboxError) unless running inside a sandbox; every
    destructive step calls this first. With userns=False a named network
    namespace sandbox (real root, own PID and mount namespaces) suffices."""
    problem = sandbox_problem(OUTER_NS, userns)
    if problem:
        raise SandboxError("refusing a destructive step outside a sandbox: " + problem)


def _encode_files(files):
    out = {}
    for path, content in (files or {}).items():
        mode = None
        if isinstance(content, tuple):
            content, mode = content
        if isinstance(content, str):
            content = content.encode()
        out[path] = (content.hex(), mode)
    return out


class Sandbox:
    """Settings for commands run in fresh namespaces; each command gets a
    namespace set of its own.

    root=True        minimal tmpfs root (read-only /usr, /bin, /sbin, /lib*;
                     fresh /proc; small /dev with its own devpts; /etc with
                     resolv.conf, hosts, passwd, group; the build and source
                     trees read-only at their own paths), via pivot_root.
    chroot=DIR       chroot into DIR (fresh /proc if DIR/proc exists, the
                     host's libraries bound read-only for the loader).
    netns=NetNS      run in that named network namespace as real root (own
                     mount, PID, IPC, UTS namespaces) instead of a user one.
    files={path: bytes|str|(bytes, mode)}, dirs=[path], symlinks={path:
    target}, binds=[(src, dst, readonly)]: made inside (under the new root
                     for root/chroot) before the command runs.
    resolv, hosts    contents of /etc/resolv.conf and /etc/hosts inside.
    as_pid1=True     the command itself is process 1 (for init and friends);
                     otherwise it is the child of a small process 1.
    hostname         set inside the own UTS namespace.
    """

    def __init__(self, *, root=False, chroot=None, netns=None, files=None, dirs=(),
                 symlinks=None, binds=(), resolv=DEFAULT_RESOLV, hosts=DEFAULT_HOSTS,
                 as_pid1=False, hostname=None, lo_up=True, timeout=SANDBOX_TIMEOUT):
        self.root = root
        self.chroot = chroot
        self.netns = netns
        self.files = files or {}
        self.dirs = list(dirs)
        self.symlinks = symlinks or {}
        self.binds = [tuple(b) if len(b) == 3 else (b[0], b[1], False) for b in binds]
        self.resolv = resolv
        self.hosts = hosts
        self.as_pid1 = as_pid1
        self.hostname = hostname
        self.lo_up = lo_up
        self.timeout = timeout
        self._dirs = []

    def _netns_name(self):
        if self.netns is None:
            return None
        return self.netns if isinstance(self.netns, str) else self.netns.name

    def _config(self, argv, *, executable=None, env=None, cwd=None, status_fd=None):
        d = make_temp_dir("sandbox")
        self._dirs.append(d)
        etc = os.path.join(d, "etc")
        os.mkdir(etc)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write(self.resolv)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write(self.hosts)
        cfg = {
            "outer": OUTER_NS,
            "userns": self.netns is None,
            "netns": self._netns_name(),
            "etc_dir": etc,
            "resolv": self.resolv,
            "hosts": self.hosts,
            "root_dir": None,
            "chroot": os.path.abspath(self.chroot) if self.chroot else None,
            "trees": [],
            "files": _encode_files(self.files),
            "dirs": self.dirs,
            "symlinks": self.symlinks,
            "binds": self.binds,
            "as_pid1": self.as_pid1,
            "hostname": self.hostname,
            "lo_up": self.lo_up,
            "argv": [os.fsdecode(a) for a in argv],
            "executable": executable,
            "cwd": cwd,
            "env": base_env() if env is None else env,
            "status_fd": status_fd,
        }
        if self.root:
            cfg["root_dir"] = os.path.join(d, "root")
            os.mkdir(cfg["root_dir"])
            trees = [source_dir()]
            b = os.environ.get("VX_BUILD_DIR")
            if b and not os.path.abspath(b).startswith(source_dir() + os.sep):
                trees.append(os.path.abspath(b))
            cfg["trees"] = trees
        return d, cfg

    def argv(self, cmd, *, executable=None, env=None, cwd=None, status_fd=None, timeout=None):
        """The full command line that runs `cmd` (an argv list, or a string
        for /bin/sh -c) in a new sandbox under `timeout -s KILL`."""
        if isinstance(cmd, str):
            cmd = ["/bin/sh", "-c", cmd]
        d, cfg = self._config(cmd, executable=executable, env=env, cwd=cwd, status_fd=status_fd)
        path = os.path.join(d, "config.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        t = str(int(timeout or self.timeout))
        stage = [vxsandbox.PYTHON, "-I", "-S", vxsandbox.SELF, path]
        if self.netns is None:
            ns = ["unshare", "--user", "--map-root-user", "--mount", "--pid", "--fork", "--net",
                  "--mount-proc", "--ipc", "--uts", "--propagation", "private", "--"]
            return ["timeout", "-s", "KILL", t] + ns + stage
        ns = ["ip", "netns", "exec", self._netns_name(), "unshare", "--mount", "--pid", "--fork",
              "--mount-proc", "--ipc", "--uts", "--propagation", "private", "--"]
        return ["timeout", "-s", "KILL", t] + ns + stage

    def run(self, cmd, *, input=None, env=None, cwd=None, executable=None, timeout=None):
        """Run `cmd` in a new sandbox to its end: Result. Raises SandboxError
        if the sandbox refused or could not be set up, and
        subprocess.TimeoutExpired when the time limit killed it."""
        timeout = timeout or self.timeout
        rfd, wfd = os.pipe()
        try:
            argv = self.argv(cmd, executable=executable, env=env, cwd=cwd, status_fd=wfd,
                             timeout=timeout)
            began = time.monotonic()
            try:
                res = run(argv, input=input, env=base_env(), timeout=timeout + 15, pass_fds=(wfd,))
            finally:
                os.close(wfd)
                wfd = None
            elapsed = time.monotonic() - began
            with os.fdopen(rfd, "rb") as f:
                rfd = None
                report = f.read().decode().split()
        finally:
            for fd in (rfd, wfd):
                if fd is not None:
                    os.close(fd)
            self.cleanup()
        if report[:1] == ["refused"]:
            raise SandboxError("sandbox refused to run: %s" % res.stderr.decode(errors="replace"))
        if report[:1] == ["error"]:
            raise SandboxError("sandbox set-up failed: %s" % res.stderr.decode(errors="replace"))
        if res.status in (137, -9) and elapsed >= timeout - 0.5:
            raise subprocess.TimeoutExpired(cmd, timeout, res.stdout, res.stderr)
        if report[:1] == ["status"]:
            res.status = os.waitstatus_to_exitcode(int(report[1]))
        res.argv = list(cmd) if not isinstance(cmd, str) else ["/bin/sh", "-c", cmd]
        return res

    def start(self, cmd, *, env=None, cwd=None, executable=None, timeout=None, input=None):
        """Start `cmd` in a new sandbox in the background: Background. Its
        descendants() include the program's host pid."""
        argv = self.argv(cmd, executable=executable, env=env, cwd=cwd, timeout=timeout)
        dirs, self._dirs = self._dirs, []
        return Background(argv, env=base_env(), input=input,
                          on_stop=lambda: [shutil.rmtree(d, ignore_errors=True) for d in dirs])

    def pty(self, cmd, *, env=None, cwd=None, executable=None, timeout=None, rows=24, cols=80):
        """Start `cmd` in a new sandbox on a pseudo-terminal: Pty."""
        if env is None:
            env = base_env(TERM="vt100")
        argv = self.argv(cmd, executable=executable, env=env, cwd=cwd, timeout=timeout)
        dirs, self._dirs = self._dirs, []
        t = Pty.spawn(argv, env=base_env(), rows=rows, cols=cols)
        t.on_close = lambda: [shutil.rmtree(d, ignore_errors=True) for d in dirs]
        return t

    def call(self, fn, *args, timeout=None, **kwargs):
        """Run fn(*args, **kwargs) in a forked process 1 of new namespaces
        (same set-up as commands); return its result or raise its exception."""
        d, cfg = self._config(["-"])
        try:
            return vxsandbox.call_in_sandbox(fn, args, kwargs, cfg, timeout or self.timeout)
        finally:
            shutil.rmtree(d, ignore_errors=True)
            self._dirs.remove(d)

    def cleanup(self):
        for d in self._dirs:
            shutil.rmtree(d, ignore_errors=True)
        self._dirs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False


def sandbox_run(cmd, *, input=None, env=None, cwd=None, executable=None, timeout=None, **opts):
    """Run `cmd` (argv list, or shell script string) in a new sandbox: Result.
    Options as for Sandbox."""
    return Sandbox(**opts).run(cmd, input=input, env=env, cwd=cwd, executable=executable,
                               timeout=timeout)


def sandbox_sh(script, **kw):
    """Run a /bin/sh script in a new sandbox: Result."""
    return sandbox_run(["/bin/sh", "-c", script], **kw)


def sandbox_call(fn, *args, sandbox=None, timeout=None, **kwargs):
    """Run a Python callable in a new sandbox (fn may be a closure); the
    value it returns must pickle. `sandbox` may give a Sandbox with options."""
    return (sandbox or Sandbox()).call(fn, *args, timeout=timeout, **kwargs)


# ---- Named network namespaces ---------------------------------------------------

_stale_checked = [False]


class NetNS:
    """A named network namespace ("vxt-PID-N"), removed by close()."""

    def __init__(self, tag=""):
        if not _stale_checked[0]:
            remove_stale_netns()
            _stale_checked[0] = True
        self.name = vxsandbox.new_netns_name(tag)
        subprocess.run(["ip", "netns", "add", self.name], check=True, timeout=30)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True, timeout=30)

    def ip(self, *args, check=True):
        """Run `ip -n NAME ARGS...`; returns the CompletedProcess."""
        return subprocess.run(["ip", "-n", self.name] + list(args), check=check, timeout=30,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def sandbox(self, **opts):
        return Sandbox(netns=self, **opts)

    def run(self, cmd, **kw):
        """Run `cmd` inside this namespace (own PID and mount namespaces,
        own resolv.conf and hosts): Result."""
        opts = {k: kw.pop(k) for k in list(kw) if k not in ("input", "env", "cwd", "executable", "timeout")}
        return Sandbox(netns=self, **opts).run(cmd, **kw)

    def start(self, cmd, **kw):
        opts = {k: kw.pop(k) for k in list(kw) if k not in ("input", "env", "cwd", "executable", "timeout")}
        return Sandbox(netns=self, **opts).start(cmd, **kw)

    def close(self):
        if self.name and vxsandbox.netns_exists(self.name):
            subprocess.run(["ip", "netns", "del", self.name], timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.name = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


@contextlib.contextmanager
def netns(tag="", count=None):
    """One NetNS (or a list of `count`), removed at the end in any case."""
    made = []
    try:
        for _ in range(count or 1):
            made.append(NetNS(tag))
        yield made if count else made[0]
    finally:
        for ns in made:
            ns.close()


def veth(a, b, name_a="veth0", name_b="veth1", addr_a=None, addr_b=None):
    """A veth pair with one end in each of two NetNS (nothing lands in the
    machine's own namespace); addresses like "10.9.0.1/24" are optional.
    Both ends are set up."""
    a.ip("link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", b.name)
    for ns, name, addr in ((a, name_a, addr_a), (b, name_b, addr_b)):
        if addr:
            ns.ip("addr", "add", addr, "dev", name)
        ns.ip("link", "set", name, "up")


# ---- Chroot for installing links --------------------------------------------------

def make_install_root(base, dirs=("bin",), copy=True, proc=True):
    """A tree at `base` holding /bin/vorlix (a copy of the program, or a
    hard link if copy is false), an empty /proc (unless proc is false), and
    the given directories (relative names like "bin", "usr/bin"). Run it
    with Sandbox(chroot=base): a fresh /proc is mounted there, the host's
    libraries appear read-only under /usr/lib* (and /lib*) for the dynamic
    loader, and the program sees /proc/self/exe as /bin/vorlix."""
    os.makedirs(base, exist_ok=True)
    if proc:
        os.mkdir(os.path.join(base, "proc"))
    for d in dirs:
        os.makedirs(os.path.join(base, d), exist_ok=True)
    os.makedirs(os.path.join(base, "bin"), exist_ok=True)
    dst = os.path.join(base, "bin", "vorlix")
    if copy:
        shutil.copy2(vorlix_path(), dst)
    else:
        os.link(vorlix_path(), dst)
    return base

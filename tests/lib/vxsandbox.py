"""Namespaces for tests that must not touch the machine they run on.

Stdlib only: this file is also the first program run inside every sandbox
(``python3 -I -S vxsandbox.py CONFIG``), where it checks that it really is
inside fresh namespaces, prepares the mounts and then runs the command.

A sandbox is a fresh user + mount + PID + network + IPC + UTS namespace set
(``unshare --user --map-root-user ...``), or, for network tests that need
real privileges over an interface, a named ``ip netns`` namespace plus fresh
mount + PID + IPC + UTS namespaces. Every sandbox has its own resolv.conf
("nameserver 127.0.0.1") and hosts file bound over /etc's inside its own
mount namespace. Optionally the command runs in a minimal root: a tmpfs
with /usr (and /bin, /sbin, /lib*) bound read-only, fresh /proc, a small
/dev and /etc, entered with pivot_root. Or in a chroot directory (used for
installing links into a throw-away tree).

Note: the user namespace maps root to our own uid, which on a machine where
the tests run as root is the real root: files outside a minimal root are as
writable as outside the sandbox. Anything that writes or removes system
files belongs in a ``root=True`` sandbox.
"""
import ctypes
import json
import os
import pickle
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import traceback

# Constants of the Linux user-space API (the same on every architecture the
# tests run on; the os module lacks them before Python 3.12).
CLONE_NEWNS = getattr(os, "CLONE_NEWNS", 0x00020000)
CLONE_NEWUTS = getattr(os, "CLONE_NEWUTS", 0x04000000)
CLONE_NEWIPC = getattr(os, "CLONE_NEWIPC", 0x08000000)
CLONE_NEWUSER = getattr(os, "CLONE_NEWUSER", 0x10000000)
CLONE_NEWPID = getattr(os, "CLONE_NEWPID", 0x20000000)
CLONE_NEWNET = getattr(os, "CLONE_NEWNET", 0x40000000)
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_NOATIME, MS_NODIRATIME = 32, 1024, 2048
MS_BIND, MS_REC, MS_PRIVATE, MS_RELATIME = 4096, 16384, 1 << 18, 1 << 21
MNT_DETACH = 2
PR_SET_PDEATHSIG = 1
# Inode number the kernel gives the initial PID namespace.
INIT_PID_NS = "pid:[4026531836]"
# Pids in a fresh PID namespace start at 1; anything above this is not one.
SMALL_PID = 4096

NETNS_PREFIX = "vxt-"
DEFAULT_RESOLV = "nameserver 127.0.0.1\n"
DEFAULT_HOSTS = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
ROOT_PASSWD = ("root:x:0:0:root:/root:/bin/sh\n"
               "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n")
ROOT_GROUP = "root:x:0:\nnogroup:x:65534:\n"
ROOT_NSSWITCH = "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n"

SELF = os.path.abspath(__file__)
PYTHON = "/usr/bin/python3"

_libc = ctypes.CDLL(None, use_errno=True)


class SandboxError(RuntimeError):
    """The sandbox could not be set up, or refused to run."""


def _b(s):
    return None if s is None else os.fsencode(s)


def _check(rc, what):
    if rc != 0:
        e = ctypes.get_errno()
        raise OSError(e, "%s: %s" % (what, os.strerror(e)))


def mount(src, target, fstype=None, flags=0, data=None):
    _check(_libc.mount(_b(src), _b(target), _b(fstype), ctypes.c_ulong(flags), _b(data)),
           "mount %s on %s" % (src, target))


def umount2(target, flags=0):
    _check(_libc.umount2(_b(target), flags), "umount %s" % target)


def unshare(flags):
    _check(_libc.unshare(flags), "unshare")


def setns(fd, nstype):
    _check(_libc.setns(fd, nstype), "setns")


def ns_ids(pid="self"):
    """The namespace identities ("pid:[inode]") of a process."""
    return {k: os.readlink("/proc/%s/ns/%s" % (pid, k)) for k in ("pid", "net", "mnt", "user", "ipc")}


def outer_ns_from_env(environ=None):
    """The outer namespaces as recorded by the test process, or None."""
    raw = (environ if environ is not None else os.environ).get("VX_OUTER_NS")
    if not raw:
        return None
    try:
        return json.loads(raw)
    except ValueError:
        return None


def sandbox_problem(outer, userns=True):
    """Why the calling process is not inside a sandbox (None if it is).

    `outer` holds the namespaces of the test process outside. Inside a
    sandbox the PID, mount, network and IPC namespaces differ from those
    (and the user namespace too unless `userns` is false: named network
    namespaces run as the real root), the PID namespace is not the initial
    one, and our pid is small, as in any fresh PID namespace.
    """
    if not outer:
        return "the namespaces outside are unknown"
    cur = ns_ids()
    kinds = ["pid", "mnt", "net", "ipc"] + (["user"] if userns else [])
    for k in kinds:
        if cur[k] == outer.get(k):
            return "still in the outer %s namespace (%s)" % (k, cur[k])
    if cur["pid"] == INIT_PID_NS:
        return "in the initial PID namespace"
    if os.getpid() > SMALL_PID:
        return "pid %d is too large for a fresh PID namespace" % os.getpid()
    return None


# ---- Mount set-up inside the namespaces --------------------------------

def _locked_flags(path):
    """Mount flags of `path` that a bind remount must keep (the kernel
    refuses to clear them inside a user namespace)."""
    f = os.statvfs(path).f_flag
    keep = 0
    for st, ms in ((os.ST_NOSUID, MS_NOSUID), (os.ST_NODEV, MS_NODEV), (os.ST_NOEXEC, MS_NOEXEC),
                   (os.ST_NOATIME, MS_NOATIME), (os.ST_NODIRATIME, MS_NODIRATIME),
                   (os.ST_RELATIME, MS_RELATIME)):
        if f & st:
            keep |= ms
    return keep


def bind(src, dst, readonly=False):
    mount(src, dst, None, MS_BIND | MS_REC)
    if readonly:
        mount(None, dst, None, MS_BIND | MS_REMOUNT | MS_RDONLY | _locked_flags(dst))


def _make_mount_point(src, dst):
    if os.path.isdir(src):
        os.makedirs(dst, exist_ok=True)
    elif not os.path.exists(dst):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        open(dst, "ab").close()


def _write_file(path, content, mode=None):
    os.makedirs(os.path.dirname(path) or "/", exist_ok=True)
    if isinstance(content, str):
        content = content.encode()
    with open(path, "wb") as f:
        f.write(content)
    if mode is not None:
        os.chmod(path, mode)


def _bind_etc_files(etc_dir):
    """Our own resolv.conf and hosts over /etc's (this mount namespace only)."""
    for name in ("resolv.conf", "hosts"):
        target = "/etc/" + name
        # A dangling symbolic link or a missing file cannot be mounted over.
        if os.path.exists(target):
            bind(os.path.join(etc_dir, name), target)


def _apply_extras(prefix, cfg):
    for d in cfg.get("dirs", []):
        os.makedirs(prefix + d, exist_ok=True)
    for path, (content_hex, mode) in cfg.get("files", {}).items():
        _write_file(prefix + path, bytes.fromhex(content_hex), mode)
    for path, target in cfg.get("symlinks", {}).items():
        os.makedirs(os.path.dirname(prefix + path) or "/", exist_ok=True)
        os.symlink(target, prefix + path)
    for src, dst, ro in cfg.get("binds", []):
        _make_mount_point(src, prefix + dst)
        bind(src, prefix + dst, ro)


def _bind_system_dirs(top, names):
    """Mirror the host's /usr, /bin, /lib... into `top`: symbolic links as
    links, directories as read-only binds."""
    for name in names:
        host = "/" + name
        mine = os.path.join(top, name)
        if os.path.islink(host):
            if not os.path.lexists(mine):
                os.symlink(os.readlink(host), mine)
        elif os.path.isdir(host):
            os.makedirs(mine, exist_ok=True)
            bind(host, mine, readonly=True)


def build_root(cfg):
    """Fill the tmpfs root at cfg["root_dir"] and pivot_root into it."""
    r = cfg["root_dir"]
    mount("vxroot", r, "tmpfs", 0, "mode=0755")
    _bind_system_dirs(r, ["usr", "bin", "sbin", "lib", "lib64", "lib32", "libx32"])
    for d in ("proc", "dev", "etc", "var", "run", "root", "home", "mnt"):
        os.makedirs(os.path.join(r, d), exist_ok=True)
    os.makedirs(os.path.join(r, "tmp"))
    os.chmod(os.path.join(r, "tmp"), 0o1777)
    mount("proc", r + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    dev = r + "/dev"
    mount("vxdev", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755")
    for n in ("null", "zero", "full", "random", "urandom", "tty"):
        if os.path.exists("/dev/" + n):
            open(dev + "/" + n, "ab").close()
            bind("/dev/" + n, dev + "/" + n)
    os.mkdir(dev + "/pts")
    mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620")
    os.symlink("pts/ptmx", dev + "/ptmx")
    os.mkdir(dev + "/shm")
    mount("vxshm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, dev + "/" + name)
    etc = r + "/etc"
    _write_file(etc + "/resolv.conf", cfg["resolv"])
    _write_file(etc + "/hosts", cfg["hosts"])
    _write_file(etc + "/passwd", ROOT_PASSWD)
    _write_file(etc + "/group", ROOT_GROUP)
    _write_file(etc + "/nsswitch.conf", ROOT_NSSWITCH)
    # The project's trees stay visible (read-only) at their own paths.
    for tree in cfg.get("trees", []):
        if os.path.isdir(tree) and not os.path.exists(r + tree):
            os.makedirs(r + tree)
            bind(tree, r + tree, readonly=True)
    _apply_extras(r, cfg)
    os.chdir(r)
    os.mkdir(".oldroot")
    pivot = shutil.which("pivot_root", path="/usr/sbin:/sbin:/usr/bin:/bin")
    subprocess.run([pivot, ".", ".oldroot"], check=True)
    os.chdir("/")
    umount2("/.oldroot", MNT_DETACH)
    os.rmdir("/.oldroot")


def enter_chroot(cfg):
    """Prepare the chroot directory (fresh /proc if it has one, the host's
    libraries for the dynamic loader) and chroot into it."""
    c = cfg["chroot"]
    if os.path.isdir(c + "/proc"):
        mount("proc", c + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    if cfg.get("chroot_libs", True):
        libs = [n for n in ("lib", "lib64", "lib32", "libx32") if os.path.lexists("/" + n)]
        for n in libs:
            if os.path.islink("/" + n):
                target = os.readlink("/" + n)
                real = os.path.normpath(os.path.join("/", target))
                os.makedirs(c + real, exist_ok=True)
                bind(real, c + real, readonly=True)
                if not os.path.lexists(c + "/" + n):
                    os.symlink(target, c + "/" + n)
            else:
                os.makedirs(c + "/" + n, exist_ok=True)
                bind("/" + n, c + "/" + n, readonly=True)
    _apply_extras(c, cfg)
    os.chroot(c)
    os.chdir("/")


def setup_inside(cfg):
    """Everything between entering the namespaces and running the command."""
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    if cfg.get("fresh_proc"):
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    if cfg.get("root_dir"):
        build_root(cfg)
    else:
        _bind_etc_files(cfg["etc_dir"])
        if cfg.get("chroot"):
            enter_chroot(cfg)
        else:
            _apply_extras("", cfg)
    if cfg.get("hostname"):
        _check(_libc.sethostname(_b(cfg["hostname"]), len(cfg["hostname"])), "sethostname")
    if cfg.get("lo_up", True):
        _loopback_up()


def _loopback_up():
    ip = shutil.which("ip", path="/usr/sbin:/sbin:/usr/bin:/bin")
    if ip:
        subprocess.run([ip, "link", "set", "lo", "up"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _reset_signals():
    # Python ignores SIGPIPE and SIGXFSZ; the programs under test must not
    # inherit that.
    for s in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(s, signal.SIG_DFL)


def _exec(cfg):
    _reset_signals()
    if cfg.get("cwd"):
        os.chdir(cfg["cwd"])
    argv = cfg["argv"]
    prog = cfg.get("executable") or argv[0]
    if "/" not in prog:  # searched in the command's own PATH, as a shell would
        prog = shutil.which(prog, path=cfg["env"].get("PATH", "/usr/bin:/bin")) or prog
    try:
        os.execve(prog, argv, cfg["env"])
    except OSError as e:
        os.write(2, ("vxsandbox: cannot run %s: %s\n" % (argv[0], e.strerror)).encode())
    os._exit(127)


def stage_main(cfg_path):
    """Program run first inside the namespaces (see sandbox_argv)."""
    with open(cfg_path) as f:
        cfg = json.load(f)
    status_fd = cfg.get("status_fd")

    def report(text):
        if status_fd is not None:
            try:
                os.write(status_fd, text.encode())
            except OSError:
                pass

    problem = sandbox_problem(cfg["outer"], cfg["userns"])
    if problem:
        os.write(2, ("vxsandbox: refusing to run: %s\n" % problem).encode())
        report("refused\n")
        os._exit(125)
    try:
        setup_inside(cfg)
    except Exception:
        os.write(2, ("vxsandbox: set-up failed:\n" + traceback.format_exc()).encode())
        report("error\n")
        os._exit(126)
    if cfg.get("as_pid1"):
        if status_fd is not None:
            report("exec\n")
            os.close(status_fd)
        _exec(cfg)
    pid = os.fork()
    if pid == 0:
        if status_fd is not None:
            os.close(status_fd)
        _exec(cfg)
    # We are process 1 here: reap everything until our child is done.
    while True:
        try:
            wpid, st = os.wait()
        except InterruptedError:
            continue
        if wpid == pid:
            break
    report("status %d\n" % st)
    code = os.waitstatus_to_exitcode(st)
    os._exit(code if code >= 0 else 128 - code)


# ---- Running a Python callable in a sandbox (fork, no exec) -------------

def _write_maps(uid, gid):
    with open("/proc/self/setgroups", "w") as f:
        f.write("deny")
    with open("/proc/self/uid_map", "w") as f:
        f.write("0 %d 1" % uid)
    with open("/proc/self/gid_map", "w") as f:
        f.write("0 %d 1" % gid)


def _send(fd, obj):
    data = pickle.dumps(obj)
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def call_in_sandbox(fn, args, kwargs, cfg, timeout):
    """Run fn(*args, **kwargs) as process 1 of fresh namespaces (set up like
    a sandboxed command) and return its result or raise its exception."""
    outer = cfg["outer"]
    rfd, wfd = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    mid = os.fork()
    if mid == 0:
        code = 1
        try:
            os.close(rfd)
            signal.alarm(int(timeout) + 5)  # backstop if the parent goes away
            if cfg.get("netns"):
                fd = os.open("/run/netns/" + cfg["netns"], os.O_RDONLY)
                setns(fd, CLONE_NEWNET)
                os.close(fd)
                unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS)
            else:
                uid, gid = os.getuid(), os.getgid()
                unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET
                        | CLONE_NEWIPC | CLONE_NEWUTS)
                _write_maps(uid, gid)
            init = os.fork()
            if init == 0:
                _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
                result = ("error", "set-up failed", None)
                try:
                    signal.alarm(0)
                    setup_inside(dict(cfg, fresh_proc=True))
                    problem = sandbox_problem(outer, not cfg.get("netns"))
                    if problem:
                        result = ("refused", problem, None)
                    else:
                        result = ("ok", fn(*args, **kwargs), None)
                except BaseException as e:  # noqa: B902 - handed to the parent
                    tb = traceback.format_exc()
                    try:
                        pickle.dumps(e)
                        result = ("raise", e, tb)
                    except Exception:
                        result = ("raise", RuntimeError(repr(e)), tb)
                try:
                    _send(wfd, result)
                except Exception:
                    _send(wfd, ("raise", RuntimeError("result cannot be pickled"), traceback.format_exc()))
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(0)
            os.close(wfd)
            _, st = os.waitpid(init, 0)
            code = os.waitstatus_to_exitcode(st)
            code = code if code >= 0 else 128 - code
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    os.close(wfd)
    chunks = []
    deadline = time.monotonic() + timeout
    timed_out = False
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([rfd], [], [], left)
            if not ready:
                continue
            data = os.read(rfd, 65536)
            if not data:
                break
            chunks.append(data)
    finally:
        os.close(rfd)
        if timed_out:
            os.kill(mid, signal.SIGKILL)
        _, st = os.waitpid(mid, 0)
    if timed_out:
        raise subprocess.TimeoutExpired(getattr(fn, "__name__", "callable"), timeout)
    if not chunks:
        raise SandboxError("sandboxed call died without a result (status %d)" % os.waitstatus_to_exitcode(st))
    kind, value, tb = pickle.loads(b"".join(chunks))
    if kind == "ok":
        return value
    if kind == "refused":
        raise SandboxError("refusing to run: %s" % value)
    if kind == "raise":
        if tb and hasattr(value, "add_note"):
            value.add_note("inside the sandbox:\n" + tb)
        raise value
    raise SandboxError(str(value))


# ---- Named network namespaces --------------------------------------------

_netns_counter = [0]


def _ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale_netns(prefix=NETNS_PREFIX):
    """Delete namespaces a dead test process left behind. Names carry the
    creating pid ("vxt-PID-N"), so live runs in parallel are left alone."""
    out = _ip("netns", "list", check=False).stdout.decode(errors="replace")
    removed = []
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(re.escape(prefix) + r"(\d+)-", name)
        if m and not _pid_alive(int(m.group(1))):
            _ip("netns", "del", name, check=False)
            removed.append(name)
    return removed


def new_netns_name(tag=""):
    _netns_counter[0] += 1
    return "%s%d-%d%s" % (NETNS_PREFIX, os.getpid(), _netns_counter[0], tag)


def netns_exists(name):
    return os.path.exists("/run/netns/" + name)


if __name__ == "__main__":
    stage_main(sys.argv[1])

"""Rig for the end-to-end tests of ferryd.

FtpServer starts the real `ferryd -D -c /etc/ferryd.conf` (or, with
mode="inetd", `ferryd -i` per connection behind socat) in a named network
namespace with its own mount and PID namespaces and a minimal tmpfs root
(vxtest.Sandbox(netns=..., root=True)): loopback up, a bridge br0 with the
LAN addresses (LAN4, LAN6) and a bridge br1 whose addresses (WAN4, WAN6)
serve as WAN sources; /var, /srv (the user roots) and /etc are tmpfs inside
the namespace only, /etc/passwd, shadow, group and shells are generated from
the `users` given; TZ=UTC.

The test process reaches the server through rig.inside() (this thread
enters the namespace; sockets made there stay in it), rig.connect() (a raw
control connection, FtpConn, with exact reply bytes), rig.client(argv) (a
real client run in the namespace) and rig.path(p) (a path in the server's
root, through /proc/PID/root). The server is stopped by pid.
"""
import contextlib
import os
import re
import select
import shlex
import socket
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # Debian 12's Python still has it

import vxsandbox
import vxtest

LAN4, LAN6 = "192.168.7.1", "fd07::1"
WAN4, WAN6 = "10.99.0.1", "fd99::1"
PORT = 21
# How long a helper waits for something the server is bound to do. Only an
# upper limit: a loaded machine (a few cores, dozens of tests at once) can
# take seconds where an idle one takes milliseconds.
WAIT = 30

CLONE_NEWNET = vxsandbox.CLONE_NEWNET


def hash_password(pw):
    return crypt.crypt(pw, crypt.mksalt(crypt.METHOD_SHA512))


class User:
    """A system account of the rig. `password` goes to /etc/shadow (the
    passwd field is "x") unless in_passwd is true."""

    def __init__(self, name, uid, password, *, gecos="ftp user", home=None, shell="/bin/sh",
                 gid=None, in_passwd=False, groups=()):
        self.name, self.uid, self.password = name, uid, password
        self.gid = uid if gid is None else gid
        self.gecos, self.shell = gecos, shell
        self.home = home or "/srv/" + name
        self.in_passwd = in_passwd
        self.groups = tuple(groups)


DEFAULT_USERS = (
    User("alice", 1001, "alicepw"),
    User("bob", 1002, "bobpw"),
    User("carol", 1003, "carolpw", gecos="Carol Normal"),
)


def _account_files(users):
    passwd = ["root:x:0:0:root:/root:/bin/sh",
              "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"]
    shadow = ["root:%s:19000:0:99999:7:::" % hash_password("rootpw"),
              "nobody:*:19000:0:99999:7:::"]
    groups = {"root": [0, []], "nogroup": [65534, []]}
    for u in users:
        field = hash_password(u.password) if u.in_passwd else "x"
        passwd.append("%s:%s:%d:%d:%s:%s:%s" % (u.name, field, u.uid, u.gid, u.gecos, u.home, u.shell))
        shadow.append("%s:%s:19000:0:99999:7:::" % (u.name, "x" if u.in_passwd else hash_password(u.password)))
        groups.setdefault(u.name, [u.gid, []])
        for g in u.groups:
            groups.setdefault(g[0], [g[1], []])[1].append(u.name)
    group_lines = ["%s:x:%d:%s" % (n, gid, ",".join(m)) for n, (gid, m) in groups.items()]
    return ("\n".join(passwd) + "\n", "\n".join(shadow) + "\n", "\n".join(group_lines) + "\n")


class FtpError(AssertionError):
    pass


class FtpConn:
    """A raw control connection: exact bytes in and out."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise FtpError("no complete reply in time; got %r" % self.buf)
        r, _, _ = select.select([self.sock], [], [], left)
        if not r:
            raise FtpError("no complete reply in time; got %r" % self.buf)
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def reply(self, timeout=WAIT):
        """One whole reply (all lines up to "ddd " + text + CR LF)."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(rb"(^|\n)\d{3} [^\n]*\n", self.buf)
            if m:
                end = m.end()
                out, self.buf = self.buf[:end], self.buf[end:]
                return out
            if not self._fill(deadline):
                out, self.buf = self.buf, b""
                if out:
                    return out
                raise FtpError("connection closed before a reply")

    def cmd(self, line, timeout=WAIT):
        self.send(line + "\r\n")
        return self.reply(timeout)

    def read_until_closed(self, timeout=WAIT):
        """Everything until the server closes the connection."""
        deadline = time.monotonic() + timeout
        while self._fill(deadline):
            pass
        out, self.buf = self.buf, b""
        return out

    def login(self, name, password):
        r = self.cmd("USER " + name)
        assert r == b"331 Password please.\r\n", r
        return self.cmd("PASS " + password)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FtpServer:
    """One ferryd in a namespace of its own; see the module text."""

    def __init__(self, conf, *, users=DEFAULT_USERS, files=None, dirs=(), setup="",
                 mode="daemon", args=(), policy="", env=None, timeout=600, listen_port=PORT):
        self.ns = vxtest.NetNS("ftp")
        self.bg = None
        try:
            self._network()
            passwd, shadow, group = _account_files(users)
            all_files = {
                "/etc/passwd": passwd, "/etc/shadow": (shadow, 0o600), "/etc/group": group,
                "/etc/shells": "/bin/sh\n/bin/bash\n",
                "/etc/ferryd.conf": conf,
                "/var/xem/policy": policy, "/var/xem/journal": "",
            }
            all_files.update(files or {})
            homes = sorted({u.home for u in users})
            made = ["/var/log", "/srv"] + homes + list(dirs)
            script = ["set -e"]
            for u in users:
                script.append("chown %d:%d %s" % (u.uid, u.gid, shlex.quote(u.home)))
            if setup:
                script.append(setup)
            prog = vxtest.ferryd_path()
            if mode == "handover":
                # The listening socket is made here and handed over with -s/-t.
                py = ("import os,socket,sys; s=socket.socket(); "
                      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind(('',%d)); s.listen(5); "
                      "os.set_inheritable(s.fileno(),True); fd=str(s.fileno()); "
                      "os.execv(sys.argv[1],[sys.argv[1],'-D','-c','/etc/ferryd.conf','-s',fd,'-t','0']+sys.argv[2:])"
                      % listen_port)
                script.append("exec /usr/bin/python3 -c %s %s" % (
                    shlex.quote(py), " ".join(shlex.quote(a) for a in [prog] + list(args))))
            elif mode == "background":
                # -d returns at once (set -e stops here if it fails); the
                # listener lives on below the namespace's first process.
                cmd = " ".join(shlex.quote(a) for a in [prog, "-d", "-c", "/etc/ferryd.conf"] + list(args))
                script.append(cmd)
                script.append("exec sleep 100000")
            elif mode == "daemon":
                cmd = " ".join(shlex.quote(a) for a in [prog, "-D", "-c", "/etc/ferryd.conf"] + list(args))
                script.append("exec " + cmd)
            else:
                inner = " ".join([prog, "-i", "-c", "/etc/ferryd.conf"] + list(args))
                script.append("socat TCP6-LISTEN:%d,ipv6only=1,reuseaddr,backlog=128,fork 'EXEC:%s,nofork,stderr' &" % (PORT, inner))
                script.append("exec socat TCP4-LISTEN:%d,reuseaddr,backlog=128,fork 'EXEC:%s,nofork,stderr'" % (PORT, inner))
            sb = vxtest.Sandbox(netns=self.ns, root=True, files=all_files, dirs=made, timeout=timeout)
            # The server keeps its configuration for its whole life, and in a
            # sanitizer build the leak checker's report would go to the client.
            senv = vxtest.base_env(TZ="UTC", XEM_STANDIN_DIR="/var/xem")
            senv.setdefault("ASAN_OPTIONS", "detect_leaks=0")
            senv.update(env or {})
            self.bg = sb.start(["/bin/sh", "-c", "\n".join(script)], env=senv)
            self.pid = self._wait_listening(mode, listen_port)
            self.root = "/proc/%d/root" % self.pid
        except BaseException:
            self.close()
            raise

    def _network(self):
        ns = self.ns
        for br, a4, a6 in (("br0", LAN4, LAN6), ("br1", WAN4, WAN6)):
            ns.ip("link", "add", br, "type", "bridge")
            ns.ip("addr", "add", a4 + "/24", "dev", br)
            ns.ip("addr", "add", a6 + "/64", "dev", br, "nodad")
            ns.ip("link", "set", br, "up")

    def _wait_listening(self, mode, port=PORT, timeout=WAIT):
        """The pid of the process that holds the IPv4 listening socket
        itself, once both families listen: /proc/PID/net/tcp lists the
        whole namespace, so each socket's inode is matched against the
        process's own descriptors (with -d the short-lived parents have the
        same name). ferryd opens its IPv6 socket just after the IPv4 one,
        and in super-server mode each family has its own socat: a test may
        connect to either at once."""
        want = "socat" if mode == "inetd" else "ferryd"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            holders = {}
            for p in self.bg.descendants():
                try:
                    with open("/proc/%d/comm" % p) as f:
                        comm = f.read().strip()
                    if comm != want:
                        continue
                    inodes = {}
                    for table in ("tcp", "tcp6"):
                        with open("/proc/%d/net/%s" % (p, table)) as f:
                            for line in f.read().splitlines()[1:]:
                                fields = line.split()
                                if (fields[1].endswith(":%04X" % port) and fields[3] == "0A"):
                                    inodes[fields[9]] = table
                    if not inodes:
                        continue
                    fd_dir = "/proc/%d/fd" % p
                    for fd in os.listdir(fd_dir):
                        link = os.readlink(os.path.join(fd_dir, fd))
                        if link.startswith("socket:[") and link[8:-1] in inodes:
                            holders.setdefault(inodes[link[8:-1]], p)
                except OSError:
                    continue
            if len(holders) == 2:
                return holders["tcp"]
            if not self.bg.alive():
                raise AssertionError("server ended: %r %r" % (self.bg.stdout(), self.bg.stderr()))
            time.sleep(0.02)
        raise AssertionError("server not listening: %r" % self.bg.stderr())

    # ---- reaching the namespace ----------------------------------------------

    @contextlib.contextmanager
    def inside(self):
        """Run the body with this thread in the server's network namespace."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.ns.name, os.O_RDONLY)
        try:
            vxsandbox.setns(target, CLONE_NEWNET)
            try:
                yield
            finally:
                vxsandbox.setns(own, CLONE_NEWNET)
        finally:
            os.close(own)
            os.close(target)

    def socket(self, family=4, src=None, port=PORT, dst=None, timeout=WAIT):
        fam = socket.AF_INET if family == 4 else socket.AF_INET6
        dst = dst or ("127.0.0.1" if family == 4 else "::1")
        with self.inside():
            s = socket.socket(fam, socket.SOCK_STREAM)
            s.settimeout(timeout)
            if src:
                s.bind((src, 0))
            s.connect((dst, port))
        s.settimeout(None)
        return s

    def connect(self, family=4, src=None, dst=None, greeting=True, timeout=WAIT):
        """A raw control connection; with greeting, its 220 reply is read
        into .greeting (waiting up to `timeout` seconds)."""
        c = FtpConn(self.socket(family, src=src, dst=dst, timeout=timeout))
        c.greeting = c.reply(timeout) if greeting else None
        return c

    def client(self, argv, input=None, timeout=120, env=None):
        """Run a real client inside the namespace: vxtest.Result."""
        e = vxtest.base_env(HOME="/tmp")
        e.update(env or {})
        return self.ns.run(argv, input=input, timeout=timeout, env=e)

    # ---- the server's files --------------------------------------------------

    def path(self, p):
        return self.root + p

    def read(self, p):
        with open(self.path(p), "rb") as f:
            return f.read()

    def write(self, p, data, mode=None, owner=None):
        with open(self.path(p), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(self.path(p), mode)
        if owner is not None:
            os.chown(self.path(p), owner[0], owner[1])

    def journal(self):
        return self.read("/var/xem/journal").decode(errors="replace").splitlines()

    def sessions(self):
        """Host pids of the running session processes."""
        return [p for p in self.bg.descendants() if p != self.pid and _comm(p) == "ferryd"]

    def wait_sessions(self, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            s = self.sessions()
            if len(s) == count:
                return s
            if time.monotonic() > deadline:
                raise AssertionError("%d sessions, wanted %d" % (len(s), count))
            time.sleep(0.02)

    def logins(self, path="/var/ferryd.utmp"):
        """Pids of the live records of the session registry."""
        data = self.read(path)
        return [int.from_bytes(data[o + 4:o + 8], "little", signed=True)
                for o in range(0, len(data) - 531, 532) if data[o]]

    def wait_logins(self, count, timeout=WAIT):
        """Until the registry holds `count` live records: a session writes
        its record just after its 230 reply, so a client that has seen the
        reply cannot count on the record yet."""
        deadline = time.monotonic() + timeout
        while True:
            live = self.logins()
            if len(live) == count:
                return live
            if time.monotonic() > deadline:
                raise AssertionError("%d live records, wanted %d: %r" % (len(live), count, live))
            time.sleep(0.02)

    def hup(self, pid=None):
        os.kill(pid or self.pid, 1)

    def close(self):
        if self.bg is not None:
            self.bg.close()
            self.bg = None
        if self.ns is not None:
            self.ns.close()
            self.ns = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def wait_for(pred, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def wait_ended(hostpid, timeout=WAIT):
    """Until a process has ended (a zombie, or reaped)."""
    def ended():
        try:
            with open("/proc/%d/stat" % hostpid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True
    wait_for(ended, timeout, "process %d to end" % hostpid)


def conf(global_opts, extra=""):
    """A configuration text: the global section from a dict, then `extra`."""
    lines = ["global {"] + ['  %s="%s"' % (k, v) for k, v in global_opts.items()] + ["}", extra]
    return "\n".join(lines) + "\n"


def ns_pid(hostpid):
    """The pid a process has inside its own PID namespace."""
    with open("/proc/%d/status" % hostpid) as f:
        for line in f:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    raise AssertionError("no NSpid for %d" % hostpid)


def pasv_socket(srv, conn, family=4, src=None, extended=False):
    """Ask for a passive data port (PASV, or EPSV when extended) and connect
    to it: the data socket."""
    if extended or family == 6:
        r = conn.cmd("EPSV")
        m = re.search(rb"\(\|\|\|(\d+)\|\)", r)
        assert m, r
        host, port = ("127.0.0.1" if family == 4 else "::1"), int(m.group(1))
    else:
        r = conn.cmd("PASV")
        m = re.search(rb"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", r)
        assert m, r
        host = ".".join(x.decode() for x in m.groups()[:4])
        port = int(m.group(5)) * 256 + int(m.group(6))
    return srv.socket(family, src=src, dst=host, port=port)


def active_listener(srv, family=4, host=None):
    """A listening socket in the namespace for PORT/EPRT: (socket, port)."""
    fam = socket.AF_INET if family == 4 else socket.AF_INET6
    with srv.inside():
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.bind((host or ("127.0.0.1" if family == 4 else "::1"), 0))
        s.listen(1)
    s.settimeout(WAIT)
    return s, s.getsockname()[1]


def recv_all(s, timeout=30):
    s.settimeout(timeout)
    out = []
    while True:
        d = s.recv(1 << 20)
        if not d:
            break
        out.append(d)
    s.close()
    return b"".join(out)

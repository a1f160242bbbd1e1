"""Helpers for the transfer clients' end-to-end tests.

Every scenario runs as one Python callable inside a fresh sandbox with a
minimal root (its own network namespace with only a loopback, its own /etc,
/var and /tmp): scenario(fn, files=...) returns what fn returns. Inside it,
wget(...) runs the program as the applet, Nginx / Lighttpd start real peers
on the loopback, and the simulators of tools/httpsim and tools/dnssim are
importable as httpsim and dnssim.

pki() makes (once per test process, with openssl) two certificate
authorities, server certificates for "gw.test", 127.0.0.1 and ::1, one for
another name, one from the other authority, and a client certificate with
its key in the legacy encrypted PEM form (password "keypass").
"""
import os
import re
import socket
import subprocess
import sys
import time
from dataclasses import dataclass

import vxtest

_TOOLS = os.path.join(vxtest.source_dir(), "tools")
for _sub in ("httpsim", "dnssim", "ftpsim", "tftpsim"):
    _p = os.path.join(_TOOLS, _sub)
    if _p not in sys.path:
        sys.path.insert(0, _p)

import httpsim  # noqa: E402,F401 (for the tests: from vxhttp import httpsim)
import dnssim  # noqa: E402,F401

KEY_PASSWORD = "keypass"
# Upper limits only (what kills a scenario or ends a wait), generous for a
# loaded machine: a few cores with dozens of tests at once.
SCENARIO_TIMEOUT = 180
WAIT = 30


@dataclass
class WgetResult:
    stdout: bytes
    stderr: bytes
    status: int
    elapsed: float


# ---- Certificates --------------------------------------------------------------

_pki = {}


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _ec_key(name, d):
    _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name, cwd=d)


def _ca(name, d):
    _ec_key(name + ".key", d)
    _openssl("req", "-x509", "-new", "-key", name + ".key", "-out", name + ".pem", "-days", "30",
             "-subj", "/CN=Vorlix Test " + name, cwd=d)


def _leaf(name, ca, san, d, client=False):
    _ec_key(name + ".key", d)
    _openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr",
             "-subj", "/CN=" + name, cwd=d)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        if san:
            f.write("subjectAltName=%s\n" % san)
        f.write("extendedKeyUsage=%s\n" % ("clientAuth" if client else "serverAuth"))
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-CAcreateserial", "-out", name + ".pem", "-days", "30", "-extfile", ext, cwd=d)


def pki():
    """{name: bytes}: ca1.pem, ca2.pem, server.pem/.key (gw.test, 127.0.0.1,
    ::1 from ca1), other.pem/.key (other.test from ca1), rogue.pem/.key
    (gw.test from ca2), client.pem and client_enc.key (from ca1)."""
    if _pki:
        return _pki
    d = vxtest.make_temp_dir("pki")
    _ca("ca1", d)
    _ca("ca2", d)
    _leaf("server", "ca1", "DNS:gw.test,IP:127.0.0.1,IP:::1", d)
    _leaf("other", "ca1", "DNS:other.test,IP:127.0.0.2", d)
    _leaf("rogue", "ca2", "DNS:gw.test,IP:127.0.0.1", d)
    _leaf("client", "ca1", None, d, client=True)
    _openssl("ec", "-in", "client.key", "-aes128", "-passout", "pass:" + KEY_PASSWORD,
             "-out", "client_enc.key", cwd=d)
    for name in os.listdir(d):
        if name.endswith((".pem", ".key")):
            with open(os.path.join(d, name), "rb") as f:
                _pki[name] = f.read()
    return _pki


def gateway_cert_files(pki_files, root="ca1.pem", key=True):
    """The sandbox files of the gateway's client certificate and anchors."""
    files = {"/etc/cwmproot.pem": pki_files[root]}
    if key:
        files["/etc/cwmpkey.pem"] = pki_files["client_enc.key"]
        files["/etc/cwmpcert.pem"] = pki_files["client.pem"]
    return files


# ---- Scenarios -------------------------------------------------------------------

HOSTS = "127.0.0.1\tlocalhost gw.test\n::1\tlocalhost ip6-localhost\n127.0.0.2\tother.test\n"


def scenario(fn, *, files=None, timeout=SCENARIO_TIMEOUT, real_root=False):
    """Run fn() inside a fresh minimal-root sandbox; returns its result.
    With real_root the sandbox is a named network namespace of its own
    (for peers that insist on changing their group, like dnsmasq)."""
    vorlix = vxtest.vorlix_path()
    os.environ["VX_VORLIX"] = vorlix
    if not real_root:
        box = vxtest.Sandbox(root=True, files=files or {}, hosts=HOSTS)
        return box.call(fn, timeout=timeout)
    with vxtest.netns("wget") as ns:
        box = vxtest.Sandbox(root=True, netns=ns, files=files or {}, hosts=HOSTS)
        return box.call(fn, timeout=timeout)


def applet(name, *args, timeout=45, env=None, input=None):
    """Run an applet of the program (inside a scenario): WgetResult."""
    vorlix = os.environ["VX_VORLIX"]
    began = time.monotonic()
    p = subprocess.run([name] + [str(a) for a in args], executable=vorlix,
                       stdin=subprocess.DEVNULL if input is None else None, input=input,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout, env=env or vxtest.base_env())
    return WgetResult(p.stdout, p.stderr, p.returncode, time.monotonic() - began)


def wget(*args, **kw):
    """Run the wget applet (inside a scenario): WgetResult."""
    return applet("wget", *args, **kw)


def wait_port(port, host="127.0.0.1", timeout=WAIT, proc=None):
    """Wait until something accepts on the port (or `proc` has ended)."""
    deadline = time.monotonic() + timeout
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    while True:
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.connect((host, port))
            return
        except OSError:
            if time.monotonic() > deadline or (proc and proc.poll() is not None):
                raise
            time.sleep(0.02)
        finally:
            s.close()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Nginx:
    """nginx-light in the foreground on the loopback (inside a scenario),
    serving `root`; `servers` is the text of the server blocks. Ready once
    every "listen ADDRESS:PORT" of them accepts (and each of `ports` on
    127.0.0.1): nginx opens its sockets one after the other."""

    def __init__(self, servers, *, ports=(), workdir="/tmp/nginx"):
        os.makedirs(workdir, exist_ok=True)
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(workdir, sub), exist_ok=True)
        conf = os.path.join(workdir, "nginx.conf")
        write(conf, """
daemon off;
master_process off;
user root root;
worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log info;
events { worker_connections 64; }
http {
    access_log %(w)s/access.log;
    client_body_temp_path %(w)s/body;
    proxy_temp_path %(w)s/proxy;
    fastcgi_temp_path %(w)s/fastcgi;
    uwsgi_temp_path %(w)s/uwsgi;
    scgi_temp_path %(w)s/scgi;
    default_type application/octet-stream;
    sendfile on;
    %(servers)s
}
""" % {"w": workdir, "servers": servers})
        self.workdir = workdir
        self.proc = subprocess.Popen(["nginx", "-p", workdir, "-e", workdir + "/error.log",
                                      "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            listens = re.findall(r"^\s*listen\s+(\[[0-9a-fA-F:]+\]|[0-9.]+):(\d+)", servers, re.M)
            for host, port in [(h.strip("[]"), int(p)) for h, p in listens] + [("127.0.0.1", p) for p in ports]:
                wait_port(port, host=host, proc=self.proc)
        except OSError:
            self.stop()
            raise RuntimeError("nginx did not start: %s" % self.log())

    def log(self):
        try:
            return read(self.workdir + "/error.log").decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class Lighttpd:
    """lighttpd in the foreground (inside a scenario) with `conf` appended
    to a minimal configuration serving `root` on `port`."""

    def __init__(self, root, port, conf="", workdir="/tmp/lighttpd"):
        os.makedirs(workdir, exist_ok=True)
        path = os.path.join(workdir, "lighttpd.conf")
        write(path, """
server.document-root = "%s"
server.port = %d
server.bind = "127.0.0.1"
server.errorlog = "%s/error.log"
server.modules = ( "mod_auth", "mod_authn_file", "mod_accesslog" )
accesslog.filename = "%s/access.log"
mimetype.assign = ( "" => "application/octet-stream" )
%s
""" % (root, port, workdir, workdir, conf))
        self.workdir = workdir
        self.proc = subprocess.Popen(["lighttpd", "-D", "-f", path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            wait_port(port, proc=self.proc)
        except OSError:
            self.stop()
            raise RuntimeError("lighttpd did not start")

    def access_log(self):
        """The access log's lines; complete only after stop(), since the
        server keeps them in a buffer for a while."""
        try:
            return read(self.workdir + "/access.log").decode(errors="replace").splitlines()
        except OSError:
            return []

    def stop(self):
        """Ends the server through its own shutdown (which writes out the
        buffered log); killed only if that does not end it."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def curl(*args, timeout=30):
    """Run curl (the independent client) inside a scenario: (status, stdout)."""
    p = subprocess.run(["curl", "-sS"] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout

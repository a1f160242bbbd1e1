"""Bounded load on loopback: twelve concurrent daemon sessions moving 50 MB
each way, and 200 super-server sessions, up to 50 at a time."""
import concurrent.futures
import ftplib
import hashlib
import os
import re
import time

import vxftp
from vxftp import FtpServer, conf

SIZE = 50 * 1000 * 1000


class Pattern:
    """A file-like reader of SIZE deterministic bytes."""

    def __init__(self, seed):
        self.block = hashlib.sha256(b"seed%d" % seed).digest() * 2048  # 64 KiB
        self.left = SIZE

    def read(self, n=65536):
        n = min(n, self.left, len(self.block))
        self.left -= n
        return self.block[:n]


def pattern_hash(seed):
    h, p = hashlib.sha256(), Pattern(seed)
    while True:
        b = p.read()
        if not b:
            return h.hexdigest()
        h.update(b)


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


def test_twelve_sessions_each_way():
    with FtpServer(conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp"}),
                   setup="head -c %d /dev/urandom > /srv/alice/big && chown 1001 /srv/alice/big" % SIZE) as s:
        want = file_hash(s.path("/srv/alice/big"))

        def session(i):
            replies = []
            with s.inside():
                f = ftplib.FTP(timeout=60)
                f.connect("127.0.0.1" if i % 2 else "::1", 21)
            try:
                replies.append(f.login("alice", "alicepw"))
                h = hashlib.sha256()
                replies.append(f.retrbinary("RETR big", h.update, blocksize=1 << 16))
                replies.append(f.storbinary("STOR up%d" % i, Pattern(i), blocksize=1 << 16))
                f.quit()
            finally:
                f.close()
            return replies, h.hexdigest()

        # ftplib opens its data connections from this thread: each thread
        # enters the namespace for the whole session.
        def in_ns(i):
            with s.inside():
                return session(i)

        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            results = list(pool.map(in_ns, range(12)))
        for i, (replies, got) in enumerate(results):
            assert replies == ["230 User logged in.", "226 File transmission successful.",
                               "226 File transmission successful."], replies
            assert got == want
            assert file_hash(s.path("/srv/alice/up%d" % i)) == pattern_hash(i)
            os.unlink(s.path("/srv/alice/up%d" % i))


def test_two_hundred_super_server_sessions():
    with FtpServer(conf({"HELLO_STRING": "load"}), mode="inetd") as s:
        rss = []

        def session(i):
            began = time.monotonic()
            with s.inside():
                # 50 at once on a small machine: a slow start is no failure.
                c = s.connect(4 if i % 2 else 6, timeout=60)
                r = c.login("alice", "alicepw")
                latency = time.monotonic() - began
                if i % 50 == 0:
                    for p in s.bg.descendants():
                        if vxftp._comm(p) == "ferryd":
                            # Another session's server may end meanwhile.
                            try:
                                with open("/proc/%d/status" % p) as f:
                                    m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
                            except (ProcessLookupError, FileNotFoundError):
                                continue
                            if m:
                                rss.append(int(m.group(1)))
                            break
                assert c.cmd("PWD") == b'257 "/" is the current working directory.\r\n'
                assert c.cmd("QUIT") == b"221 \r\n"
                c.close()
            return r, latency

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            results = list(pool.map(session, range(200)))
        assert all(r == b"230 User logged in.\r\n" for r, _ in results)
        lat = sorted(l for _, l in results)
        print("connect-to-230 latency: median %.1f ms, p95 %.1f ms, max %.1f ms; session RSS %s kB"
              % (lat[100] * 1000, lat[190] * 1000, lat[-1] * 1000, rss))

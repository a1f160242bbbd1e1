"""ferryd under faults: injected thread, semaphore and allocation failures
in the download engine, a client that stops reading, the write programs,
a session without registry, check-directory mode."""
import os
import shutil
import socket
import subprocess
import time

import pytest

import vxftp
import vxtest
from vxftp import FtpServer, User, conf, pasv_socket, recv_all

# A preload library that makes one call fail, chosen by FERRYD_FAULT.
FAULTS_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>

static int fault(const char *name)
{
    const char *f = getenv("FERRYD_FAULT");
    return f && !strcmp(f, name);
}

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg)
{
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (fault("pthread_create"))
        return EAGAIN;
    if (!real)
        real = dlsym(RTLD_NEXT, "pthread_create");
    return real(t, a, fn, arg);
}

int sem_init(sem_t *s, int shared, unsigned value)
{
    static int (*real)(sem_t *, int, unsigned);
    if (fault("sem_init")) {
        errno = ENOSPC;
        return -1;
    }
    if (!real)
        real = dlsym(RTLD_NEXT, "sem_init");
    return real(s, shared, value);
}

extern void *__libc_calloc(size_t, size_t);
void *calloc(size_t n, size_t size)
{
    /* the download ring's blocks: 2 x 64000 + 1 bytes each */
    if (fault("ring") && n == 1 && size == 128001)
        return NULL;
    return __libc_calloc(n, size);
}
"""


@pytest.fixture(scope="module")
def faults_lib():
    d = vxtest.make_temp_dir("faults")
    src, lib = os.path.join(d, "faults.c"), os.path.join(d, "libfaults.so")
    with open(src, "w") as f:
        f.write(FAULTS_C)
    cc = shutil.which("cc") or shutil.which("gcc")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", lib, src, "-ldl"], check=True, timeout=60)
    return lib


@pytest.mark.parametrize("fault,text", [
    ("pthread_create", b"Create read file thread error !"),
    ("sem_init", b"sem_init fail"),
    ("ring", b"RdDataBufInit() fail"),
])
def test_download_engine_failures_end_the_session(faults_lib, fault, text):
    if os.environ.get("ASAN_OPTIONS") is not None or "asan" in vxtest.build_dir():
        pytest.skip("the preload library does not mix with the sanitizers")
    cfg = conf({"PATH_FERRYDUTMP": "/var/ferryd.utmp"})
    with open(faults_lib, "rb") as f:
        lib = f.read()
    # The library goes into the server's own root, where the loader finds it.
    with FtpServer(cfg, files={"/srv/alice/f": b"x" * 1000, "/opt/libfaults.so": (lib, 0o755)},
                   setup="chown 1001 /srv/alice/f",
                   env={"LD_PRELOAD": "/opt/libfaults.so", "FERRYD_FAULT": fault}) as s, s.connect() as c:
        assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
        d = pasv_socket(s, c)
        c.send("RETR f\r\n")
        assert c.reply() == b"150 BINARY data connection established.\r\n"
        assert c.read_until_closed() == text + b"\r\n426 Transfer aborted.\r\n226 Aborted.\r\n"
        assert recv_all(d) == b""
        vxftp.wait_for(lambda: s.read("/var/ferryd.utmp")[:1] == b"\x00", what="record freed")


def test_client_that_stops_reading_is_kicked():
    big = 64 * 1024 * 1024
    with FtpServer(conf({}), setup="head -c %d /dev/zero > /srv/alice/big && chown 1001 /srv/alice/big" % big) as s:
        with s.connect() as c:
            assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
            d = pasv_socket(s, c)
            d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # The 10-second limit on a stalled block is set after RETR
            # arrives, so it is measured from before RETR is sent.
            began = time.monotonic()
            c.send("RETR big\r\n")
            assert c.reply() == b"150 BINARY data connection established.\r\n"
            d.recv(100)
            assert c.read_until_closed(timeout=60) == \
                b"421 Kicked from the server due to control connection timeout.\r\n"
            assert 9 <= time.monotonic() - began <= 25
            d.close()


HOOK = """#!/bin/sh
{
  if [ -e "$1" ]; then state=present; else state=absent; fi
  echo "%s $1 $state"
  for f in /proc/$$/fd/*; do echo "fd ${f##*/} $(readlink "$f")"; done
  echo "ignored $(grep SigIgn /proc/$$/status)"
} >> /var/hooks.log
"""


def test_write_programs_run_outside_with_nothing_inherited():
    users = vxftp.DEFAULT_USERS
    cfg = conf({"PRE_WRITE_SCRIPT": "/opt/hooks/pre", "POST_WRITE_SCRIPT": "/opt/hooks/post",
                "DO_CHROOT": "no", "PATH_FERRYDUTMP": "/var/ferryd.utmp"})
    files = {"/opt/hooks/pre": (HOOK % "pre", 0o755), "/opt/hooks/post": (HOOK % "post", 0o755),
             "/var/hooks.log": ("", 0o666), "/srv/bob/gone.txt": "g"}
    with FtpServer(cfg, users=users, files=files, setup="chown 1002 /srv/bob/gone.txt") as s, s.connect() as c:
        assert c.login("bob", "bobpw") == b"230 User logged in.\r\n"
        assert c.cmd("DELE gone.txt") == b"200 OK\r\n"
        # The post-write program runs after the reply; its last line is
        # the "ignored" one.
        vxftp.wait_for(lambda: s.read("/var/hooks.log").count(b"\nignored ") == 2, what="post-write program")
        log = s.read("/var/hooks.log").decode().splitlines()
        events = [l for l in log if not l.startswith(("fd ", "ignored "))]
        # Nothing the server ignores (SIGPIPE) stays ignored in the program;
        # the shell itself ignores nothing here but what it was given.
        for l in log:
            if l.startswith("ignored "):
                assert not int(l.split()[-1], 16) & (1 << (13 - 1)), l
        assert events == ["pre /srv/bob/gone.txt present", "post /srv/bob/gone.txt absent"]
        fds = [l.split(" ", 2)[2] for l in log if l.startswith("fd ")]
        for target in fds:  # (the pipe is the script's own command substitution)
            assert target in ("/dev/null", "/var/hooks.log") or target.startswith(("/opt/hooks/", "pipe:")), fds
        assert "/dev/null" in fds and not any("socket:" in t for t in fds)


def test_no_registry():
    cfg = conf({"PATH_FERRYDUTMP": "none", "USERLIMIT_GLOBAL": "1",
                "ADMIN_PASS": vxftp.hash_password("adminpw")})
    with FtpServer(cfg) as s, s.connect() as a, s.connect() as b:
        assert a.login("alice", "alicepw") == b"230 User logged in.\r\n"
        assert b.login("bob", "bobpw") == b"230 User logged in.\r\n"  # counts are 0
        with s.connect(src=vxftp.LAN4, dst=vxftp.LAN4) as adm:
            assert adm.cmd("ADMIN_LOGIN adminpw rootpw") == b"230 Administrative login successful.\r\n"
            adm.send("ADMIN_WHO\r\n")
            out = b""
            deadline = time.monotonic() + vxftp.WAIT
            while not out.endswith(b"200 User listing finished.\n"):
                adm._fill(deadline)
                out, adm.buf = out + adm.buf, b""
            assert out == (b"200-User listing follows.\n200-PID       User           Host                Login time\n"
                           b"200 User listing finished.\n")


def test_check_directory_mode():
    with FtpServer(conf({}), args=["-k"], dirs=["/srv/alice/sda1"],
                   setup="chown -R 1001 /srv/alice; echo x > /srv/alice/sda1/ab; echo y > /srv/alice/sda1/abcd; chown 1001 /srv/alice/sda1/*") as s, \
            s.connect() as c:
        assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
        assert c.cmd("RNFR /sda1/ab") == b"451 Error:  Only support to rename file(or directory) in USB storage .\r\n"
        assert c.cmd("RNFR /sda1/../sda1/abcd") == b"350 File exists, ready for destination name\r\n"
        assert c.cmd("MKD /sda1/new") == b'257 "/sda1/new" has been created.\r\n'

"""Helpers for the file applets' end-to-end tests.

Oracles:    cstat() (coreutils stat -c), creadlink(), same_content() (cmp).
Trees:      write(), tree() (sorted relative names).
Users:      unpriv_area() (a directory an unprivileged user may work in),
            as_nobody() (the argv prefix that runs a command as 65534).
"""
import contextlib
import os
import shutil
import subprocess
import tempfile

import pytest

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def cstat(path, fmt):
    """coreutils `stat -c FMT PATH` (not following links), as text."""
    out = subprocess.run(["stat", "-c", fmt, "--", str(path)], check=True, timeout=30,
                         stdout=subprocess.PIPE).stdout
    return out.decode().rstrip("\n")


def creadlink(path):
    return subprocess.run(["readlink", "--", str(path)], check=True, timeout=30,
                          stdout=subprocess.PIPE).stdout.decode().rstrip("\n")


def same_content(a, b):
    return subprocess.run(["cmp", "-s", "--", str(a), str(b)], timeout=30).returncode == 0


def write(path, content=b"", mode=None):
    path = str(path)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    if mode is not None:
        os.chmod(path, mode)
    return path


def read(path):
    with open(str(path), "rb") as f:
        return f.read()


def tree(top):
    """Every name below `top`, relative, sorted; directories end in "/",
    symbolic links in "@"."""
    names = []
    for root, dirs, files in os.walk(str(top)):
        rel = os.path.relpath(root, str(top))
        for d in list(dirs):
            p = os.path.normpath(os.path.join(rel, d))
            if os.path.islink(os.path.join(root, d)):
                names.append(p + "@")
                dirs.remove(d)
            else:
                names.append(p + "/")
        for f in files:
            p = os.path.normpath(os.path.join(rel, f))
            names.append(p + ("@" if os.path.islink(os.path.join(root, f)) else ""))
    return sorted(names)


class UnprivArea:
    """work: a directory owned by the unprivileged user; applet(name): the
    path of a link to a copy of the program that this user may run."""

    def __init__(self, base, program):
        self.base = base
        self.work = os.path.join(base, "w")
        os.mkdir(self.work)
        os.chown(self.work, NOBODY, NOBODY)
        self.bin = os.path.join(base, "bin")
        os.mkdir(self.bin)
        shutil.copy2(program, os.path.join(self.bin, "vorlix"))
        os.chmod(os.path.join(self.bin, "vorlix"), 0o755)

    def applet(self, name):
        path = os.path.join(self.bin, name)
        if not os.path.lexists(path):
            os.symlink("vorlix", path)
        return path


@contextlib.contextmanager
def unpriv_area(program):
    """A fresh area under /tmp that the unprivileged user can reach (the
    usual per-test scratch areas are private to root), holding a copy of
    `program`. Removed at the end."""
    d = tempfile.mkdtemp(prefix="vx-files-nobody-", dir="/tmp")
    try:
        os.chmod(d, 0o755)
        area = UnprivArea(d, program)
        probe = subprocess.run(AS_NOBODY + [area.applet("cat"), "/dev/null"], timeout=30,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            pytest.skip("the unprivileged user cannot run the program from /tmp here")
        yield area
    finally:
        shutil.rmtree(d, ignore_errors=True)


def chown_tree(top, uid=NOBODY, gid=NOBODY):
    for root, dirs, files in os.walk(str(top)):
        for n in dirs + files:
            os.lchown(os.path.join(root, n), uid, gid)
    os.lchown(str(top), uid, gid)


def is_root():
    return os.geteuid() == 0

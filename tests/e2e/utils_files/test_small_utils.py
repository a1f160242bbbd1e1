"""cat, chmod, ln, mkdir and mknod: results checked with coreutils stat and
readlink, messages and statuses byte for byte."""
import os

import pytest

import vxtest as vx
from vxfiles import cstat, creadlink, write, read, tree, is_root


def sh(script, cwd, applet, input=None):
    """Run a /bin/sh script with umask 022 where "$A" is the applet."""
    env = vx.base_env(A=vx.applet_link(applet))
    return vx.run(["/bin/sh", "-c", "umask 022; " + script], cwd=str(cwd), env=env, input=input)


# ---- cat -------------------------------------------------------------------------

def test_cat_operands_and_standard_input(tmp_path):
    write(tmp_path / "a", "A\n")
    write(tmp_path / "b", b"B\0\xff")
    r = vx.run_applet("cat", "a", "-", "missing", "b", cwd=str(tmp_path), input="IN\n")
    assert r.stdout == b"A\nIN\nB\0\xff"
    assert (r.status, r.stderr) == (1, b"cat: can't open 'missing': No such file or directory\n")
    r = vx.run_applet("cat", "-u", cwd=str(tmp_path), input="only stdin")
    assert (r.status, r.stdout, r.stderr) == (0, b"only stdin", b"")


def test_cat_read_and_write_errors(tmp_path):
    os.mkdir(tmp_path / "d")
    r = vx.run_applet("cat", "d", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (1, b"cat: read error: Is a directory\n")
    write(tmp_path / "a", "A\n")
    r = sh('"$A" a >/dev/full', tmp_path, "cat")
    assert (r.status, r.stderr) == (1, b"cat: write error: No space left on device\n")


# ---- chmod -----------------------------------------------------------------------

@pytest.mark.parametrize("args, mode", [
    (["-w", "f"], "444"),
    (["755", "f"], "755"),
    (["u+x,g-r", "f"], "704"),
    (["a=r,u+w", "f"], "644"),
    (["--", "-r", "f"], "200"),
    (["g+s,+t", "f"], "3644"),
    (["0", "f"], "0"),
])
def test_chmod_modes(tmp_path, args, mode):
    write(tmp_path / "f", "x", mode=0o644)
    r = vx.run_applet("chmod", *args, cwd=str(tmp_path))
    assert (r.status, r.stderr) == (0, b"")
    assert cstat(tmp_path / "f", "%a") == mode


def test_chmod_recursive_leaves_link_targets_alone(tmp_path):
    write(tmp_path / "d/sub/f", "x", mode=0o644)
    write(tmp_path / "outside", "x", mode=0o644)
    os.symlink("../outside", tmp_path / "d/link")
    os.symlink("d", tmp_path / "top")
    r = vx.run_applet("chmod", "-R", "-r", "d", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (0, b"")
    r = vx.run_applet("chmod", "-R", "u+r", "d", cwd=str(tmp_path))
    r = vx.run_applet("chmod", "-R", "go-r,u+x", "d", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (0, b"")
    assert cstat(tmp_path / "d/sub/f", "%a") == "700"
    assert cstat(tmp_path / "d/sub", "%a") == "711"
    assert cstat(tmp_path / "outside", "%a") == "644"
    # A link given on the command line is followed.
    r = vx.run_applet("chmod", "-R", "750", "top", cwd=str(tmp_path))
    assert (r.status, cstat(tmp_path / "d", "%a"), cstat(tmp_path / "d/sub", "%a")) == (0, "750", "711")


@pytest.mark.parametrize("args, status, err", [
    (["bad", "f"], 1, b"chmod: invalid mode: bad\n"),
    (["644", "missing", "f"], 1, b"chmod: missing: No such file or directory\n"),
    (["644", "dangling"], 1, b"chmod: dangling: No such file or directory\n"),
])
def test_chmod_errors(tmp_path, args, status, err):
    write(tmp_path / "f", "x", mode=0o600)
    os.symlink("nowhere", tmp_path / "dangling")
    r = vx.run_applet("chmod", *args, cwd=str(tmp_path))
    assert (r.status, r.stderr) == (status, err)


@pytest.mark.parametrize("args", [["644"], ["-w"], []])
def test_chmod_usage(tmp_path, args):
    r = vx.run_applet("chmod", *args, cwd=str(tmp_path))
    assert r.status == 1 and b"Usage: chmod" in r.stderr


# ---- ln ----------------------------------------------------------------------------

def test_ln_symbolic_hard_and_into_directory(tmp_path):
    write(tmp_path / "t", "T")
    os.mkdir(tmp_path / "d")
    assert vx.run_applet("ln", "-s", "/some/where/target", cwd=str(tmp_path)).status == 0
    assert creadlink(tmp_path / "target") == "/some/where/target"
    assert vx.run_applet("ln", "t", "h", cwd=str(tmp_path)).status == 0
    assert cstat(tmp_path / "h", "%i %h") == cstat(tmp_path / "t", "%i") + " 2"
    r = vx.run_applet("ln", "-s", "../t", "x/y/", "d", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (0, b"")
    assert (creadlink(tmp_path / "d/t"), creadlink(tmp_path / "d/y")) == ("../t", "x/y/")


def test_ln_replace_and_no_dereference(tmp_path):
    write(tmp_path / "t", "T")
    os.symlink("old", tmp_path / "l")
    r = vx.run_applet("ln", "-s", "t", "l", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (1, b"ln: l: File exists\n")
    r = vx.run_applet("ln", "-sf", "t", "l", cwd=str(tmp_path))
    assert (r.status, r.stderr, creadlink(tmp_path / "l")) == (0, b"", "t")
    # A link to a directory as destination: followed unless -n.
    os.mkdir(tmp_path / "d")
    os.symlink("d", tmp_path / "dl")
    assert vx.run_applet("ln", "-sf", "t", "dl", cwd=str(tmp_path)).status == 0
    assert creadlink(tmp_path / "d/t") == "t"
    assert vx.run_applet("ln", "-sfn", "t", "dl", cwd=str(tmp_path)).status == 0
    assert creadlink(tmp_path / "dl") == "t"


def test_ln_hard_link_errors(tmp_path):
    os.symlink("nowhere", tmp_path / "dangling")
    r = vx.run_applet("ln", "missing", "x", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (1, b"ln: missing: No such file or directory\n")
    # A dangling symbolic link can still be linked to.
    r = vx.run_applet("ln", "dangling", "x", cwd=str(tmp_path))
    assert (r.status, r.stderr, creadlink(tmp_path / "x")) == (0, b"", "nowhere")
    r = vx.run_applet("ln", cwd=str(tmp_path))
    assert r.status == 1 and b"Usage: ln" in r.stderr


def test_ln_backup(tmp_path):
    write(tmp_path / "t", "T")
    write(tmp_path / "l", "old")
    r = vx.run_applet("ln", "-sb", "t", "l", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (0, b"")
    assert (creadlink(tmp_path / "l"), read(tmp_path / "l~")) == ("t", b"old")
    r = vx.run_applet("ln", "-s", "-b", "-S", ".bak", "new", "l", cwd=str(tmp_path))
    assert (r.status, creadlink(tmp_path / "l"), creadlink(tmp_path / "l.bak")) == (0, "new", "t")
    # The backup cannot be made (a directory holds its name): the old file stays.
    write(tmp_path / "m", "precious")
    write(tmp_path / "m~/x", "")
    r = vx.run_applet("ln", "-sb", "t", "m", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (1, b"ln: m: Is a directory\n")
    assert read(tmp_path / "m") == b"precious"


# ---- mkdir -------------------------------------------------------------------------

def test_mkdir_modes_and_parents(tmp_path):
    r = sh('"$A" a b && "$A" -m 700 c && "$A" -m 1777 e && "$A" -p -m 700 p/q/r && "$A" -m a-w w'
           ' && "$A" -p p/q/r p//s/', tmp_path, "mkdir")
    assert (r.status, r.stderr) == (0, b"")
    got = {n: cstat(tmp_path / n, "%a") for n in ("a", "b", "c", "e", "p", "p/q", "p/q/r", "p/s", "w")}
    assert got == {"a": "755", "b": "755", "c": "700", "e": "1777", "p": "755", "p/q": "755",
                   "p/q/r": "700", "p/s": "755", "w": "555"}


@pytest.mark.parametrize("args, err", [
    (["a"], b"mkdir: cannot create directory 'a': File exists\n"),
    (["-p", "f/x/y"], b"mkdir: cannot create directory 'f': File exists\n"),
    (["f/x"], b"mkdir: cannot create directory 'f/x': Not a directory\n"),
    (["-m", "bad", "z"], b"mkdir: invalid mode 'bad'\n"),
])
def test_mkdir_errors(tmp_path, args, err):
    os.mkdir(tmp_path / "a")
    write(tmp_path / "f", "")
    r = vx.run_applet("mkdir", *args, cwd=str(tmp_path))
    assert (r.status, r.stderr) == (1, err)
    assert not os.path.exists(tmp_path / "z")
    r = vx.run_applet("mkdir", "-p", cwd=str(tmp_path))
    assert r.status == 1 and b"Usage: mkdir" in r.stderr


# ---- mknod -------------------------------------------------------------------------

def test_mknod_fifos(tmp_path):
    r = sh('"$A" p0 p && "$A" -m 600 p1 p && "$A" -m 666 p2 pipe && "$A" -m bad p3 p', tmp_path, "mknod")
    assert (r.status, r.stderr) == (0, b"")
    # An invalid -m falls back to 0666 and the mask.
    got = [cstat(tmp_path / n, "%F %a") for n in ("p0", "p1", "p2", "p3")]
    assert got == ["fifo 644", "fifo 600", "fifo 666", "fifo 644"]
    r = vx.run_applet("mknod", "p0", "p", cwd=str(tmp_path))
    assert (r.status, r.stderr) == (1, b"mknod: p0: File exists\n")


@pytest.mark.parametrize("args, err", [
    (["d", "b", "4096", "0"], b"mknod: number 4096 is not in 0..4095 range\n"),
    (["d", "c", "1", "1048576"], b"mknod: number 1048576 is not in 0..1048575 range\n"),
    (["d", "c", "x", "1"], b"mknod: invalid number 'x'\n"),
])
def test_mknod_number_errors(tmp_path, args, err):
    r = vx.run_applet("mknod", *args, cwd=str(tmp_path))
    assert (r.status, r.stdout, r.stderr) == (1, b"", err)
    assert tree(tmp_path) == []


@pytest.mark.parametrize("args", [["c0", "c", "1"], ["x", "z", "1", "2"], ["p3", "p", "1", "2"],
                                  ["only"], ["b0", "b", "1", "2", "3"]])
def test_mknod_usage(tmp_path, args):
    r = vx.run_applet("mknod", *args, cwd=str(tmp_path))
    assert r.status == 1 and b"Usage: mknod" in r.stderr
    assert tree(tmp_path) == []


@pytest.mark.skipif(not is_root(), reason="device nodes need root")
def test_mknod_devices(tmp_path):
    r = sh('"$A" c1 c 4 64 && "$A" u1 u 1 3 && "$A" -m 640 b1 b 4095 1048575 && "$A" b0 b 0 0',
           tmp_path, "mknod")
    assert (r.status, r.stderr) == (0, b"")
    got = [cstat(tmp_path / n, "%F %a %t %T") for n in ("c1", "u1", "b1", "b0")]
    assert got == ["character special file 644 4 40", "character special file 644 1 3",
                   "block special file 640 fff fffff", "block special file 644 0 0"]

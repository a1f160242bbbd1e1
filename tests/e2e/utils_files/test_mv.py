"""mv: renames, the overwrite question, moves into a directory, and moves
across file systems (two tmpfs in a private mount namespace), where the
source goes only after its copy is complete."""
import os

import pytest

import vxsandbox
import vxtest as vx
from vxfiles import cstat, creadlink, write, read, tree


def mv(*args, cwd, input=None):
    return vx.run_applet("mv", *args, cwd=str(cwd), input=input)


def test_rename(tmp_path):
    write(tmp_path / "a", "A")
    inode = cstat(tmp_path / "a", "%i")
    r = mv("a", "b", cwd=tmp_path)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert tree(tmp_path) == ["b"]
    assert cstat(tmp_path / "b", "%i") == inode


@pytest.mark.parametrize("opts, answer, asked, moved", [
    ([], None, True, False),
    ([], "y\n", True, True),
    ([], "n\n", True, False),
    (["-f"], None, False, True),
    (["-i", "-f"], None, False, True),   # the last of -f and -i wins
    (["-f", "-i"], None, True, False),
    (["-i"], "y\n", True, True),
])
def test_existing_target(tmp_path, opts, answer, asked, moved):
    write(tmp_path / "a", "new")
    write(tmp_path / "b", "old")
    r = mv(*opts, "a", "b", cwd=tmp_path, input=answer)
    assert r.status == 0
    assert r.stderr == (b"mv: overwrite 'b'? " if asked else b"")
    assert read(tmp_path / "b") == (b"new" if moved else b"old")
    assert os.path.exists(tmp_path / "a") != moved


def test_into_directory_and_errors(tmp_path):
    write(tmp_path / "a", "A")
    write(tmp_path / "b", "B")
    os.mkdir(tmp_path / "d")
    r = mv("a", "b", "nope", "d", cwd=tmp_path)
    assert r.status == 1
    assert r.stderr == b"mv: cannot rename 'nope': No such file or directory\n"
    assert tree(tmp_path / "d") == ["a", "b"]
    r = mv("d", "d/sub", cwd=tmp_path)
    assert r.status == 1
    assert r.stderr == b"mv: cannot rename 'd': Invalid argument\n"
    r = mv("only", cwd=tmp_path)
    assert r.status == 1 and b"Usage: mv" in r.stderr


def _across(a, b, script):
    """Inside the sandbox: tmpfs on a and b, then script(a, b)."""
    vxsandbox.mount("vxmv-a", a, "tmpfs", 0, "size=1m")
    vxsandbox.mount("vxmv-b", b, "tmpfs", 0, "size=64k")
    return script(a, b)


def across(tmp_path, script):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    os.mkdir(a)
    os.mkdir(b)
    return vx.sandbox_call(_across, a, b, script)


def test_move_file_and_tree_across_file_systems(tmp_path):
    def script(a, b):
        write(a + "/f", "file\n", mode=0o640)
        os.utime(a + "/f", (5, 981173106))
        write(a + "/t/sub/g", "deep\n")
        os.symlink("sub/g", a + "/t/link")
        os.mkfifo(a + "/t/fifo")
        r1 = mv("f", b + "/f", cwd=a)
        r2 = mv(a + "/t", b, cwd=a)
        return (r1.status, r1.stderr, r2.status, r2.stderr, tree(a), tree(b),
                cstat(b + "/f", "%a %Y"), creadlink(b + "/t/link"), read(b + "/t/sub/g"),
                cstat(b + "/t/fifo", "%F"))
    got = across(tmp_path, script)
    assert got == (0, b"", 0, b"", [], ["f", "t/", "t/fifo", "t/link@", "t/sub/", "t/sub/g"],
                   "640 981173106", "sub/g", b"deep\n", "fifo")


def test_failed_copy_keeps_the_source(tmp_path):
    def script(a, b):
        write(a + "/big", b"x" * 200000)
        r = mv("big", b + "/big", cwd=a)
        return r.status, r.stderr, tree(a), os.path.getsize(a + "/big")
    status, err, left, size = across(tmp_path, script)
    assert (status, left, size) == (1, ["big"], 200000)
    assert err == b"mv: write error: No space left on device\n"


def test_type_mismatch_across_file_systems(tmp_path):
    def script(a, b):
        os.mkdir(a + "/dir")
        write(a + "/file", "x")
        write(b + "/dir", "in the way")
        os.mkdir(b + "/file")
        r1 = mv("-f", "dir", b + "/dir", cwd=a)
        r2 = mv("-f", "file", b, cwd=a)   # target b/file is a directory
        return r1.status, r1.stderr, r2.status, r2.stderr, tree(a), tree(b)
    got = across(tmp_path, script)
    assert got == (1, b"mv: cannot overwrite non-directory with directory\n",
                   1, b"mv: cannot overwrite directory with non-directory\n",
                   ["dir/", "file"], ["dir", "file/"])


def test_existing_file_replaced_across_file_systems(tmp_path):
    def script(a, b):
        write(a + "/f", "new")
        write(b + "/f", "old")
        r = mv("f", b + "/f", cwd=a, input="y\n")
        return r.status, r.stderr, tree(a), read(b + "/f")
    got = across(tmp_path, script)
    assert got == (0, b"mv: overwrite '%s/f'? " % str(tmp_path / "b").encode(), [], b"new")

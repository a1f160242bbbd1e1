"""cp: copies of files and trees, the overwrite question, links, special
files, preserved status and the error messages, checked with coreutils
stat, cmp and readlink."""
import os
import shutil
import signal
import socket
import stat
import time

import pytest

import vxtest as vx
from vxfiles import cstat, creadlink, same_content, write, read, tree, is_root


def cp(*args, cwd, input=None):
    return vx.run_applet("cp", *args, cwd=str(cwd), input=input)


def test_copy_into_itself_reports_recursion(tmp_path):
    write(tmp_path / "a/f", "hello\n")
    r = cp("-R", "a", "a/b", cwd=tmp_path)
    assert r.status == 1
    assert r.stderr == b"cp: recursion detected, omitting directory 'a/b'\n"
    assert tree(tmp_path / "a") == ["b/", "b/f", "f"]
    assert same_content(tmp_path / "a/f", tmp_path / "a/b/f")


@pytest.mark.parametrize("answer, replaced", [
    (None, False),        # standard input at end of file: no
    ("n\n", False),
    ("y\n", True),
    ("Y\n", True),
    ("  yes please\n", True),
    ("ny\n", False),
])
def test_existing_destination_is_asked_about(tmp_path, answer, replaced):
    write(tmp_path / "a", "new\n")
    write(tmp_path / "b", "old\n")
    r = cp("a", "b", cwd=tmp_path, input=answer)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"cp: overwrite 'b'? ")
    assert read(tmp_path / "b") == (b"new\n" if replaced else b"old\n")


def test_force_rewrites_in_place_and_recurse_replaces(tmp_path):
    write(tmp_path / "a", "first\n")
    write(tmp_path / "b", "old content\n")
    os.link(tmp_path / "b", tmp_path / "h")
    inode = cstat(tmp_path / "b", "%i")
    r = cp("-f", "a", "b", cwd=tmp_path)
    assert (r.status, r.stderr) == (0, b"")
    # Same inode: the other name of b sees the new content.
    assert cstat(tmp_path / "b", "%i") == inode
    assert read(tmp_path / "h") == b"first\n"

    # With -R the old file is unlinked and a new one made.
    write(tmp_path / "a", "second\n")
    r = cp("-Rf", "a", "b", cwd=tmp_path)
    assert (r.status, r.stderr) == (0, b"")
    assert cstat(tmp_path / "b", "%i") != inode
    assert read(tmp_path / "h") == b"first\n"
    assert read(tmp_path / "b") == b"second\n"


@pytest.mark.parametrize("args, message", [
    (["d", "x"], b"cp: omitting directory 'd'\n"),
    (["f", "f"], b"cp: 'f' and 'f' are the same file\n"),
    (["nope", "x"], b"cp: cannot stat 'nope': No such file or directory\n"),
    (["-R", "d", "f"], b"cp: cannot stat 'f/d': Not a directory\n"),
    (["f", "d", "f"], b"cp: cannot stat 'f/f': Not a directory\n"
                      b"cp: cannot stat 'f/d': Not a directory\n"),
    # A destination that cannot be made is a failure, whatever the answer.
    (["f", "nodir/x"], b"cp: can't open 'nodir/x': No such file or directory\n"),
    (["-s", "f", "nodir/x"], b"cp: cannot create link 'nodir/x': No such file or directory\n"),
    (["-l", "f", "f/x"], b"cp: cannot stat 'f/x': Not a directory\n"),
])
def test_errors(tmp_path, args, message):
    write(tmp_path / "f", "x")
    os.mkdir(tmp_path / "d")
    r = cp(*args, cwd=tmp_path)
    assert (r.status, r.stdout, r.stderr) == (1, b"", message)


@pytest.mark.parametrize("args", [["a"], ["-l", "-s", "a", "b"], ["-s", "-l", "a", "b"], ["-x", "a", "b"]])
def test_usage_errors(tmp_path, args):
    r = cp(*args, cwd=tmp_path)
    assert r.status == 1
    assert b"Usage: cp" in r.stderr


def make_tree(top):
    write(top / "file", "content\n")
    write(top / "sub/deep", "deep\n")
    os.symlink("file", top / "link")
    os.symlink("/nonexistent/target", top / "dangling")
    os.mkfifo(top / "fifo")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(top / "sock"))
    s.close()
    if is_root():
        os.mknod(top / "dev", 0o600 | stat.S_IFCHR, os.makedev(1, 3))


@pytest.mark.parametrize("opt", ["-r", "-R", "-a", "-dR"])
def test_tree_copy_keeps_links_as_links(tmp_path, opt):
    make_tree(tmp_path / "src")
    r = cp(opt, "src", "dst", cwd=tmp_path)
    assert (r.status, r.stderr) == (0, b"")
    want = ["dangling@", "fifo", "file", "link@", "sock", "sub/", "sub/deep"]
    if is_root():
        want.insert(1, "dev")
        assert cstat(tmp_path / "dst/dev", "%F %t %T") == "character special file 1 3"
    assert tree(tmp_path / "dst") == want
    assert cstat(tmp_path / "dst/sock", "%F") == "socket"
    assert creadlink(tmp_path / "dst/link") == "file"
    assert creadlink(tmp_path / "dst/dangling") == "/nonexistent/target"
    assert cstat(tmp_path / "dst/fifo", "%F") == "fifo"
    assert same_content(tmp_path / "src/sub/deep", tmp_path / "dst/sub/deep")
    # Into an existing directory: below it, under the source's last name.
    r = cp(opt, "src/", "dst", cwd=tmp_path)
    assert (r.status, r.stderr) == (0, b"")
    assert "src/sub/deep" in tree(tmp_path / "dst")


def test_sources_are_followed_unless_asked(tmp_path):
    write(tmp_path / "file", "content\n")
    os.symlink("file", tmp_path / "link")
    assert cp("link", "copy", cwd=tmp_path).status == 0
    assert cstat(tmp_path / "copy", "%F") == "regular file"
    assert cp("-d", "link", "copy2", cwd=tmp_path).status == 0
    assert creadlink(tmp_path / "copy2") == "file"
    assert cp("-P", "link", "copy3", cwd=tmp_path).status == 0
    assert creadlink(tmp_path / "copy3") == "file"


def test_several_sources_into_a_directory(tmp_path):
    write(tmp_path / "a", "A")
    write(tmp_path / "b", "B")
    os.mkdir(tmp_path / "d")
    r = cp("a", "b", "d", cwd=tmp_path)
    assert (r.status, r.stderr) == (0, b"")
    assert tree(tmp_path / "d") == ["a", "b"]
    # Two arguments, destination a directory: the file goes inside.
    write(tmp_path / "c", "C")
    assert cp("c", "d/", cwd=tmp_path).status == 0
    assert read(tmp_path / "d/c") == b"C"


def test_hard_and_symbolic_links(tmp_path):
    write(tmp_path / "a", "A")
    assert cp("-l", "a", "h", cwd=tmp_path).status == 0
    assert cstat(tmp_path / "h", "%i") == cstat(tmp_path / "a", "%i")
    assert cp("-s", "a", "s", cwd=tmp_path).status == 0
    assert creadlink(tmp_path / "s") == "a"
    # An existing name: asked first, replaced after yes.
    write(tmp_path / "e", "E")
    r = cp("-s", "a", "e", cwd=tmp_path, input="y\n")
    assert (r.status, r.stderr) == (0, b"cp: overwrite 'e'? ")
    assert creadlink(tmp_path / "e") == "a"


def test_permissions_without_and_with_preserve(tmp_path):
    src = write(tmp_path / "s", "x")
    if is_root():
        os.chown(src, 1234, 5678)
    os.chmod(src, 0o4775)
    env = vx.base_env()
    r = vx.run(["/bin/sh", "-c", "umask 022; exec \"$0\" s plain", vx.applet_link("cp")],
               cwd=str(tmp_path), env=env)
    assert (r.status, r.stderr) == (0, b"")
    # No set-id bit without preserving, the mask applies.
    assert cstat(tmp_path / "plain", "%a") == "755"
    assert cstat(tmp_path / "plain", "%Y") != "981173106"

    os.utime(src, (1000000000, 981173106))
    r = cp("-p", "s", "kept", cwd=tmp_path)
    assert (r.status, r.stderr) == (0, b"")
    assert cstat(tmp_path / "kept", "%a %Y %X") == "4775 981173106 1000000000"
    if is_root():
        assert cstat(tmp_path / "kept", "%u:%g") == "1234:5678"


def test_archive_preserves_a_tree(tmp_path):
    write(tmp_path / "t/sub/f", "x", mode=0o600)
    os.chmod(tmp_path / "t/sub", 0o710)
    os.utime(tmp_path / "t/sub/f", (5, 981173106))
    os.utime(tmp_path / "t/sub", (5, 981000000))
    r = cp("-a", "t", "u", cwd=tmp_path)
    assert (r.status, r.stderr) == (0, b"")
    assert cstat(tmp_path / "u/sub", "%a %Y") == "710 981000000"
    assert cstat(tmp_path / "u/sub/f", "%a %Y") == "600 981173106"


def test_no_space_left(tmp_path):
    """A copy that does not fit on a small tmpfs fails with the write error
    (inside a private mount namespace)."""
    big = write(tmp_path / "big", b"z" * 200000)
    mnt = tmp_path / "mnt"
    os.mkdir(mnt)
    script = 'mount -t tmpfs -o size=64k vxsmall "$1" && cd "$1" && "$0" "$2" copy; echo "status $?"'
    r = vx.sandbox_run(["/bin/sh", "-c", script, vx.applet_link("cp"), str(mnt), big])
    assert r.stdout == b"status 1\n", r
    assert r.stderr == b"cp: write error: No space left on device\n"


# ---- Races and failures the system only shows under strace ---------------------

needs_strace = pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")


def strace_env():
    # A sanitizer build's leak check cannot run under a tracer.
    opts = os.environ.get("ASAN_OPTIONS", "")
    return vx.base_env(ASAN_OPTIONS=(opts + ":" if opts else "") + "detect_leaks=0")


@needs_strace
def test_destination_swapped_for_a_link_is_not_followed(tmp_path):
    """b is a plain file when cp checks it; a symbolic link to v replaces it
    before cp opens it (cp is stopped right after opening its source). The
    link is replaced, v stays as it was."""
    write(tmp_path / "a", "new\n")
    write(tmp_path / "b", "old\n")
    write(tmp_path / "v", "victim\n")
    log = tmp_path / "strace.log"
    argv = ["strace", "-o", str(log), "-P", "a", "-e", "trace=openat",
            "-e", "inject=openat:signal=SIGSTOP:when=1", vx.applet_link("cp"), "-f", "a", "b"]
    with vx.start(argv, cwd=str(tmp_path), env=strace_env()) as bg:
        # strace notes the stop once the program has really stopped.
        deadline = time.monotonic() + 60
        while not (log.exists() and b"stopped by SIGSTOP" in log.read_bytes()):
            assert time.monotonic() < deadline and bg.alive(), bg.stderr()
            time.sleep(0.01)
        kids = bg.descendants()
        os.unlink(tmp_path / "b")
        os.symlink("v", tmp_path / "b")
        os.kill(kids[0], signal.SIGCONT)
        assert bg.wait() == 0
        assert b"cp:" not in bg.stderr()
    assert read(tmp_path / "v") == b"victim\n"
    assert cstat(tmp_path / "b", "%F") == "regular file"
    assert read(tmp_path / "b") == b"new\n"


@needs_strace
def test_unreadable_link_is_a_failure(tmp_path):
    os.symlink("target", tmp_path / "l")
    argv = ["strace", "-o", "/dev/null", "-P", "l", "-e", "trace=readlink,readlinkat",
            "-e", "inject=readlink,readlinkat:error=EIO", vx.applet_link("cp"), "-d", "l", "copy"]
    r = vx.run(argv, cwd=str(tmp_path), env=strace_env())
    assert r.status == 1
    assert r.stderr == b"cp: l: cannot read link (not a symlink?)\n"
    assert not os.path.lexists(tmp_path / "copy")

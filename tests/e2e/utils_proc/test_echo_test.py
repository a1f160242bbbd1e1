"""echo and test/[/[[: output bytes, exit statuses and error texts."""
import os
import pty
import shutil
import socket
import subprocess
import tempfile

import pytest

from vxtest import applet_link, run, run_applet, run_argv0, vorlix_path

# ---- echo ---------------------------------------------------------------------

ECHO_CASES = [
    # arguments, standard output
    (["abc", "def"], b"abc def\n"),
    ([], b"\n"),
    (["-n", "abc"], b"abc"),
    (["-nx", "y"], b"-nx y\n"),           # not only n/e/E: text
    (["--", "x"], b"-- x\n"),
    (["-", "x"], b"- x\n"),
    (["-n", "-e", "-E", "a\\tb"], b"a\tb"),
    (["-neE", "a\\nb"], b"a\nb"),
    (["-E", "a\\nb"], b"a\\nb\n"),          # -E: no escapes
    (["a\\nb"], b"a\\nb\n"),
    (["x", "-n"], b"x -n\n"),              # options only in front
    (["-e", "a\\cb", "more"], b"a"),       # \c ends all output, no newline
    (["-e", "\\0101"], b"A\n"),            # \0 then up to three octal digits
    (["-e", "\\101"], b"A\n"),
    (["-e", "\\0"], b"\0\n"),
    (["-e", "\\08"], b"\x008\n"),
    (["-e", "\\x41\\x4a\\x4Z"], b"AJ\x04Z\n"),
    (["-e", "\\q\\\\"], b"\\q\\\n"),      # unknown escape: backslash and letter
    (["-e", "a\\", "b"], b"a\\ b\n"),      # trailing backslash: printed, argument ends
    (["-e", "\\"], b"\\\n"),
    (["-en", "x\\"], b"x\\"),
]


@pytest.mark.parametrize("args,out", ECHO_CASES)
def test_echo(args, out):
    r = run_applet("echo", *args)
    assert (r.stdout, r.stderr, r.status) == (out, b"", 0)


def test_echo_closed_stdout_is_255_without_output():
    r = run(["/bin/sh", "-c", '"$0" hello >&-; echo "status $?" >&2', applet_link("echo")])
    assert (r.stdout, r.stderr) == (b"", b"status 255\n")


def test_echo_write_error_is_255():
    r = run(["/bin/sh", "-c", '"$0" hello >/dev/full; echo "status $?" >&2', applet_link("echo")])
    assert r.stderr == b"status 255\n"


# ---- test, [ and [[ ------------------------------------------------------------------

@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("testfiles")
    (d / "empty").write_bytes(b"")
    (d / "full").write_bytes(b"data")
    os.utime(d / "empty", (1000000000, 1000000000))
    os.utime(d / "full", (1000000500, 1000000500))
    os.symlink("full", d / "link")
    os.symlink("missing", d / "dangling")
    os.mkfifo(d / "fifo")
    (d / "suid").write_bytes(b"")
    os.chmod(d / "suid", 0o4755)
    (d / "sgid").write_bytes(b"")
    os.chmod(d / "sgid", 0o2644)
    os.mkdir(d / "sticky")
    os.chmod(d / "sticky", 0o1777)
    (d / "noexec").write_bytes(b"")
    os.chmod(d / "noexec", 0o644)
    (d / "oexec").write_bytes(b"")
    os.chmod(d / "oexec", 0o001)
    (d / "none").write_bytes(b"")
    os.chmod(d / "none", 0o000)
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(d / "sock"))
    s.close()
    return d


def T(*words):
    return list(words)


# words (with {d} for the fixture directory), exit status, standard error
TEST_CASES = [
    (T(), 1, b""),
    (T(""), 1, b""),
    (T("x"), 0, b""),
    (T("-f"), 0, b""),                     # one non-empty word
    (T("!"), 0, b""),
    (T("!", ""), 0, b""),
    (T("!", "x"), 1, b""),
    (T("!", "-f", "/nonexistent"), 0, b""),
    (T("-z", ""), 0, b""), (T("-z", "a"), 1, b""),
    (T("-n", ""), 1, b""), (T("-n", "a"), 0, b""),
    (T("a", "=", "a"), 0, b""), (T("a", "==", "b"), 1, b""), (T("a", "!=", "b"), 0, b""),
    (T("abc", "<", "abd"), 0, b""), (T("b", ">", "a"), 0, b""), (T("\xe9", ">", "z"), 0, b""),
    (T("-f", "=", "-f"), 0, b""),          # three words: the middle operator wins
    (T("!", "a", "=", "b"), 0, b""),
    (T("(", "a", ")"), 0, b""),
    (T("1", "-lt", "2"), 0, b""), (T("2", "-lt", "1"), 1, b""),
    (T("-5", "-le", "-5"), 0, b""), (T("3", "-ge", "4"), 1, b""), (T("3", "-gt", "2"), 0, b""),
    (T("7", "-eq", " 7 "), 0, b""), (T("", "-eq", "0"), 0, b""), (T("1", "-ne", "1"), 1, b""),
    (T("2147483647", "-gt", "-2147483648"), 0, b""),
    (T("1", "-eq", "x"), 2, b"test: x: bad number\n"),
    (T("1x", "-eq", "1"), 2, b"test: 1x: bad number\n"),
    (T("2147483648", "-gt", "1"), 2, b"test: 2147483648: out of range\n"),
    (T("a", "b"), 2, b"test: b: unknown operand\n"),
    (T("a", "-a"), 2, b"test: -a: argument expected\n"),
    (T("a", "-o", "!"), 2, b"test: !: argument expected\n"),
    (T("a", "=", "b", "-o"), 2, b"test: -o: argument expected\n"),
    (T("(", "a", "-a", "b"), 2, b"test: closing paren expected\n"),
    (T("-n", "a", "-a", "-z", ""), 0, b""),
    (T("-n", "a", "-a", "-z", "b"), 1, b""),
    (T("-z", "a", "-o", "-n", "b"), 0, b""),
    (T("x", "-o", "", "-a", ""), 0, b""),       # -a binds tighter than -o
    (T("", "-a", "", "-o", "x"), 0, b""),
    (T("!", "(", "a", "=", "a", ")"), 1, b""),
    (T("!", "!", "x", "-a", "x"), 0, b""),
    (T("{d}/full", "-nt", "{d}/empty"), 0, b""), (T("{d}/empty", "-nt", "{d}/full"), 1, b""),
    (T("{d}/empty", "-ot", "{d}/full"), 0, b""), (T("{d}/full", "-ot", "{d}/missing"), 1, b""),
    (T("{d}/link", "-ef", "{d}/full"), 0, b""), (T("{d}/empty", "-ef", "{d}/full"), 1, b""),
    (T("-e", "{d}/full"), 0, b""), (T("-e", "{d}/dangling"), 1, b""),
    (T("-f", "{d}/link"), 0, b""), (T("-f", "{d}/sticky"), 1, b""),
    (T("-d", "{d}/sticky"), 0, b""), (T("-c", "/dev/null"), 0, b""), (T("-b", "/dev/null"), 1, b""),
    (T("-p", "{d}/fifo"), 0, b""), (T("-S", "{d}/sock"), 0, b""), (T("-S", "{d}/fifo"), 1, b""),
    (T("-h", "{d}/dangling"), 0, b""), (T("-L", "{d}/link"), 0, b""), (T("-h", "{d}/full"), 1, b""),
    (T("-s", "{d}/full"), 0, b""), (T("-s", "{d}/empty"), 1, b""), (T("-s", "{d}/missing"), 1, b""),
    (T("-u", "{d}/suid"), 0, b""), (T("-u", "{d}/sgid"), 1, b""),
    (T("-g", "{d}/sgid"), 0, b""), (T("-k", "{d}/sticky"), 0, b""), (T("-k", "{d}/full"), 1, b""),
    (T("-O", "{d}/full"), 0, b""), (T("-G", "{d}/full"), 0, b""),
    (T("-t", "0"), 1, b""), (T("-t", "x"), 2, b"test: x: bad number\n"),
    (T("-r", "{d}/missing"), 1, b""), (T("-w", "{d}/missing"), 1, b""),
    (T("-x", "{d}/missing"), 1, b""),
]


@pytest.mark.parametrize("words,status,err", TEST_CASES, ids=[" ".join(c[0]) or "(none)" for c in TEST_CASES])
def test_test(files, words, status, err):
    words = [w.replace("{d}", str(files)) for w in words]
    r = run_applet("test", *words)
    assert (r.stdout, r.stderr, r.status) == (b"", err, status)
    # [ and [[ give the same result with their closing word, and prefix
    # their own name.
    for name, closing in (("[", "]"), ("[[", "]]")):
        r = run_applet(name, *(words + [closing]))
        assert (r.stdout, r.stderr, r.status) == (b"", err.replace(b"test:", name.encode() + b":"), status)


@pytest.mark.parametrize("name,words,err", [
    ("[", ["1", "-lt", "2"], b"[: missing ]\n"),
    ("[", [], b"[: missing ]\n"),
    ("[", ["a", "]]"], b"[: missing ]\n"),
    ("[[", ["a", "]"], b"[[: missing ]]\n"),
    ("[[", [], b"[[: missing ]]\n"),
])
def test_missing_closing_bracket(name, words, err):
    r = run_applet(name, *words)
    assert (r.stdout, r.stderr, r.status) == (b"", err, 2)


def test_bracket_alone_is_false():
    assert run_applet("[", "]").status == 1
    assert run_applet("[", "1", "-lt", "2", "]").status == 0
    # Called through a path, the name is still "[".
    r = run_argv0("/usr/bin/[", "x", "-eq", "1")
    assert (r.stderr, r.status) == (b"[: missing ]\n", 2)


def test_terminal_descriptor():
    master, slave = pty.openpty()
    try:
        p = subprocess.run([applet_link("test"), "-t", str(slave)], pass_fds=(slave,),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        assert p.returncode == 0
    finally:
        os.close(master)
        os.close(slave)


ACCESS_CASES = [
    # file, mode, as root: (-r, -w, -x), as nobody: (-r, -w, -x)
    ("rw", 0o644, (0, 0, 1), (0, 1, 1)),
    ("none", 0o000, (0, 0, 1), (1, 1, 1)),
    ("oexec", 0o001, (0, 0, 0), (1, 1, 0)),
    ("gexec", 0o010, (0, 0, 0), (1, 1, 1)),
    ("all", 0o777, (0, 0, 0), (0, 0, 0)),
]


@pytest.fixture(scope="module")
def open_dir():
    """A directory every user may enter, holding a copy of the program
    named test (the build tree may be closed to other users)."""
    d = tempfile.mkdtemp(prefix="vx-access-", dir="/tmp")
    try:
        os.chmod(d, 0o755)
        shutil.copy(vorlix_path(), os.path.join(d, "test"))
        os.chmod(os.path.join(d, "test"), 0o755)
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to test both the super-user and another user")
@pytest.mark.parametrize("name,mode,as_root,as_nobody", ACCESS_CASES)
def test_access(open_dir, name, mode, as_root, as_nobody):
    f = os.path.join(open_dir, name)
    open(f, "wb").close()
    os.chmod(f, mode)
    prog = os.path.join(open_dir, "test")
    got_root = tuple(run([prog, op, f]).status for op in ("-r", "-w", "-x"))
    assert got_root == as_root
    got = tuple(run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", prog, op, f]).status
                for op in ("-r", "-w", "-x"))
    assert got == as_nobody


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to hand a file to another owner")
def test_access_by_group(open_dir):
    # Owned by another user, group is one of nobody's supplementary groups.
    f = os.path.join(open_dir, "grp")
    open(f, "wb").close()
    os.chown(f, 1, 4242)
    os.chmod(f, 0o040)
    prog = os.path.join(open_dir, "test")
    base = ["setpriv", "--reuid=65534", "--regid=65534"]
    assert run(base + ["--groups=4242", prog, "-r", f]).status == 0
    assert run(base + ["--clear-groups", prog, "-r", f]).status == 1
    assert run(["setpriv", "--reuid=65534", "--regid=4242", "--clear-groups", prog, "-r", f]).status == 0

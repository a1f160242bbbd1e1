"""The line editor on a real pseudo-terminal, through a small driver that
logs each line it returns. Terminal output is compared byte for byte (the
pty turns each newline into CR LF)."""
import os
import subprocess

import pytest

import vxtest as vx

LEFT, RIGHT, UP, DOWN, HOME, END = b"\033[D", b"\033[C", b"\033[A", b"\033[B", b"\033[H", b"\033[F"


class Editor:
    def __init__(self, tmp_path, rows=24, cols=80, path=None, cwd=None):
        driver = os.path.join(vx.build_dir(), "tests", "drivers", "lineedit_driver")
        self.log = tmp_path / "lines.log"
        argv = [driver, str(self.log)] + ([path] if path is not None else [])
        self.t = vx.spawn_pty(argv, rows=rows, cols=cols, cwd=cwd or str(tmp_path))
        self.t.read_until(b"> ")

    def lines(self):
        """The results so far: (count, text, errno)."""
        out = []
        if self.log.exists():
            for line in self.log.read_text().splitlines():
                n, hexed, err = line.split(" ")
                out.append((int(n), bytes.fromhex(hexed), int(err.split("=")[1])))
        return out

    def wait_lines(self, count):
        import time
        deadline = time.monotonic() + 30
        while len(self.lines()) < count:
            assert time.monotonic() < deadline, self.t.output
            time.sleep(0.02)
        return self.lines()

    def close(self):
        self.t.close()


@pytest.fixture
def editor(tmp_path):
    made = []

    def make(**kw):
        e = Editor(tmp_path, **kw)
        made.append(e)
        return e
    yield make
    for e in made:
        e.close()


def test_insert_in_the_middle_exact_bytes(editor):
    e = editor()
    e.t.send(b"echo abd" + LEFT + b"c\r")
    assert e.t.read_until(b"\r\n> ") == b"echo abd\bcd\bd\r\n> "
    assert e.wait_lines(1)[0] == (10, b"echo abcd\n", 0)


@pytest.mark.parametrize("keys,expect", [
    (b"abc\x04", b"abc"),                         # Ctrl-D at the end deletes nothing
    (b"abc" + LEFT + b"\x04", b"ab"),             # Ctrl-D under the cursor deletes
    (b"abc\x7f", b"ab"),                          # DEL
    (b"abc\x08\x08", b"a"),                       # backspace
    (b"one two  \x17", b"one "),                  # Ctrl-W: blanks, then the word
    (b"abc" + HOME + b"X", b"Xabc"),
    (b"abc" + b"\033[1~" + b"X" + b"\033[4~" + b"Y", b"XabcY"),
    (b"abc" + HOME + b"\033[3~", b"bc"),
    (b"abc" + HOME + RIGHT + b"X" + END + b"Z", b"aXbcZ"),
    (b"ab\033OD" + b"X", b"aXb"),                 # ESC O works like ESC [
    (b"a\x01\x02b", b"ab"),                       # other control bytes are ignored
    (b"a\xe9b", b"a\xe9b"),                       # bytes from 128 are inserted ...
    (b"a\x9bb", b"ab"),                           # ... except 155
])
def test_editing_keys(editor, keys, expect):
    e = editor()
    e.t.send(keys + b"\r")
    n, text, _ = e.wait_lines(1)[0]
    assert text == (expect + b"\n" if expect else b"\n")


def test_bell_on_unknown_sequences(editor):
    e = editor()
    e.t.send(b"\033[Z\033[5x\033x")
    e.t.read_until(b"\x07\x07\x07")


def test_ctrl_d_on_empty_line_and_ctrl_c(editor):
    e = editor()
    e.t.send(b"partial\x03")
    e.t.read_until(b"partial\r\n> ")
    e.t.send(b"\x04")
    lines = e.wait_lines(2)
    assert lines[0] == (0, b"", 0)
    assert lines[1] == (-1, b"", 0)
    assert e.t.wait(10) == 0


def test_line_limit_1022(editor):
    e = editor()
    e.t.send(b"x" * 1030 + b"\r")
    n, text, _ = e.wait_lines(1)[0]
    assert text == b"x" * 1022 + b"\n" and n == 1023


def test_history_keeps_15_lines_and_rings_past_the_oldest(editor):
    e = editor()
    for i in range(16):
        e.t.send(b"cmd%d\r" % i)
    e.wait_lines(16)
    e.t.read_until(b"cmd15\r\n> ")
    e.t.send(UP * 15)
    e.t.read_until(b"cmd1\033[J")
    e.t.send(UP)
    e.t.read_until(b"\x07")
    e.t.send(b"\r")
    assert e.wait_lines(17)[16][1] == b"cmd1\n"
    e.t.read_until(b"\r\n> ")
    # Up redraws from the prompt: carriage return, prompt, line, clear.
    e.t.send(UP)
    assert e.t.read_until(b"\033[J") == b"\r> cmd1\033[J"
    e.t.send(DOWN + b"\r")
    assert e.wait_lines(18)[17][1] == b"\n"


def test_edits_of_recalled_lines_stay_in_their_slots(editor):
    e = editor()
    e.t.send(b"first\rsecond\r")
    e.wait_lines(2)
    e.t.send(UP + UP + b"X" + DOWN + UP)  # edit "first", go down, come back
    e.t.read_until(b"firstX\033[J")
    e.t.send(b"\r")
    assert e.wait_lines(3)[2][1] == b"firstX\n"


def test_back_over_whole_rows_lands_on_the_right_row(editor):
    # 20 columns, prompt of 2: 39 characters, Home, 17 times Right, insert:
    # the cursor then goes back exactly one row to column 0.
    e = editor(cols=20)
    e.t.send(b"a" * 39)
    e.t.send(HOME + RIGHT * 17)
    e.t.read_available(quiet=0.5)
    e.t.send(b"Z")
    # The redraw ends one row up at column 0, and nothing follows it.
    out = e.t.read_until(b"\r\033[1A")
    out += e.t.read_available()
    assert out.endswith(b"\r\033[1A"), out
    e.t.send(b"\r")
    assert e.wait_lines(1)[0][1] == b"a" * 17 + b"Z" + b"a" * 22 + b"\n"


@pytest.fixture
def tree(tmp_path):
    d = tmp_path / "work"
    (d / "dir1").mkdir(parents=True)
    (d / "dir2").mkdir()
    (d / "my file").write_text("x")
    (d / "file1").write_text("x")
    (d / "other").write_text("x")
    (d / ".hidden").write_text("x")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name in ("zzcmd", "zzcat", "zzcut"):
        p = bindir / name
        p.write_text("#!/bin/false\n")
        p.chmod(0o755)
    return d, bindir


@pytest.mark.parametrize("typed,expect", [
    (b"cat fi", b"cat file1 "),            # file mode, unique: trailing space
    (b"cat my", b"cat my\\ file "),        # blanks are escaped
    (b"cat 'my", b"cat my\\ file "),       # an opening quote is replaced
    (b"cd d", b"cd dir"),                  # directory mode: common prefix only
    (b"cd di", b"cd dir"),
    (b"zzcm", b"zzcmd "),                  # command mode from the path
    (b"ls dir1/../fi", b"ls dir1/../file1 "),
    (b"echo x; zzcm", b"echo x; zzcmd "),  # a new command after ;
    (b"cat < ot", b"cat < other "),
])
def test_completion(editor, tree, typed, expect):
    d, bindir = tree
    e = editor(path=str(bindir), cwd=str(d))
    e.t.send(typed + b"\t\r")
    assert e.wait_lines(1)[0][1] == expect + b"\n"


def test_completion_of_a_directory_gives_slash(editor, tree):
    d, bindir = tree
    e = editor(path=str(bindir), cwd=str(d))
    e.t.send(b"ls " + str(d).encode() + b"/dir1\t\r")
    assert e.wait_lines(1)[0][1] == b"ls " + str(d).encode() + b"/dir1/\n"


def test_cd_offers_only_directories(editor, tree):
    d, bindir = tree
    e = editor(path=str(bindir), cwd=str(d))
    e.t.send(b"cd \t")
    e.t.read_until(b"\x07")
    e.t.read_until(b"\r> cd dir\033[J")  # the common prefix is inserted
    e.t.send(b"\t")
    listing = e.t.read_until(b"> cd dir")
    assert b"dir1/" in listing and b"dir2/" in listing
    assert b"file1" not in listing and b".hidden" not in listing


def test_double_tab_lists_in_columns_and_redraws(editor, tree):
    d, bindir = tree
    e = editor(path=str(bindir), cwd=str(d), cols=20)
    e.t.send(b"zz\t")
    e.t.read_until(b"\x07")
    e.t.read_available()
    e.t.send(b"\t")
    out = e.t.read_until(b"\033[J")
    # width of a column: longest (5) + 2 = 7, two columns in 20, two rows.
    assert out == b"\r\nzzcat  zzcut\r\nzzcmd\r\n\r> zzc\033[J", out


def test_window_size_change_redraws(editor):
    e = editor(cols=80)
    e.t.send(b"hello")
    e.t.read_until(b"hello")
    e.t.set_size(24, 40)
    e.t.proc.send_signal(__import__("signal").SIGWINCH)
    e.t.read_until(b"\r> hello\033[J")
    e.t.send(b"\r")
    assert e.wait_lines(1)[0][1] == b"hello\n"


def test_not_a_terminal_reads_plainly_and_leaves_the_rest(tmp_path):
    driver = os.path.join(vx.build_dir(), "tests", "drivers", "lineedit_driver")
    log = tmp_path / "log"
    r = vx.run([driver, str(log)], input=b"one\ntwo\n")
    assert r.stdout == b"> > > "
    lines = [l.split(" ")[:2] for l in log.read_text().splitlines()]
    assert lines == [["4", b"one\n".hex()], ["4", b"two\n".hex()], ["-1", ""]]


def test_not_a_terminal_takes_only_its_line(tmp_path):
    # Unbuffered reading: after one line the rest is still in the pipe for
    # the next reader of the same descriptor.
    driver = os.path.join(vx.build_dir(), "tests", "drivers", "lineedit_driver")
    rfd, wfd = os.pipe()
    os.write(wfd, b"one\ntwo\n")
    os.close(wfd)
    try:
        proc = subprocess.run([driver, str(tmp_path / "log")], stdin=rfd,
                              stdout=subprocess.PIPE, timeout=10,
                              env=vx.base_env(LINEEDIT_MAX_LINES="1"))
        assert proc.stdout == b"> "
        assert os.read(rfd, 100) == b"two\n"
    finally:
        os.close(rfd)

"""The interactive shell inside tmux (a private server on its own -L socket,
killed in teardown): the screen and cursor after wrapped lines, a move back
over whole rows, a resize while editing, and job control as a user sees it
on the screen."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from shtty import session_members
from vxshell import bin_dir

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


class Tmux:
    def __init__(self, tmp_path, cols=80, rows=24):
        self.sock = "vxsh-%d-%d" % (os.getpid(), id(self) & 0xffff)
        env = {"PATH": bin_dir() + ":/bin:/usr/bin", "TERM": "screen", "PS1": "$ ",
               "HOME": str(tmp_path)}
        envargs = ["env", "-i"] + ["%s=%s" % kv for kv in env.items()]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(cols), "-y", str(rows),
                  "-c", str(tmp_path), *envargs, os.path.join(bin_dir(), "sh"), "-i")
        self.pid = None
        try:
            self.tmux("set-option", "-g", "status", "off")
            self.pid = int(self.tmux("display-message", "-p", "#{pane_pid}").strip())
            self.wait_screen(lambda s: s.startswith("$"))
        except BaseException:
            self.close()
            raise

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock] + list(args), check=True, timeout=20,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "0")

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "-t", "0", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def wait_screen(self, cond, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if cond(s):
                return s
            if time.monotonic() > deadline:
                raise AssertionError("screen never matched:\n" + s)
            time.sleep(0.02)

    def wait_cursor(self, pos, timeout=30):
        """Wait until the cursor is at `pos` (x, y); its position on failure."""
        deadline = time.monotonic() + timeout
        while self.cursor() != pos and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.cursor()

    def wait_command(self, name, timeout=30):
        """Wait until `name` runs in the pane's foreground."""
        deadline = time.monotonic() + timeout
        while self.tmux("display-message", "-p", "-t", "0", "#{pane_current_command}").strip() != name:
            assert time.monotonic() < deadline, self.screen()
            time.sleep(0.02)

    def close(self):
        try:
            if self.pid:
                for pid in session_members(self.pid) + [self.pid]:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        finally:
            subprocess.run(["tmux", "-L", self.sock, "kill-server"], timeout=20,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                os.unlink(os.path.join(self.tmux_dir(), self.sock))
            except OSError:
                pass

    @staticmethod
    def tmux_dir():
        return os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), "tmux-%d" % os.getuid())


@pytest.fixture
def tmux(tmp_path):
    made = []

    def make(**kw):
        t = Tmux(tmp_path, **kw)
        made.append(t)
        return t
    yield make
    for t in made:
        t.close()


def test_home_over_whole_rows_lands_on_the_first_row(tmux):
    t = tmux(cols=20)
    t.keys("PS1=", "Enter")
    t.wait_screen(lambda s: s.split("\n")[1] == "")
    t.keys("-l", "echo " + "a" * 35)           # 40 characters: two full rows
    # The screen shows the row before the editor has echoed all of it.
    t.wait_screen(lambda s: s.split("\n")[2] == "a" * 20)
    assert t.wait_cursor((0, 3)) == (0, 3)
    t.keys("Home")
    assert t.wait_cursor((0, 1)) == (0, 1)
    t.keys("-l", "X")
    # Until the redraw is complete (its first character shows before the rest).
    want = ["Xecho aaaaaaaaaaaaaa", "a" * 20, "a"]
    s = t.wait_screen(lambda s: s.split("\n")[1:4] == want)
    assert s.split("\n")[1:4] == want, s


def test_resize_while_editing_redraws(tmux):
    t = tmux(cols=80)
    line = "echo " + " ".join("w%02d" % i for i in range(15))   # 64 characters
    t.keys("-l", line)
    t.wait_screen(lambda s: "w14" in s)
    t.tmux("resize-window", "-t", "0", "-x", "40", "-y", "24")
    # Until the redraw is complete: the screen shows it while it is drawn.
    s = t.wait_screen(lambda s: s.split("\n")[0].startswith("$ echo") and len(s.split("\n")[0]) <= 40
                      and "".join(s.split("\n")[:2]).startswith("$ " + line))
    top = s.split("\n")
    assert (top[0] + top[1]).startswith("$ " + line), s
    want = ((2 + len(line)) % 40, (2 + len(line)) // 40)
    assert t.wait_cursor(want) == want
    t.keys("Enter")
    s = t.wait_screen(lambda s: "w00 w01" in s.split("\n")[2])
    assert s.split("\n")[2] == line[5:40 + 5].rstrip(), s


def test_job_control_on_the_screen(tmux):
    t = tmux()
    t.keys("sleep 40", "Enter")
    t.wait_command("sleep")
    t.keys("C-z")
    s = t.wait_screen(lambda s: "Stopped" in s and "sleep 40" in s.split("\n")[1])
    assert s.split("\n")[1] == "^Z[1]+  Stopped                    sleep 40"
    t.keys("bg", "Enter")
    t.wait_screen(lambda s: "[1] sleep 40" in s)
    t.keys("jobs -l", "Enter")
    s = t.wait_screen(lambda s: [l for l in s.split("\n") if l.startswith("[1]+  ") and "Running" in l
                                 and l.endswith("sleep 40")])
    line = [l for l in s.split("\n") if l.startswith("[1]+  ")][-1]
    head = "[1]+  %s Running" % line.split()[1]
    assert line == head + " " * (33 - len(head)) + "sleep 40", s
    t.keys("fg", "Enter")
    t.wait_screen(lambda s: s.rstrip("\n").split("\n")[-1] == "sleep 40")
    t.wait_command("sleep")
    t.keys("C-c")
    t.wait_screen(lambda s: s.rstrip("\n").split("\n")[-1] == "$")
    t.keys("echo status $?", "Enter")
    t.wait_screen(lambda s: "status 130" in s)

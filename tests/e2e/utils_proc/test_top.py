"""top: the exact layout against a made-up /proc whose counters move between
the two readings, screen mode, the old meminfo layout, errors, and a run
over real processes in a fresh PID namespace."""
import os
import re
import shutil
import threading

import pytest

from vxproc import (FakeProcess as P, cmdline, cpu_line, make_tree, replace_file,
                    run_beside_sleeper, write_process)
from vxtest import Sandbox, applet_link, make_temp_dir, sandbox_call, vorlix_path

HEADER = b"  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND"
MEM = b"Mem: 60000K used, 40000K free, 0K shrd, 2000K buff, 10000K cached\n"
LOAD = b"Load average: 0.42 0.36 0.30\n"
IDLE_CPU = b"CPU:   0% usr   0% sys   0% nice   0% idle   0% io   0% irq   0% softirq\n"


def run_top(tree, *args, timeout=30):
    return Sandbox(root=True, binds=[(tree, "/proc", True)]).run(["top"] + list(args),
                                                                 executable=vorlix_path(),
                                                                 timeout=timeout)


BEFORE = [
    P(1, "init", cmdline("/sbin/init"), ppid=0, vsz_kb=1000, utime=60, stime=40),
    P(100, "httpd", cmdline("/usr/sbin/httpd", "-p", "80"), state="R", vsz_kb=10000, utime=800, stime=200),
    P(200, "celmond", cmdline("celmond", "xemv"), nice=-5, vsz_kb=50000, utime=10, stime=10),
    P(300, "ferryd", cmdline("ferryd"), vsz_kb=200000, utime=5, stime=5),
    P(2, "kthreadd", b"", ppid=0, stime=7),
    P(400, "sleep", cmdline("sleep", "y" * 60), nice=5, vsz_kb=2000, utime=1, stime=1),
    P(600, "gone", cmdline("gone"), vsz_kb=4000, utime=9, stime=9),
]
# 0.1 seconds later: 400 busy ticks of 1000, shared out 200/100/60/40; one
# process ended, a new one (with ticks of its own) began.
AFTER = [
    P(1, "init", cmdline("/sbin/init"), ppid=0, vsz_kb=1000, utime=80, stime=60),
    P(100, "httpd", cmdline("/usr/sbin/httpd", "-p", "80"), state="R", vsz_kb=10000, utime=950, stime=250),
    P(200, "celmond", cmdline("celmond", "xemv"), nice=-5, vsz_kb=50000, utime=60, stime=60),
    P(300, "ferryd", cmdline("ferryd"), vsz_kb=200000, utime=35, stime=35),
    P(2, "kthreadd", b"", ppid=0, stime=7),
    P(400, "sleep", cmdline("sleep", "y" * 60), nice=5, vsz_kb=2000, utime=1, stime=1),
    P(500, "new", cmdline("new"), vsz_kb=3000, utime=500),
]
CPU_BEFORE = cpu_line(1000, 50, 500, 8000, 100)
CPU_AFTER = cpu_line(1300, 50, 600, 8500, 200)


def moving_tree():
    """The tree holds BEFORE, and "stat" is a FIFO. When top opens it for
    its first reading, the writer swaps in AFTER and a plain "stat" with the
    later counters, then hands over the first counters: top's second
    reading then sees the later state, with no timing involved."""
    tree = make_temp_dir("proc")
    make_tree(tree, BEFORE, stat=None)
    fifo = os.path.join(tree, "stat")
    os.mkfifo(fifo)

    def writer():
        try:
            fd = os.open(fifo, os.O_WRONLY)
        except OSError:
            return
        try:
            shutil.rmtree(os.path.join(tree, "600"))
            for p in AFTER:
                write_process(tree, p)
            replace_file(fifo, CPU_AFTER)
            os.write(fd, CPU_BEFORE.encode())
        finally:
            os.close(fd)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    return tree, t, fifo


def test_batch_layout():
    tree, writer, fifo = moving_tree()
    try:
        r = run_top(tree, "-b", "-n", "1")
    finally:
        if writer.is_alive():   # top never opened the FIFO: release the writer
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.join(5)
    assert (r.stderr, r.status) == (b"", 0)
    assert r.stdout == (
        MEM
        + b"CPU:  30% usr  10% sys   0% nice  50% idle  10% io   0% irq   0% softirq\n"
        + LOAD + HEADER
        + b"\n  100     1 root     R    10000  10%  20% /usr/sbin/httpd -p 80 "
        + b"\n  200     1 root     S <  50000  50%  10% celmond xemv "
        + b"\n  300     1 root     S     195m 200%   6% ferryd "
        + b"\n    1     0 root     S     1000   1%   4% /sbin/init "
        + b"\n  500     1 root     S     3000   3%   0% new "
        + b"\n  400     1 root     S N   2000   2%   0% sleep " + b"y" * 31
        + b"\n    2     0 root     SW       0   0%   0% [kthreadd]"
        + b"\n\n")


OLD_MEMINFO = ("        total:    used:    free:  shared: buffers:  cached:\n"
               "Mem:  102400000 61440000 40960000 0 2048000 10240000\n"
               "Swap:         0        0        0\n")


def static_tree(count=25, meminfo=OLD_MEMINFO):
    tree = make_temp_dir("proc")
    procs = [P(10 + i, "p%d" % i, cmdline("p%d" % i), vsz_kb=1000 * (i + 1), utime=i) for i in range(count)]
    return make_tree(tree, procs, stat=cpu_line(5, 0, 5, 90), meminfo=meminfo)


def rows(numbers):
    # Unchanged counters: every CPU share is 0; sorted by size.
    out = b""
    for i in numbers:
        vsz = 1000 * (i + 1)
        out += b"\n%5d     1 root     S  %7d %3d%%   0%% p%d " % (10 + i, vsz, (vsz * 131 + 65536) >> 17, i)
    return out


def test_screen_mode_shows_twenty_rows():
    r = run_top(static_tree(), "-n", "2", "-d", "0")
    assert (r.stderr, r.status) == (b"", 0)
    screen = (b"\033[H\033[J" + MEM + IDLE_CPU + LOAD + b"\033[7m" + HEADER + b"\033[0m"
              + rows(range(24, 4, -1)) + b"\r")
    assert r.stdout == screen * 2 + b"\n"


def test_batch_mode_shows_all_rows_and_options_without_dash():
    r = run_top(static_tree(), "-n", "1", "b")
    assert (r.stderr, r.status) == (b"", 0)
    assert r.stdout == MEM + IDLE_CPU + LOAD + HEADER + rows(range(24, -1, -1)) + b"\n\n"


def test_meminfo_without_optional_keys():
    # No MemShared, Buffers or Cached at all: 0.
    r = run_top(static_tree(1, meminfo="MemTotal: 1000 kB\nMemFree: 250 kB\n"), "-b", "-n", "1")
    assert r.stdout.startswith(b"Mem: 750K used, 250K free, 0K shrd, 0K buff, 0K cached\n")


@pytest.mark.parametrize("what,args,err", [
    ("no-processes", ["-b", "-n", "1"], b"top: no process info in /proc\n"),
    ("bad-stat", ["-b", "-n", "1"], b"top: failed to read /proc/stat\n"),
    ("ok", ["-b", "-n", "x"], b"top: invalid number 'x'\n"),
    ("ok", ["-b", "-d", "70000", "-n", "1"], b"top: number 70000 is not in 0..65535 range\n"),
])
def test_errors(what, args, err):
    tree = static_tree(0 if what == "no-processes" else 1)
    if what == "bad-stat":
        replace_file(os.path.join(tree, "stat"), "cpu  1 2 3\n")
    r = run_top(tree, *args)
    assert (r.stdout, r.stderr, r.status) == (b"", err, 1)


def test_real_processes_in_pid_namespace():
    top = applet_link("top")
    sleeper, _, out, err, status = sandbox_call(run_beside_sleeper, [top, "-b", "-n", "1"], timeout=180)
    assert (err, status) == (b"", 0)
    lines = out.split(b"\n")
    assert re.fullmatch(rb"Mem: \d+K used, \d+K free, \d+K shrd, \d+K buff, \d+K cached", lines[0])
    assert re.fullmatch(rb"CPU:(  *\d+% [a-z]+){7}", lines[1]) and lines[1].endswith(b"softirq")
    # The first 14 characters of /proc/loadavg: with a load of 10 or more
    # the third figure is cut.
    # The third figure may be cut anywhere, even before its point.
    m = re.fullmatch(rb"Load average: (\d+\.\d\d \d+\.\d\d(?: (?:\d+(?:\.\d{0,2})?)?)?)", lines[2])
    assert m, lines[2]
    assert len(m.group(1)) == 14 or re.fullmatch(rb"\d+\.\d\d \d+\.\d\d \d+\.\d\d", m.group(1)), lines[2]
    assert len(lines[2]) <= len(b"Load average: ") + 14
    assert lines[3] == HEADER and lines[-2:] == [b"", b""]
    procs = lines[4:-2]
    assert 3 <= len(procs) <= 4 and all(len(line) <= 79 for line in procs)
    # A loaded machine may still be paging the fresh sleeper in (D).
    assert any(re.fullmatch(rb" *%d +1 root     [RSD]   +\d+ +\d+%% +\d+%% sleep 100 " % sleeper, line)
               for line in procs)

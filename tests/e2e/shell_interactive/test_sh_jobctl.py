"""Job control on a pseudo-terminal: Ctrl-Z of a foreground job, jobs and
jobs -l layouts, bg, fg with the terminal handed over, kill %1, Ctrl-C of
a foreground job, the stopped-jobs warning, job spec errors and a shell
started in the background of its terminal (SIGTTIN until it is put in
front)."""
import os
import signal
import sys
import time

from shtty import Shell
from vxshell import bin_dir


def pad(text, width=33):
    return text + b" " * max(1, width - len(text))


def gone(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    return True
        except OSError:
            return True
        time.sleep(0.01)
    return False


def stop_foreground(s, line, comm="sleep"):
    s.t.send(line + b"\r")
    s.t.read_until(line + b"\r\n")
    pg = s.wait_foreground(comm)
    s.t.send(b"\x1a")
    return pg, s.prompt()


def test_stop_bg_fg_and_interrupt(shell):
    s = shell()
    pg, out = stop_foreground(s, b"sleep 40")
    assert out == b"^Z" + pad(b"[1]+  Stopped") + b"sleep 40\r\n$ "
    assert pg != s.t.pid and s.foreground() == s.t.pid     # the terminal is back
    assert s.run("echo $?") == b"%d\r\n" % (128 + signal.SIGTSTP)
    assert s.run("jobs -l") == pad(b"[1]+  %d Stopped" % pg) + b"sleep 40\r\n"
    assert s.run("jobs -p %1") == b"%d\r\n" % pg
    assert s.run("bg") == b"[1] sleep 40\r\n"
    assert s.run("jobs") == pad(b"[1]+  Running") + b"sleep 40\r\n"
    s.t.send(b"fg %sl\r")
    assert s.t.read_until(b"sleep 40\r\n") == b"fg %sl\r\nsleep 40\r\n"
    assert s.wait_foreground("sleep") == pg
    s.t.send(b"\x03")
    assert s.prompt() == b"^C\r\n$ "
    assert gone(pg)
    assert s.run("echo $?; jobs") == b"130\r\n"


def test_kill_job_and_done_notice(shell):
    s = shell()
    assert s.run("sleep 40 & sleep 41 &") == b""
    pgs = s.run("jobs -p").split()
    assert len(pgs) == 2
    assert s.run("jobs") == (pad(b"[2]+  Running") + b"sleep 41\r\n" +
                             pad(b"[1]-  Running") + b"sleep 40\r\n")
    # The notice comes at the first prompt after the job has ended: the
    # one right after the kill if the job dies quickly enough, else the next.
    out = s.run("kill %1")
    assert gone(int(pgs[1]))
    out += s.run("")
    assert out == pad(b"[1]-  Terminated") + b"sleep 40\r\n"
    assert s.run("jobs") == pad(b"[2]+  Running") + b"sleep 41\r\n"
    out = s.run("kill %2; fg %1")
    assert gone(int(pgs[0]))
    out += s.run("")
    assert out.endswith(b"fg: No such job: %1\r\n" + pad(b"[2]+  Terminated") + b"sleep 41\r\n"), out


def test_pipeline_listing_with_pids(shell):
    s = shell()
    s.t.send(b"sleep 40 | sleep 41\r")
    s.t.read_until(b"sleep 41\r\n")
    pg = s.wait_foreground("sleep")
    s.t.send(b"\x1a")
    s.prompt()
    lines = s.run("jobs -l").split(b"\r\n")
    second = int(lines[1].split()[0])
    assert lines[0] == pad(b"[1]+  %d Stopped" % pg) + b"sleep 40 |"
    assert lines[1] == pad(b"      %d " % second) + b"sleep 41"
    assert s.run("jobs") == pad(b"[1]+  Stopped") + b"sleep 40 | sleep 41\r\n"


def test_exit_warns_once_about_stopped_jobs(shell):
    s = shell()
    pg, _ = stop_foreground(s, b"sleep 40")
    assert s.run("exit 3") == b"You have stopped jobs.\r\n"
    assert s.run("true") == b""        # one command in between: warned again
    assert s.run("exit 3") == b"You have stopped jobs.\r\n"
    s.t.send(b"exit 4\r")
    assert s.t.wait() == 4
    # Left behind in an orphaned group, the stopped job gets SIGHUP.
    assert gone(pg)


def test_end_of_input_with_a_stopped_job(shell):
    s = shell()
    stop_foreground(s, b"sleep 40")
    s.t.send(b"\x04")
    assert s.prompt() == b"You have stopped jobs.\r\n$ "
    s.t.send(b"\x04")
    assert s.t.wait() == 128 + signal.SIGTSTP


def test_started_in_the_background_waits_for_the_terminal(tmp_path):
    wrap = ("import os, signal, sys\n"
            "pid = os.fork()\n"
            "if pid == 0:\n"
            "    os.setpgid(0, 0)\n"
            "    os.execv(sys.argv[1], sys.argv[1:])\n"
            "try:\n"
            "    os.setpgid(pid, pid)\n"
            "except PermissionError:\n"
            "    pass  # the child has set it and run the shell already\n"
            "_, st = os.waitpid(pid, os.WUNTRACED)\n"
            "print('stopped by', signal.Signals(os.WSTOPSIG(st)).name, flush=True)\n"
            "os.tcsetpgrp(0, pid)\n"
            "os.kill(pid, signal.SIGCONT)\n"
            "_, st = os.waitpid(pid, 0)\n"
            "sys.exit(os.waitstatus_to_exitcode(st))\n")
    s = Shell(tmp_path, argv=[sys.executable, "-c", wrap, os.path.join(bin_dir(), "sh"), "-i"])
    try:
        assert s.prompt() == b"stopped by SIGTTIN\r\n$ "
        assert s.run("echo $-") == b"smi\r\n"
        s.t.send(b"exit 6\r")
        assert s.t.wait() == 6
    finally:
        s.close()

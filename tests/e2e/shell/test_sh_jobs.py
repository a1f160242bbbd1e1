"""Jobs and signals without job control: the job listing, background
commands reading /dev/null and ignoring SIGINT, SIGINT ending a script,
traps run at safe points, kill of jobs, wait."""
import os
import re
import signal
import subprocess
import time

import pytest

import vxtest
from vxshell import check, sh_env, sh_run


def test_jobs_listing_formats():
    # Long sleeps: every job must still be running when listed, however slow
    # the machine; the kill ends them.
    r = sh_run("sleep 30 & sleep 30 | sleep 30 & jobs; jobs -p; jobs -l %1; kill %1 %2; wait")
    lines = r.stdout.decode().split("\n")
    # Most recent first; without job control the command texts are empty.
    assert lines[0] == "[2]+  Running" + " " * 20 + " | "
    assert lines[1] == "[1]-  Running" + " " * 20
    assert re.fullmatch(r"\d+", lines[2]) and re.fullmatch(r"\d+", lines[3])
    m = re.fullmatch(r"\[1\]-  (\d+) Running( +)", lines[4])
    assert m and len(lines[4]) == 33, lines[4]
    assert m.group(1) == lines[3] or m.group(1) == lines[2]


def test_done_job_listed_once():
    # The loop's foreground sleeps reap the job; kill -0 fails once it is reaped.
    r = sh_run("(exit 3) & p=$!; while kill -0 $p 2>/dev/null; do sleep 0.05; done; jobs; jobs")
    assert r.stdout == b"[1]+  Done(3)" + b" " * 20 + b"\n", r


def test_background_reads_dev_null_and_ignores_int():
    r = sh_run("cat & wait; echo end", stdin=b"must not be read\n")
    assert r.stdout == b"end\n"
    r = sh_run("sh -c 'kill -INT $$; echo alive' & wait $!; echo $?")
    assert r.stdout == b"alive\n0\n", r


def test_fg_needs_job_control():
    check({"script": "sleep 0 & fg", "err": "sh: fg: line 1: job %% not created under job control\n",
           "status": 2})


def start_shell(script):
    env = ["%s=%s" % kv for kv in sh_env().items()]
    d = vxtest.make_temp_dir("shsig")
    return subprocess.Popen(["env", "-i"] + env + ["sh", "-c", script], cwd=d,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_output(p, marker):
    buf = b""
    while marker not in buf:
        chunk = os.read(p.stdout.fileno(), 100)
        assert chunk, buf
        buf += chunk
    return buf


@pytest.mark.parametrize("script,expect_status,expect_out", [
    ("echo go; while :; do :; done", -signal.SIGINT, b""),
    ("echo go; sleep 20; echo no", -signal.SIGINT, b""),
    ("trap 'echo caught; exit 5' INT; echo go; while :; do :; done", 5, b"caught\n"),
    ("trap 'echo caught' INT; echo go; sleep 20; echo after", 0, b"caught\nafter\n"),
    ("trap '' INT; echo go; sleep 1; echo after", 0, b"after\n"),
])
def test_sigint(script, expect_status, expect_out):
    p = start_shell(script)
    try:
        wait_output(p, b"go\n")
        # Until the child runs sleep: before its exec it may still carry the
        # shell's own handlers, and the interrupt would be lost.
        deadline = time.monotonic() + 30
        while ("sleep" in script and not _running_sleep(p.pid) and p.poll() is None
               and time.monotonic() < deadline):
            time.sleep(0.02)
        # The shell and its foreground child, as a terminal would. The child
        # is looked up first: once signalled, the shell may start the trap's
        # own commands (echo is a program here), which must not be hit.
        children = _children(p.pid)
        p.send_signal(signal.SIGINT)   # by pid, only while not reaped
        for pid in children:
            try:
                os.kill(pid, signal.SIGINT)
            except ProcessLookupError:
                pass   # ended meanwhile
        out, _ = p.communicate(timeout=60)
        assert (p.returncode, out) == (expect_status, expect_out)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def _running_sleep(pid):
    for child in _children(pid):
        try:
            with open("/proc/%d/comm" % child) as f:
                if f.read().strip() == "sleep":
                    return True
        except OSError:
            pass
    return False


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def test_trap_runs_after_foreground_command():
    # The signal comes while cat, in the foreground, runs: the writer's open
    # of the fifo waits for cat's, and cat ends only after the kill.
    d = vxtest.make_temp_dir("shtrap")
    os.mkfifo(os.path.join(d, "f"))
    r = sh_run("trap 'echo trap' USR1; (exec 3>f; kill -USR1 $$; echo x >&3) & cat f; echo after; wait",
               cwd=d)
    assert r.stdout == b"x\ntrap\nafter\n", r

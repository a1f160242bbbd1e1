"""kill and killall. Everything that sends a signal runs inside a fresh
user + PID namespace and signals only processes the test started there."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from vxtest import Sandbox, applet_argv, applet_link, make_temp_dir, run_applet, sandbox_call

# ---- Command line, lists, messages --------------------------------------------------

MESSAGE_CASES = [
    # applet, arguments, stdout, stderr, status
    ("kill", [], b"", b"kill: you need to specify whom to kill\n", 1),
    ("kill", ["-9"], b"", b"kill: you need to specify whom to kill\n", 1),
    ("kill", ["-TERM"], b"", b"kill: you need to specify whom to kill\n", 1),
    ("killall", [], b"", b"killall: you need to specify whom to kill\n", 1),
    ("killall", ["-q", "-HUP"], b"", b"killall: you need to specify whom to kill\n", 1),
    ("kill", ["-l", "9", "HUP", "137"], b"KILL\n1\nKILL\n", b"", 0),
    ("kill", ["-l", "sigterm", "Int", "0"], b"15\n2\nEXIT\n", b"", 0),
    ("kill", ["-l", "15", "nosuch", "9"], b"TERM\n", b"kill: unknown signal 'nosuch'\n", 1),
    ("kill", ["-l", "9x"], b"", b"kill: unknown signal '9x'\n", 1),
    ("killall", ["-l", "3"], b"QUIT\n", b"", 0),
    ("kill", ["-nosuch", "1"], b"", b"kill: bad signal name 'nosuch'\n", 1),
    ("killall", ["-q", "-nosuch", "x"], b"", b"killall: bad signal name 'nosuch'\n", 1),
    ("kill", ["x", "1y", ""], b"", b"kill: bad pid 'x'\nkill: bad pid '1y'\nkill: bad pid ''\n", 3),
    ("kill", ["-9", "--", "x"], b"", b"kill: bad pid '--'\nkill: bad pid 'x'\n", 2),
    ("killall", ["-q", "vx-nosuch-name"], b"", b"", 1),
]


@pytest.mark.parametrize("name,args,out,err,status", MESSAGE_CASES)
def test_messages(name, args, out, err, status):
    # None of these may signal anything; should one ever do so, it happens
    # inside a fresh PID namespace (pid 1 there is the sandbox's own).
    r = Sandbox().run(applet_argv(name, *args))
    assert (r.stdout, r.stderr, r.status) == (out, err, status)


def test_list_all_signals():
    r = run_applet("kill", "-l")
    names = r.stdout.decode().split("\n")
    assert r.status == 0 and r.stderr == b""
    assert names[:3] == ["HUP", "INT", "QUIT"] and names[-1] == ""
    assert {"KILL", "TERM", "USR1", "USR2", "CHLD", "STOP", "CONT"} <= set(names)
    assert "EXIT" not in names


def test_killall_q_alone_shows_usage():
    r = run_applet("killall", "-q")
    assert r.status == 1 and r.stdout == b"" and b"Usage: killall" in r.stderr


# ---- In a sandbox: real signals to our own processes ----------------------------------

USR1_NAMES = ("-SIGUSR1", "-usr1", "-USR1", "-sigusr1", "-Usr1")


def _start_sleepers(n, argv0="sleep", executable=None, **kw):
    return [subprocess.Popen([argv0, "100"], executable=executable or shutil.which("sleep"), **kw)
            for _ in range(n)]


def _run(argv):
    p = subprocess.run(argv, capture_output=True, timeout=30)
    return p.stdout, p.stderr, p.returncode


def _ended(procs):
    out = []
    for p in procs:
        try:
            out.append(p.wait(timeout=10))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            out.append("alive")
    return out


def _alive(p):
    time.sleep(0.05)
    return p.poll() is None


def _settle(probe, done, timeout=10):
    """probe() until done(value) holds or the time is up; the last value."""
    deadline = time.monotonic() + timeout
    value = probe()
    while not done(value) and time.monotonic() < deadline:
        time.sleep(0.02)
        value = probe()
    return value


def _group_members(pgid):
    return [int(x) for x in subprocess.run(["pgrep", "-g", str(pgid)], capture_output=True,
                                           text=True).stdout.split()]


def _gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def sandboxed_kill(kill, killall):
    results = {}

    # The same signal however it is named (its number differs between this
    # machine and the target, so only names here).
    for signame in USR1_NAMES:
        (p,) = _start_sleepers(1)
        results[signame] = (_run([kill, signame, str(p.pid)]), _ended([p]))

    # Default TERM, several pids, -0 only probes.
    ps = _start_sleepers(2)
    results["default"] = (_run([kill] + [str(p.pid) for p in ps]), _ended(ps))
    (p,) = _start_sleepers(1)
    r = _run([kill, "-0", str(p.pid)])
    results["probe"] = (r, _alive(p))
    results["probe-end"] = (_run([kill, "-9", str(p.pid)]), _ended([p]))

    # A failing pid among good ones: counted, the others still signalled.
    ps = _start_sleepers(1)
    results["mixed"] = (_run([kill, "-HUP", "99999", str(ps[0].pid)]), _ended(ps))

    # Process groups: "-PGID" after the signal, and " -PGID" (as the
    # shell passes a job) as the first operand.
    for form in ("-%d", " -%d"):
        leader = subprocess.Popen(["/bin/sh", "-c", "sleep 100 & sleep 100 & wait"], start_new_session=True)
        # The group is complete once the shell has started both children.
        members = _settle(lambda: _group_members(leader.pid), lambda ms: len(ms) >= 3)
        args = [kill, "-TERM", form % leader.pid] if form == "-%d" else [kill, form % leader.pid]
        r = _run(args)
        leader.wait(timeout=10)
        # A signalled child may take a moment to be scheduled and die.
        gone = _settle(lambda: all(_gone(m) for m in members), bool)
        results["group" + form] = (r, len(members), gone)

    # The status counts failures, capped at 255.
    for n in (3, 256, 300):
        results["count%d" % n] = _run([kill] + [str(90000 + i) for i in range(n)])[2]
    return results


def test_kill_in_sandbox():
    kill = applet_link("kill")
    res = sandbox_call(sandboxed_kill, kill, None, timeout=180)
    ok = (b"", b"", 0)
    for signame in USR1_NAMES:
        assert res[signame] == (ok, [-signal.SIGUSR1]), signame
    assert res["default"] == (ok, [-signal.SIGTERM, -signal.SIGTERM])
    assert res["probe"] == (ok, True)
    assert res["probe-end"] == (ok, [-signal.SIGKILL])
    assert res["mixed"] == ((b"", b"kill: cannot kill pid 99999: No such process\n", 1), [-signal.SIGHUP])
    for form in ("-%d", " -%d"):
        r, members, gone = res["group" + form]
        assert r == ok and members == 3 and gone, form
    assert (res["count3"], res["count256"], res["count300"]) == (3, 255, 255)


def sandboxed_killall(killall, bindir):
    results = {}
    name15 = os.path.join(bindir, "abcdefghijklmno")
    name14 = os.path.join(bindir, "abcdefghijklmn")

    # A kernel name of 15 characters (it may be cut) is not compared; the
    # command line is.
    (p,) = _start_sleepers(1, argv0="vx-other", executable=name15)
    results["by-comm-15"] = (_run([killall, "abcdefghijklmno"]), _alive(p))
    results["by-cmd"] = (_run([killall, "-HUP", "vx-other"]), _ended([p]))

    # 14 characters: the kernel name matches even with another argv[0].
    ps = _start_sleepers(2, argv0="vx-x", executable=name14)
    results["by-comm-14"] = (_run([killall, "-q", "-KILL", "abcdefghijklmn"]), _ended(ps))

    # A full path in argv[0]: its last component.
    ps = _start_sleepers(1, argv0="/some/where/vx-path")
    results["by-path"] = (_run([killall, "vx-path"]), _ended(ps))

    results["none"] = _run([killall, "vx-nosuch", "vx-nosuch2"])
    results["none-q"] = _run([killall, "-q", "vx-nosuch"])
    # Its own process matches but is never signalled.
    results["self"] = _run([killall, "killall"])
    results["self-kill"] = _run([killall, "-9", "killall"])
    return results


def test_killall_in_sandbox():
    bindir = make_temp_dir("killall-bin")
    for n in ("abcdefghijklmno", "abcdefghijklmn"):
        shutil.copy(shutil.which("sleep"), os.path.join(bindir, n))
    res = sandbox_call(sandboxed_killall, applet_link("killall"), bindir, timeout=180)
    ok = (b"", b"", 0)
    assert res["by-comm-15"] == ((b"", b"killall: abcdefghijklmno: no process killed\n", 1), True)
    assert res["by-cmd"] == (ok, [-signal.SIGHUP])
    assert res["by-comm-14"] == (ok, [-signal.SIGKILL, -signal.SIGKILL])
    assert res["by-path"] == (ok, [-signal.SIGTERM])
    assert res["none"] == (b"", b"killall: vx-nosuch: no process killed\n"
                           b"killall: vx-nosuch2: no process killed\n", 2)
    assert res["none-q"] == (b"", b"", 1)
    assert res["self"] == ok
    assert res["self-kill"] == ok

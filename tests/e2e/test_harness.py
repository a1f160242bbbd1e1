"""The test helpers themselves: the sandbox guard, the sandbox's isolation,
the pseudo-terminal driver, the network namespace helpers and the clean-up
of processes on time-out."""
import os
import re
import subprocess
import time

import pytest

import vxnet
import vxsandbox
import vxtest as vx


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


# ---- The guard ---------------------------------------------------------------

# Namespace sets that are not a sandbox: the stage must refuse before it
# runs anything.
PARTIAL = [
    pytest.param([], id="no-namespaces"),
    pytest.param(["unshare", "--user", "--map-root-user", "--mount"], id="user+mount"),
    pytest.param(["unshare", "--user", "--map-root-user", "--mount", "--net", "--ipc"],
                 id="no-pid-namespace"),
    pytest.param(["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
                  "--ipc"], id="no-net-namespace"),
]


@pytest.mark.parametrize("prefix", PARTIAL)
def test_guard_refuses_outside_a_sandbox(prefix, tmp_path):
    marker = tmp_path / "ran"
    sb = vx.Sandbox()
    full = sb.argv(["/usr/bin/touch", str(marker)])
    stage = full[full.index(vxsandbox.PYTHON):]
    try:
        res = vx.run(["timeout", "-s", "KILL", "30"] + prefix + stage)
    finally:
        sb.cleanup()
    assert res.status == 125, res
    assert b"vxsandbox: refusing to run:" in res.stderr
    assert not marker.exists()


def test_require_sandbox_refuses_in_the_test_process():
    with pytest.raises(vx.SandboxError):
        vx.require_sandbox()
    with pytest.raises(vx.SandboxError):
        vx.require_sandbox(userns=False)
    assert not vx.in_sandbox()


def test_guard_passes_inside_and_command_is_child_of_pid1(tmp_path):
    marker = tmp_path / "ran"
    res = vx.sandbox_sh('echo "$$ $PPID"; touch %s' % marker)
    assert (res.status, res.stderr) == (0, b"")
    pid, ppid = map(int, res.stdout.split())
    assert ppid == 1 and 1 < pid < 100
    assert marker.exists()
    res = vx.sandbox_sh('echo "$$ $PPID"', as_pid1=True)
    assert (res.status, res.stdout) == (0, b"1 0\n")


def test_sandbox_call_runs_as_pid1_in_new_namespaces():
    def inside(x):
        vx.require_sandbox()
        return os.getpid(), vxsandbox.ns_ids(), x * 2

    pid, ns, doubled = vx.sandbox_call(inside, 21)
    assert (pid, doubled) == (1, 42)
    for kind in ("pid", "net", "mnt", "user", "ipc"):
        assert ns[kind] != vx.OUTER_NS[kind]

    def fails():
        raise KeyError("inside")
    with pytest.raises(KeyError, match="inside"):
        vx.sandbox_call(fails)


# ---- Isolation ---------------------------------------------------------------

def test_sandbox_statuses_and_time_limit():
    assert vx.sandbox_sh("exit 7").status == 7
    assert vx.sandbox_sh("kill -TERM $$").status == -15
    began = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired):
        vx.sandbox_run(["sleep", "60"], timeout=2)
    assert time.monotonic() - began < 15


def test_kill_all_inside_reaches_no_outside_process():
    with vx.start(["sleep", "60"]) as outside:
        # The inner test of $$ is a second lock on top of the guard.
        res = vx.sandbox_sh('[ $$ -lt 100 ] && kill -9 -1; echo done')
        assert res.status == 0
        assert outside.alive()


def test_own_etc_files_and_minimal_root(tmp_path):
    with open("/etc/resolv.conf", "rb") as f:
        host_resolv = f.read()
    script = ("cat /etc/resolv.conf /etc/hosts /etc/inittab; "
              "touch /usr/vx-probe 2>/dev/null && echo usr-writable; "
              "test -e %s && echo host-tmp-visible; "
              "echo x > /tmp/scratch && cat /tmp/scratch; "
              "test -x %s && echo program-visible" % (tmp_path, vx.vorlix_path()))
    res = vx.sandbox_sh(script, root=True, files={"/etc/inittab": "::sysinit:/bin/true\n"},
                        hosts="127.0.0.1\tlocalhost\n10.1.2.3\tgw\n")
    assert res.status == 0, res
    assert res.stdout == (b"nameserver 127.0.0.1\n127.0.0.1\tlocalhost\n10.1.2.3\tgw\n"
                          b"::sysinit:/bin/true\nx\nprogram-visible\n")
    with open("/etc/resolv.conf", "rb") as f:
        assert f.read() == host_resolv
    assert not os.path.exists("/usr/vx-probe")


def test_run_kills_the_whole_group_on_time_out():
    with pytest.raises(subprocess.TimeoutExpired) as info:
        # Time enough for the shell to report its child, however loaded the machine.
        vx.run(["/bin/sh", "-c", "sleep 60 & echo $!; wait"], timeout=5)
    pid = int(info.value.output.split()[0])
    deadline = time.monotonic() + 30
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not _alive(pid)


# ---- Pseudo-terminals -------------------------------------------------------

def test_pty_round_trip_with_cat():
    with vx.spawn_pty(["/bin/cat"]) as t:
        t.send(b"hello\r")
        # The terminal echoes the line (CR shown as CR LF), then cat writes it.
        assert t.read_until(b"hello\r\nhello\r\n") == b"hello\r\nhello\r\n"
        t.send(b"\xff\x01raw")
        t.send_eof()   # ends the unterminated line: cat gets and writes it
        t.send_eof()   # end of file at the start of a line
        assert t.wait(30) == 0
        assert t.read_to_eof().endswith(b"\xff\x01raw")


def test_pty_is_the_controlling_terminal_and_cleanup_kills():
    # Also through a sandbox with its own root: the terminal stays the
    # program's controlling terminal.
    sb = vx.Sandbox(root=True)
    with sb.pty(["/bin/sh", "-c", "read x </dev/tty; echo got:$x; exit 3"]) as t:
        t.sendline("abc")
        t.read_until(b"got:abc")
        assert t.wait(30) == 3
    with vx.spawn_pty(["/bin/sh", "-c", "stty size; trap '' HUP TERM INT; exec sleep 60"], rows=30, cols=100) as t:
        assert t.read_until(re.compile(rb"\d+ \d+\r\n")) == b"30 100\r\n"
        pid = t.pid
    assert not _alive(pid)
    with pytest.raises(vx.PtyTimeout):
        with vx.spawn_pty(["/bin/cat"]) as t:
            t.read_until(b"never", timeout=0.3)


# ---- Network namespaces --------------------------------------------------------

PY = "/usr/bin/python3"
SERVER = """
import socket, sys
s = socket.socket(); s.bind(("10.213.0.2", 4099)); s.listen(1)
print("ready", flush=True)
c, peer = s.accept(); c.sendall(b"pong from " + peer[0].encode() + b"\\n"); c.close()
"""
CLIENT = ("import socket,sys; c = socket.create_connection((\"10.213.0.2\", 4099), 5); "
          "sys.stdout.buffer.write(c.recv(100))")


def test_netns_veth_and_cleanup():
    host_links = vx.run(["ip", "-o", "link", "show"]).stdout
    with vx.netns(count=2) as (a, b):
        names = (a.name, b.name)
        assert all(re.fullmatch(r"vxt-%d-\d+" % os.getpid(), n) for n in names)
        vx.veth(a, b, addr_a="10.213.0.1/24", addr_b="10.213.0.2/24")
        # The link drops what is sent until the kernel has brought it up.
        vxnet.wait_oper_up(a, "veth0")
        vxnet.wait_oper_up(b, "veth1")
        with b.start([PY, "-c", SERVER]) as server:
            server.wait_for_output(b"ready\n")
            res = a.run("cat /etc/resolv.conf; exec %s -c '%s'" % (PY, CLIENT))
            assert res.status == 0, res
            assert res.stdout == b"nameserver 127.0.0.1\npong from 10.213.0.1\n"
        # The veth ends live only in the two namespaces.
        assert vx.run(["ip", "-o", "link", "show"]).stdout == host_links
        assert b"veth1" in b.ip("-o", "link", "show").stdout
    for n in names:
        assert not vxsandbox.netns_exists(n)


def test_stale_netns_of_dead_processes_are_removed():
    dead = subprocess.Popen(["true"])
    dead.wait()
    # Names under a prefix of this test's own: every other test process
    # cleans up the usual prefix on its first use, perhaps right now, and
    # would take (or half-create) the stale one from under this test.
    prefix = "%sh%d-" % (vx.NETNS_PREFIX, os.getpid())
    stale = "%s%d-1" % (prefix, dead.pid)
    live = "%s%d-1" % (prefix, os.getpid())
    try:
        for name in (stale, live):
            subprocess.run(["ip", "netns", "add", name], check=True)
        removed = vx.remove_stale_netns(prefix)
        assert removed == [stale]
        assert not vxsandbox.netns_exists(stale)
        assert vxsandbox.netns_exists(live)
    finally:
        for name in (stale, live):
            if vxsandbox.netns_exists(name):
                subprocess.run(["ip", "netns", "del", name])

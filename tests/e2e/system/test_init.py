"""init as process 1 of fresh namespaces, in a chroot holding the applets.
Everything that signals all processes or reboots runs only there."""
import os
import re
import signal
import time

import pytest

import vxtest as vx
import vxsystem


def boot(root, **kw):
    """init as process 1 on a pty the test holds."""
    box = vx.Sandbox(chroot=root, as_pid1=True, timeout=kw.pop("timeout", 120))
    return box.pty(["init"], executable="/bin/vorlix", env={"TERM": "vt100"}, **kw)


def wait_for_file_text(root, path, pattern, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            text = vxsystem.read(root, path)
        except FileNotFoundError:
            text = b""
        if re.search(pattern, text, re.S):
            return text
        assert time.monotonic() < deadline, "%r not in %s: %r" % (pattern, path, text)
        time.sleep(0.05)


def ns_init_pid(root):
    """The host pid of the init running in the chroot `root`."""
    for p in (int(d) for d in os.listdir("/proc") if d.isdigit()):
        try:
            with open("/proc/%d/status" % p) as f:
                st = f.read()
            if re.search(r"^NSpid:\s+\d+\s+1$", st, re.M) and os.readlink("/proc/%d/root" % p) == root:
                return p
        except OSError:
            continue
    raise AssertionError("init not found")


def test_builtin_actions_without_inittab(tmp_path):
    # rcS is a script whose interpreter is echo: it shows that it ran.
    root = vxsystem.make_firmware_root(tmp_path, files={
        "/etc/init.d/rcS": ("#!/bin/echo rcS-ran\n", 0o755)})
    with boot(root) as t:
        t.read_until(b"rcS-ran /etc/init.d/rcS")
        t.read_until(b"\nPlease press Enter to activate this console. ")
        # The other consoles do not exist: logged with the error, retried.
        log = wait_for_file_text(root, "/dev/tty5",
                                 rb"(\rCan't open /dev/tty2: No such file or directory\n.*){2}")
        assert b"\rCan't open /dev/tty3: No such file or directory\n" in log
        t.read_until(b"\rCan't open /dev/tty4: No such file or directory\r\n")
        # Enter starts the console shell; when it ends it is asked for again.
        t.send(b"\r")
        t.send(b"exit\r")
        t.read_until(b"Please press Enter to activate this console. ")


def test_inittab_actions_respawn_and_bad_lines(tmp_path):
    inittab = (
        "# comment\n"
        "\n"
        "  ::sysinit:/bin/mkdir /tmp/sysinit-ran\n"
        "::wait:/bin/echo wait-ran\n"
        "::once:/bin/echo once-ran\n"
        "tty9::respawn:/bin/echo never\n"
        "::respawn:/bin/echo respawned\n"
        "::bogus:/bin/echo x\n"
        "id:only-two\n"
        "::respawn:\n"
    )
    root = vxsystem.make_firmware_root(tmp_path, files={"/etc/inittab": inittab})
    with boot(root) as t:
        out = t.read_until(b"respawned\r\n")
        assert b"wait-ran" in out
        t.read_until(b"respawned\r\n")  # restarted about once a second
        log = wait_for_file_text(root, "/dev/tty5", rb"Scheduling it for restart")
        assert re.search(rb"\rprocess '/bin/echo respawned' \(pid \d+\) exited\. Scheduling it for restart\.\n", log)
        for bad in (b"::bogus:/bin/echo x", b"id:only-two", b"::respawn:"):
            assert b"\rBad inittab entry: " + bad + b"\n" in log
            assert b"Bad inittab entry: " + bad + b"\r\n" in t.output
        assert b"\rCan't open /dev/tty9: No such file or directory\n" in log
        assert os.path.isdir(os.path.join(root, "tmp", "sysinit-ran"))
        # Process listings show "init" with no arguments.
        with open("/proc/%d/cmdline" % ns_init_pid(root), "rb") as f:
            assert f.read().rstrip(b"\0") == b"init"


def test_reload_on_hangup_starts_added_and_drops_removed(tmp_path):
    root = vxsystem.make_firmware_root(tmp_path, files={
        "/etc/inittab": "::respawn:/bin/echo first\n"})
    with boot(root) as t:
        t.read_until(b"first\r\n")
        with open(root + "/etc/inittab", "w") as f:
            f.write("::respawn:/bin/echo second\n")
        init_pid = ns_init_pid(root)
        os.kill(init_pid, signal.SIGHUP)
        t.read_until(b"second\r\n")
        log = wait_for_file_text(root, "/dev/tty5", rb"\rreloading /etc/inittab\n")
        t.read_until(b"second\r\n")
        tail = t.read_available(quiet=1.5)
        assert b"first" not in tail
        assert log.count(b"reloading") == 1


def test_reboot_runs_the_shutdown_sequence_and_ends_the_namespace(tmp_path):
    inittab = (
        "::shutdown:/bin/echo shutting-down\n"
        "::once:/sbin/reboot\n"
        "::respawn:/bin/mkdir /tmp/respawn-dir\n"
    )
    root = vxsystem.make_firmware_root(tmp_path, files={"/etc/inittab": inittab})
    with boot(root) as t:
        t.read_until(b"shutting-down\r\n")
        t.read_until(b"\rThe system is going down NOW!\r\n")
        t.read_to_eof(timeout=60)
        status = t.wait(timeout=30)
    log = vxsystem.read(root, "/dev/tty5")
    expected = [b"\rThe system is going down NOW!\n",
                b"\rSending SIGTERM to all processes\n",
                b"\rSending SIGKILL to all processes\n",
                b"\rRequesting system reboot\n"]
    pos = 0
    for line in expected:
        i = log.find(line, pos)
        assert i >= 0, (line, log)
        pos = i + len(line)
    # The kernel ends a namespace's init with SIGHUP for a restart.
    assert status == -signal.SIGHUP, status


@pytest.mark.parametrize("applet,what", [("halt", b"halt"), ("poweroff", b"poweroff")])
def test_halt_and_poweroff_through_init(tmp_path, applet, what):
    root = vxsystem.make_firmware_root(tmp_path, files={
        "/etc/inittab": "::once:/sbin/%s\n" % applet})
    with boot(root) as t:
        t.read_to_eof(timeout=60)
        status = t.wait(timeout=30)
    log = vxsystem.read(root, "/dev/tty5")
    assert b"\rRequesting system " + what + b"\n" in log
    # Halt and power-off end a namespace's init with SIGINT.
    assert status == -signal.SIGINT, status


def test_init_refuses_to_run_as_an_ordinary_process():
    r = vx.run_applet("init")
    assert r.status == 1
    assert r.stderr.startswith(vx.BANNER)
    assert b"Usage: init \n" in r.stderr

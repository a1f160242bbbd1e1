"""halt, poweroff, reboot and insmod. The kernel calls are answered by strace
(the call is never made) inside fresh namespaces."""
import re
import signal

import pytest

import vxtest as vx

PROLOGUE = r"""
mkdir -p /tmp/bin
for a in halt poweroff reboot insmod; do ln -sf "$VORLIX" /tmp/bin/$a; done
PATH=/tmp/bin:/usr/bin:/bin
"""


def sandboxed(script):
    r = vx.Sandbox(root=True).run(["/bin/sh", "-c", PROLOGUE + script],
                                  env=vx.base_env(VORLIX=vx.vorlix_path()))
    return r


@pytest.mark.parametrize("applet,cmd", [
    ("halt", b"LINUX_REBOOT_CMD_HALT"),
    ("poweroff", b"LINUX_REBOOT_CMD_POWER_OFF"),
    ("reboot", b"LINUX_REBOOT_CMD_RESTART"),
])
def test_force_calls_the_kernel(applet, cmd):
    r = sandboxed("strace -qq -e trace=reboot,sync -e inject=reboot:retval=0 -o /tmp/t %s -f; "
                  "echo status=$?; cat /tmp/t; strace -qq -e trace=reboot,sync -e inject=reboot:retval=0 "
                  "-o /tmp/t2 %s -f -n; cat /tmp/t2" % (applet, applet))
    out = r.stdout.split(b"\n")
    assert out[0] == b"status=0", r.stderr
    assert out[1].startswith(b"sync()")
    assert out[2].startswith(b"reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, " + cmd + b")")
    # -n: no sync.
    assert out[3].startswith(b"reboot(") and b"sync" not in out[3], out


@pytest.mark.parametrize("applet", ["halt", "poweroff", "reboot"])
def test_a_root_linuxrc_gets_the_signal_instead_of_init(applet):
    status = 128 + {"halt": signal.SIGUSR1, "poweroff": signal.SIGUSR2, "reboot": signal.SIGTERM}[applet]
    # halt looks for the name: it may only run once the child has become linuxrc.
    r = sandboxed("ln -s /bin/sleep /tmp/linuxrc; /tmp/linuxrc 30 & pid=$!; "
                  "until [ \"$(cat /proc/$pid/comm)\" = linuxrc ]; do sleep 0.01; done; "
                  "%s -n; echo rc=$?; wait $pid; echo linuxrc=$?" % applet)
    assert r.stdout == b"rc=0\nlinuxrc=%d\n" % status, r.stderr


def test_delay_is_a_number():
    r = sandboxed("halt -d x -f")
    assert r.status == 1
    assert r.stderr == b"halt: invalid number 'x'\n"


INSMOD = "strace -qq -e trace=init_module -e inject=init_module:%s -o /tmp/t insmod "


def test_insmod_parameter_string():
    r = sandboxed("printf 'ELFDATA' > /tmp/m.ko; " + INSMOD % "retval=0" +
                  "/tmp/m.ko a=1 'b=x y' c=; echo status=$?; cat /tmp/t")
    out = r.stdout.split(b"\n")
    assert out[0] == b"status=0", r.stderr
    assert re.match(rb'init_module\(0x[0-9a-f]+, 7, "a=1 \\"b=x y\\" c= "\) = 0', out[1]), out[1]


@pytest.mark.parametrize("error,text", [
    ("ENOENT", b"unknown symbol in module"),
    ("ESRCH", b"module has wrong symbol version"),
    ("ENOEXEC", b"invalid module format"),
    ("EINVAL", b"invalid parameters"),
    ("EEXIST", b"File exists"),
])
def test_insmod_errors(error, text):
    r = sandboxed("printf x > /tmp/m.ko; " + INSMOD % ("error=" + error) + "/tmp/m.ko")
    assert r.status == 1
    assert r.stderr == b"insmod: cannot insert '/tmp/m.ko': " + text + b"\n"


def test_insmod_usage_and_missing_file():
    r = sandboxed("insmod")
    assert r.status == 1 and b"Usage: insmod " in r.stderr
    r = sandboxed("insmod /tmp/none.ko")
    assert r.status == 1
    assert r.stderr == b"insmod: can't open '/tmp/none.ko': No such file or directory\n"

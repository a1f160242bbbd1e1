"""mount and umount in fresh user, mount and PID namespaces with their own
tmpfs root; nothing here touches the machine's own mounts."""
import os
import re
import tempfile

import pytest

import vxtest as vx

PROLOGUE = r"""
set -u
mkdir -p /tmp/bin
for a in mount umount; do ln -sf "$VORLIX" /tmp/bin/$a; done
PATH=/tmp/bin:/usr/bin:/bin
"""


def sandboxed(script, files=None, **kw):
    box = vx.Sandbox(root=True, files=files or {}, dirs=["/mnt", "/a", "/b"], **kw)
    r = box.run(["/bin/sh", "-c", PROLOGUE + script], env=vx.base_env(VORLIX=vx.vorlix_path()))
    return r


def test_listing_matches_proc_mounts():
    r = sandboxed("""
mount -t tmpfs -o size=1m,mode=700 none /mnt
echo ==all; mount
echo ==tmpfs; mount -t tmpfs
echo ==proc; while read dev dir type opts rest; do echo "$dev on $dir type $type ($opts)"; done </proc/mounts
""")
    assert r.status == 0, r.stderr
    out = r.stdout.decode()
    all_, rest = out.split("==all\n")[1].split("==tmpfs\n")
    tmpfs, proc = rest.split("==proc\n")
    assert all_ == proc
    assert tmpfs.splitlines() == [l for l in proc.splitlines() if " type tmpfs " in l]
    assert "none on /mnt type tmpfs (rw,relatime,size=1024k,mode=700" in all_


@pytest.mark.parametrize("script,check", [
    # --word arguments are -o options; a directory as device is bound.
    ("echo data > /a/f; mount --bind /a /b; cat /b/f", b"data\n"),
    ("echo data > /a/f; mount /a /b; cat /b/f", b"data\n"),
    # The type from /etc/filesystems when none is given.
    ("mount none /mnt && grep ' /mnt ' /proc/mounts | cut -d' ' -f3", b"tmpfs\n"),
    # The last fstab line for the directory wins; command-line options added.
    ("mount /mnt -o mode=750 && grep ' /mnt ' /proc/mounts | cut -d' ' -f4",
     b"rw,relatime,size=2048k,mode=750\n"),
    # Remount from /proc/mounts, whose access-time words are flags.
    ("mount -t tmpfs none /mnt && mount -o remount,ro /mnt && grep ' /mnt ' /proc/mounts | cut -d' ' -f4",
     b"ro,relatime\n"),
    ("mount -t tmpfs none /mnt && mount -o remount -r /mnt && grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -c1-2",
     b"ro\n"),
])
def test_single_mounts(script, check):
    files = {"/etc/filesystems": "# comment\n*\n\n  tmpfs\n",
             "/etc/fstab": "none /mnt tmpfs size=1m 0 0\nnone /mnt tmpfs size=2m 0 0\n"}
    r = sandboxed(script, files=files)
    assert r.status == 0, r.stderr
    assert r.stdout.replace(b",inode64", b"") == check  # newer kernels add inode64


def test_mount_all_skips_noauto_and_swap_and_counts_failures():
    fstab = ("none /mnt tmpfs size=1m 0 0\n"
             "none /a tmpfs noauto 0 0\n"
             "/dev/sw none swap sw 0 0\n"
             "none /nonexistent1 tmpfs defaults 0 0\n"
             "none /nonexistent2 tmpfs defaults 0 0\n"
             "proc /b proc defaults 0 0\n")
    r = sandboxed("mount -a; echo status=$?; cut -d' ' -f2 /proc/mounts | grep -E '^/(mnt|a|b)$'",
                  files={"/etc/fstab": fstab})
    assert r.stdout == b"status=2\n/mnt\n/b\n"
    assert r.stderr == (b"mount: mounting none on /nonexistent1 failed: No such file or directory\n"
                        b"mount: mounting none on /nonexistent2 failed: No such file or directory\n")
    r = sandboxed("mount -a -t proc; echo status=$?; cut -d' ' -f2 /proc/mounts | grep -E '^/(mnt|b)$'",
                  files={"/etc/fstab": fstab})
    assert r.stdout == b"status=0\n/b\n"


@pytest.mark.parametrize("script,status,err", [
    ("mount /nowhere", 1, b"mount: can't find /nowhere in /etc/fstab\n"),
    ("mount -t tmpfs none /nonexistent", 1, b"mount: mounting none on /nonexistent failed: No such file or directory\n"),
    ("mount a b c", 1, None),
    ("mount --private /nonexistent", 1, b"mount: /nonexistent: No such file or directory\n"),
    ("rm -f /etc/fstab; mount -a", 1, b"mount: cannot read /etc/fstab: No such file or directory\n"),
])
def test_mount_errors(script, status, err):
    r = sandboxed(script, files={"/etc/fstab": "\n"})
    assert r.status == status, r.stderr
    if err is None:
        assert r.stderr.startswith(vx.BANNER) and b"Usage: mount " in r.stderr
    else:
        assert r.stderr == err


def test_sharing_flags_in_their_own_call():
    r = sandboxed("mount -t tmpfs none /mnt && mount --make-shared /mnt 2>/dev/null; "
                  "mount --shared /mnt && grep -c ' /mnt .*shared:' /proc/self/mountinfo")
    assert r.stdout == b"1\n", r.stderr


def test_not_root_gets_the_permission_message():
    # An unprivileged mount is refused by the kernel: nothing changes.
    d = tempfile.mkdtemp(prefix="vx-mount-", dir="/tmp")
    os.chmod(d, 0o755)
    link_dir = tempfile.mkdtemp(prefix="vx-mount-bin-", dir="/tmp")
    os.chmod(link_dir, 0o755)
    os.symlink(vx.vorlix_path(), os.path.join(link_dir, "mount"))
    try:
        r = vx.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    os.path.join(link_dir, "mount"), "-t", "tmpfs", "none", d])
    finally:
        os.rmdir(d)
        os.unlink(os.path.join(link_dir, "mount"))
        os.rmdir(link_dir)
    assert r.status == 1
    assert r.stderr == b"mount: permission denied. (are you root?)\n"


def test_write_protected_device_retries_read_only():
    # The kernel's first answer is faked as "read-only file system".
    strace = "strace -f -qq -e trace=mount -e inject=mount:error=EROFS:when=1"
    r = sandboxed(strace + " -o /tmp/trace mount -t tmpfs none /mnt; echo status=$?; "
                  "grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -c1-2; cat /tmp/trace >&2")
    assert r.stdout == b"status=0\nro\n", r.stderr
    assert b"is write-protected" not in r.stderr
    assert b"MS_RDONLY" in r.stderr.split(b"\n")[1]
    r = sandboxed(strace + " -o /dev/null mount -t tmpfs -o loud none /mnt")
    assert r.status == 0
    assert r.stderr == b"mount: none is write-protected, mounting read-only\n"


def test_umount_all_in_reverse_order_and_by_device():
    r = sandboxed("""
mount -t tmpfs one /mnt; mount -t tmpfs two /a; mount -t tmpfs one /b
strace -qq -e trace=umount2 -o /tmp/trace umount one; echo status=$?
cut -d' ' -f1 /proc/mounts | grep -E '^(one|two)$'
mount -t tmpfs one /mnt
strace -qq -e trace=umount2 -o /tmp/trace2 umount -a -t tmpfs; echo status=$?
grep -c tmpfs /proc/mounts
cat /tmp/trace /tmp/trace2 >&2
""")
    out = r.stdout.decode().splitlines()
    assert out[0] == "status=0" and out[1] == "two"
    trace = [l for l in r.stderr.decode().splitlines() if l.startswith("umount2")]
    # Every mount of "one", newest first; then all tmpfs mounts newest first.
    assert trace[0].startswith('umount2("/b"') and trace[1].startswith('umount2("/mnt"')
    order = [re.match(r'umount2\("([^"]+)"', l).group(1) for l in trace[2:]]
    assert order[:2] == ["/mnt", "/a"]
    assert order[-1] == "/"


def test_umount_busy_remounts_read_only():
    r = sandboxed("""
mount -t tmpfs busyfs /mnt
cd /mnt && (sleep 30 &) ; cd /
sleep 0.2
umount -r /mnt; echo status=$?
grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -c1-2
umount /mnt; echo status=$?
umount /nonexistent; echo status=$?
""")
    assert r.stdout == b"status=0\nro\nstatus=1\nstatus=1\n"
    assert r.stderr == (b"umount: busyfs busy - remounted read-only\n"
                        b"umount: cannot umount /mnt: Device or resource busy\n"
                        b"umount: cannot umount /nonexistent: No such file or directory\n")


def test_umount_needs_an_operand():
    r = vx.run_applet("umount")
    assert r.status == 1 and b"Usage: umount " in r.stderr


@pytest.mark.parametrize("opt,flag,inject,status,err", [
    ("-f", "MNT_FORCE", "when=1", 0, b""),
    ("-l", "MNT_DETACH", "when=1", 0, b""),
    ("-fl", "MNT_DETACH", "when=1", 0, b""),
    ("-f", "MNT_FORCE", "when=1+", 1,
     b"umount: forced umount of /mnt failed!\numount: cannot umount /mnt: Device or resource busy\n"),
])
def test_umount_force_and_lazy_retry(opt, flag, inject, status, err):
    r = sandboxed("mount -t tmpfs none /mnt; strace -qq -e trace=umount2 -e inject=umount2:error=EBUSY:%s "
                  "-o /tmp/t umount %s /mnt; echo status=$?; cat /tmp/t >&2" % (inject, opt))
    assert r.stdout == b"status=%d\n" % status
    lines = r.stderr.split(b"\n")
    n = err.count(b"\n")
    assert b"\n".join(lines[:n]) + (b"\n" if n else b"") == err
    trace = lines[n:]
    assert trace[0].startswith(b'umount2("/mnt", 0)')
    assert trace[1].startswith(b'umount2("/mnt", %s)' % flag.encode())

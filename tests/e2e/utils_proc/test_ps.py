"""ps: against a made-up /proc (exact lines) and against processes the test
starts in a fresh PID namespace."""
import os
import re

from vxproc import FakeProcess as P, cmdline, cpu_line, make_tree, run_beside_sleeper
from vxtest import Sandbox, applet_link, make_temp_dir, sandbox_call, vorlix_path

HEADER = b"  PID  Uid        VSZ Stat Command\n"


def run_on_tree(tree, *args):
    return Sandbox(root=True, binds=[(tree, "/proc", True)]).run(["ps"] + list(args),
                                                                 executable=vorlix_path())


def test_made_up_proc_tree():
    tree = make_temp_dir("proc")
    procs = [
        P(1, "init", cmdline("/sbin/init"), ppid=0, vsz_kb=1200),
        P(2, "kthreadd", b"", ppid=0),                               # kernel thread
        P(7, "a)b", b"", state="Z"),                                 # zombie, ")" in the name
        P(42, "celmond", cmdline("celmond", "xemv"), nice=-5, vsz_kb=50000),
        P(43, "sleep", cmdline("sleep", "x" * 100), nice=5, vsz_kb=2000, state="T"),
        P(44, "ferryd", cmdline("/usr/sbin/ferryd", "-c", "/etc/ferryd.conf"), vsz_kb=1234567),
        P(45, "tabs", b"a\tb\nc\0d\0"),
    ]
    make_tree(tree, procs, stat=cpu_line(1, 2, 3, 4))
    owner = b"root    "
    if os.geteuid() == 0:
        # An id outside the namespace's map shows as the overflow id, nobody.
        os.chown(os.path.join(tree, "44"), 65534, 65534)
        owner = b"nobody  "
    r = run_on_tree(tree, "ignored", "-ef")
    assert (r.stderr, r.status) == (b"", 0)
    assert r.stdout.startswith(HEADER)
    lines = sorted(r.stdout[len(HEADER):].split(b"\n"))
    assert lines == sorted([
        b"",
        b"    1 root       1200 S   /sbin/init ",
        b"    2 root            SW  [kthreadd]",
        b"    7 root            Z   [a)b]",
        b"   42 root      50000 S < celmond xemv ",
        b"   43 root       2000 T N sleep " + b"x" * 47,              # 79 columns
        b"   44 " + owner + b" 1234567 S   /usr/sbin/ferryd -c /etc/ferryd.conf ",
        b"   45 root            SW  a b c d ",
    ])


def test_real_processes_in_pid_namespace():
    ps = applet_link("ps")
    sleeper, me, out, err, status = sandbox_call(run_beside_sleeper, [ps], timeout=180)
    assert (err, status) == (b"", 0)
    lines = out.split(b"\n")
    assert lines[0] + b"\n" == HEADER and lines[-1] == b""
    by_pid = {int(line.split()[0]): line for line in lines[1:-1]}
    # Only the sandbox's own processes: its first process, the test's
    # sleeper and ps itself.
    assert me in by_pid and sleeper in by_pid and len(by_pid) <= 4
    # A loaded machine may still be paging the fresh sleeper in (D).
    assert re.fullmatch(rb" *%d root +\d+ [RSD]   sleep 100 " % sleeper, by_pid[sleeper])
    ps_line = [line for line in by_pid.values() if line.endswith(ps.encode() + b" ")]
    assert len(ps_line) == 1 and re.match(rb" *\d+ root +\d+ R   ", ps_line[0])
    assert all(len(line) <= 79 for line in lines)

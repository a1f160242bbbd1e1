"""Made-up /proc trees for the process applets (ps, top, killall).

A tree is a directory laid out like /proc: one directory per process with
"stat" and "cmdline", and the system files "stat", "meminfo" and "loadavg".
Tests bind it over /proc inside a sandbox (Sandbox(binds=[(tree, "/proc",
True)])), so that the applets read exactly what the test wrote.
"""
import os
from dataclasses import dataclass, field


@dataclass
class FakeProcess:
    pid: int
    comm: str
    cmdline: bytes = b""          # with its NUL separators; empty for kernel threads
    state: str = "S"
    ppid: int = 1
    pgid: int = 0
    sid: int = 0
    tty: int = 0
    utime: int = 0
    stime: int = 0
    nice: int = 0
    vsz_kb: int = 0
    rss_pages: int = 0
    extra: dict = field(default_factory=dict)   # other files of the directory

    def stat_line(self):
        """The kernel's stat line; fields the applets do not read are 0."""
        fields = [self.state, self.ppid, self.pgid, self.sid, self.tty, 0, 4194560, 10, 0, 0, 0,
                  self.utime, self.stime, 0, 0, 20, self.nice, 1, 0, 100, self.vsz_kb * 1024,
                  self.rss_pages, 18446744073709551615] + [0] * 29
        return "%d (%s) %s\n" % (self.pid, self.comm, " ".join(str(f) for f in fields))


def cmdline(*words):
    return b"".join(w.encode() + b"\0" for w in words)


def cpu_line(user, nice, system, idle, iowait=0, irq=0, softirq=0, steal=0):
    return "cpu  %d %d %d %d %d %d %d %d 0 0\ncpu0 %d %d %d %d %d %d %d %d 0 0\n" % (
        (user, nice, system, idle, iowait, irq, softirq, steal) * 2)


MEMINFO = ("MemTotal:         100000 kB\n"
           "MemFree:           40000 kB\n"
           "MemAvailable:      60000 kB\n"
           "Cached:            10000 kB\n"
           "SwapCached:            7 kB\n"
           "Buffers:            2000 kB\n"
           "Shmem:               123 kB\n")
LOADAVG = "0.42 0.36 0.30 2/123 4567\n"


def write_process(root, p):
    d = os.path.join(root, str(p.pid))
    os.makedirs(d, exist_ok=True)
    replace_file(os.path.join(d, "stat"), p.stat_line())
    replace_file(os.path.join(d, "cmdline"), p.cmdline)
    for name, content in p.extra.items():
        replace_file(os.path.join(d, name), content)


def replace_file(path, content):
    """Write a file under a temporary name and rename it into place, so that
    a reader sees the old or the new content, never a mix."""
    if isinstance(content, str):
        content = content.encode()
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(content)
    os.replace(tmp, path)


def make_tree(root, processes, stat=None, meminfo=MEMINFO, loadavg=LOADAVG):
    """Fill `root` (an empty directory) with the processes and system files
    (None leaves a file out)."""
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    for p in processes:
        write_process(root, p)
    for name, content in (("stat", stat), ("meminfo", meminfo), ("loadavg", loadavg)):
        if content is not None:
            replace_file(os.path.join(root, name), content)
    # A few entries that are not processes.
    os.makedirs(os.path.join(root, "sys"), exist_ok=True)
    os.makedirs(os.path.join(root, "12x"), exist_ok=True)
    return root


def run_beside_sleeper(argv):
    """Meant for sandbox_call: starts `sleep 100`, runs argv to its end,
    ends the sleeper. Returns (sleeper pid, own pid, stdout, stderr,
    status)."""
    import subprocess
    sleeper = subprocess.Popen(["sleep", "100"])
    try:
        out = subprocess.run(argv, capture_output=True, timeout=30)
    finally:
        sleeper.kill()
        sleeper.wait()
    return sleeper.pid, os.getpid(), out.stdout, out.stderr, out.returncode

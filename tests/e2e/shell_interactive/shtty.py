"""An interactive shell on a pseudo-terminal for the tests of this folder.

Shell(tmp_path) starts `sh -i` (a session leader with the pty as its
controlling terminal) with PS1 "$ ", PS2 "> ", HOME in the test's directory
and a PATH of the shell tests' private programs plus /bin and /usr/bin.
close() kills every process left in the shell's session (its jobs live in
process groups of their own), each by pid, then the shell.
"""
import os
import signal
import time

import vxtest as vx
from vxshell import bin_dir

PROMPT = b"$ "


def session_members(sid):
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == sid:
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:   # field 6 of stat: the session id
            pids.append(int(name))
    return pids


class Shell:
    def __init__(self, tmp_path, args=("-i",), env=None, rows=24, cols=80, argv=None):
        e = {"PATH": bin_dir() + ":/bin:/usr/bin", "TERM": "vt100", "PS1": "$ ", "PS2": "> ",
             "HOME": str(tmp_path)}
        e.update(env or {})
        argv = argv or [os.path.join(bin_dir(), "sh")] + list(args)
        self.t = vx.spawn_pty(argv, env=e, cwd=str(tmp_path), rows=rows, cols=cols)

    def prompt(self, timeout=30):
        """Everything up to and including the next prompt."""
        return self.t.read_until(PROMPT, timeout=timeout)

    def run(self, line, timeout=30):
        """Type a line; return the output after its echo up to the prompt."""
        self.t.send(line + b"\r" if isinstance(line, bytes) else line.encode() + b"\r")
        out = self.prompt(timeout)
        echo = (line if isinstance(line, bytes) else line.encode()) + b"\r\n"
        assert out.startswith(echo), out
        return out[len(echo):-len(PROMPT)]

    def foreground(self):
        """The terminal's foreground process group, from the shell's stat."""
        with open("/proc/%d/stat" % self.t.pid, "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[5])

    def wait_foreground(self, comm, timeout=30):
        """Wait until a process named `comm` leads the foreground group."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pg = self.foreground()
            try:
                with open("/proc/%d/comm" % pg) as f:
                    if f.read().strip() == comm:
                        return pg
            except OSError:
                pass
            time.sleep(0.01)
        raise AssertionError("no %s in the foreground; output %r" % (comm, self.t.output))

    def close(self):
        if self.t.alive():
            for pid in session_members(self.t.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.t.close()

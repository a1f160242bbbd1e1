"""A small driver for programs on a pseudo-terminal.

    with Pty.spawn(["/bin/cat"]) as t:
        t.send(b"hello\\r")
        t.read_until(b"hello\\r\\n")      # the echo of the line
        t.send_eof()
        assert t.wait(5) == 0

The program becomes the leader of a new session with the pty's slave as its
controlling terminal and as standard input, output and error. Cleanup always
kills the program's process group (which the driver created) and the
program by pid.
"""
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios
import time

DEFAULT_TIMEOUT = 30


class PtyTimeout(AssertionError):
    """The expected output did not arrive in time."""


def _set_ctty():
    # Runs in the child after setsid(): the slave (standard input) becomes
    # the controlling terminal of the new session.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Pty:
    def __init__(self, proc, master):
        self.proc = proc
        self.pid = proc.pid
        self.master = master
        self.output = b""  # everything read so far
        self._pos = 0      # start of what read_until has not consumed yet
        self.eof = False
        self.on_close = None  # called once by close(), after the program is gone

    @classmethod
    def spawn(cls, argv, *, executable=None, env=None, cwd=None, rows=24, cols=80,
              pass_fds=()):
        master, slave = os.openpty()
        try:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
            proc = subprocess.Popen(argv, executable=executable, env=env, cwd=cwd,
                                    stdin=slave, stdout=slave, stderr=slave,
                                    start_new_session=True, preexec_fn=_set_ctty,
                                    pass_fds=pass_fds)
        except BaseException:
            os.close(master)
            raise
        finally:
            os.close(slave)
        return cls(proc, master)

    # ---- input ---------------------------------------------------------

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def sendline(self, line, eol=b"\r"):
        """Send a line as a terminal would: ended by carriage return."""
        if isinstance(line, str):
            line = line.encode()
        self.send(line + eol)

    def send_eof(self):
        """The terminal's end-of-file character (at the start of a line)."""
        self.send(termios.tcgetattr(self.master)[6][termios.VEOF])

    def send_intr(self):
        self.send(termios.tcgetattr(self.master)[6][termios.VINTR])

    def set_size(self, rows, cols):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    # ---- output --------------------------------------------------------

    def _fill(self, timeout):
        """Read what arrives within `timeout` seconds; False on EOF."""
        if self.eof:
            return False
        ready, _, _ = select.select([self.master], [], [], max(0.0, timeout))
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:  # EIO: no slave left open
            data = b""
        if not data:
            self.eof = True
            return False
        self.output += data
        return True

    def read_until(self, pattern, timeout=DEFAULT_TIMEOUT):
        """Read until `pattern` (bytes, str or compiled regex) appears in the
        unconsumed output; return the output up to and including the match
        and consume it. Raises PtyTimeout with the output seen on failure."""
        if isinstance(pattern, str):
            pattern = pattern.encode()
        rx = pattern if hasattr(pattern, "search") else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.output, self._pos)
            if m:
                chunk = self.output[self._pos:m.end()]
                self._pos = m.end()
                return chunk
            left = deadline - time.monotonic()
            if left <= 0 or not self._fill(left):
                what = "end of output" if self.eof else "timeout"
                raise PtyTimeout("%s waiting for %r; unconsumed output: %r"
                                 % (what, rx.pattern, self.output[self._pos:]))

    expect = read_until

    def read_available(self, quiet=0.2, timeout=10):
        """Read until nothing arrives for `quiet` seconds (or EOF); return
        and consume the new output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before = len(self.output)
            if not self._fill(quiet):
                break
            if len(self.output) == before:
                break
        chunk = self.output[self._pos:]
        self._pos = len(self.output)
        return chunk

    def read_to_eof(self, timeout=DEFAULT_TIMEOUT):
        """Read until the program's side of the terminal is closed."""
        deadline = time.monotonic() + timeout
        while self._fill(deadline - time.monotonic()):
            if time.monotonic() >= deadline:
                raise PtyTimeout("no end of output; unconsumed: %r" % self.output[self._pos:])
        chunk = self.output[self._pos:]
        self._pos = len(self.output)
        return chunk

    # ---- status and cleanup --------------------------------------------

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Exit status (negative signal number if killed), reading output
        meanwhile so that the program never blocks on a full terminal."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PtyTimeout("program %d still running; output: %r" % (self.pid, self.output[self._pos:]))
            if not self._fill(min(left, 0.05)):
                time.sleep(min(left, 0.02))
        return self.proc.returncode

    def alive(self):
        return self.proc.poll() is None

    def kill(self, sig=signal.SIGKILL):
        """Signal the program by pid (only while it has not been reaped)."""
        if self.proc.returncode is None:
            self.proc.send_signal(sig)

    def close(self):
        if self.proc.returncode is None:
            # While the leader is not reaped its pid cannot be reused, so the
            # group it leads is still the one we created.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            self.proc.kill()
            self.proc.wait()
        if self.master is not None:
            os.close(self.master)
            self.master = None
        if self.on_close:
            self.on_close()
            self.on_close = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

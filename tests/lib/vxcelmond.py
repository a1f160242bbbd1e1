"""Test rig for the AT server: the modem simulator, a fixture root tree,
the server itself and queue clients, all inside one sandbox.

Use only inside a sandbox (vxtest.sandbox_call): the rig refuses to start
the server outside one, because the server signals the pids its pid files
name and owns System V queues keyed from "/bin".

    def body():
        with CelmondRig() as rig:
            r = rig.at("AT+CSQ", "+CSQ")
            assert r["ret_val"] == 2
    vxtest.sandbox_call(body)

The sandbox's process 1 is the test itself, so the daemonised server is
its child: the rig reaps it and reports its exit status. A drainer thread
keeps reading the voice queue into rig.voice (type, payload) so the server
never stalls on a full queue.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import vxtest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, os.path.join(TOOLS, "modemsim"))
sys.path.insert(0, os.path.join(TOOLS, "atclient"))
import modemsim  # noqa: E402
import atclient  # noqa: E402

ATCLIENT = os.path.abspath(os.path.join(TOOLS, "atclient", "atclient.py"))
FIXTURE_DIRS = ("var/at", "var/run", "var/voice", "var/log", "var/flash", "tmp", "proc", "dev")


def wait_for(pred, timeout=30, what="condition", interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(interval)


class CelmondRig:
    """A fixture root, a simulated stick and a running server."""

    def __init__(self, root_prefix="celmond-root-", env=None, start=True, wait_idle=True,
                 **sim_kw):
        vxtest.require_sandbox()
        # A fresh tree every time, removed again by close().
        self.root = tempfile.mkdtemp(prefix=root_prefix)
        for d in FIXTURE_DIRS:
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.sim = modemsim.ModemSim(self.root, **sim_kw)
        self.env = vxtest.base_env(CELMOND_ROOT=self.root, **(env or {}))
        self.pid = None
        self.status = None
        self.voice = []
        self._voice_stop = threading.Event()
        self._voice_thread = None
        self._out = os.path.join(self.root, "celmond.out")
        self._err = os.path.join(self.root, "celmond.err")
        self._start = start
        self._wait_idle = wait_idle

    # ---- paths ------------------------------------------------------------

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def read(self, rel, default=None):
        try:
            with open(self.path(rel), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def log(self):
        """Both generations of the server's log, read between two looks at
        the current file: a rotation in between makes it read them again."""
        cur = self.path("/var/at/clmsv.log")
        while True:
            try:
                before = os.stat(cur)
            except FileNotFoundError:
                before = None
            text = self.read("/var/at/clmsv.log.1", b"") + self.read("/var/at/clmsv.log", b"")
            try:
                after = os.stat(cur)
            except FileNotFoundError:
                after = None
            if before is None or (after is not None and after.st_ino == before.st_ino
                                  and after.st_size >= before.st_size):
                return text

    def stdout(self):
        return self.read("celmond.out", b"")

    def stderr(self):
        return self.read("celmond.err", b"")

    # ---- the server -----------------------------------------------------------

    def start(self, wait_idle=True, plugged=True):
        self.sim.start()
        if not plugged:
            self.sim.unplug()
            wait_idle = False
        self._voice_thread = threading.Thread(target=self._drain_voice, daemon=True)
        self._voice_thread.start()
        with open(self._out, "wb") as out, open(self._err, "wb") as err:
            p = subprocess.Popen([vxtest.celmond_path()], env=self.env, stdout=out, stderr=err,
                                 stdin=subprocess.DEVNULL)
        # The first process daemonises and ends; the daemon is ours to reap.
        assert p.wait(30) == 0
        self.pid = int(wait_for(lambda: self.read("/var/at/clmsv.pid"), 30,
                                "the pid file").split()[0])
        if wait_idle:
            self.wait_log(b"==AT_IDLE_S start==")
        return self

    def wait_log(self, text, timeout=30, count=1):
        return wait_for(lambda: self.log().count(text) >= count, timeout,
                        "%r in the server log" % text)

    def alive(self):
        if self.status is not None:
            return False
        pid, st = os.waitpid(self.pid, os.WNOHANG)
        if pid == self.pid:
            self.status = os.waitstatus_to_exitcode(st)
            return False
        return True

    def wait_exit(self, timeout=30):
        wait_for(lambda: not self.alive(), timeout, "the server to exit")
        return self.status

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def stop(self):
        """SIGTERM, then SIGKILL if needed; returns the exit status."""
        if self.pid is not None and self.alive():
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.wait_exit(30)
            except TimeoutError:
                os.kill(self.pid, signal.SIGKILL)
                self.wait_exit(5)
        return self.status

    def _drain_voice(self):
        qid = None
        while not self._voice_stop.is_set():
            try:
                if qid is None:
                    qid = atclient.queue_id("v")
                m = atclient.msgrcv(qid, atclient.OTHER_PAYLOAD, 0,
                                    atclient.IPC_NOWAIT | atclient.MSG_NOERROR)
            except OSError:
                qid = None
                m = None
            if m is None:
                time.sleep(0.01)
                continue
            self.voice.append(m)

    def voice_of(self, mtype):
        return [p for t, p in self.voice if t == mtype]

    # ---- clients -------------------------------------------------------------------

    def client_cmd(self, *args, client=3, timeout=60):
        """Runs the queue client as its own process (the server signals
        clients by pid, never process 1): its JSON output lines."""
        argv = [sys.executable, ATCLIENT, "--pidfile", self.path("/var/at/clmsv.pid"),
                "--client", str(client)] + list(args)
        res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=timeout, env=dict(os.environ))
        if res.returncode != 0:
            raise AssertionError("atclient %r failed: %s" % (args, res.stderr.decode()))
        return [json.loads(line) for line in res.stdout.decode().splitlines() if line]

    def at(self, cmd, match="", client=3, time_out=0, save=False, wait=45):
        args = ["at", cmd.replace("\\", "\\\\"), "--match", match, "--timeout", str(time_out),
                "--wait", str(wait)]
        if save:
            args.append("--save")
        return self.client_cmd(*args, client=client, timeout=wait + 15)[0]

    def get(self, rep_type, client=3):
        return self.client_cmd("get", str(rep_type), client=client)[0]

    def queue(self):
        """A queue client inside this process (no SIGUSR2 waits)."""
        return atclient.Client(3, server_pid=self.pid)

    # ---- context ---------------------------------------------------------------------

    def __enter__(self):
        if self._start:
            try:
                self.start(self._wait_idle)
            except BaseException:
                self.close()
                raise
        return self

    def close(self):
        try:
            self.stop()
        finally:
            self._voice_stop.set()
            if self._voice_thread:
                self._voice_thread.join(5)
            try:
                self.sim.close()
            except OSError:
                pass
            shutil.rmtree(self.root, ignore_errors=True)

    def __exit__(self, *exc):
        self.close()
        return False

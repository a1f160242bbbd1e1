"""tftp's retry schedule: a silent server gets the request 12 times over
about 9.6 seconds, then "timeout"; an upload whose last block is never
acknowledged fails the same way. (Own file: runs in parallel with the
other timing tests.)"""
import os

import vxtest
from vxhttp import applet, scenario
from tftpsim import Server

ENV = vxtest.base_env(PATH="/tmp/stub:/usr/sbin:/usr/bin:/sbin:/bin")


def test_silence_and_lost_last_ack():
    def run():
        os.makedirs("/tmp/stub")
        with open("/tmp/stub/iptables", "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod("/tmp/stub/iptables", 0o755)
        with open("/tmp/up.bin", "wb") as f:
            f.write(b"u" * 700)
        with Server(mode="silent") as silent:
            a = applet("tftp", "-g", "-r", "f", "-l", "/tmp/f", "-P", silent.port, "127.0.0.1", env=ENV, timeout=30)
            sent = list(silent.requests)
        with Server(mode="no-last-ack") as lossy:
            b = applet("tftp", "-s", "-l", "/tmp/up.bin", "-r", "up", "-P", lossy.port, "127.0.0.1",
                       env=ENV, timeout=30)
            log = list(lossy.log)
        return a, sent, os.path.exists("/tmp/f"), b, log

    a, sent, kept, b, log = scenario(run)
    assert (a.status, a.stderr) == (1, b"tftp: timeout\n")
    assert len(sent) == 12 and all(req == (b"\x00\x01f\x00octet\x00", 37926) for req in sent)
    # 12 waits from 50 ms up, half again each time, at most 2 s: 9.64 s,
    # and room above for a loaded machine.
    assert 9.5 <= a.elapsed < 11.5, a.elapsed
    assert not kept  # the failed download left no file
    assert (b.status, b.stderr) == (1, b"tftp: timeout\n")
    # Both blocks arrived; the last one was sent again and again.
    assert [n for d, op, n, _, _ in log if d == "in" and op == 3].count(2) == 12

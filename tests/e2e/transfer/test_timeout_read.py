"""The 30-second budgets of reads and of the TLS handshake: a server that
stalls ends the run by the watchdog with 242 after 30 to 31 seconds, and
what was received before is in the file. The cases run at the same time.
(Own file: runs in parallel with the other timing tests.)"""
import os
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import vxhttp
from vxhttp import scenario
from httpsim import Reply, Server


def test_stalls():
    files = {"/tmp/pki/" + k: v for k, v in vxhttp.pki().items()}
    files.update(vxhttp.gateway_cert_files(vxhttp.pki()))
    part = os.urandom(1000)

    def run():
        vorlix = os.environ["VX_VORLIX"]
        servers = {
            "no-status": Server([Reply(hold=True)]),
            "in-headers": Server([Reply(b"HTTP/1.1 200 OK\r\nContent-Le", hold=True)]),
            "in-body": Server([Reply(b"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + part, hold=True)]),
            "tls-handshake": Server([Reply(read=False, stall=120)]),
        }
        procs, began = {}, {}
        try:
            for name, srv in servers.items():
                tls = ["-a", "1"] if name.startswith("tls") else []
                began[name] = time.monotonic()
                procs[name] = subprocess.Popen(
                    ["wget", "-g", *tls, "-l", "/tmp/" + name, "-r", "/x", "-P", str(srv.port), "127.0.0.1"],
                    executable=vorlix, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            def finish(name):
                _, err = procs[name].communicate(timeout=45)
                return err, time.monotonic() - began[name]

            # Each run is timed by a thread of its own: one that is reaped
            # late does not move the others' end.
            with ThreadPoolExecutor(len(procs)) as pool:
                ends = {name: pool.submit(finish, name) for name in procs}
            out = {}
            for name, end in ends.items():
                err, elapsed = end.result()
                data = open("/tmp/" + name, "rb").read() if os.path.exists("/tmp/" + name) else None
                out[name] = (procs[name].returncode, err, elapsed, data)
            return out
        finally:
            for p in procs.values():
                if p.poll() is None:
                    p.kill()
                    p.wait()
            for srv in servers.values():
                srv.stop()

    r = scenario(run, files=files)
    for name, (status, err, elapsed, data) in r.items():
        assert (status, err) == (242, b"wget: Transfer timeout!\n\n"), name
        # Room above for a loaded machine; no other limit ends a run this soon.
        assert 30.0 <= elapsed < 33.0, (name, elapsed)
    assert r["in-body"][3] == part
    assert r["no-status"][3] is None and r["tls-handshake"][3] is None

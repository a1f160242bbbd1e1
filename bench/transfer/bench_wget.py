#!/usr/bin/python3
"""Download throughput of wget against curl, plain HTTP and HTTPS, from
nginx on the loopback of a private network namespace.

    VX_BUILD_DIR=build /usr/bin/python3 bench/transfer/bench_wget.py [MiB] [runs]

Serves a file of MiB mebibytes (default 512) of random bytes, downloads it
`runs` times (default 3) with each client into the sandbox's tmpfs, checks
the bytes, and prints the best time, the throughput, the ratio to curl and
the peak resident memory of each client.
"""
import hashlib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "lib"))
os.environ.setdefault("VX_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))

import vxhttp  # noqa: E402

SERVERS = """
server { listen 127.0.0.1:8080; root /srv; }
server {
    listen 127.0.0.1:443 ssl;
    ssl_certificate /tmp/pki/server.pem;
    ssl_certificate_key /tmp/pki/server.key;
    ssl_protocols TLSv1.2;
    root /srv;
}
"""


def measure(argv, executable=None):
    """(seconds, peak KiB) of one run, through GNU time (a small process
    that forks and execs, so the peak is the client's own)."""
    prog = executable or argv[0]
    timed = ["/usr/bin/time", "-f", "%e %M", "-o", "/tmp/time.out", "bash", "-c", 'exec -a "$0" "$@"',
             argv[0], prog] + argv[1:]
    began = time.monotonic()
    p = subprocess.run(timed, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.monotonic() - began
    if p.returncode != 0:
        raise RuntimeError("%s failed with %d: %s" % (argv[0], p.returncode, p.stderr))
    with open("/tmp/time.out") as f:
        peak = int(f.read().split()[1])
    return took, peak


def build_reference():
    """The plain mbedTLS client (mbedtls_get.cpp), in a temporary directory."""
    out = os.path.join(vxhttp.vxtest.make_temp_dir("bench"), "mbedtls_get")
    subprocess.run(["c++", "-O2", "-o", out, os.path.join(HERE, "mbedtls_get.cpp"),
                    "-lmbedtls", "-lmbedx509", "-lmbedcrypto"], check=True)
    return out


def main():
    reference = build_reference()
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    files = {"/tmp/pki/" + k: v for k, v in vxhttp.pki().items()}
    files.update(vxhttp.gateway_cert_files(vxhttp.pki()))
    with open(reference, "rb") as f:
        files["/tmp/mbedtls_get"] = (f.read(), 0o755)

    def run():
        os.makedirs("/srv", exist_ok=True)
        digest = hashlib.sha256()
        with open("/srv/big.bin", "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(mib):
                piece = hashlib.sha256(block[:64] + bytes([i & 255])).digest() * 32768
                f.write(piece)
                digest.update(piece)
        want = digest.hexdigest()
        vorlix = os.environ["VX_VORLIX"]
        clients = {
            "wget http": (["wget", "-g", "-l", "/tmp/out", "-r", "/big.bin", "-P", "8080", "127.0.0.1"], vorlix),
            "curl http": (["curl", "-sS", "-o", "/tmp/out", "http://127.0.0.1:8080/big.bin"], None),
            "wget https": (["wget", "-g", "-a", "1", "-k", vxhttp.KEY_PASSWORD, "-l", "/tmp/out", "-r",
                            "/big.bin", "127.0.0.1"], vorlix),
            "curl https": (["curl", "-sS", "--tlsv1.2", "--tls-max", "1.2", "--cacert", "/tmp/pki/ca1.pem",
                            "-o", "/tmp/out", "https://127.0.0.1/big.bin"], None),
            "mbedtls https": (["/tmp/mbedtls_get", "127.0.0.1", "443", "/big.bin", "/tmp/pki/ca1.pem", "/tmp/out"], None),
        }
        results = {}
        with vxhttp.Nginx(SERVERS, ports=[8080, 443]):
            for name, (argv, exe) in clients.items():
                best, peak = None, 0
                for _ in range(runs):
                    took, kib = measure(argv, exe)
                    best = took if best is None else min(best, took)
                    peak = max(peak, kib)
                    with open("/tmp/out", "rb") as f:
                        h = hashlib.sha256()
                        for chunk in iter(lambda: f.read(1 << 20), b""):
                            h.update(chunk)
                    if h.hexdigest() != want:
                        raise RuntimeError("%s wrote wrong bytes" % name)
                    os.unlink("/tmp/out")
                results[name] = (best, peak)
        return results

    results = vxhttp.scenario(run, files=files, timeout=1800)
    print("%d MiB, best of %d runs" % (mib, runs))
    for name, (best, peak) in results.items():
        kind = name.split()[1]
        ratio = results["curl " + kind][0] / best
        line = "%-13s %7.2f s %8.1f MiB/s  speed vs curl %.2f" % (name, best, mib / best, ratio)
        if kind == "https":
            line += "  vs plain mbedTLS %.2f" % (results["mbedtls https"][0] / best)
        print(line + "  peak %6d KiB" % peak)


if __name__ == "__main__":
    main()

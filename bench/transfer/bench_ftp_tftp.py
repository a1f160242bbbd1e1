#!/usr/bin/python3
"""ftpget against curl from vsftpd, and tftp against the tftp-hpa client
from tftpd-hpa, in a private network namespace.

    VX_BUILD_DIR=build /usr/bin/python3 bench/transfer/bench_ftp_tftp.py [FTP MiB] [TFTP MiB] [runs]

Defaults: 256 MiB over FTP, 16 MiB over TFTP (one block in flight: the
round trips dominate), best of 3 runs. Prints times, throughput, the ratio
to the other client and peak memory.
"""
import hashlib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "lib"))
os.environ.setdefault("VX_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))

import vxhttp  # noqa: E402
from bench_wget import measure  # noqa: E402

VSFTPD_CONF = """
listen=YES
listen_address=127.0.0.1
listen_port=2121
background=NO
anonymous_enable=YES
anon_root=/srv/ftp
local_enable=NO
ftp_username=ftpanon
nopriv_user=nobody
secure_chroot_dir=/var/empty
seccomp_sandbox=NO
xferlog_enable=NO
"""


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    ftp_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    tftp_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3

    def run():
        os.makedirs("/var/empty")
        os.makedirs("/srv/ftp")
        os.makedirs("/srv/tftp")
        with open("/etc/passwd", "a") as f:
            f.write("ftpanon:x:65533:65533::/srv/ftp:/usr/sbin/nologin\n")
        block = os.urandom(1 << 20)
        for path, mib in (("/srv/ftp/big.bin", ftp_mib), ("/srv/tftp/big.bin", tftp_mib)):
            with open(path, "wb") as f:
                for i in range(mib):
                    f.write(hashlib.sha256(block[:64] + bytes([i & 255])).digest() * 32768)
        with open("/tmp/vsftpd.conf", "w") as f:
            f.write(VSFTPD_CONF)
        os.makedirs("/tmp/stub")
        with open("/tmp/stub/iptables", "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod("/tmp/stub/iptables", 0o755)
        subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"], check=True)
        servers = [subprocess.Popen(["vsftpd", "/tmp/vsftpd.conf"]),
                   subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-u", "root", "-s", "/srv/tftp",
                                     "-a", "127.0.0.1:6969"])]
        time.sleep(0.5)
        vorlix = os.environ["VX_VORLIX"]
        os.environ["PATH"] = "/tmp/stub:" + os.environ.get("PATH", "/usr/bin:/bin")
        clients = {
            "ftpget": (["ftpget", "-g", "-l", "/tmp/out", "-r", "/big.bin", "-P", "2121", "127.0.0.1"], vorlix,
                       "/srv/ftp/big.bin"),
            "curl ftp": (["curl", "-sS", "-o", "/tmp/out", "ftp://127.0.0.1:2121/big.bin"], None,
                         "/srv/ftp/big.bin"),
            "tftp": (["tftp", "-g", "-r", "big.bin", "-l", "/tmp/out", "-P", "6969", "127.0.0.1"], vorlix,
                     "/srv/tftp/big.bin"),
            "tftp-hpa": (["/usr/bin/tftp", "-m", "binary", "127.0.0.1", "6969", "-c", "get", "big.bin",
                          "/tmp/out"], None, "/srv/tftp/big.bin"),
        }
        results = {}
        try:
            for name, (argv, exe, src) in clients.items():
                want = sha(src)
                best, peak = None, 0
                for _ in range(runs):
                    took, kib = measure(argv, exe)
                    best = took if best is None else min(best, took)
                    peak = max(peak, kib)
                    if sha("/tmp/out") != want:
                        raise RuntimeError("%s wrote wrong bytes" % name)
                    os.unlink("/tmp/out")
                results[name] = (best, peak)
        finally:
            for p in servers:
                p.kill()
                p.wait()
        return results

    results = vxhttp.scenario(run, timeout=1800, real_root=True)
    print("FTP %d MiB, TFTP %d MiB, best of %d runs" % (ftp_mib, tftp_mib, runs))
    pairs = {"ftpget": "curl ftp", "curl ftp": "curl ftp", "tftp": "tftp-hpa", "tftp-hpa": "tftp-hpa"}
    for name, (best, peak) in results.items():
        mib = ftp_mib if "ftp" in name and "tftp" not in name else tftp_mib
        ref = pairs[name]
        print("%-9s %7.2f s %8.1f MiB/s  speed vs %s %.2f  peak %6d KiB"
              % (name, best, mib / best, ref, results[ref][0] / best, peak))


if __name__ == "__main__":
    main()

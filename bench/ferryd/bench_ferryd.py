#!/usr/bin/python3
"""ferryd against vsftpd, side by side in one namespace and one run.

    /usr/bin/python3 bench/ferryd/bench_ferryd.py BUILD_DIR VSFTPD_BINARY [--size MIB]

VSFTPD_BINARY is Debian's vsftpd (for example unpacked from its package
with `apt-get download vsftpd && dpkg -x vsftpd_*.deb DIR`: DIR/usr/sbin/
vsftpd). Both servers run in the same test rig (tests/lib/vxftp.py): ferryd
on port 21, vsftpd on 2121, the same account, tmpfs storage, loopback.

Reported per server: download and upload throughput of one file (1 session
and 12 sessions at once) with curl, server CPU seconds per GB moved, memory
(RSS) per idle and per downloading session (vsftpd: its pair of
processes), connect-to-230 latency, and LIST of 10,000 entries; then the
ratios ferryd / vsftpd.
"""
import argparse
import concurrent.futures
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "lib"))

VSFTPD_CONF = """listen=YES
listen_port=2121
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
chroot_local_user=YES
allow_writeable_chroot=YES
pam_service_name=vsftpd
secure_chroot_dir=/var/run/vsftpd/empty
seccomp_sandbox=NO
local_umask=022
xferlog_enable=NO
max_clients=0
max_per_ip=0
"""
PAM = "auth required pam_unix.so\naccount required pam_permit.so\nsession required pam_permit.so\n"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    except (OSError, AttributeError):
        return 0


def children(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                kids = [int(x) for x in f.read().split()]
        except OSError:
            kids = []
        out += kids
        todo += kids
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("vsftpd")
    ap.add_argument("--size", type=int, default=1024, help="file size in MiB")
    a = ap.parse_args()
    os.environ["VX_BUILD_DIR"] = os.path.abspath(a.build)
    import vxftp
    with open(a.vsftpd, "rb") as f:
        vs = f.read()
    size = a.size << 20
    setup = ("mkdir -p /var/run/vsftpd/empty /srv/alice/many && "
             "head -c %d /dev/urandom > /srv/alice/big && "
             "(cd /srv/alice/many && seq 10000 | xargs touch) && chown -R 1001:1001 /srv/alice && "
             "/opt/vsftpd /etc/vsftpd.conf &" % size)
    files = {"/opt/vsftpd": (vs, 0o755), "/etc/vsftpd.conf": VSFTPD_CONF, "/etc/pam.d/vsftpd": PAM}
    cfg = vxftp.conf({})
    with vxftp.FtpServer(cfg, files=files, setup=setup, timeout=3600) as s:
        vxftp.wait_for(lambda: [p for p in s.bg.descendants() if vxftp._comm(p) == "vsftpd"], 30, "vsftpd")
        vxftp.wait_for(lambda: os.path.exists(s.path("/srv/alice/big")), 60, "test file")
        vpid = [p for p in s.bg.descendants() if vxftp._comm(p) == "vsftpd"][0]
        servers = [("ferryd", 21, s.pid), ("vsftpd", 2121, vpid)]
        results = {}

        def curl(port, *args):
            r = s.client(["curl", "-sS", "-o", "/dev/null", "-w", "%{speed_download} %{speed_upload}"]
                         + list(args), timeout=1800)
            assert r.status == 0, r
            return r

        for name, port, pid in servers:
            base = "ftp://alice:alicepw@127.0.0.1:%d/" % port
            res = results[name] = {}
            # Download and upload, one session.
            c0 = cpu_seconds(pid)
            t0 = time.monotonic()
            curl(port, base + "big")
            res["down 1 (MB/s)"] = size / (time.monotonic() - t0) / 1e6
            t0 = time.monotonic()
            s.client(["sh", "-c", "curl -sS ftp://alice:alicepw@127.0.0.1:%d/big | curl -sS -T - %sup"
                      % (port, base)], timeout=1800)
            res["down+up 1 (MB/s)"] = 2 * size / (time.monotonic() - t0) / 1e6
            time.sleep(0.5)
            res["CPU s/GB"] = (cpu_seconds(pid) - c0) / (3 * size / 1e9)
            os.unlink(s.path("/srv/alice/up"))
            # Twelve downloads at once.
            peak = [0]

            def watch():
                while not done[0]:
                    peak[0] = max(peak[0], sum(rss_kb(p) for p in children(pid)))
                    time.sleep(0.05)
            done = [False]
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(13) as pool:
                w = pool.submit(watch)
                jobs = [pool.submit(curl, port, base + "big") for _ in range(12)]
                for j in jobs:
                    j.result()
                done[0] = True
                w.result()
            res["down 12 (MB/s)"] = 12 * size / (time.monotonic() - t0) / 1e6
            res["RSS per downloading session (kB)"] = peak[0] / 12
            # Idle sessions.
            before = set(children(pid))
            conns = []
            lat = []
            for _ in range(10):
                t0 = time.monotonic()
                c = vxftp.FtpConn(s.socket(4, port=port))
                c.reply()
                c.send("USER alice\r\n")
                c.reply()
                c.send("PASS alicepw\r\n")
                assert c.reply().startswith(b"230")
                lat.append(time.monotonic() - t0)
                conns.append(c)
            time.sleep(0.3)
            new = [p for p in children(pid) if p not in before]
            res["RSS per idle session (kB)"] = sum(rss_kb(p) for p in new) / 10
            res["connect-to-230 (ms)"] = sorted(lat)[5] * 1000
            for c in conns:
                c.close()
            # LIST of 10,000 entries.
            t0 = time.monotonic()
            r = s.client(["curl", "-sS", base + "many/"], timeout=600)
            res["LIST 10000 (ms)"] = (time.monotonic() - t0) * 1000
            res["LIST lines"] = r.stdout.count(b"\n")
        keys = list(results["ferryd"])
        print("%-36s %12s %12s %8s" % ("", "ferryd", "vsftpd", "ratio"))
        for k in keys:
            f, v = results["ferryd"][k], results["vsftpd"][k]
            print("%-36s %12.1f %12.1f %8.2f" % (k, f, v, f / v if v else 0))


if __name__ == "__main__":
    main()

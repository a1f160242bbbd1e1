#!/usr/bin/python3
"""Benchmark of the AT server against a zero-delay simulated modem, run on
demand:

    bench/celmond/bench.py BUILD_DIR [--requests 1000] [--idle-seconds 60]

In one sandbox run it measures:
- the raw floor: the same AT+CSQ round trip over a pty without the server
  (write the command, read up to the final OK);
- 1,000 sequential AT+CSQ requests through the queues (post, signal 41,
  SIGUSR2, reply): p50 and p99 of the round trip;
- parallel clients (one per usable client id: 1-4, 6, 7; 5 is the server's
  own and 8 the voice client's, which gets no reply): requests per second;
- idle CPU time and wake-ups (context switches) per minute, resident size;
- the stripped size of the program.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "lib"))
CLIENT_IDS = [1, 2, 3, 4, 6, 7]


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def client_loop(client_id, n, pidfile, out):
    """Runs in its own process (the server never signals process 1)."""
    import signal
    import atclient
    c = atclient.Client(client_id, pidfile=pidfile)
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR2])
    lat = []
    for _ in range(n):
        t = time.perf_counter()
        r = c.at(b"AT+CSQ", b"+CSQ", timeout=30)
        lat.append(time.perf_counter() - t)
        assert r["ret_val"] == 2, r
    with open(out, "w") as f:
        json.dump(lat, f)


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
    return cpu, switches, int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])


def raw_floor(n):
    """The pty round trip alone, against the same simulator."""
    import modemsim
    root = tempfile.mkdtemp(prefix="celmond-bench-raw-")
    try:
        with modemsim.ModemSim(root, echo=False) as sim:
            fd = os.open(os.path.join(root, "dev", "ttyUSB2"), os.O_RDWR | os.O_NOCTTY)
            lat = []
            for _ in range(n):
                t = time.perf_counter()
                os.write(fd, b"AT+CSQ\r")
                data = b""
                while not data.endswith(b"OK\r\n"):
                    data += os.read(fd, 512)
                lat.append(time.perf_counter() - t)
            os.close(fd)
            del sim
        return lat
    finally:
        shutil.rmtree(root, ignore_errors=True)


def bench(n, idle_seconds):
    import vxcelmond
    res = {"raw": raw_floor(n)}
    with vxcelmond.CelmondRig() as rig:
        rig.sim.echo = False
        assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
        me = os.path.abspath(__file__)
        tmp = rig.path("/tmp")
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(HERE, "..", "..", "tools", "atclient")]
                                            + sys.path)

        def run_clients(ids, count):
            procs = [subprocess.Popen([sys.executable, me, "--client-loop", str(cid), str(count),
                                       rig.path("/var/at/clmsv.pid"),
                                       os.path.join(tmp, "lat%d.json" % cid)], env=env)
                     for cid in ids]
            for p in procs:
                assert p.wait(300) == 0
            out = []
            for cid in ids:
                with open(os.path.join(tmp, "lat%d.json" % cid)) as f:
                    out.append(json.load(f))
            return out

        res["seq"] = run_clients([3], n)[0]
        t0 = time.perf_counter()
        per = max(1, n // len(CLIENT_IDS))
        par = run_clients(CLIENT_IDS, per)
        res["par_seconds"] = time.perf_counter() - t0
        res["par_requests"] = per * len(CLIENT_IDS)
        # Idle: nothing but the tick and the status poll.
        time.sleep(2)
        cpu0, sw0, _, _ = proc_stat(rig.pid)
        time.sleep(idle_seconds)
        cpu1, sw1, rss, hwm = proc_stat(rig.pid)
        res["idle_cpu_per_min"] = (cpu1 - cpu0) * 60.0 / idle_seconds
        res["wakeups_per_min"] = (sw1 - sw0) * 60.0 / idle_seconds
        res["rss_kb"], res["hwm_kb"] = rss, hwm
        del par
    return res


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--client-loop":
        client_loop(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--idle-seconds", type=float, default=60)
    a = ap.parse_args()
    os.environ["VX_BUILD_DIR"] = os.path.abspath(a.build_dir)
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "modemsim"))
    import vxtest
    res = vxtest.sandbox_call(bench, a.requests, a.idle_seconds,
                              timeout=a.idle_seconds + a.requests * 0.2 + 180)
    ms = lambda v: v * 1000.0  # noqa: E731
    raw50, raw99 = ms(pct(res["raw"], 50)), ms(pct(res["raw"], 99))
    s50, s99 = ms(pct(res["seq"], 50)), ms(pct(res["seq"], 99))
    binary = os.path.join(a.build_dir, "celmond", "celmond")
    stripped = os.path.join(tempfile.mkdtemp(), "celmond")
    subprocess.run(["strip", "-o", stripped, binary], check=True)
    print("raw pty round trip:      p50 %.3f ms  p99 %.3f ms" % (raw50, raw99))
    print("through the server:      p50 %.3f ms  p99 %.3f ms  (%d sequential requests)"
          % (s50, s99, len(res["seq"])))
    print("median overhead:         %.3f ms" % (s50 - raw50))
    print("parallel (%d clients):    %.0f requests/s" % (len(CLIENT_IDS),
                                                         res["par_requests"] / res["par_seconds"]))
    print("idle:                    %.3f s CPU/min, %.0f wake-ups/min"
          % (res["idle_cpu_per_min"], res["wakeups_per_min"]))
    print("resident size:           %d kB (peak %d kB)" % (res["rss_kb"], res["hwm_kb"]))
    print("stripped size:           %d bytes" % os.path.getsize(stripped))
    shutil.rmtree(os.path.dirname(stripped), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

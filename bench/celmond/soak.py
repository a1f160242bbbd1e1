#!/usr/bin/python3
"""Soak test of the AT server, run on demand (not under CTest):

    bench/celmond/soak.py BUILD_DIR [--idle-minutes 10] [--requests 10000]

BUILD_DIR should be a build with -DVX_SANITIZE=ON. Inside a sandbox of its
own (own IPC namespace, CELMOND_ROOT on a fresh tree) it lets the server
poll an idle simulated modem for the given time with a voice-queue drainer
running, then sends the given number of requests, sampling the server's
resident size. It fails on any sanitizer report, a growing resident size,
or a wrong reply.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "lib"))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def soak(idle_minutes, requests):
    import vxcelmond
    from vxcelmond import atclient
    out = {"rss": []}
    with vxcelmond.CelmondRig(env={"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0"}) as rig:
        assert rig.at("AT+CSQ", "+CSQ")["ret_val"] == 2
        end = time.monotonic() + idle_minutes * 60
        polls0 = rig.sim.commands().count("AT^SYSINFO")
        while time.monotonic() < end:
            out["rss"].append(("idle", rss_kb(rig.pid)))
            time.sleep(min(30, max(0, end - time.monotonic())))
        out["polls"] = rig.sim.commands().count("AT^SYSINFO") - polls0
        q = rig.queue()
        bad = 0
        t0 = time.monotonic()
        for i in range(requests):
            q.post(atclient.build_at_msg(3, 0, seq=i, cmd=b"AT+CSQ", match=b"+CSQ"),
                   signal_server=True)
            r = q.reply(timeout=30, want_signal=False)
            if r["ret_val"] != 2 or r["seq"] != i or r["at_report_str"] != b"+CSQ: 20,99":
                bad += 1
            if i % 1000 == 999:
                out["rss"].append(("req%d" % (i + 1), rss_kb(rig.pid)))
        out["request_seconds"] = time.monotonic() - t0
        out["bad_replies"] = bad
        rig.stop()
        out["status"] = rig.status
        out["stderr"] = rig.stderr().decode(errors="replace")[-4000:]
        out["voice_records"] = len(rig.voice)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--idle-minutes", type=float, default=10)
    ap.add_argument("--requests", type=int, default=10000)
    a = ap.parse_args()
    os.environ["VX_BUILD_DIR"] = os.path.abspath(a.build_dir)
    import vxtest
    res = vxtest.sandbox_call(soak, a.idle_minutes, a.requests,
                              timeout=a.idle_minutes * 60 + a.requests * 0.05 + 120)
    rss = res["rss"]
    print("polls while idle: %d in %.1f min" % (res["polls"], a.idle_minutes))
    print("requests: %d in %.1f s, bad replies %d" % (a.requests, res["request_seconds"],
                                                      res["bad_replies"]))
    print("resident size (kB): " + ", ".join("%s=%d" % s for s in rss))
    print("exit status %s, voice records %d" % (res["status"], res["voice_records"]))
    errors = [m for m in ("AddressSanitizer", "LeakSanitizer", "runtime error")
              if m in res["stderr"]]
    # Growth: the last sample against the first one after start-up.
    growth = rss[-1][1] - rss[0][1]
    ok = not errors and res["bad_replies"] == 0 and res["status"] == 0 and growth < 512
    print("sanitizer reports: %s; growth %d kB -> %s" % (errors or "none", growth,
                                                         "PASS" if ok else "FAIL"))
    if errors:
        print(res["stderr"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

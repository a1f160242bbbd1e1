"""zcip on a quiet link: three probes, three announcements, "config" with
the candidate the C library's rand() gives from the MAC, every wait drawn
from the same sequence; and the start-up errors."""
import os
import time

import pytest

import vxnet
from vxtest import applet_argv

MAC = "02:00:12:34:56:78"
# The system log socket, if there is one, is hidden from the runs.
NO_SYSLOG = [("/dev/null", "/dev/log", False)] if os.path.exists("/dev/log") else []


def zcip_argv(*args):
    return applet_argv("zcip", *args)


def check_frames(frames, mac, ip):
    assert [f for _, f in frames] == [vxnet.probe_frame(mac, ip)] * 3 + [vxnet.announce_frame(mac, ip)] * 3


def test_quiet_link_claims_the_seeded_candidate_and_requested_address():
    rng = vxnet.LibcRand(vxnet.mac_seed(MAC))
    candidate = vxnet.zcip_pick(rng)
    # The waits that follow: the first poll, then one after each probe.
    waits = [rng.rand() % 1000] + [1000 + rng.rand() % 1000 for _ in range(3)]

    with vxnet.pair(addr_a=None, addr_b=None, mac_a=MAC) as p1, \
            vxnet.pair(addr_a=None, addr_b=None) as p2, \
            vxnet.pair(addr_a=None, addr_b=None) as p3, \
            vxnet.pair(addr_a=None, addr_b=None) as p4:
        runs = []
        # The third runs as the start-up scripts do, without -f (its system
        # log goes nowhere here).
        for topo, extra in ((p1, ("-f",)), (p2, ("-f", "-r", "169.254.0.7")),
                            (p3, ("-r", "169.254.255.254")), (p4, ("-vv", "-r", "169.254.0.9"))):
            script = vxnet.ScriptLog()
            cap = vxnet.Capture(topo["b"], "veth1")
            bg = topo["a"].start(zcip_argv("-q", *extra, "veth0", script.path), timeout=120,
                                 binds=NO_SYSLOG)
            runs.append((topo, script, cap, bg))
        try:
            for topo, script, cap, bg in runs:
                assert bg.wait(90) == 0, (bg.stdout(), bg.stderr())
                # 9 to 13 seconds of zcip's own from the end of "init" to
                # "config" (the script's start-up time aside), whatever the
                # sandbox's start took.
                init, config = script.times()
                took = config - init
                assert 9.0 <= took <= 14.5, took
            (t1, s1, c1, b1), (t2, s2, c2, b2), (t3, s3, c3, b3), (t4, s4, c4, b4) = runs
            assert s1.lines() == ["init veth0 ", "config veth0 %s" % candidate]
            assert b1.stdout() == ("init veth0\nconfig veth0 %s\n" % candidate).encode()
            assert b1.stderr() == b""
            frames = c1.frames()
            check_frames(frames, MAC, candidate)
            gaps = [round((b - a) * 1000) for (a, _), (b, _) in zip(frames, frames[1:])]
            for got, want in zip(gaps[:3], waits[1:]):
                assert abs(got - want) < 250, (gaps, waits)
            for got in gaps[3:]:
                assert abs(got - 2000) < 250, gaps
            assert s2.lines() == ["init veth0 ", "config veth0 169.254.0.7"]
            check_frames(c2.frames(), t2["a"].mac("veth0"), "169.254.0.7")
            assert s3.lines() == ["init veth0 ", "config veth0 169.254.255.254"]
            assert b3.stdout() == (b"init veth0\nstart, interface veth0\n"
                                   b"config veth0 169.254.255.254\n")
            # -v implies -f: no start message.
            assert b4.stdout() == b"init veth0\nconfig veth0 169.254.0.9\n"
        finally:
            for _, _, cap, bg in runs:
                bg.close()
                cap.close()


@pytest.fixture(scope="module")
def topo():
    with vxnet.pair(addr_a=None, addr_b=None) as t:
        yield t


@pytest.mark.parametrize("addr", ["10.1.2.3", "169.253.0.1", "169.254.300.1", "169.254"])
def test_requested_address_outside_link_local(topo, addr):
    script = vxnet.ScriptLog()
    res = topo["a"].run(zcip_argv("-f", "-r", addr, "veth0", script.path))
    assert (res.status, res.stderr) == (1, b"zcip: invalid link address\n"), res
    assert script.lines() == []


@pytest.mark.parametrize("args", [("veth0",), ("veth0", "/bin/true", "extra"), ("-x", "veth0", "/bin/true")])
def test_usage(topo, args):
    res = topo["a"].run(zcip_argv(*args))
    assert res.status == 1 and b"Usage: zcip" in res.stderr


def test_failing_init_ends_before_anything_is_sent(topo):
    script = vxnet.ScriptLog(status=3)
    with vxnet.Capture(topo["b"], "veth1") as cap:
        res = topo["a"].run(zcip_argv("-f", "veth0", script.path))
        time.sleep(0.2)
        assert cap.frames() == []
    assert res.status == 1
    assert res.stdout == b"init veth0\n"
    assert res.stderr == ("zcip: script %s init failed, exitcode=3\n" % script.path).encode()


def test_missing_script_and_missing_interface(topo):
    res = topo["a"].run(zcip_argv("-f", "veth0", "/nonexistent/script"))
    assert res.status == 1
    assert res.stderr == b"zcip: init veth0: No such file or directory\n"
    script = vxnet.ScriptLog()
    res = topo["a"].run(zcip_argv("-f", "nosuch0", script.path))
    assert res.status == 1
    assert res.stderr == b"zcip: bind: No such device\n"
    assert script.lines() == ["init nosuch0 "]


def test_long_interface_name_selects_that_interface():
    with vxnet.Topology() as t:
        a, b = t.add("a"), t.add("b")
        t.link(a, "vethabcdefghijk", b, "p15")   # 15 characters
        t.link(a, "vethabcdefghi", b, "p13")     # its first 13 characters
        script = vxnet.ScriptLog()
        with vxnet.Capture(b, "p15") as c15, vxnet.Capture(b, "p13") as c13:
            bg = a.start(zcip_argv("-f", "-r", "169.254.3.3", "vethabcdefghijk", script.path))
            try:
                vxnet.wait_until(lambda: c15.frames(), timeout=30, what="a probe on p15")
            finally:
                bg.close()
            assert [f for _, f in c15.frames()][0] == vxnet.probe_frame(a.mac("vethabcdefghijk"),
                                                                       "169.254.3.3")
            assert c13.frames() == []

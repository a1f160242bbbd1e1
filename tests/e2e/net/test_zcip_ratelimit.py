"""zcip's rate limit: the peer's kernel owns the first ten candidates zcip
draws and answers each probe at once; after the tenth conflict zcip waits
a minute without a frame, then announces a new candidate at once, without
probing it, and configures it."""
import vxnet
from vxtest import applet_argv

# A fixed address: its eleven candidates are distinct.
MAC = "02:00:52:41:54:46"


def drawn_candidates(mac, count):
    """The candidates zcip picks when every first probe meets a conflict:
    the first pick, then per conflict the wait before the probe, the wait
    after it, and the next pick."""
    rng = vxnet.LibcRand(vxnet.mac_seed(mac), count=512)
    out = [vxnet.zcip_pick(rng)]
    for _ in range(count - 1):
        rng.rand()
        rng.rand()
        out.append(vxnet.zcip_pick(rng))
    return out


def test_ten_conflicts_rate_limit_then_announce_without_probes():
    with vxnet.pair(addr_a=None, addr_b=None, mac_a=MAC) as topo:
        a, b = topo["a"], topo["b"]
        mac = MAC
        candidates = drawn_candidates(mac, 11)
        assert len(set(candidates)) == 11
        # The kernel answers a probe for an address it owns at once, however
        # loaded the machine (a peer in user space may answer only after
        # zcip's next probe).
        for addr in candidates[:10]:
            b.ip("addr", "add", addr + "/32", "dev", "veth1")
        script = vxnet.ScriptLog()
        with vxnet.Capture(b, "veth1", timeout=300) as cap:
            bg = a.start(applet_argv("zcip", "-f", "-q", "veth0", script.path), timeout=300)
            try:
                assert bg.wait(150) == 0, (bg.stdout(), bg.stderr())
            finally:
                bg.close()
            src = vxnet.mac_bytes(mac)
            # Sent two seconds before the script ran; the capture may lag.
            vxnet.wait_until(lambda: len([f for _, f in cap.frames() if f[6:12] == src]) >= 13,
                             timeout=30, what="the probes and announcements")
            frames = [(t, f) for t, f in cap.frames() if f[6:12] == src]
    probes = [(t, f) for t, f in frames if vxnet.arp_sender(f) == "0.0.0.0"]
    announcements = [(t, f) for t, f in frames if vxnet.arp_sender(f) != "0.0.0.0"]
    # Ten probes, each for a new candidate, each answered.
    assert [vxnet.arp_target(f) for _, f in probes] == candidates[:10]
    assert [f for _, f in probes] == [vxnet.probe_frame(mac, c) for c in candidates[:10]]
    final = candidates[10]
    assert final not in candidates[:10]
    assert script.lines() == ["init veth0 ", "config veth0 " + final]
    assert [f for _, f in announcements] == [vxnet.announce_frame(mac, final)] * 3
    # A quiet minute between the tenth conflict and the first announcement.
    gap = announcements[0][0] - probes[-1][0]
    assert 59.5 <= gap <= 62, gap

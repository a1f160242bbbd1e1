"""zcip's rate limit: a peer (scapy) answers the first ten probes; after
the tenth conflict zcip waits a minute without a frame, then announces a
new candidate at once, without probing it, and configures it."""
import textwrap

import vxnet
from vxtest import applet_argv

RESPONDER = textwrap.dedent("""
    import sys
    from scapy.all import ARP, Ether, sendp, sniff, get_if_hwaddr
    iface, peer, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    me = get_if_hwaddr(iface)
    answered = [0]

    def handle(p):
        a = p[ARP]
        if a.op == 1 and a.psrc == "0.0.0.0" and a.hwsrc == peer and answered[0] < count:
            sendp(Ether(src=me, dst=peer) / ARP(op=2, hwsrc=me, psrc=a.pdst, hwdst=peer, pdst="0.0.0.0"),
                  iface=iface, verbose=False)
            answered[0] += 1

    sniff(iface=iface, filter="arp", prn=handle, store=False,
          started_callback=lambda: print("ready", flush=True),
          stop_filter=lambda p: answered[0] >= count)
    print("done", flush=True)
""")


def test_ten_conflicts_rate_limit_then_announce_without_probes():
    with vxnet.pair(addr_a=None, addr_b=None) as topo:
        a, b = topo["a"], topo["b"]
        mac = a.mac("veth0")
        script = vxnet.ScriptLog()
        with vxnet.Capture(b, "veth1", timeout=300) as cap:
            responder = b.start(["/usr/bin/python3", "-c", RESPONDER, "veth1", mac, "10"], timeout=300)
            try:
                responder.wait_for_output(b"ready", timeout=60)
                bg = a.start(applet_argv("zcip", "-f", "-q", "veth0", script.path), timeout=300)
                try:
                    responder.wait_for_output(b"done", timeout=60)
                    assert bg.wait(150) == 0, (bg.stdout(), bg.stderr())
                finally:
                    bg.close()
            finally:
                responder.close()
            src = vxnet.mac_bytes(mac)
            frames = [(t, f) for t, f in cap.frames() if f[6:12] == src]
    probes = [(t, f) for t, f in frames if vxnet.arp_sender(f) == "0.0.0.0"]
    announcements = [(t, f) for t, f in frames if vxnet.arp_sender(f) != "0.0.0.0"]
    # Ten probes, each for a new candidate, each answered.
    assert len(probes) == 10
    targets = [vxnet.arp_target(f) for _, f in probes]
    assert len(set(targets)) == 10
    final = script.lines()[-1].split()[2]
    assert script.lines() == ["init veth0 ", "config veth0 " + final]
    assert final not in targets
    assert [f for _, f in announcements] == [vxnet.announce_frame(mac, final)] * 3
    # A quiet minute between the tenth conflict and the first announcement.
    gap = announcements[0][0] - probes[-1][0]
    assert 59.5 <= gap <= 62, gap

"""zcip against other hosts while claiming: a peer whose kernel owns the
candidate (source conflict), another host probing for it with arping
(target conflict), and a reply that carries zcip's own MAC (no conflict).
The three runs share the wall time."""
import vxnet
from vxtest import applet_argv

MAC = "02:00:0a:0b:0c:0d"


def own_frames(cap, mac):
    # zcip sends requests only; a reply with its MAC came from elsewhere.
    src = vxnet.mac_bytes(mac)
    return [f for _, f in cap.frames() if f[6:12] == src and f[20:22] == b"\x00\x01"]


def test_conflicts_while_probing():
    with vxnet.pair(addr_a=None, addr_b="169.254.5.5/16", mac_a=MAC) as pa, \
            vxnet.pair(addr_a=None, addr_b=None) as pb, \
            vxnet.pair(addr_a=None, addr_b=None) as pc:
        scripts, caps, bgs = [], [], []
        # The peers of b and c are ready before zcip starts, so that their
        # frames come while it still probes (a few seconds), however slow
        # the machine.
        arping = vxnet.Armed(pb["b"], ["timeout", "5", "arping", "-0", "-c", "1", "-w", "1", "-i", "veth1",
                                       "169.254.6.6"])
        sender = vxnet.ArpSender(pc["b"], "veth1")
        try:
            for topo, addr in ((pa, "169.254.5.5"), (pb, "169.254.6.6"), (pc, "169.254.7.7")):
                s = vxnet.ScriptLog()
                c = vxnet.Capture(topo["b"], "veth1")
                bgs.append(topo["a"].start(applet_argv("zcip", "-f", "-q", "-r", addr, "veth0", s.path),
                                           timeout=120))
                scripts.append(s)
                caps.append(c)
            mac_b, mac_c = pb["a"].mac("veth0"), pc["a"].mac("veth0")

            # b: once zcip probes, another host probes for the same address.
            vxnet.wait_until(lambda: own_frames(caps[1], mac_b), timeout=30, what="first probe")
            arping.fire()
            arping.wait(30)
            # c: a reply for the candidate that carries zcip's own MAC.
            vxnet.wait_until(lambda: own_frames(caps[2], mac_c), timeout=30, what="first probe")
            sender.send(2, mac_c, "169.254.7.7", mac_c, "169.254.7.7")

            for bg in bgs:
                assert bg.wait(90) == 0, (bg.stdout(), bg.stderr())

            # a: the peer's kernel answers the first probe; the next candidate
            # is the next draw after the first two waits.
            rng = vxnet.LibcRand(vxnet.mac_seed(MAC))
            rng.rand()
            rng.rand()
            second = vxnet.zcip_pick(rng)
            assert scripts[0].lines() == ["init veth0 ", "config veth0 %s" % second]
            frames = own_frames(caps[0], MAC)
            assert frames == ([vxnet.probe_frame(MAC, "169.254.5.5")]
                              + [vxnet.probe_frame(MAC, second)] * 3
                              + [vxnet.announce_frame(MAC, second)] * 3)

            # b: the probe of another host for the candidate makes zcip move on
            # and count its probes from zero for the new one.
            lines = scripts[1].lines()
            assert lines[0] == "init veth0 " and len(lines) == 2
            new = lines[1].split()[2]
            assert new != "169.254.6.6" and new.startswith("169.254.")
            frames = own_frames(caps[1], mac_b)
            old = [f for f in frames if vxnet.arp_target(f) == "169.254.6.6"]
            assert old and all(f == vxnet.probe_frame(mac_b, "169.254.6.6") for f in old)
            assert frames[len(old):] == ([vxnet.probe_frame(mac_b, new)] * 3
                                         + [vxnet.announce_frame(mac_b, new)] * 3)

            # c: no conflict, the address is configured after the usual frames.
            assert scripts[2].lines() == ["init veth0 ", "config veth0 169.254.7.7"]
            assert own_frames(caps[2], mac_c) == ([vxnet.probe_frame(mac_c, "169.254.7.7")] * 3
                                                  + [vxnet.announce_frame(mac_c, "169.254.7.7")] * 3)
        finally:
            for x in bgs + caps + [arping, sender]:
                x.close()

"""zcip after configuration: another host's probe changes nothing, a host
that uses the address is answered with one announcement, a second use
within ten seconds gives the address up; ten quiet seconds end the
defence."""
import time

import vxnet
from vxtest import applet_argv

ADDR = "169.254.8.8"


def own_frames(cap, mac):
    src = vxnet.mac_bytes(mac)
    return [f for _, f in cap.frames() if f[6:12] == src and f[20:22] == b"\x00\x01"]


def test_monitor_defend_and_give_up():
    with vxnet.pair(addr_a=None, addr_b=None) as topo:
        a, b = topo["a"], topo["b"]
        mac, peer = a.mac("veth0"), b.mac("veth1")
        script = vxnet.ScriptLog()
        # The peer's sender is ready before zcip starts: each use of the
        # address goes out at once, well inside zcip's ten-second windows.
        with vxnet.Capture(b, "veth1") as cap, vxnet.ArpSender(b, "veth1") as sender:
            bg = a.start(applet_argv("zcip", "-f", "-r", ADDR, "veth0", script.path), timeout=300)
            try:
                script.wait_for("config veth0 " + ADDR, timeout=60)
                # Sent two seconds before the script ran; the capture may lag.
                vxnet.wait_until(lambda: len(own_frames(cap, mac)) >= 6, timeout=30,
                                 what="the probes and announcements")
                claimed = len(own_frames(cap, mac))
                assert claimed == 6

                def use_address():
                    sender.send(1, peer, ADDR, "00:00:00:00:00:00", ADDR)

                # Monitoring: another host's probe for the address is no conflict.
                b.run(["timeout", "5", "arping", "-0", "-c", "1", "-w", "1", "-i", "veth1", ADDR],
                      timeout=20)
                time.sleep(0.5)
                assert len(own_frames(cap, mac)) == claimed

                # A host that uses the address: one announcement, then defending.
                use_address()
                vxnet.wait_until(lambda: len(own_frames(cap, mac)) == claimed + 1, timeout=30,
                                 what="the defending announcement")
                assert own_frames(cap, mac)[-1] == vxnet.announce_frame(mac, ADDR)

                # Ten quiet seconds: back to monitoring, so the next use is
                # answered again instead of giving the address up (the ten
                # seconds began before the announcement was seen).
                time.sleep(12)
                use_address()
                vxnet.wait_until(lambda: len(own_frames(cap, mac)) == claimed + 2, timeout=30,
                                 what="the second defending announcement")
                assert "deconfig veth0 " + ADDR not in script.lines()

                # A second use while defending: deconfig, and probing starts over
                # with another candidate.
                use_address()
                script.wait_for("deconfig veth0 " + ADDR, timeout=30)
                vxnet.wait_until(lambda: len(own_frames(cap, mac)) > claimed + 2, timeout=30,
                                 what="a new probe")
                probe = own_frames(cap, mac)[claimed + 2]
                new = vxnet.arp_target(probe)
                assert new != ADDR and new.startswith("169.254.")
                assert probe == vxnet.probe_frame(mac, new)
                assert bg.alive()
            finally:
                bg.close()
        assert script.lines()[:3] == ["init veth0 ", "config veth0 " + ADDR, "deconfig veth0 " + ADDR]

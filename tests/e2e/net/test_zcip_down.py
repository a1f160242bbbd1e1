"""zcip when its interface goes down: "iface ... is down", a deconfig of a
configured address, status 1; before configuration no deconfig."""
import vxnet
from vxtest import applet_argv


def test_interface_down_while_configured_and_while_probing():
    with vxnet.pair(addr_a=None, addr_b=None) as p1, vxnet.pair(addr_a=None, addr_b=None) as p2:
        s1, s2 = vxnet.ScriptLog(), vxnet.ScriptLog()
        b1 = p1["a"].start(applet_argv("zcip", "-f", "-r", "169.254.9.9", "veth0", s1.path), timeout=120)
        b2 = p2["a"].start(applet_argv("zcip", "-f", "-r", "169.254.9.10", "veth0", s2.path), timeout=120)
        try:
            with vxnet.Capture(p2["b"], "veth1") as cap:
                vxnet.wait_until(lambda: cap.frames(), timeout=30, what="a probe")
            p2["a"].ip("link", "set", "veth0", "down")
            assert b2.wait(30) == 1
            assert b2.stderr() == b"zcip: iface veth0 is down\n"
            assert s2.lines() == ["init veth0 "]

            s1.wait_for("config veth0 169.254.9.9", timeout=60)
            p1["a"].ip("link", "set", "veth0", "down")
            assert b1.wait(30) == 1
            assert b1.stderr() == b"zcip: iface veth0 is down\n"
            assert s1.lines() == ["init veth0 ", "config veth0 169.254.9.9",
                                  "deconfig veth0 169.254.9.9"]
            assert b1.stdout() == (b"init veth0\nconfig veth0 169.254.9.9\n"
                                   b"deconfig veth0 169.254.9.9\n")
        finally:
            b1.close()
            b2.close()

"""A peer that ignores echo requests: three requests, the 10-second wait for
the last reply, 100% loss, and the statistics file's "no reply" values."""
import vxnet
import vxtest as vx


def test_no_reply_waits_and_reports_total_loss():
    with vxnet.pair() as topo:
        topo["b"].sysctl("net.ipv4.icmp_echo_ignore_all", 1)
        script = ('mount -t tmpfs none /var && %s -w 10.77.0.2; echo status=$?; '
                  'cat /var/pingStats; ls /var' % " ".join(vx.applet_argv("ping")))
        r = topo["a"].sh(script, timeout=60)
    lines = r.stdout.decode().splitlines()
    assert lines == [
        "PING 10.77.0.2 (10.77.0.2): 56 data bytes",
        "",
        "--- 10.77.0.2 ping statistics ---",
        "3 packets transmitted, 0 packets received, 100% packet loss",
        "status=1",
        "1",
        "Host = 10.77.0.2",
        "Sent = 3",
        "Receive = 0",
        "Lost = 100",
        "Min = 4294967.295 ms",
        "Max = 4294967.295 ms",
        "Average = 4294967.295 ms",
        "pingStats",
    ], r.stderr

"""ping and ping6 across the rig's router chain (h1 - r1 - r2 - h2), inside
network namespaces only."""
import re

import pytest

import vxnet
import vxtest as vx

H2 = vxnet.CHAIN_V4["h2"]
H2_6 = vxnet.CHAIN_V6["h2"]


@pytest.fixture(scope="module")
def chain():
    with vxnet.chain() as topo:
        yield topo


def reply_lines(out, addr, count, ttl, timed=True, size=64):
    lines = out.decode().splitlines()
    assert lines[0] == "PING %s (%s): %d data bytes" % (addr, addr, size - 8)
    pattern = r"%d bytes from %s: seq=(\d+) ttl=%d%s$" % (size, re.escape(addr), ttl,
                                                          r" time=\d+\.\d{3} ms" if timed else "")
    seqs = [int(re.match(pattern, l).group(1)) for l in lines[1:1 + count]]
    assert seqs == list(range(count)), out
    return lines[1 + count:]


@pytest.mark.parametrize("applet,target", [("ping", H2), ("ping6", H2_6), ("ping", H2_6)])
def test_ping_across_two_routers(chain, applet, target):
    r = chain["h1"].applet(applet, target)
    assert r.status == 0, r.stderr
    rest = reply_lines(r.stdout, target, 3, 62)
    assert rest[0] == ""
    assert rest[1] == "--- %s ping statistics ---" % target
    assert rest[2] == "3 packets transmitted, 3 packets received, 0% packet loss"
    assert re.fullmatch(r"round-trip min/avg/max = (\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3}) ms", rest[3])
    lo, avg, hi = (float(x) for x in re.findall(r"\d+\.\d{3}", rest[3]))
    assert lo <= avg <= hi
    assert len(rest) == 4
    assert r.stderr == b""


def test_empty_payload_has_no_times(chain):
    r = chain["h1"].applet("ping", "-s", "0", "-c", "2", H2)
    assert r.status == 0, r.stderr
    rest = reply_lines(r.stdout, H2, 2, 62, timed=False, size=8)
    assert rest[2] == "2 packets transmitted, 2 packets received, 0% packet loss"
    assert len(rest) == 3  # no round-trip line


def test_quiet_prints_only_the_summary(chain):
    r = chain["h1"].applet("ping", "-q", "-c", "1", H2)
    assert r.status == 0
    lines = r.stdout.decode().splitlines()
    assert lines[:4] == ["PING %s (%s): 56 data bytes" % (H2, H2), "",
                         "--- %s ping statistics ---" % H2,
                         "1 packets transmitted, 1 packets received, 0% packet loss"]


def test_statistics_files(chain):
    script = ('mount -t tmpfs none /var && %s -w -c 2 %s >/dev/null; echo status=$?; '
              'cat /var/pingStats; ls /var' % (" ".join(vx.applet_argv("ping")), H2))
    r = chain["h1"].sh(script)
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "status=0", r.stderr
    assert lines[1:6] == ["1", "Host = %s" % H2, "Sent = 2", "Receive = 2", "Lost = 0"]
    for line, key in zip(lines[6:9], ("Min", "Max", "Average")):
        assert re.fullmatch(r"%s = \d+\.\d{3} ms" % key, line), line
    assert lines[9:] == ["pingStats"]  # the pid file is gone, no temporary left


def test_duplicates_are_marked_and_not_counted():
    with vxnet.lan(3) as lan:
        for h in ("h2", "h3"):
            lan[h].sysctl("net.ipv4.icmp_echo_ignore_broadcasts", 0)
        r = lan["h1"].applet("ping", "-c", "2", "10.82.0.255")
    out = r.stdout.decode()
    assert r.status == 0, r.stderr
    assert re.search(r"^64 bytes from 10\.82\.0\.[23]: seq=0 ttl=64 time=\S+ ms \(DUP!\)$", out, re.M), out
    assert re.search(r"^2 packets transmitted, 2 packets received, [1-9]\d* duplicates, 0% packet loss$", out, re.M)


@pytest.mark.parametrize("args,status,err", [
    (["-q", "-v", "h"], 1, None),
    ([], 1, None),
    (["a", "b"], 1, None),
    (["-c", "x", "h"], 1, b"ping: invalid number 'x'\n"),
    (["-s", "70000", "h"], 1, b"ping: number 70000 is not in 0..65535 range\n"),
    (["nosuch.invalid"], 0, b"ping: bad address 'nosuch.invalid'\n"),
])
def test_option_errors_and_bad_address(chain, args, status, err):
    r = chain["h1"].applet("ping", *args)
    assert r.status == status
    if err is None:
        assert r.stderr.startswith(vx.BANNER) and b"Usage: ping " in r.stderr
    else:
        assert r.stderr == err


def test_unprivileged_user_gets_the_permission_message():
    # Opening the raw socket fails before anything is sent.
    r = vx.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] +
               vx.applet_argv("ping", "127.0.0.1"))
    assert r.status == 1
    assert r.stderr == b"ping: permission denied. (are you root?)\n"

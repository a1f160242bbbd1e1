"""traceroute and traceroute6 through the rig's router chain
(h1 - r1 - r2 - h2), inside network namespaces only."""
import re

import pytest

import vxnet
import vxtest as vx

V4, V6 = vxnet.CHAIN_V4, vxnet.CHAIN_V6
TIME = r"  \d+\.\d{3} ms"


@pytest.fixture(scope="module")
def chain():
    with vxnet.chain() as topo:
        # Extra destinations behind r2 that r2 refuses in different ways.
        for net, kind in (("10.91.0.0/16", "prohibit"), ("10.92.0.0/16", "unreachable"),
                          ("10.93.0.0/16", "throw")):
            topo["r2"].ip("route", "add", kind, net)
            topo["r1"].ip("route", "add", net, "via", V4["r2a"])
            topo["h1"].ip("route", "add", net, "via", V4["r1a"])
        for net, kind in (("fd91::/64", "prohibit"), ("fd92::/64", "unreachable")):
            topo["r2"].ip("-6", "route", "add", kind, net)
            topo["r1"].ip("-6", "route", "add", net, "via", V6["r2a"])
        topo["r1"].ip("route", "add", "blackhole", "10.94.0.0/16")
        topo["h1"].ip("route", "add", "10.94.0.0/16", "via", V4["r1a"])
        # A small link MTU behind r2 for "fragmentation needed".
        topo["r2"].ip("link", "set", "eth1", "mtu", "1280")
        yield topo


def lines_of(r):
    assert r.status == 0, r.stderr
    return r.stdout.decode().splitlines()


@pytest.mark.parametrize("extra", [[], ["-I"]])
def test_hops_to_the_target(chain, extra):
    lines = lines_of(chain["h1"].applet("traceroute", "-n", *extra, V4["h2"]))
    assert lines[0] == "traceroute to %s (%s), 30 hops max, 38 byte packets" % (V4["h2"], V4["h2"])
    for line, hop, addr in zip(lines[1:], (1, 2, 3), (V4["r1a"], V4["r2a"], V4["h2"])):
        assert re.fullmatch(r"%2d  %s(%s){3}" % (hop, re.escape(addr), TIME), line), line
    assert len(lines) == 4


@pytest.mark.parametrize("target,mark", [("10.91.0.1", "!A"), ("10.92.0.1", "!H"), ("10.93.0.1", "!N")])
def test_unreachable_marks_stop_the_run(chain, target, mark):
    lines = lines_of(chain["h1"].applet("traceroute", "-n", "-w", "2", target))
    assert len(lines) == 3
    # The kernel rate-limits these errors per peer (its first one may be
    # dropped, which shows as " *"); two marks of three end the run.
    assert re.fullmatch(r" 2 ( \*| %s|%s %s)+" % (re.escape(V4["r2a"]), TIME, mark), lines[2]), lines[2]
    assert lines[2].count(mark) >= 2


def test_fragmentation_needed_shows_the_next_mtu(chain):
    lines = lines_of(chain["h1"].applet("traceroute", "-n", "-F", "-q", "1", V4["h2"], "1400"))
    assert lines[0].endswith(", 30 hops max, 1400 byte packets")
    # r2 answers the probe that would leave through the small link.
    assert re.fullmatch(r" 3  %s%s !F-1280" % (re.escape(V4["r2a"]), TIME), lines[3]), lines


def test_silent_hop_prints_stars(chain):
    lines = lines_of(chain["h1"].applet("traceroute", "-n", "-q", "2", "-w", "2", "-m", "2", "10.94.0.1"))
    assert lines[1:] == [" 1  *  *", " 2  *  *"] or lines[1:] == [" 1  * *", " 2  * *"]


def test_verbose_dump_and_reply_length(chain):
    lines = lines_of(chain["h1"].applet("traceroute", "-n", "-v", "-q", "1", "-m", "1", "-p", "40000", V4["h2"]))
    ident = None
    assert lines[1] == " 1 [ 38 bytes"
    words = (lines[2] + lines[3] + lines[4]).split()
    assert words[:2] == ["4500", "0026"]          # version, header length, total length
    assert words[4] == "0111"                       # time to live 1, protocol UDP
    ident = words[2]
    assert int(words[10], 16) + 1 == int(ident, 16)  # UDP source port: the identifier
    assert int(words[11], 16) == 40000 + 1         # base port + sequence number
    assert words[12] == "0012"                     # UDP length 18
    assert words[14] == "0101"                     # data: sequence 1, hop 1
    assert lines[4].endswith("0000]")
    assert re.fullmatch(r" %s 46 bytes to %s%s" % (re.escape(V4["r1a"]), re.escape(V4["h1"]), TIME), lines[5])


def test_loose_source_route_is_built_into_the_header(chain):
    lines = lines_of(chain["h1"].applet("traceroute", "-n", "-v", "-q", "1", "-m", "1", "-w", "2",
                                        "-g", V4["r2a"], V4["h2"]))
    assert lines[0].endswith(", 1 hops max, 46 byte packets")
    words = " ".join(lines[2:5]).split()
    assert words[:2] == ["4700", "002e"]             # 28-byte header, 46 bytes in all
    dst = "".join("%02x" % int(x) for x in V4["r2a"].split("."))
    tgt = "".join("%02x" % int(x) for x in V4["h2"].split("."))
    assert words[8] + words[9] == dst               # the packet goes to the gateway first
    assert words[10:12] == ["0183", "0704"]         # NOP, LSRR, length 7, pointer 4
    assert words[12] + words[13] == tgt             # then on to the target


@pytest.mark.parametrize("args,err", [
    (["-f", "10", "-m", "5", "h"], b"traceroute: first ttl (10) may not be greater than max ttl (5)\n"),
    (["-g", "1.1.1.1"] * 9 + ["h"], b"traceroute: no more than 8 gateways\n"),
    (["10.81.3.2", "20"], b"traceroute: number 20 is not in 38..32768 range\n"),
    (["-w", "1", "h"], b"traceroute: number 1 is not in 2..86400 range\n"),
    (["-i", "nosuch0", "10.81.3.2"], b"traceroute: can't find interface nosuch0\n"),
])
def test_traceroute_errors(chain, args, err):
    r = chain["h1"].applet("traceroute", *args)
    assert (r.status, r.stderr) == (1, err)


def test_traceroute_usage(chain):
    for args in ([], ["a", "40", "c"]):
        r = chain["h1"].applet("traceroute", *args)
        assert r.status == 1 and b"Usage: traceroute " in r.stderr


# ---- traceroute6 ---------------------------------------------------------------

def test_traceroute6_hops_and_header(chain):
    r = chain["h1"].applet("traceroute6", "-n", V6["h2"])
    assert r.status == 0
    assert r.stderr == ("traceroute to %s (%s) from %s, 30 hops max, 16 byte packets\n"
                        % (V6["h2"], V6["h2"], V6["h1"])).encode()
    lines = r.stdout.decode().splitlines()
    for line, hop, addr in zip(lines, (1, 2, 3), (V6["r1a"], V6["r2a"], V6["h2"])):
        assert re.fullmatch(r"%2d  %s(  [0-9.e+-]+ ms){3}" % (hop, re.escape(addr)), line), line
    assert len(lines) == 3


@pytest.mark.parametrize("target,mark", [("fd91::1", "!S"), ("fd92::1", "!N")])
def test_traceroute6_unreachable(chain, target, mark):
    chain["h1"].ip("-6", "route", "replace", target.split("::")[0] + "::/64", "via", V6["r1a"])
    r = chain["h1"].applet("traceroute6", "-n", "-w", "2", target)
    lines = r.stdout.decode().splitlines()
    assert r.status == 0 and len(lines) == 2
    assert lines[1].count(mark) >= 2, lines


@pytest.mark.parametrize("args,status,out,err", [
    (["-m", "1", "h"], 1, b"", b"traceroute: max ttl must be >1.\n"),
    (["-p", "65536", "h"], 1, b"", b"traceroute: port must be >0.\n"),
    (["-q", "0", "h"], 1, b"", b"traceroute: nprobes must be >0.\n"),
    (["-w", "1", "h"], 1, b"", b"traceroute: wait must be >1 sec.\n"),
    (["::1", "15"], 1, b"", b"traceroute: packet size must be 16 <= s < 65535.\n"),
    (["-s", "bogus", "::1"], 1, b"traceroute: unknown addr bogus\n", b""),
    (["nosuch.invalid"], 1, b"", b"traceroute: unknown host nosuch.invalid\n"),
    (["-V"], 0, b"traceroute6 utility, iputils-ss020927\n", b""),
])
def test_traceroute6_errors(chain, args, status, out, err):
    r = chain["h1"].applet("traceroute6", *args)
    assert (r.status, r.stdout, r.stderr) == (status, out, err)


USAGE6 = (b"Usage: traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n"
          b"\t[-s src_addr] [-t tos] [-w wait] host [data size]\n")


@pytest.mark.parametrize("args", [[], ["-t", "4", "::1"], ["-Z", "::1"]])
def test_traceroute6_usage(chain, args):
    r = chain["h1"].applet("traceroute6", *args)
    assert r.status == 1 and r.stderr.endswith(USAGE6)

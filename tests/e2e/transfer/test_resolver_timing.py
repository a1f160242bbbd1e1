"""The resolver's attempts: two per server, two seconds each. A silent
first server costs 4 seconds before the second answers; a silent proxy 8
before the lookup fails. (Own file: runs in parallel with the other
timing tests.)"""
from vxhttp import scenario, wget
from dnssim import Responder, a_record, answer

NAME = "slow.example.net"


def test_silence():
    def lookup(handler):
        with Responder(handler) as dns:
            r = wget("-g", "-l", "/tmp/f", "-r", "/", "-P", 1, NAME, timeout=30)
        return r, [(q.server, q.id) for q in dns.queries]

    def run():
        v6_only = lookup(lambda q: None if q.server == "127.0.0.1" else answer(q, [a_record(NAME, "127.0.0.1")]))
        return v6_only, lookup(lambda q: None)

    (half, half_q), (none, none_q) = scenario(run)
    assert half.stdout.startswith(b"The IP is [127.0.0.1]\n")
    assert [s for s, _ in half_q] == ["127.0.0.1", "127.0.0.1", "::1"]
    # The upper bounds leave room for a loaded machine, short of a third
    # attempt or a longer wait.
    assert 4.0 <= half.elapsed < 5.5, half.elapsed
    assert none.stdout == b"Please check your Http URL %s! \n" % NAME.encode()
    assert [s for s, _ in none_q] == ["127.0.0.1", "127.0.0.1", "::1", "::1"]
    assert len({i for _, i in none_q}) == 1  # the attempts repeat the one query
    assert 8.0 <= none.elapsed < 9.5, none.elapsed

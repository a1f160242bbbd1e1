"""The 20-second connect budget: a connect that is never answered ends by
the watchdog with 242 after 20 to 21 seconds. (Own file: runs in parallel
with the other timing tests.)"""
import socket

from vxhttp import scenario, wget


def test_black_holed_connect():
    def run():
        # A listener whose accept queue is full drops every further SYN.
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        lst.listen(0)
        port = lst.getsockname()[1]
        fillers = []
        for _ in range(2):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(c)
        try:
            return wget("-g", "-l", "/tmp/f", "-r", "/x", "-P", port, "127.0.0.1", timeout=40)
        finally:
            for c in fillers:
                c.close()
            lst.close()

    res = scenario(run, timeout=60)
    assert (res.status, res.stderr) == (242, b"wget: Transfer timeout!\n\n")
    assert 20.0 <= res.elapsed < 21.5, res.elapsed

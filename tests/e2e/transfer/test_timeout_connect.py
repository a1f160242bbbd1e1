"""The 20-second budgets: a connect that is never answered (wget), and an
FTP server that never greets (ftpget), end by the watchdog with 242 after
20 to 21 seconds. Both run at the same time. (Own file: runs in parallel
with the other timing tests.)"""
import socket
from concurrent.futures import ThreadPoolExecutor

from vxhttp import applet, scenario, wget
from httpsim import Reply, Server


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
            with Server([Reply(read=False, hold=True)]) as mute, ThreadPoolExecutor(2) as pool:
                ftp = pool.submit(applet, "ftpget", "-g", "-l", "/tmp/g", "-r", "x", "-P", mute.port,
                                  "127.0.0.1", timeout=40)
                http = wget("-g", "-l", "/tmp/f", "-r", "/x", "-P", port, "127.0.0.1", timeout=40)
                return http, ftp.result()
        finally:
            for c in fillers:
                c.close()
            lst.close()

    http, ftp = scenario(run)
    # The upper bounds leave room for starting and reaping the program on
    # a loaded machine; no other limit of the programs ends this soon.
    assert (http.status, http.stderr) == (242, b"wget: Transfer timeout!\n\n")
    assert 20.0 <= http.elapsed < 23.0, http.elapsed
    assert (ftp.status, ftp.stderr) == (242, b"ftpget: Transfer timeout!\n\n")
    assert 20.0 <= ftp.elapsed < 23.0, ftp.elapsed

"""The modem simulator itself, driven through its control socket the way a
test rig outside Python would use it."""
import errno
import os
import select
import subprocess
import sys
import time

from vxcelmond import TOOLS, modemsim, wait_for

SIM = os.path.join(TOOLS, "modemsim", "modemsim.py")


def read_until(fd, want, timeout=20):
    data = b""
    deadline = time.monotonic() + timeout
    while want not in data:
        left = deadline - time.monotonic()
        assert left > 0, data
        if select.select([fd], [], [], left)[0]:
            data += os.read(fd, 4096)
    return data


def test_control_socket(tmp_path):
    root = str(tmp_path / "root")
    sock = str(tmp_path / "ctl")
    os.makedirs(root)
    proc = subprocess.Popen([sys.executable, SIM, "--root", root, "--control", sock])
    try:
        wait_for(lambda: os.path.exists(sock), 30, "the control socket")
        ctl = modemsim.ControlClient(sock)
        with open(os.path.join(root, "proc", "UsbModem")) as f:
            assert f.read() == "Vendor: Generic\nPCUI: ttyUSB2\n"
        fd = os.open(os.path.join(root, "dev", "ttyUSB2"), os.O_RDWR | os.O_NOCTTY)
        try:
            # Echo at power-on, then the answer in V1 framing.
            os.write(fd, b"AT+CSQ\r")
            assert read_until(fd, b"OK\r\n") == b"AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n"
            os.write(fd, b"ATE0\r")
            read_until(fd, b"OK\r\n")
            # A set answer split in writes, with a report in the same write as OK.
            ctl.request(op="set", cmd="AT+X", lines=["+X: 1"], after=["^RSSI:9"],
                        splits=[3, 9], delay=0.05)
            os.write(fd, b"AT+X\r")
            assert read_until(fd, b"^RSSI:9\r\n") == b"\r\n+X: 1\r\n\r\nOK\r\n\r\n^RSSI:9\r\n"
            os.write(fd, b"AT+NOPE\r")
            assert read_until(fd, b"ERROR\r\n") == b"\r\nERROR\r\n"
            ctl.request(op="inject", text="RING")
            assert read_until(fd, b"RING\r\n") == b"\r\nRING\r\n"
            # SIM PIN state.
            ctl.request(op="sim", state="SIM PIN", pin="4711", attempts=3)
            os.write(fd, b"AT^CPIN?\r")
            assert b"^CPIN: SIM PIN,3," in read_until(fd, b"OK\r\n")
            os.write(fd, b'AT^CPIN="0000"\r')
            assert read_until(fd, b"+CME ERROR: 16\r\n") == b"\r\n+CME ERROR: 16\r\n"
            log = ctl.request(op="log")["log"]
            assert [e["cmd"] for e in log][:3] == ["AT+CSQ", "ATE0", "AT+X"]
            assert bytes.fromhex(log[0]["raw_hex"]) == b"AT+CSQ\r"
            # Unplug hangs up the port and removes it; replug brings it back.
            ctl.request(op="unplug")
            try:
                assert os.read(fd, 100) == b""
            except OSError as e:  # before the hang-up completes
                assert e.errno == errno.EIO
            assert not os.path.lexists(os.path.join(root, "dev", "ttyUSB2"))
            with open(os.path.join(root, "proc", "UsbModem")) as f:
                assert "PCUI" not in f.read()
        finally:
            os.close(fd)
        ctl.request(op="replug")
        fd = os.open(os.path.join(root, "dev", "ttyUSB2"), os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(fd, b"AT\r")
            assert read_until(fd, b"OK\r\n") == b"AT\r\r\nOK\r\n"  # echo on again
        finally:
            os.close(fd)
        ctl.request(op="quit")
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

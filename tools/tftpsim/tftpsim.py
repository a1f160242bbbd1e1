"""A scripted TFTP server for what real servers never do: answers from a
second port, packets injected from another port, duplicate blocks,
silence, ERROR packets with empty texts, a lost last acknowledgement.

    with Server(files={"f": b"..."}, mode="normal") as srv:
        ... srv.port ...
    srv.log -> (direction, opcode, block or code, length, peer port) records
    srv.uploads -> {name: bytes}

Modes: "normal" (answers from a fresh port, like a real server),
"silent" (reads requests, never answers), "error" (ERROR with `error`
= (code, text)), "inject" (before each DATA a stray DATA from another
port), "inject-addr" (the same from 127.0.0.2 and the transfer's port), "duplicate" (each DATA block sent twice, and block 1 again after
block 2), "no-last-ack" (upload: the last block is never acknowledged),
"error-after-last" (upload: ERROR instead of the last ACK). Stdlib only.
"""
import socket
import struct
import threading

BLOCK = 512


class Server:
    def __init__(self, *, files=None, mode="normal", error=(1, b""), host="127.0.0.1"):
        self.files = dict(files or {})
        self.mode = mode
        self.error = error
        self.log = []
        self.uploads = {}
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.host = host
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                data, peer = self.sock.recvfrom(1024)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests.append((data, peer[1]))
            if self.mode == "silent" or len(data) < 4:
                continue
            op = struct.unpack("!H", data[:2])[0]
            name = data[2:].split(b"\0")[0].decode()
            tid = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            tid.bind((self.host, 0))
            tid.settimeout(12 if self.mode == "no-last-ack" else 10)
            try:
                if self.mode == "error":
                    tid.sendto(struct.pack("!HH", 5, self.error[0]) + self.error[1] + b"\0", peer)
                elif op == 1:
                    self._send_file(tid, peer, self.files.get(name, b""))
                elif op == 2:
                    self._receive_file(tid, peer, name)
            except OSError:
                pass
            finally:
                tid.close()

    def _recv(self, tid):
        data, peer = tid.recvfrom(1024)
        op, num = struct.unpack("!HH", data[:4])
        self.log.append(("in", op, num, len(data), peer[1]))
        return op, num

    def _data(self, tid, peer, block, payload):
        tid.sendto(struct.pack("!HH", 3, block & 0xffff) + payload, peer)
        self.log.append(("out", 3, block & 0xffff, len(payload) + 4, tid.getsockname()[1]))

    def _send_file(self, tid, peer, content):
        stray = None
        if self.mode == "inject":
            stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stray.bind((self.host, 0))
        elif self.mode == "inject-addr":
            # Same port as the transfer's, another address.
            stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stray.bind(("127.0.0.2", tid.getsockname()[1]))
        block = 1
        while True:
            payload = content[(block - 1) * BLOCK:block * BLOCK]
            if stray and block > 1:
                stray.sendto(struct.pack("!HH", 3, block) + b"X" * 7, peer)
            self._data(tid, peer, block, payload)
            if self.mode == "duplicate":
                self._data(tid, peer, block, payload)
                if block == 2:
                    self._data(tid, peer, 1, content[:BLOCK])
            # Read acknowledgements until this block's.
            while True:
                op, num = self._recv(tid)
                if op == 4 and num == block & 0xffff:
                    break
            if len(payload) < BLOCK:
                break
            block += 1
        if stray:
            stray.close()

    def _receive_file(self, tid, peer, name):
        tid.sendto(struct.pack("!HH", 4, 0), peer)
        chunks = []
        expect = 1
        while True:
            try:
                data, _ = tid.recvfrom(1024)
            except socket.timeout:
                break
            op, num = struct.unpack("!HH", data[:4])
            if expect is not None:
                self.log.append(("in", op, num, len(data), peer[1]))
            if op != 3 or num != expect:
                if expect is None and op == 3:
                    self.log.append(("in", op, num, len(data), peer[1]))
                continue
            chunks.append(data[4:])
            last = len(data) - 4 < BLOCK
            if last:
                # Kept before the client can hear of its end: a test reads
                # the upload as soon as the client has finished.
                self.uploads[name] = b"".join(chunks)
            if last and self.mode == "no-last-ack":
                # Keep listening (and logging the repeats) without answering.
                expect = None
                continue
            if last and self.mode == "error-after-last":
                tid.sendto(struct.pack("!HH", 5, 3) + b"disk full\0", peer)
                break
            tid.sendto(struct.pack("!HH", 4, num), peer)
            expect += 1
            if last:
                break
        self.uploads[name] = b"".join(chunks)

    def stop(self):
        self._stop.set()
        self._thread.join(1)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

"""A 1 GiB file down and up with curl, passive and active, on both
families, compared by hash."""
import hashlib
import os
import shutil

import pytest

import vxtest
from vxftp import FtpServer, conf

GIB = 1 << 30


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 22), b""):
            h.update(b)
    return h.hexdigest()


@pytest.fixture(scope="module")
def big():
    d = vxtest.make_temp_dir("gib")
    path = os.path.join(d, "big")
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(GIB >> 20):
            f.write(block[i % 256:] + block[:i % 256])
    yield path, file_hash(path)
    shutil.rmtree(d, ignore_errors=True)


@pytest.mark.parametrize("family,active", [(4, False), (4, True), (6, False), (6, True)])
def test_one_gib_each_way(big, family, active):
    path, want = big
    host = "127.0.0.1" if family == 4 else "[::1]"
    with FtpServer(conf({})) as s:
        shutil.copyfile(path, s.path("/srv/alice/big"))
        os.chown(s.path("/srv/alice/big"), 1001, 1001)
        mode = "-P - " if active else ""
        script = ("set -e; curl -sS -g %sftp://alice:alicepw@%s/big | sha256sum; "
                  "curl -sS -g %s-T %s ftp://alice:alicepw@%s/up" % (mode, host, mode, path, host))
        r = s.client(["/bin/sh", "-c", script], timeout=240)
        assert r.status == 0, r
        assert r.stdout.split()[0].decode() == want
        os.unlink(s.path("/srv/alice/big"))
        assert os.path.getsize(s.path("/srv/alice/up")) == GIB
        assert file_hash(s.path("/srv/alice/up")) == want

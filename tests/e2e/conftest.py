# Shared pytest set-up for the end-to-end tests: the helpers live in
# tests/lib (on PYTHONPATH under ctest; added here for direct runs).
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))

import pytest  # noqa: E402

import vxtest  # noqa: E402,F401


def pytest_configure(config):
    # Test files run in parallel processes: give each its own base for
    # tmp_path so that no two runs share (or clean up) each other's names.
    if not config.option.basetemp:
        base = tempfile.mkdtemp(prefix="vx-pytest-%d-" % os.getpid())
        config.option.basetemp = base
        config._vx_basetemp = base


def pytest_unconfigure(config):
    base = getattr(config, "_vx_basetemp", None)
    if base and not os.environ.get("VX_KEEP_TMP"):
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def install_root(tmp_path):
    """Factory: install_root(dirs=("bin",)) makes a chroot tree holding only
    /bin/vorlix, /proc and the given directories."""
    count = [0]

    def make(dirs=("bin",), copy=True, proc=True):
        count[0] += 1
        return vxtest.make_install_root(str(tmp_path / ("root%d" % count[0])), dirs, copy, proc)
    return make

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shtty import Shell  # noqa: E402


@pytest.fixture
def shell(tmp_path):
    made = []

    def make(**kw):
        s = Shell(tmp_path, **kw)
        made.append(s)
        s.prompt()
        return s
    yield make
    for s in made:
        s.close()

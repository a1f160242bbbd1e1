"""Fork counts seen with strace: a literal here-document of up to 4096
bytes is written by the shell itself; a larger or expanding one has a
writer child; builtins need no fork, a subshell's last program replaces it."""
import os
import re
import shutil
import subprocess

import pytest

import vxtest
from vxshell import bin_dir, sh_env


def forks(script):
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    d = vxtest.make_temp_dir("shfork")
    path = os.path.join(d, "s")
    with open(path, "w") as f:
        f.write(script)
    log = os.path.join(d, "log")
    env = ["%s=%s" % kv for kv in sh_env().items()]
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=fork,vfork,clone,clone3", "-o", log,
                    "env", "-i"] + env + ["sh", path], cwd=d, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    with open(log) as f:
        text = f.read()
    return len(re.findall(r"\b(fork|vfork|clone|clone3)\(", text))


def body(n):
    line = "x" * 63 + "\n"
    return line * (n // 64) + "y" * (n % 64)


@pytest.mark.parametrize("script,count", [
    ("read a <<'E'\n%s\nE\n" % body(4095), 0),
    ("read a <<'E'\n%s\nE\n" % body(5000), 1),
    ("read a <<E\nshort $HOME\nE\n", 1),
    ("x=1; : $((x+1)); f() { :; }; f; eval ':'; read a </dev/null\n", 0),
    ("cat </dev/null\n", 1),
    ("(cat </dev/null)\n", 1),
    ("cat </dev/null | cat\n", 2),
    ("x=$(:)\n", 1),
])
def test_fork_counts(script, count):
    assert forks(script) == count

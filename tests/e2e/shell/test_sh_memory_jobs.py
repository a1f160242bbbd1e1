"""A script that starts background jobs and never waits for them stays
bounded, and $! and wait stay right for the job it waits for."""
import re

from vxshell import sh_script

JOBS = r"""n=$1; i=0
while :; do i=$((i+1)); : & case $i in $n) break;; esac; done
(exit 3) & last=$!
wait $last; echo "last=$?"
while read l; do case $l in VmData*) echo $l;; esac; done </proc/$$/status
"""


def measure(n):
    r = sh_script(JOBS, args=[str(n)], timeout=600)
    assert r.status == 0, r
    assert r.stdout.startswith(b"last=3\n"), r
    return int(re.search(rb"VmData:\s+(\d+) kB", r.stdout).group(1))


def test_background_jobs_bounded():
    small = measure(2000)
    big = measure(10 ** 4)
    assert big - small <= 64, (small, big)

"""Nothing leaks per command: the shell's data size after 10^6 loop
iterations of builtins, functions, locals, eval, expansions, redirections
and aliases equals the size after 10^5, and so do its anonymous resident pages."""
import re

from vxshell import sh_script

LOOP = r"""n=$1
i=0
g() { local y=$1 z; z=${y#a}; set -- $y b c; shift; return 0; }
while :; do
  i=$((i+1))
  x="a$i"
  f() { :; }
  g "$x"
  eval 'v=$i'
  : ${v%1} ${#v}
  unset v; : 2>&1; alias q=x; unalias q
  case $i in $n) break;; esac
done
while read l; do case $l in VmData*|RssAnon*) echo $l;; esac; done </proc/$$/status
"""


def measure(n):
    r = sh_script(LOOP, args=[str(n)], timeout=600)
    assert r.status == 0, r
    # Anonymous pages only: the file-backed part of the resident set moves
    # with the page cache and the other programs running, not with the shell.
    vals = dict(re.findall(rb"(\w+):\s+(\d+) kB", r.stdout))
    return int(vals[b"VmData"]), int(vals[b"RssAnon"])


def test_memory_flat_over_a_million_commands():
    data_small, anon_small = measure(10 ** 5)
    data_big, anon_big = measure(10 ** 6)
    assert data_big == data_small
    assert anon_big - anon_small <= 64

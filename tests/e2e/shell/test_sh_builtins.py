"""The builtins and their exact listings: set, export -p, alias and hash in
bucket order, type, command -v/-V, help, umask, ulimit, times, getopts,
read, cd and pwd, trap, wait, jobs, kill, local, unset, let, shift."""
import os
import re

import pytest

from vxshell import bin_dir, check, sh_run

HELP = ("\nBuilt-in commands:\n-------------------\n"
        "\t. : alias bg break cd chdir command continue eval exec exit export\n"
        "\tfalse fg getopts hash help jobs kill let local pwd read readonly\n"
        "\treturn set shift source times trap true type ulimit umask unalias\n"
        "\tunset wait\n\n")


def test_set_lists_builtin_variables_sorted():
    r = sh_run("set")
    ppid = re.search(rb"PPID='(\d+)'", r.stdout).group(1)
    cwd = re.search(rb"PWD='([^']*)'", r.stdout).group(1)
    ps1 = b"# " if os.geteuid() == 0 else b"$ "
    want = (b"IFS=' \t\n'\nOPTIND='1'\nPATH='" + bin_dir().encode() + b"'\nPPID='" + ppid +
            b"'\nPS1='" + ps1 + b"'\nPS2='> '\nPS4='+ '\nPWD='" + cwd + b"'\n")
    assert r.stdout == want


def test_set_without_path_shows_default():
    r = sh_run("unset PATH; PATH=/sbin:/usr/sbin:/bin:/usr/bin; set | grep ^PATH=")
    assert r.stdout == b"PATH='/sbin:/usr/sbin:/bin:/usr/bin'\n"


CASES = [
    {"script": "x=\"it's\"; set | grep ^x=", "out": "x='it'\"'\"'s'\n"},
    {"script": "x=\"'a\"; y=; set | grep -e ^x= -e ^y=", "out": "x=''\"'\"'a'\ny=''\n"},
    {"script": "export b=2 a=1; export c; export -p | grep -v -e PATH= -e PWD=",
     "out": "export a='1'\nexport b='2'\nexport c\n"},
    {"script": "readonly q=1; readonly -p", "out": "readonly q='1'\n"},
    {"script": "alias zz=1 aa=2 b=3; alias", "out": "zz='1'\nb='3'\naa='2'\n"},
    {"script": "alias x='a b'; alias x; alias nope; echo $?", "out": "x='a b'\n1\n",
     "err": "alias: nope not found\n"},
    {"script": "alias x=1; unalias x nope; echo $?; unalias -a; alias", "out": "1\n",
     "err": "unalias: nope not found\n"},
    {"script": "type cd : if nosuch_cmd; echo $?",
     "out": "cd is a shell builtin\n: is a special shell builtin\nif is a shell keyword\nnosuch_cmd: not found\n127\n"},
    {"script": "f() { :; }; alias a=b; type f a", "out": "f is a shell function\na is an alias for b\n"},
    {"script": "alias a='x y'; command -v a cd if", "out": "alias a='x y'\ncd\nif\n"},
    {"script": "command -V export", "out": "export is a special shell builtin\n"},
    {"script": "type -p cd", "out": "cd\n"},
    {"script": "help", "out": HELP},
    {"script": "umask 022; umask; umask -S; umask 0777; umask -S; umask 7; umask",
     "out": "0022\nu=rwx,g=rx,o=rx\nu=,g=,o=\n0007\n"},
    {"script": "umask 077; umask g+rx; umask; umask a=rwx,o-w; umask", "out": "0027\n0002\n"},
    {"script": "umask 8", "err": "sh: umask: line 1: Illegal number: 8\n", "status": 2},
    {"script": "umask q+z", "err": "sh: umask: line 1: illegal mode: q+z\n", "status": 2},
    {"script": "ulimit -n 64; ulimit -n; ulimit -Sn; ulimit -c 0; ulimit -c", "out": "64\n64\n0\n"},
    {"script": "ulimit -f 1 2", "err": "sh: ulimit: line 1: too many arguments\n", "status": 2},
    {"script": "ulimit -a 1", "err": "sh: ulimit: line 1: too many arguments\n", "status": 2},
    {"script": "ulimit -f 1x", "err": "sh: ulimit: line 1: bad number\n", "status": 2},
    {"script": "ulimit -f 99999999999999999999", "err": "sh: ulimit: line 1: bad number\n", "status": 2},
    {"script": "ulimit -f 36028797018963968", "err": "sh: ulimit: line 1: bad number\n", "status": 2},
    {"script": "ulimit -n unlimitedXYZ 2>/dev/null; echo $?", "out": "2\n"},
    {"script": "getopts ab: v -a -b; echo \"$v[$OPTARG]\"; getopts ab: v -a -b; echo \"$v[${OPTARG-unset}] $OPTIND\"",
     "out": "a[]\n?[unset] 3\n", "err": "No arg for -b option\n"},
    {"script": "set -- -ab x -c; while getopts ab c; do echo $c; done; echo $OPTIND",
     "out": "a\nb\n2\n"},
    {"script": "while getopts :x: c -q -x; do echo \"$c $OPTARG\"; done", "out": "? q\n: x\n"},
    {"script": "getopts a c -z; echo $c", "out": "?\n", "err": "Illegal option -z\n"},
    {"script": "set -- -a -- -b; while getopts ab c; do echo $c; done; shift $((OPTIND-1)); echo $1",
     "out": "a\n-b\n"},
    {"script": "getopts a", "err": "sh: getopts: line 1: usage: getopts optstring var [arg]\n",
     "status": 2},
    {"script": "OPTIND=x", "err": "sh: Illegal number: x\n", "status": 2},
    {"script": "unset OPTIND; getopts a c -a; echo $c", "out": "a\n"},
    {"script": "read a b; echo \"[$a][$b]\"", "stdin": "1 2 3\n", "out": "[1][2 3]\n"},
    {"script": "IFS=: read a; echo \"[$a]\"", "stdin": "x:\n", "out": "[x]\n"},
    {"script": "read a; echo \"[$a]\"; read -r b; echo \"[$b]\"", "stdin": "a\\\\b\\\nc\nd\\e\n",
     "out": "[a\\bc]\n[d\\e]\n"},
    {"script": "read a b c; echo \"[$a][$b][$c]\"; read x; echo $?", "stdin": "  one  \n",
     "out": "[one][][]\n1\n"},
    {"script": "read a; echo $? \"[$a]\"", "stdin": "partial", "out": "1 [partial]\n"},
    {"script": "read", "err": "sh: read: line 1: arg count\n", "status": 2},
    {"script": "cd /; pwd; cd /usr; cd -; cd ..; pwd; echo $OLDPWD", "out": "/\n/\n/\n/\n"},
    {"script": "HOME=/; cd; pwd; unset HOME; cd; pwd", "out": "/\n/\n"},
    {"script": "cd //; pwd; cd ///; pwd; cd /usr/../; pwd", "out": "//\n/\n/\n"},
    {"script": "mkdir -p a/b; CDPATH=/nonexistent:.; cd b 2>/dev/null; echo $?; cd a | sed 's|.*/||'; "
               "cd a >/dev/null; CDPATH=:/nonexistent; cd b; pwd -L | sed 's|.*/||'",
     "out": "2\na\nb\n"},
    {"script": "cd /nonexistent", "err": "sh: cd: line 1: can't cd to /nonexistent\n", "status": 2},
    {"script": "trap 'echo x' INT; trap 'a'\\''b' 0; trap", "out": "trap -- 'a'\"'\"'b' EXIT\ntrap -- 'echo x' INT\n"},
    {"script": "trap 'echo x' INT; trap INT; trap; trap '' TERM; trap - TERM; trap", "out": ""},
    {"script": "trap x 999", "err": "sh: trap: line 1: 999: bad trap\n", "status": 2},
    {"script": "trap x NOSIG", "err": "sh: trap: line 1: NOSIG: bad trap\n", "status": 2},
    {"script": "trap 'echo exit trap' EXIT; echo body", "out": "body\nexit trap\n"},
    {"script": "trap 'exit 7' EXIT; exit 3", "status": 7},
    {"script": "trap '' TERM; sh -c 'kill -TERM $$; echo survived'", "out": "survived\n"},
    {"script": "wait 12345; echo $?; wait; echo $?", "out": "127\n0\n"},
    {"script": "sleep 0 & wait $!; echo $?; (exit 5) & wait $!; echo $?", "out": "0\n5\n"},
    {"script": "wait x", "err": "sh: wait: line 1: Illegal number: x\n", "status": 2},
    {"script": "sleep 0 & jobs %1 >/dev/null; jobs %9", "err": "sh: jobs: line 1: No such job: %9\n",
     "status": 2},
    {"script": "jobs %%", "err": "sh: jobs: line 1: No current job\n", "status": 2},
    {"script": "sleep 5 & kill %1; wait %1; echo $?", "out": "143\n"},
    {"script": "sleep 5 | sleep 5 & kill %1; wait; echo done", "out": "done\n"},
    {"script": "let 0; echo $?; let 1+1; echo $?; let x=3 x*2; echo $? $x", "out": "1\n0\n0 3\n"},
    {"script": "let", "err": "sh: let: line 1: expression expected\n", "status": 2},
    {"script": "x=1; unset x; echo ${x-gone}; unset nosuch; echo $?", "out": "gone\n0\n"},
    {"script": "readonly r=1; unset r; echo $?", "out": "1\n"},
    {"script": "f() { :; }; unset f; f 2>/dev/null; echo $?", "out": "127\n"},
    {"script": "f() { :; }; f=1; unset -v f; f; echo $?; unset -f f; f 2>/dev/null; echo $?", "out": "0\n127\n"},
    {"script": "p=$PATH; unset PATH; e=$?; ls 2>/dev/null; f=$?; PATH=$p; echo $e $f", "out": "0 127\n"},
    {"script": "set -- a b c; shift; echo $@; shift 2; echo $#", "out": "b c\n0\n"},
    {"script": "set -o nounset; echo $-; set +u; set -o | grep -e nounset -e '^vi'",
     "out": "u\nnounset         off\nvi              off\n"},
    {"script": "set -o vi; set -o | grep ^vi", "out": "vi              off\n"},
    {"script": "set -o nosuch", "err": "sh: set: line 1: illegal option -o nosuch\n", "status": 2},
    {"script": "set -Q", "err": "sh: set: line 1: illegal option -Q\n", "status": 2},
    {"script": "set -- a b; set --; echo $#; set -a; v=1; env | grep ^v=", "out": "0\nv=1\n"},
    {"script": "set -a; read r; for f in 1; do :; done; env | grep -e ^r= -e ^f= | sort", "stdin": "x\n",
     "out": "f=1\nr=x\n"},
    {"script": "exit 300", "status": 44},
    {"script": "exit x", "err": "sh: exit: line 1: Illegal number: x\n", "status": 2},
    {"script": "true; false; echo $?; true; echo $?", "out": "1\n0\n"},
    {"script": "local x=1; echo $x", "out": "1\n"},
    {"script": "echo $(hash; echo done)", "out": "done\n"},
]


@pytest.mark.parametrize("case", CASES, ids=[c["script"][:40] for c in CASES])
def test_builtin_cases(case):
    check(case)


def test_ulimit_a_and_times_formats():
    r = sh_run("ulimit -a; times")
    lines = r.stdout.decode().split("\n")
    names = ["time(seconds)", "file(blocks)", "data(kb)", "stack(kb)", "coredump(blocks)",
             "memory(kb)", "locked memory(kb)", "process", "nofiles", "vmemory(kb)", "locks"]
    for line, name in zip(lines, names):
        assert re.fullmatch(re.escape("%-20s " % name) + r"(unlimited|\d+)", line), line
    assert re.fullmatch(r"\d+m\d+\.\d{3}s \d+m\d+\.\d{3}s", lines[11])
    assert re.fullmatch(r"\d+m\d+\.\d{3}s \d+m\d+\.\d{3}s", lines[12])
    assert lines[13:] == [""]


def test_hash_lists_in_bucket_order():
    d = bin_dir()
    r = sh_run("cat </dev/null; wc </dev/null >/dev/null; ls >/dev/null; env >/dev/null; hash; "
               "cd /; hash; hash -r; hash; hash wc nosuch_prog; echo $?; hash")
    # Bucket of a name: (first byte << 4 + sum of bytes) & 0x7fff, mod 31.
    def bucket(n):
        return (((n.encode()[0] << 4) + sum(n.encode())) & 0x7fff) % 31
    order = sorted(["cat", "wc", "ls", "env"], key=lambda n: (bucket(n), ["cat", "wc", "ls", "env"].index(n)))
    first = "".join("%s/%s\n" % (d, n) for n in order)
    stale = "".join("%s/%s*\n" % (d, n) for n in order)
    last = sorted(["wc", "echo"], key=lambda n: (bucket(n), ["wc", "echo"].index(n)))
    want = first + stale + "1\n" + "".join("%s/%s\n" % (d, n) for n in last)
    assert r.stdout == want.encode(), r
    assert r.stderr == b"sh: hash: line 1: nosuch_prog: not found\n"


def test_cd_logical_and_physical(tmp_path):
    real = tmp_path / "real" / "inner"
    real.mkdir(parents=True)
    os.symlink(str(real), str(tmp_path / "link"))
    r = sh_run("cd link; pwd; pwd -P; cd ..; pwd; cd -P link; pwd; cd -L ..; pwd", cwd=str(tmp_path))
    t = str(tmp_path)
    assert r.stdout.decode() == "%s/link\n%s\n%s\n%s\n%s/real\n" % (t, real, t, real, t)


def test_trap_on_signal_during_wait():
    # 128 + the signal's number, named through kill -l (numbers differ by target).
    # The signal is sent once the shell sleeps, which it only does inside
    # wait; the job outlives any delay and is ended at the end.
    r = sh_run("trap 'echo got' USR1; sleep 30 & p=$!; "
               "(until grep -q '^[0-9]* ([^)]*) S' /proc/$$/stat; do sleep 0.01; done; kill -USR1 $$) & "
               "wait $p; s=$?; kill $p; [ $s -gt 128 ] && kill -l $s")
    assert r.stdout == b"got\nUSR1\n", r

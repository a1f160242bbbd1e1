"""Word expansion: parameters and their operators, $@ and $*, field
splitting, 32-bit arithmetic, command substitution, tilde and pathname
expansion, quote removal, case patterns."""
import os
import pwd

import pytest

from vxshell import check, sh_run

CASES = [
    # $@ and $*.
    {"script": 'set -- "a b" c; for i in "$@"; do echo "[$i]"; done', "out": "[a b]\n[c]\n"},
    {"script": 'set -- "a b" c; for i in $*; do echo "[$i]"; done', "out": "[a]\n[b]\n[c]\n"},
    {"script": 'set -- "a b" c; for i in "$*"; do echo "[$i]"; done', "out": "[a b c]\n"},
    {"script": 'set --; printf "<%s>" "$@"; echo', "out": "<>\n"},
    {"script": 'set --; for i in "$@"; do echo no; done; echo end', "out": "end\n"},
    {"script": 'set -- a b; IFS=:; echo "$*"', "out": "a:b\n"},
    {"script": 'set -- a b; IFS=; echo "$*"', "out": "ab\n"},
    # Field splitting.
    {"script": 'x="a  b"; printf "<%s>" $x; echo', "out": "<a><b>\n"},
    {"script": 'IFS=:; x=a::b; printf "<%s>" $x; echo', "out": "<a><><b>\n"},
    {"script": 'x=" a b "; printf "<%s>" $x; echo', "out": "<a><b>\n"},
    {"script": 'IFS=" :"; x="a : b"; printf "<%s>" $x; echo', "out": "<a><b>\n"},
    {"script": 'printf "<%s>" ${x:-a b}; echo', "out": "<a><b>\n"},
    {"script": 'printf "<%s>" "${x:-a b}"; echo', "out": "<a b>\n"},
    {"script": 'x=""; set -- $x; echo $#; set -- "$x"; echo $#', "out": "0\n1\n"},
    {"script": 'x="a b"; y=$x; printf "<%s>" "$y"; echo', "out": "<a b>\n"},
    # Parameter operators.
    {"script": 'x=; echo "${x-d}|${x:-d}|${x+a}|${x:+a}"', "out": "|d|a|\n"},
    {"script": 'unset x; echo "${x-d}|${x:-d}|${x+a}|${x:+a}"', "out": "d|d||\n"},
    {"script": 'echo ${x=new}; echo $x', "out": "new\nnew\n"},
    {"script": 'x=; echo ${x:=filled}; echo $x', "out": "filled\nfilled\n"},
    {"script": 'v=/a/b/c.tar.gz; echo ${v%.*} ${v%%.*} ${v#*/} ${v##*/}',
     "out": "/a/b/c.tar /a/b/c a/b/c.tar.gz c.tar.gz\n"},
    {"script": 'v=aXbXc; echo ${v%X*} ${v%%X*} ${v#*X} ${v##*X}', "out": "aXb a bXc c\n"},
    {"script": 'v="a*b"; echo "${v#"a*"}" ${v#a\\*}', "out": "b b\n"},
    {"script": 'v=abc; p="?"; echo ${v#$p} "${v#"$p"}"', "out": "bc abc\n"},
    {"script": 'echo ${#}; set -- 1 2 3; echo ${#} ${#1}', "out": "0\n3 1\n"},
    {"script": 'x=hello; echo ${#x}', "out": "5\n"},
    {"script": 'echo ${x?}', "err": "sh: x: parameter not set\n", "status": 2},
    {"script": 'x=; echo ${x:?}', "err": "sh: x: parameter not set or null\n", "status": 2},
    {"script": 'echo ${x?custom text}', "err": "sh: x: custom text\n", "status": 2},
    {"script": 'set -u; echo $nope', "err": "sh: nope: parameter not set\n", "status": 2},
    {"script": 'echo ${1=x}', "err": "sh: 1: bad variable name\n", "status": 2},
    {"script": 'x=a\\\'b; set | grep "^x="', "out": "x='a'\"'\"'b'\n"},
    # Special parameters.
    {"script": 'false; echo $?; echo $# $0', "args": ["zero", "one"], "out": "1\n1 zero\n"},
    {"script": 'set -fu; echo $-', "out": "uf\n"},
    {"script": 'echo ${!-unset}; true & echo ${!:+set}', "out": "unset\nset\n"},
    # Arithmetic, 32 bits wide.
    {"script": "echo $((2147483647+1)) $((-2**2)) $((2**3)) $((2**0))",
     "out": "-2147483648 4 8 1\n"},
    {"script": "echo $((010)) $((0x10)) $((7/2)) $((-7/2)) $((-7%3))", "out": "8 16 3 -3 -1\n"},
    {"script": "echo $((1<<33)) $((1<<31)) $((-1>>1)) $((-2147483647-1))",
     "out": "2 -2147483648 -1 -2147483648\n"},
    {"script": "echo $(( (-2147483647-1) / -1 )) $(( (-2147483647-1) % -1 ))",
     "out": "-2147483648 0\n"},
    {"script": "echo $((65536*65536)) $((4294967295)) $((0xffffffff+0))", "out": "0 -1 -1\n"},
    {"script": "echo $((1?2:3)) $((0?2:3)) $((1,2)) $((!0)) $((~0)) $((3>2&&1))",
     "out": "2 3 2 1 -1 1\n"},
    {"script": "x=5; echo $((x+=2)) $x $((x++)) $x $((--x)) $((x*=x))", "out": "7 7 7 8 7 49\n"},
    {"script": "x=1+2; echo $((x*3)) $(( x ))", "out": "9 3\n"},
    {"script": "echo $((0 && (y=5))) $y", "out": "0 5\n"},
    {"script": "echo $((1 ? 2 : (z=9))) $z", "out": "2 9\n"},
    {"script": "echo $((unset_var + 1)) $(( ))", "out": "1 0\n"},
    {"script": "echo $((2**-1))", "err": "sh: exponent less than 0\n", "status": 2},
    {"script": "echo $((1/0))", "err": "sh: divide by zero\n", "status": 2},
    {"script": "echo $((5%0))", "err": "sh: divide by zero\n", "status": 2},
    {"script": "x=x; echo $((x))", "err": "sh: expression recursion loop detected\n", "status": 2},
    {"script": "echo $((1+))", "err": "sh: syntax error: 1+\n", "status": 2},
    {"script": "echo $((3=4))", "err": "sh: syntax error: 3=4\n", "status": 2},
    {"script": "echo $((1?2))", "err": "sh: syntax error: 1?2\n", "status": 2},
    {"script": 'x=3; echo "$((x * 2))" $(( $x + 1 ))', "out": "6 4\n"},
    # Command substitution.
    {"script": 'x=$(printf "a\\n\\n\\n"); echo "[$x]"', "out": "[a]\n"},
    {"script": 'echo "[$(printf "a\\n\\n")]" [$(printf "b\\n")]', "out": "[a] [b]\n"},
    {"script": 'x=$(false); echo $?', "out": "1\n"},
    {"script": 'echo $(echo a; exit 3) $?', "out": "a 0\n"},
    {"script": 'x=$(exit 4); echo $?', "out": "4\n"},
    {"script": 'printf "<%s>" $(echo "a  b"); echo', "out": "<a><b>\n"},
    {"script": 'echo $( )x', "out": "x\n"},
    # Tilde.
    {"script": 'HOME=/h; echo ~ ~/x "~" a=~ x~', "out": "/h /h/x ~ a=~ x~\n"},
    {"script": 'HOME=/h; v=~/a:~/b; echo $v', "out": "/h/a:/h/b\n"},
    {"script": 'HOME=/h; export v=~/a:~/b; echo $v', "out": "/h/a:/h/b\n"},
    {"script": 'echo ~root/x', "out": pwd.getpwnam("root").pw_dir + "/x\n"},
    {"script": 'echo ~no_such_user_here', "out": "~no_such_user_here\n"},
    # Quote removal and escapes.
    {"script": "echo 'a\\b' \"a\\b\" a\\b \"\\$x\" '\"' \"'\"", "out": "a\\b a\\b ab $x \" '\n"},
    {"script": 'x="*"; echo "$x" $x', "files": {"f1": "", "f2": ""}, "out": "* f1 f2\n"},
    {"script": 'echo \\* "*" \'*\'', "files": {"f1": ""}, "out": "* * *\n"},
    {"script": 'x="\\*"; echo $x', "files": {"f1": ""}, "out": "\\*\n"},
    # Case patterns.
    {"script": 'case abc in a*) echo glob;; esac', "out": "glob\n"},
    {"script": 'case "a*" in "a*") echo lit;; esac; case ab in "a*") echo no;; *) echo other;; esac',
     "out": "lit\nother\n"},
    {"script": 'p="a*"; case abc in $p) echo var;; esac; case abc in "$p") echo no;; esac',
     "out": "var\n"},
    {"script": 'case x in [xyz]) echo set;; esac; case "-" in [!a-z]) echo neg;; esac',
     "out": "set\nneg\n"},
    {"script": 'case "\\\\" in "\\\\") echo bs;; esac', "out": "bs\n"},
]


@pytest.mark.parametrize("case", CASES, ids=[c["script"][:40] for c in CASES])
def test_expansion_cases(case):
    check(case)


def test_pathname_expansion(tmp_path):
    d = tmp_path
    for name in ["b", "a", "C", ".hid", "sub/x1", "sub/x2", "sub/y"]:
        p = d / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("")
    os.mkdir(d / "empty")
    cases = [
        ("echo *", "C a b empty sub\n"),
        ("echo .*", ". .. .hid\n"),
        ("echo sub/x*", "sub/x1 sub/x2\n"),
        ("echo */x?", "sub/x1 sub/x2\n"),
        ("echo [ab]", "a b\n"),
        ("echo [!ab]", "C\n"),
        ("echo empty/*", "empty/*\n"),
        ("echo nomatch*", "nomatch*\n"),
        ("set -f; echo *", "*\n"),
        ("echo s\\ub/*1", "sub/x1\n"),
        ('echo "s"ub/y*', "sub/y\n"),
        ("echo [", "[\n"),
    ]
    for script, out in cases:
        r = sh_run(script, cwd=str(d))
        assert (r.stdout, r.status) == (out.encode(), 0), (script, r)


def test_high_bytes_survive_in_file_names(tmp_path):
    # UTF-8 text often holds bytes of the shell's own marking range.
    name = "f\u00e4\u0101\u0107.txt".encode()
    assert any(0x81 <= b <= 0x88 for b in name)
    script = b"n='" + name + b"'; echo data >\"$n\"; echo more >" + name + b"x; cat \"$n\" " + name + b"x; ls"
    r = sh_run(script.decode("utf-8", "surrogateescape"), cwd=str(tmp_path))
    assert r.status == 0, r
    assert sorted(os.listdir(str(tmp_path).encode())) == sorted([name, name + b"x"])
    assert r.stdout.startswith(b"data\nmore\n")

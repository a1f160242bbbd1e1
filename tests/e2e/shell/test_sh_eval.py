"""Evaluation: statuses, errexit, loops, functions, prefix assignments and
the special-builtin rules, xtrace, pipelines, subshells, redirections with
save and restore, here-documents, command search and execution."""
import os

import pytest

from vxshell import check, sh_run, sh_script

CASES = [
    {"script": "false; echo $?; ! true; echo $?; ! false; echo $?", "out": "1\n1\n0\n"},
    {"script": "set -e; false || true; if false; then :; fi; echo went on", "out": "went on\n"},
    {"script": "set -e; false; echo no", "status": 1},
    {"script": "set -e; f() { false; echo in-f; }; f; echo no", "status": 1},
    {"script": "set -e; ! true; echo negated-ok", "out": "negated-ok\n"},
    {"script": "set -e; x=$(false); echo no", "status": 1},
    {"script": "x=1 true; echo \"[$x]\"; y=1 :; echo \"[$y]\"", "out": "[]\n[1]\n"},
    {"script": "f() { echo \"f:$v\"; }; v=1 f; echo \"[$v]\"", "out": "f:1\n[1]\n"},
    {"script": "x=5 env | grep '^x='", "out": "x=5\n"},
    {"script": "x=5; sh -c 'echo [$x]'; x=6 sh -c 'echo $x'; echo $x", "out": "[]\n6\n5\n"},
    {"script": "export x=5; x=6 sh -c 'echo $x'; echo $x", "out": "6\n5\n"},
    {"script": "f() { return 3; }; f; echo $?", "out": "3\n"},
    {"script": "f() { echo $#:$1:$2; }; f a 'b c'; echo $#", "out": "2:a:b c\n0\n"},
    {"script": "f() { local x=in; echo $x; }; x=out; f; echo $x", "out": "in\nout\n"},
    {"script": "f() { local v; v=1; }; f; echo ${v-unset}", "out": "unset\n"},
    {"script": "f() { local -; set -f; echo $-; }; f; echo [$-]", "out": "f\n[]\n"},
    {"script": "f() { unset -f f; echo still; }; f; f 2>/dev/null; echo $?", "out": "still\n127\n"},
    {"script": "f() { f() { echo new; }; echo old; }; f; f", "out": "old\nnew\n"},
    {"script": "for i in 1 2 3; do for j in a b; do continue 2; echo x; done; echo y; done; echo $i",
     "out": "3\n"},
    {"script": "for i in 1 2; do break 5; done; echo $i", "out": "1\n"},
    {"script": "for i in 1 2 3; do continue 5; echo no; done; echo $i", "out": "3\n"},
    {"script": "i=0; while :; do i=$((i+1)); [ $i = 3 ] && break; done; echo $i", "out": "3\n"},
    {"script": "while false; do :; done; echo $?", "out": "0\n"},
    {"script": "break 0", "err": "sh: break: line 1: Illegal number: 0\n", "status": 2},
    {"script": "set -x; x=1 echo hi", "out": "hi\n", "err": "+ x=1 echo hi\n"},
    {"script": "set -x; PS4='>> '; echo a 2>/dev/null", "out": "a\n", "err": "+ PS4=>> \n>> echo a\n"},
    {"script": "echo a | tr a b | tr b c", "out": "c\n"},
    {"script": "false | true; echo $?; true | false; echo $?", "out": "0\n1\n"},
    {"script": "x=1; (x=2; echo $x); echo $x", "out": "2\n1\n"},
    {"script": "(exit 7); echo $?", "out": "7\n"},
    {"script": "{ echo a; } >f; echo b; cat f", "out": "b\na\n"},
    {"script": "exec 3>f; echo one >&3; echo two >&3; cat f", "out": "one\ntwo\n"},
    {"script": "exec >f; echo hidden; exec >&2; cat f 1>&2", "err": "hidden\n"},
    {"script": "cd /nonexistent 2>/dev/null; echo $?", "out": "2\n"},
    {"script": "echo x >/nonexistent/f; echo $?",
     "out": "2\n", "err": "sh: cannot create /nonexistent/f: nonexistent directory\n"},
    {"script": "cat </nonexistent; echo $?", "out": "2\n",
     "err": "sh: cannot open /nonexistent: no such file\n"},
    {"script": ": >/nonexistent/f; echo no", "err": "sh: cannot create /nonexistent/f: nonexistent directory\n",
     "status": 2},
    {"script": "command : >/nonexistent/f; echo $?", "out": "2\n",
     "err": "sh: cannot create /nonexistent/f: nonexistent directory\n"},
    {"script": "readonly r=1; r=2; echo no", "err": "sh: r: is read only\n", "status": 2},
    {"script": "readonly r=1; command eval r=2; echo $? $r", "out": "2 1\n",
     "err": "sh: eval: line 1: r: is read only\n"},
    {"script": "shift 5", "err": "sh: shift: line 1: can't shift that many\n", "status": 2},
    {"script": "command shift 5; echo $?", "out": "2\n"},
    {"script": "nosuch; echo $?", "out": "127\n", "err": "sh: nosuch: not found\n"},
    {"script": "./x; echo $?", "files": {"x": "data"}, "out": "126\n", "err": "sh: ./x: Permission denied\n"},
    {"script": "exec nosuch", "err": "sh: exec: line 1: nosuch: not found\n", "status": 127},
    {"script": "(exec ./x); echo $?", "files": {"x": ""}, "out": "126\n"},
    {"script": "eval 'echo a; echo b'; eval; echo $?", "out": "a\nb\n0\n"},
    {"script": "x='echo ev'; eval \"$x\"", "out": "ev\n"},
    {"script": "echo 'echo dotted $1' >d; . ./d arg; . ./d; echo $?", "out": "dotted arg\ndotted\n0\n"},
    {"script": "echo 'return 4; echo no' >d; . ./d; echo $?", "out": "4\n"},
    {"script": ". ./nosuch", "err": "sh: .: line 1: can't open ./nosuch\n", "status": 2},
    {"script": "PATH=; . nosuch", "err": "sh: .: line 1: nosuch: not found\n", "status": 2},
    {"script": "trap 'echo trapped' USR1; kill -USR1 $$; echo after", "out": "trapped\nafter\n"},
    {"script": "f() { echo func; }; command f 2>/dev/null; echo $?", "out": "127\n"},
    {"script": "command -p echo p", "out": "p\n"},
]


@pytest.mark.parametrize("case", CASES, ids=[c["script"][:40] for c in CASES])
def test_eval_cases(case):
    check(case)


def test_large_heredoc_arrives_whole():
    body = "".join("line %05d %s\n" % (i, "x" * 60) for i in range(2000))
    for quote in ("E", "'E'"):
        r = sh_script("cat <<%s | wc -c\n%sE\n" % (quote, body))
        assert r.stdout.strip() == str(len(body)).encode(), (quote, r)


def test_large_expanding_heredoc_with_edits_not_corrupted():
    # Trims and command substitutions inside a big body edit their own
    # output: nothing may be flushed to the pipe half-way through them.
    pad = "p" * 3000
    script = ("v=%s.tail\ncat <<E\nA ${v%%.tail} B $(printf '%s\\n\\n\\n') C\n"
              "$(printf 'x%%.0s' $(seq 1 1500))\nD $((1+2))\nE\n") % (pad, pad)
    r = sh_run(script)
    assert r.status == 0, r
    want = "A %s B %s C\n%s\nD 3\n" % (pad, pad, "x" * 1500)
    assert r.stdout == want.encode()


def test_script_error_prefix_and_line():
    r = sh_script("echo a\ncd /nonexistent\necho ${x?}\n", name="s.sh")
    assert r.stdout == b"a\n"
    assert r.stderr == b"s.sh: cd: line 2: can't cd to /nonexistent\ns.sh: line 3: x: parameter not set\n"
    assert r.status == 2


def test_path_search_rules(tmp_path):
    d = tmp_path
    (d / "bin").mkdir()
    (d / "bin2").mkdir()
    for name, text in [("bin/pwd", "#!%s\necho fake-pwd\n"), ("bin/cd", "#!%s\necho fake-cd\n"),
                       ("bin2/prog", "#!%s\necho prog2\n")]:
        p = d / name
        p.write_text(text % os.path.join(os.path.dirname(sh_run.__globals__["sh_path"]()), "sh"))
        p.chmod(0o755)
    (d / "noexec").write_text("x")
    cases = [
        ("PATH=%s/bin:%%builtin:$PATH; pwd" % d, "fake-pwd\n", 0),
        ("PATH=%s/bin:%%builtin:$PATH; cd /; echo $PWD" % d, "/\n", 0),
        ("PATH=%%builtin:%s/bin:$PATH; pwd" % d, "%s\n" % d, 0),
        ("PATH=:%s/bin2:$PATH; prog; hash" % d, "prog2\n%s/bin2/prog\n" % d, 0),
        ("PATH=%s/bin2:$PATH; prog; type prog" % d, "prog2\nprog is a tracked alias for %s/bin2/prog\n" % d, 0),
        ("PATH=$PATH:.; chmod 644 noexec; noexec 2>/dev/null; echo $?", "126\n", 0),
    ]
    for script, out, status in cases:
        r = sh_run(script, cwd=str(d))
        assert (r.stdout, r.status) == (out.encode(), status), (script, r)


def test_hash_keeps_entries_before_a_changed_path_entry(tmp_path):
    sh_dir = os.path.dirname(sh_run.__globals__["sh_path"]())
    script = ("PATH=/nonexistent1:%s:/nonexistent3; cat </dev/null; hash; "
              "PATH=/nonexistent1:%s:/other; hash; PATH=/x:%s; hash") % (sh_dir, sh_dir, sh_dir)
    r = sh_run(script)
    cat = os.path.join(sh_dir, "cat")
    assert r.stdout == ("%s\n%s\n" % (cat, cat)).encode(), r


def test_relative_path_entry_searched_again_after_cd(tmp_path):
    sh = sh_run.__globals__["sh_path"]()
    for d, word in (("a", "first"), ("b", "second")):
        (tmp_path / d / "bin").mkdir(parents=True)
        p = tmp_path / d / "bin" / "prog"
        p.write_text("#!%s\nprintf '%%s\\n' %s\n" % (sh, word))
        p.chmod(0o755)
    r = sh_run("cd a; PATH=bin:$PATH; prog; cd ../b; prog; hash | sed 's|.*/||'", cwd=str(tmp_path))
    assert r.stdout == b"first\nsecond\nprog\n", r


def test_nonblocking_stdin_is_turned_blocking():
    import fcntl
    import subprocess
    from vxshell import sh_env
    rfd, wfd = os.pipe()
    fl = fcntl.fcntl(rfd, fcntl.F_GETFL)
    fcntl.fcntl(rfd, fcntl.F_SETFL, fl | os.O_NONBLOCK)
    env = ["%s=%s" % kv for kv in sh_env().items()]
    p = subprocess.Popen(["env", "-i"] + env + ["sh"], stdin=rfd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    os.close(rfd)
    try:
        # The input comes only after the shell has found it empty and said so.
        notice = b"sh: turning off NDELAY mode\n"
        err = b""
        while len(err) < len(notice):
            chunk = os.read(p.stderr.fileno(), len(notice) - len(err))
            assert chunk, err
            err += chunk
        os.write(wfd, b"echo late\n")
    finally:
        os.close(wfd)
    out, rest = p.communicate(timeout=20)
    assert (out, err + rest, p.returncode) == (b"late\n", notice, 0)

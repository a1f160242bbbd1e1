"""Start-up: -c with $0 and operands, scripts, -s and standard input, the
option letters and -o names, -n, IFS and OPTIND from the environment, the
exit path."""
import pytest

from vxshell import check, sh_run, sh_script

CASES = [
    {"script": "echo $0 $1", "args": ["a", "b"], "out": "a b\n"},
    {"script": "echo $0 $#", "out": "sh 0\n"},
    {"script": "echo $-", "out": "\n"},
    {"script": "echo ${IFS}x | od -c | head -1", "env": {"IFS": "x"}, "out": "0000000   x  \\n\n"},
    {"script": 'x="a b:c"; set -- $x; echo $#', "env": {"IFS": ":"}, "out": "2\n"},
    {"script": "echo $OPTIND; getopts a c -a; echo $c", "env": {"OPTIND": "junk"}, "out": "junk\na\n"},
    {"script": "getopts a c -a; echo $c", "env": {"OPTIND": ""}, "out": "a\n"},
    {"script": "echo $HOME $MYVAR", "env": {"HOME": "/h", "MYVAR": "v"}, "out": "/h v\n"},
    {"script": "env | grep ^MYVAR=", "env": {"MYVAR": "v"}, "out": "MYVAR=v\n"},
    {"script": "cd /; echo $PWD; sh -c 'echo $PWD'", "out": "/\n/\n"},
]


@pytest.mark.parametrize("case", CASES, ids=[c["script"][:40] for c in CASES])
def test_startup_cases(case):
    check(case)


def run_args(args, stdin=b""):
    return sh_run(None, args=args, c=False, stdin=stdin)


def test_c_without_command():
    r = run_args(["-c"])
    assert (r.stdout, r.stderr, r.status) == (b"", b"sh: -c requires an argument\n", 2)


@pytest.mark.parametrize("args,err", [
    (["-Q"], b"sh: illegal option -Q\n"),
    (["-o", "nosuch", "-c", ":"], b"sh: illegal option -o nosuch\n"),
])
def test_bad_options(args, err):
    r = run_args(args)
    assert (r.stderr, r.status) == (err, 2)


def test_stdin_and_s():
    r = run_args([], stdin=b"echo from stdin $#\nexit 4\necho no\n")
    assert (r.stdout, r.status) == (b"from stdin 0\n", 4)
    r = run_args(["-s", "x", "y"], stdin=b"echo $1 $2 $-\n")
    assert r.stdout == b"x y s\n"
    r = run_args(["-xs"], stdin=b"echo t\n")
    assert (r.stdout, r.stderr) == (b"t\n", b"+ echo t\n")


def test_script_arguments_and_missing_script():
    r = sh_script("echo $0 $1 $#\n", args=["arg"], name="s.sh")
    assert r.stdout == b"s.sh arg 1\n"
    r = run_args(["nosuch.sh"])
    assert (r.stderr, r.status) == (b"sh: can't open nosuch.sh\n", 2)


def test_noexec_parses_only():
    r = run_args(["-n", "-c", "echo ran"])
    assert (r.stdout, r.status) == (b"", 0)
    r = run_args(["-n", "-c", "if then"])
    assert r.status == 2 and b"syntax error" in r.stderr
    r = run_args(["-n"], stdin=b"echo ran\n")
    assert r.stdout == b""


def test_o_options_and_verbose():
    r = run_args(["-o", "errexit", "-c", "echo $-; false; echo no"])
    assert (r.stdout, r.status) == (b"e\n", 1)
    r = run_args(["-v", "-c", "echo v"])
    assert r.stdout == b"v\n"
    r = run_args(["-v"], stdin=b"echo v\n")
    assert (r.stdout, r.stderr) == (b"v\n", b"echo v\n")


def test_exit_trap_and_status():
    r = run_args(["-c", "trap 'echo bye; exit 9' EXIT; echo hi; exit 3"])
    assert (r.stdout, r.status) == (b"hi\nbye\n", 9)
    r = run_args(["-c", "trap 'echo bye' EXIT; (echo sub); false"])
    assert (r.stdout, r.status) == (b"sub\nbye\n", 1)


def test_interactive_reads_env_file():
    # Without a terminal there is no job control ("m"); the prompt, empty
    # here, still goes to standard output.
    r = sh_run(None, args=["-i"], c=False, stdin=b"echo $v $-\n", env={"ENV": "envfile", "PS1": ""},
               files={"envfile": "v=fromenv\n"})
    assert r.stdout == b"fromenv si\n", r
    r = sh_run(None, args=[], c=False, stdin=b"echo [$v]\n", env={"ENV": "envfile"},
               files={"envfile": "v=fromenv\n"})
    assert r.stdout == b"[]\n", r


def test_mail_check_before_interactive_commands():
    r = sh_run(None, args=["-i"], c=False, stdin=b"echo x >mbox\n:\nMAILPATH='mbox%new post:other'\n:\n"
               b"touch -d 2001-01-01 mbox\n:\n", env={"MAIL": "mbox"})
    assert r.stderr == b"you have mail\nnew post\n", r


def test_func_path_entries(tmp_path):
    (tmp_path / "fn").mkdir()
    (tmp_path / "fn" / "hello").write_text("hello() { echo hello from $1; }\n")
    (tmp_path / "fn" / "broken").write_text("other() { :; }\n")
    r = sh_run('PATH="$PWD/fn%func:$PATH"; hello file; hello again; type hello; broken',
               cwd=str(tmp_path))
    assert r.stdout == b"hello from file\nhello from again\nhello is a shell function\n", r
    assert r.stderr == ("sh: broken not defined in %s/fn/broken\n" % tmp_path).encode(), r
    assert r.status == 2

"""This shell as /bin/sh, inside a private mount namespace: the fallback
for files without #!, #!/bin/sh scripts, system() strings of the project's
daemons, and a generated configure script with its config.status."""
import os
import shutil
import subprocess

import pytest

import vxtest

NOHASH = b"echo \"no-hashbang $0 $1 $(echo $((6*7)))\"\n"
HASHBANG = b"#!/bin/sh\ncase $0 in */hb.sh) echo \"hashbang $1\";; esac\n"


def sandbox(files=None, dirs=()):
    binds = [(vxtest.vorlix_path(), "/bin/sh", True)]
    return vxtest.Sandbox(root=True, binds=binds, files=files or {}, dirs=list(dirs))


def test_enoexec_fallback_and_hashbang():
    files = {"/w/plain": (NOHASH, 0o755), "/w/hb.sh": (HASHBANG, 0o755)}
    env = {"PATH": "/usr/bin:/bin"}
    r = sandbox(files, ["/w"]).run(["/bin/sh", "-c",
                                    "./plain one; /w/hb.sh two; cd /w && plain=x; PATH=/w:$PATH plain three; "
                                    "readlink -f /proc/$$/exe >/dev/null; echo \"$0\""],
                                   env=env, cwd="/w")
    assert r.stdout == (b"no-hashbang ./plain one 42\nhashbang two\n"
                        b"no-hashbang /w/plain three 42\n/bin/sh\n"), r


def test_binsh_is_this_shell():
    r = sandbox().run(["/bin/sh", "-c", "type if; help | head -2 | tail -1"], env={"PATH": "/usr/bin"})
    assert r.stdout == b"if is a shell keyword\nBuilt-in commands:\n", r


def test_daemon_system_strings():
    prog = ("import os\n"
            "for c in ['mkdir /var/at', 'echo 0 > /var/at/umts_state', 'echo 1 > /var/at/umts_state',\n"
            "          'echo 2 > /var/at/simreadystatus', 'rm -f /var/at/simreadystatus',\n"
            "          'mkdir /var/at']:\n"
            "    print(c, os.waitstatus_to_exitcode(os.system(c)), flush=True)\n"
            "print(open('/var/at/umts_state').read(), end='')\n"
            "print(os.path.exists('/var/at/simreadystatus'))\n")
    r = sandbox({"/w/p.py": prog}, ["/var", "/w"]).run(["/usr/bin/python3", "/w/p.py"],
                                                      env={"PATH": "/usr/bin:/bin"})
    assert r.stdout.split(b"\n")[:5] == [b"mkdir /var/at 0", b"echo 0 > /var/at/umts_state 0",
                                         b"echo 1 > /var/at/umts_state 0",
                                         b"echo 2 > /var/at/simreadystatus 0",
                                         b"rm -f /var/at/simreadystatus 0"], r
    lines = r.stdout.split(b"\n")
    assert lines[5] == b"mkdir /var/at 1" and lines[6:8] == [b"1", b"False"], r
    assert b"File exists" in r.stderr


@pytest.mark.parametrize("argv,executable", [
    (["/bin/sh", "-l", "-c", "echo cmd"], None),
    (["/bin/sh", "--login", "-c", "echo cmd"], None),
    (["-sh", "-c", "echo cmd"], "/bin/sh"),
])
def test_login_shell_reads_profiles(argv, executable):
    # Inside the sandbox /etc/profile is ours, not the machine's; the
    # second profile is the one in HOME.
    files = {"/etc/profile": "echo etc profile\n", "/w/.profile": "echo dot profile $0\n"}
    r = sandbox(files, ["/w"]).run(argv, executable=executable, env={"PATH": "/usr/bin", "HOME": "/w"},
                                   cwd="/w")
    assert r.stdout == b"etc profile\ndot profile %s\ncmd\n" % argv[0].encode(), r


def test_not_a_login_shell_without_the_flags():
    files = {"/etc/profile": "echo etc profile\n"}
    r = sandbox(files, ["/w"]).run(["/bin/sh", "-c", "echo cmd"], env={"PATH": "/usr/bin"}, cwd="/w")
    assert r.stdout == b"cmd\n", r


CONFIGURE_AC = """AC_INIT([vxdemo], [1.0])
AC_PROG_CC
AC_CHECK_HEADERS([stdio.h unistd.h no_such_header_xyz.h])
AC_CHECK_FUNCS([fork strlcpy_not_here])
AC_SUBST([GREETING], [hello])
AC_CONFIG_FILES([out.txt])
AC_OUTPUT
"""


def test_generated_configure_script(tmp_path):
    if not shutil.which("autoconf") or not shutil.which("cc"):
        pytest.skip("autoconf or cc is not installed")
    (tmp_path / "configure.ac").write_text(CONFIGURE_AC)
    # autoconf is itself a shell script: run it inside, on this shell too.
    files = {"/w/configure.ac": CONFIGURE_AC,
             "/w/out.txt.in": "greeting=@GREETING@ cc=@CC@ defs=@DEFS@\n"}
    # The sandbox's /etc has no alternatives links: name the real awk. The
    # configure script would prefer another shell if it found one better
    # than /bin/sh: CONFIG_SHELL keeps it (and config.status) on this one.
    awk = os.path.realpath(shutil.which("awk"))
    script = ("cd /w && autoconf && ./configure AWK=%s >log 2>&1; s=$?; tail -3 log; cat out.txt; "
              "grep -c '^checking' log; grep '^SHELL=' config.log; exit $s") % awk
    r = sandbox(files, ["/w"]).run(["/bin/sh", "-c", script],
                                   env={"PATH": "/usr/bin:/bin", "HOME": "/w", "CONFIG_SHELL": "/bin/sh"},
                                   timeout=600)
    assert r.status == 0, r
    assert b"config.status: creating out.txt" in r.stdout
    assert b"greeting=hello cc=" in r.stdout
    assert b"-DHAVE_UNISTD_H=1" in r.stdout and b"-DHAVE_FORK=1" in r.stdout
    assert b"SHELL='/bin/sh'" in r.stdout
    assert b"NO_SUCH_HEADER" not in r.stdout and b"STRLCPY_NOT_HERE" not in r.stdout

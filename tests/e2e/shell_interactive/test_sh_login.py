"""Login start-up inside a private mount namespace, with test files over
/etc/profile and a test home: /etc/profile, then $HOME/.profile (never the
working directory's), none of it without a login, recovery after an error
in a profile of an interactive shell, ENV last."""
import os
import subprocess

import pytest

import vxtest
from vxshell import sh_path

FILES = {
    "/etc/profile": "echo etc profile $0\n",
    "/h/.profile": "echo home profile\n",
    "/w/.profile": "echo working directory profile\n",
    "/h/env": "echo env file\n",
}


def run(argv, env, files=None, executable=None, stdin=None):
    binds = [(vxtest.vorlix_path(), "/bin/sh", True)]
    box = vxtest.Sandbox(root=True, binds=binds, files=files or FILES, dirs=["/w", "/h"])
    e = {"PATH": "/usr/bin:/bin", "PS1": "$ ", "PS2": "> "}
    e.update(env)
    return box.run(argv, env=e, cwd="/w", executable=executable, input=stdin)


@pytest.mark.parametrize("argv,executable,env,out", [
    (["-sh", "-c", "echo cmd"], "/bin/sh", {"HOME": "/h"},
     b"etc profile -sh\nhome profile\ncmd\n"),
    (["/bin/sh", "-l", "-c", "echo cmd"], None, {"HOME": "/h"},
     b"etc profile /bin/sh\nhome profile\ncmd\n"),
    (["/bin/sh", "--login", "-c", "echo cmd"], None, {},      # no HOME: no .profile
     b"etc profile /bin/sh\ncmd\n"),
    (["/bin/sh", "-c", "echo cmd"], None, {"HOME": "/h"}, b"cmd\n"),
    # ENV belongs to interactive shells only, after the profiles.
    (["/bin/sh", "-l", "-c", "echo cmd"], None, {"HOME": "/h", "ENV": "/h/env"},
     b"etc profile /bin/sh\nhome profile\ncmd\n"),
])
def test_profiles(argv, executable, env, out):
    r = run(argv, env, executable=executable)
    assert (r.stdout, r.status) == (out, 0), r


def test_interactive_login_resumes_after_errors_in_profiles():
    files = dict(FILES)
    files["/etc/profile"] = "echo etc; : ${nosuch?gone}; echo not reached\n"
    files["/h/.profile"] = "echo home; exit_not_found_cmd; echo still home\n"
    r = run(["/bin/sh", "-il"], {"HOME": "/h", "ENV": "/h/env"}, files=files,
            stdin=b"echo typed $-\n")
    # Without a terminal the prompts go to standard output and there is no
    # job control.
    assert r.stdout == b"etc\nhome\nstill home\nenv file\n$ typed si\n$ ", r
    assert r.stderr == (b"/bin/sh: nosuch: gone\n"
                        b"/bin/sh: exit_not_found_cmd: not found\n"), r


@pytest.mark.parametrize("ids,out", [
    ((0, 0, 0, 0), b"env file\n"),
    ((65534, 0, 0, 0), b""),            # real user differs from effective one
    ((0, 0, 65534, 0), b""),            # likewise the group
])
def test_env_ignored_with_other_ids(tmp_path, ids, out):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the shell differing real and effective ids")
    (tmp_path / "env").write_text("echo env file\n")
    (tmp_path / "env").chmod(0o644)
    ruid, euid, rgid, egid = ids

    def drop():
        os.setresgid(rgid, egid, egid)
        os.setresuid(ruid, euid, euid)
    p = subprocess.run([sh_path(), "-i"], input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env={"PATH": "/usr/bin:/bin", "PS1": "", "ENV": str(tmp_path / "env")},
                       cwd=str(tmp_path), preexec_fn=drop, timeout=30)
    assert (p.stdout, p.returncode) == (out, 0), p

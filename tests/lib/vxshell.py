"""Helpers for the shell's end-to-end tests.

sh_run(script, ...) runs the shell under `env -i` with a PATH that holds only
a private directory: `sh` (and `ash`) linked to the program, plus links to a
few real system programs (echo, cat, printf, ...) that are binaries, never
scripts, so that no test reaches the machine's own /bin/sh by accident.
Each run happens in a fresh empty directory unless `cwd` is given.
"""
import os
import shutil
import subprocess

import vxtest

# Standard programs the scripts may call; each must be a real executable.
TOOLS = ["echo", "printf", "cat", "test", "[", "sleep", "ls", "wc", "rm", "mkdir",
         "tr", "od", "head", "true", "false", "env", "sort", "touch", "chmod", "ln",
         "pwd", "expr", "seq", "uname", "dirname", "basename", "grep", "sed", "cmp",
         "id", "cp", "mv", "tail", "yes", "kill"]

_bin = [None]


def _is_script(path):
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"#!"
    except OSError:
        return True


def bin_dir():
    """The private PATH directory (made once per process)."""
    d = _bin[0]
    if d and os.path.isdir(d):
        return d
    d = vxtest.make_temp_dir("shbin")
    prog = vxtest.vorlix_path()
    for name in ("sh", "ash"):
        os.symlink(prog, os.path.join(d, name))
    for tool in TOOLS:
        found = shutil.which(tool, path="/usr/bin:/bin")
        if found and not _is_script(os.path.realpath(found)):
            os.symlink(os.path.realpath(found), os.path.join(d, tool))
    _bin[0] = d
    return d


def sh_path():
    return os.path.join(bin_dir(), "sh")


def sh_env(extra=None):
    env = {"PATH": bin_dir()}
    if extra:
        env.update(extra)
    return env


def sh_run(script=None, *, args=(), stdin=b"", env=None, cwd=None, files=None,
           argv0="sh", timeout=30, c=True):
    """Run `sh -c script args...` (or `sh args...` with c=False) under env -i.
    `files` {name: bytes|str} are written into the fresh directory first."""
    if cwd is None:
        cwd = vxtest.make_temp_dir("shrun")
    for name, data in (files or {}).items():
        path = os.path.join(cwd, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(path, mode) as f:
            f.write(data)
    cmd = ["env", "-i"] + ["%s=%s" % kv for kv in sh_env(env).items()]
    cmd += [argv0]   # env finds it through the new PATH: $0 is "sh"
    if c:
        cmd += ["-c", script]
    cmd += list(args)
    if isinstance(stdin, str):
        stdin = stdin.encode()
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=cwd, timeout=timeout)
    return vxtest.Result(p.stdout, p.stderr, p.returncode)


def sh_script(text, *, args=(), name="script", **kw):
    """Run a script file `name` holding `text` as `sh name args...`."""
    files = dict(kw.pop("files", None) or {})
    files[name] = text
    return sh_run(None, args=(name,) + tuple(args), files=files, c=False, **kw)


def check(case):
    """Run a case table row: dict with script, and any of stdin, env, args,
    out, err, status, file (run as a script file)."""
    if case.get("file"):
        r = sh_script(case["script"], args=case.get("args", ()), stdin=case.get("stdin", b""),
                      env=case.get("env"), files=case.get("files"))
    else:
        r = sh_run(case["script"], args=case.get("args", ()), stdin=case.get("stdin", b""),
                   env=case.get("env"), files=case.get("files"))
    want_out = case.get("out", "")
    if isinstance(want_out, str):
        want_out = want_out.encode()
    assert r.stdout == want_out, (case, r)
    if "err" in case:
        want_err = case["err"]
        if isinstance(want_err, str):
            want_err = want_err.encode()
        assert r.stderr == want_err, (case, r)
    assert r.status == case.get("status", 0), (case, r)
    return r

"""The interactive shell on a pseudo-terminal: the line editor as its input
(prompts, history, completion of the shell's PATH), interrupts and errors at
the prompt with the terminal left in its own modes, ignoreeof, read -p and
a non-blocking terminal. Bytes are compared exactly (the pty turns each
newline the shell writes into CR LF)."""
import os
import sys

LEFT, UP = b"\033[D", b"\033[A"


def test_edit_recall_and_bell(shell):
    s = shell()
    s.t.send(b"echo abd" + LEFT + b"c\r")
    assert s.prompt() == b"echo abd\bcd\bd\r\nabcd\r\n$ "
    s.t.send(UP)
    assert s.t.read_until(b"\033[J") == b"\r$ echo abcd\033[J"
    s.t.send(UP)                       # nothing older: the bell
    assert s.t.read_until(b"\x07") == b"\x07"
    s.t.send(b"\r")
    assert s.prompt() == b"\r\nabcd\r\n$ "


def test_secondary_prompt_and_prompts_unexpanded(shell):
    s = shell(env={"PS2": "more$ "})
    s.t.send(b"echo 'a\r")
    assert s.t.read_until(b"more$ ") == b"echo 'a\r\nmore$ "
    s.t.send(b"b'\r")
    assert s.prompt() == b"b'\r\na\r\nb\r\n$ "
    s.t.send(b"PS1='<$x> '; x=1; echo set\r")
    assert s.t.read_until(b"set\r\n<$x> ") == b"PS1='<$x> '; x=1; echo set\r\nset\r\n<$x> "


def test_completion_uses_the_shells_path(shell, tmp_path):
    d = tmp_path / "cmds"
    d.mkdir()
    prog = d / "vxuniqcmd"
    prog.write_text("#!/bin/sh\n")
    prog.chmod(0o755)
    s = shell()
    s.run("PATH=%s" % d)
    s.t.send(b"vxuniq\t")
    assert s.t.read_until(b"\033[J") == b"vxuniq\033[6D\r$ vxuniqcmd \033[J"
    s.t.send(b"\x03")
    s.prompt()
    s.run("PATH=$PATH:%s" % tmp_path)   # a change of PATH is seen at the next line
    (tmp_path / "vxuniqcmd2").write_text("")
    (tmp_path / "vxuniqcmd2").chmod(0o755)
    s.t.send(b"vxuniq\t")
    assert s.t.read_until(b"\033[J") == b"vxuniq\x07\033[6D\r$ vxuniqcmd\033[J"


def test_ctrl_c_and_errors_keep_the_terminal(shell):
    s = shell()
    modes = s.run("stty -g")
    s.t.send(b"echo half\x03")         # Ctrl-C drops the line, prompts again
    assert s.prompt() == b"echo half\r\n$ "
    assert s.run("false; echo $?") == b"1\r\n"
    assert s.run("cd /nonexistent/dir").endswith(b"/sh: cd: can't cd to /nonexistent/dir\r\n")
    assert s.run("echo $?") == b"2\r\n"
    s.t.send(b"sleep 40; echo after\r")   # Ctrl-C of a foreground job
    s.t.read_until(b"sleep 40; echo after\r\n")
    s.wait_foreground("sleep")
    s.t.send(b"\x03")
    out = s.prompt()
    assert b"after" not in out and out.endswith(b"\r\n$ "), out
    assert s.run("echo $?") == b"130\r\n"
    assert s.run("stty -g") == modes
    assert s.run("trap 'echo trapped' INT") == b""
    s.t.send(b"echo x\x03")
    assert s.prompt() == b"echo x\r\ntrapped\r\n$ "


def test_ignoreeof_fifty_times_then_leaves(shell):
    s = shell()
    s.run("set -o ignoreeof")
    hint = b"\r\nUse \"exit\" to leave shell.\r\n$ "
    for i in range(50):
        s.t.send(b"\x04")
        assert s.prompt() == hint
        if i == 0:      # each end of input is read from the terminal anew
            assert s.t.read_available(quiet=0.1) == b""
    assert s.t.alive()
    s.t.send(b"\x04")
    assert s.t.wait() == 0
    assert s.t.read_to_eof() == b""


def test_end_of_input_leaves_with_the_last_status(shell):
    s = shell()
    s.run("(exit 5)")
    s.t.send(b"\x04")
    assert s.t.wait() == 5


def test_read_prompt_goes_to_the_terminal(shell, tmp_path):
    import time
    s = shell()
    s.t.send(b"read -p 'name? ' v 2>err\r")
    s.t.read_until(b"\r\n")
    # The answer is typed once read has shown its prompt: the line editor
    # has given the terminal back its own modes (and its echo) by then.
    err = tmp_path / "err"
    deadline = time.monotonic() + 30
    while not (err.exists() and err.read_bytes() == b"name? "):
        assert time.monotonic() < deadline, s.t.output
        time.sleep(0.01)
    s.t.send(b"bob\r")
    assert s.prompt() == b"bob\r\n$ "
    assert s.run("echo $v; cat err") == b"bob\r\nname? "


def test_non_blocking_terminal_is_made_blocking(tmp_path):
    from shtty import Shell
    from vxshell import bin_dir
    wrap = ("import fcntl, os, sys\n"
            "fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK)\n"
            "os.execv(sys.argv[1], sys.argv[1:])\n")
    s = Shell(tmp_path, argv=[sys.executable, "-c", wrap, os.path.join(bin_dir(), "sh"), "-i"])
    try:
        assert s.prompt() == b"sh: turning off NDELAY mode\r\n$ "
        assert s.run("echo on") == b"on\r\n"
        assert s.run("echo again") == b"again\r\n"
    finally:
        s.close()


def test_without_a_terminal_lines_are_read_one_at_a_time():
    # The fallback reads up to the newline only: `read` gets the line after
    # its own command; the prompts go to standard output.
    from vxshell import sh_run
    r = sh_run(None, args=["-i"], c=False, env={"PS1": "P> "},
               stdin=b"read x\nhello\necho got $x\nread y z\nsecond line\necho $z\n")
    assert (r.stdout, r.status) == (b"P> P> got hello\nP> P> line\nP> ", 0), r


def test_interrupt_while_waiting_for_keys(shell):
    import signal
    s = shell()
    modes = s.run("stty -g")
    s.t.send(b"echo part")
    s.t.read_until(b"echo part")
    # At once, while the editor may still be handling the last key: the
    # interrupt must end its next wait all the same.
    os.kill(s.t.pid, signal.SIGINT)     # abandons the line: a new prompt
    assert s.prompt() == b"\r\n$ "
    assert s.run("stty -g") == modes
    # A trapped signal leaves the line being edited alone.
    s.run("trap 'echo got usr1' USR1")
    s.t.send(b"echo ab")
    s.t.read_until(b"echo ab")
    os.kill(s.t.pid, signal.SIGUSR1)
    s.t.send(b"c\r")
    assert s.prompt() == b"c\r\nabc\r\ngot usr1\r\n$ "


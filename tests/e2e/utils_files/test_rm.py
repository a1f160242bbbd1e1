"""rm: removal of files and trees, the refused "." and "..", the questions
of -i, and the question for write-protected files when standard input is a
terminal (as an unprivileged user on a pseudo-terminal)."""
import os

import pytest

import vxtest as vx
from vxfiles import AS_NOBODY, write, tree, chown_tree, unpriv_area, is_root


def rm(*args, cwd, input=None):
    return vx.run_applet("rm", *args, cwd=str(cwd), input=input)


def test_no_operands(tmp_path):
    assert rm("-f", cwd=tmp_path).status == 0
    r = rm(cwd=tmp_path)
    assert r.status == 1 and b"Usage: rm" in r.stderr


@pytest.mark.parametrize("args, status, err, left", [
    (["f"], 0, b"", ["d/", "d/g"]),
    (["missing"], 1, b"rm: cannot remove 'missing': No such file or directory\n", ["d/", "d/g", "f"]),
    (["-f", "missing", "f"], 0, b"", ["d/", "d/g"]),
    (["d"], 1, b"rm: d: is a directory\n", ["d/", "d/g", "f"]),
    (["-r", "d"], 0, b"", ["f"]),
    (["-R", "d/", "f"], 0, b"", []),
    (["-r", ".", "f"], 1, b"rm: cannot remove '.' or '..'\n", ["d/", "d/g"]),
    (["-r", "d/..", "d/.//"], 1, b"rm: cannot remove '.' or '..'\n" * 2, ["d/", "d/g", "f"]),
    (["-f", "-i", "f"], 0, b"rm: remove 'f'? ", ["d/", "d/g", "f"]),   # last of -f, -i wins
    (["-i", "-f", "f"], 0, b"", ["d/", "d/g"]),
])
def test_removal(tmp_path, args, status, err, left):
    write(tmp_path / "f", "x")
    write(tmp_path / "d/g", "y")
    r = rm(*args, cwd=tmp_path)
    assert (r.status, r.stdout, r.stderr) == (status, b"", err)
    assert tree(tmp_path) == left


def test_interactive_tree(tmp_path):
    write(tmp_path / "d/g", "y")
    r = rm("-ri", "d", cwd=tmp_path, input="y\ny\ny\n")
    assert r.stderr == b"rm: descend into directory 'd'? rm: remove 'd/g'? rm: remove directory 'd'? "
    assert (r.status, tree(tmp_path)) == (0, [])
    write(tmp_path / "d/g", "y")
    r = rm("-ri", "d", cwd=tmp_path)     # end of input: no
    assert (r.status, r.stderr, tree(tmp_path)) == (0, b"rm: descend into directory 'd'? ", ["d/", "d/g"])


needs_root = pytest.mark.skipif(not is_root(), reason="switching to the unprivileged user needs root")


@needs_root
@pytest.mark.parametrize("opts, answer, asked, removed", [
    ([], b"n", True, False),
    ([], b"y", True, True),
    (["-f"], None, False, True),
])
def test_write_protected_file_on_a_terminal(opts, answer, asked, removed):
    with unpriv_area(vx.vorlix_path()) as area:
        ro = write(os.path.join(area.work, "ro"), "x", mode=0o444)
        os.symlink("ro", os.path.join(area.work, "link"))
        chown_tree(area.work)
        with vx.spawn_pty(AS_NOBODY + [area.applet("rm")] + opts + ["ro", "link"], cwd=area.work) as t:
            if asked:
                t.read_until(b"rm: remove 'ro'? ")
                t.sendline(answer)
            assert t.wait() == 0
            out = t.read_to_eof()
        # Never asked about the link, whose own permissions do not count.
        assert b"'link'" not in t.output
        assert not asked or out.strip() == answer
        assert os.path.exists(ro) != removed
        assert not os.path.lexists(os.path.join(area.work, "link"))


@needs_root
def test_write_protected_directory_on_a_terminal():
    with unpriv_area(vx.vorlix_path()) as area:
        d = os.path.join(area.work, "d")
        write(os.path.join(d, "f"), "x")
        chown_tree(area.work)
        os.chmod(d, 0o555)
        with vx.spawn_pty(AS_NOBODY + [area.applet("rm"), "-r", "d"], cwd=area.work) as t:
            t.read_until(b"rm: descend into directory 'd'? ")
            t.sendline(b"n")
            assert t.wait() == 0
        assert os.path.exists(os.path.join(d, "f"))


@needs_root
def test_write_protected_file_without_a_terminal():
    with unpriv_area(vx.vorlix_path()) as area:
        ro = write(os.path.join(area.work, "ro"), "x", mode=0o444)
        chown_tree(area.work)
        r = vx.run(AS_NOBODY + [area.applet("rm"), "ro"], cwd=area.work)
        assert (r.status, r.stderr) == (0, b"")
        assert not os.path.exists(ro)
        # Without the right to the directory: the system's reason.
        os.chmod(area.work, 0o555)
        write(os.path.join(area.work, "kept"), "x")
        r = vx.run(AS_NOBODY + [area.applet("rm"), "-f", "kept"], cwd=area.work)
        assert (r.status, r.stderr) == (1, b"rm: cannot remove 'kept': Permission denied\n")

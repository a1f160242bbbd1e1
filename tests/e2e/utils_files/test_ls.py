"""ls: unsorted output (reverse of the operand and reading order), the long
layouts for files, links and device nodes, headers of several directories,
hidden names, columns, and missing operands. TZ is UTC and the times are
fixed, so any date in the output would show."""
import os

import pytest

import vxtest as vx
from vxfiles import cstat, write, is_root

ENV = vx.base_env(TZ="UTC")
UID, GID = 1000, 100


def ls(*args, cwd):
    return vx.run_applet("ls", *args, cwd=str(cwd), env=ENV)


def fixed(path, uid=UID, gid=GID):
    os.utime(path, (981173106, 981173106), follow_symlinks=False)
    if is_root():
        os.lchown(path, uid, gid)


def owner(path):
    """The owner column as the layout prints it."""
    u, g = cstat(path, "%u %g").split()
    return "%-8s %-8s" % (u, g)


def test_operands_come_out_in_reverse(tmp_path):
    for n in "abc":
        write(tmp_path / n)
    r = ls("a", "b", "c", cwd=tmp_path)
    assert (r.status, r.stdout, r.stderr) == (0, b"c\nb\na\n", b"")


def test_directory_entries_in_reverse_reading_order(tmp_path):
    for n in ("one", "two", "three", ".hidden"):
        write(tmp_path / "d" / n)
    read_order = os.listdir(tmp_path / "d")   # readdir order
    r = ls("d", cwd=tmp_path)
    want = [n for n in reversed(read_order) if not n.startswith(".")]
    assert r.stdout.decode().split("\n")[:-1] == want
    # -a adds "." and ".." (where the system reads them) to the hidden names.
    lines = ls("-a", "d", cwd=tmp_path).stdout.decode().split("\n")[:-1]
    assert sorted(lines) == sorted([".", ".."] + read_order)
    assert [n for n in lines if n not in (".", "..")] == list(reversed(read_order))
    r = ls("-A", "d", cwd=tmp_path)
    assert r.stdout.decode().split("\n")[:-1] == list(reversed(read_order))


def test_long_layout_for_files_links_and_devices(tmp_path):
    f = write(tmp_path / "file", "12345678901\n", mode=0o644)
    fixed(f)
    os.symlink("file", tmp_path / "link")
    fixed(tmp_path / "link")
    os.mkdir(tmp_path / "dir")
    os.chmod(tmp_path / "dir", 0o1777)
    fixed(tmp_path / "dir")
    names = ["file", "link", "dir"]
    if is_root():
        os.mknod(tmp_path / "tty", 0o620 | 0o020000, os.makedev(4, 64))
        os.mknod(tmp_path / "blk", 0o660 | 0o060000, os.makedev(4095, 1048575))
        os.chmod(tmp_path / "tty", 0o620)
        os.chmod(tmp_path / "blk", 0o660)
        fixed(tmp_path / "tty", 0, 5)
        fixed(tmp_path / "blk")
        names += ["tty", "blk"]
    r = ls("-ld", *names, cwd=tmp_path)
    o = owner(tmp_path / "file")
    want = []
    if is_root():
        want += ["brw-rw----    1 %s4095, 1048575 blk" % o,
                 "crw--w----    1 0        5          4,  64 tty"]
    want += ["drwxrwxrwt    2 %s%9s dir" % (o, cstat(tmp_path / "dir", "%s")),
             "lrwxrwxrwx    1 %s        4 link -> file" % o,
             "-rw-r--r--    1 %s       12 file" % o]
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout.decode().split("\n")[:-1] == want
    # -n adds the owner column a second time.
    r = ls("-ln", "file", cwd=tmp_path)
    assert r.stdout.decode() == "-rw-r--r--    1 %s%s       12 file\n" % (o, o)


@pytest.mark.skipif(not is_root(), reason="fixed owners need root")
def test_long_layout_exact_text(tmp_path):
    f = write(tmp_path / "f", "12345678901\n", mode=0o644)
    fixed(f, 0, 0)
    os.symlink("f", tmp_path / "l")
    fixed(tmp_path / "l", 0, 0)
    os.mknod(tmp_path / "c", 0o600 | 0o020000, os.makedev(1, 3))
    os.chmod(tmp_path / "c", 0o600)
    r = ls("-l", "f", "l", "c", cwd=tmp_path)
    assert r.stdout == (b"crw-------    1 0        0          1,   3 c\n"
                        b"lrwxrwxrwx    1 0        0               1 l -> f\n"
                        b"-rw-r--r--    1 0        0              12 f\n")
    r = ls("-ln", "f", cwd=tmp_path)
    assert r.stdout == b"-rw-r--r--    1 0        0       0        0              12 f\n"


def test_long_listing_of_a_directory_and_follow(tmp_path):
    write(tmp_path / "d/f", "abc")
    os.symlink("f", tmp_path / "d/l")
    os.symlink("d", tmp_path / "dl")
    o = owner(tmp_path / "d/f")
    lines = ls("-l", "d", cwd=tmp_path).stdout.decode().split("\n")[:-1]
    assert sorted(lines) == sorted(["-rw-r--r--    1 %s        3 f" % o,
                                    "lrwxrwxrwx    1 %s        1 l -> f" % o])
    lines = ls("-lL", "d", cwd=tmp_path).stdout.decode().split("\n")[:-1]
    assert sorted(lines) == sorted(["-rw-r--r--    1 %s        3 f" % o,
                                    "-rw-r--r--    1 %s        3 l" % o])
    # A link to a directory: listed itself in the long and single styles,
    # followed in columns and with -L.
    assert ls("dl", cwd=tmp_path).stdout == b"dl\n"
    assert sorted(ls("-C", "dl", cwd=tmp_path).stdout.split()) == [b"f", b"l"]
    assert sorted(ls("-L", "dl", cwd=tmp_path).stdout.split()) == [b"f", b"l"]


def test_inode_and_blocks_columns(tmp_path):
    f = write(tmp_path / "f", b"x" * 5000)
    ino, blocks = cstat(f, "%i %b").split()
    assert ls("-i", "f", cwd=tmp_path).stdout == b"%7d f\n" % int(ino)
    assert ls("-s", "f", cwd=tmp_path).stdout == b"%4d f\n" % (int(blocks) // 2)
    assert ls("-is", "f", cwd=tmp_path).stdout == b"%7d %4d f\n" % (int(ino), int(blocks) // 2)


def test_several_directories_get_headers(tmp_path):
    write(tmp_path / "d1/x")
    write(tmp_path / "d2/y")
    write(tmp_path / "f")
    r = ls("d1", "d2", cwd=tmp_path)
    assert (r.status, r.stdout) == (0, b"d2:\ny\n\nd1:\nx\n")
    # Files first, then a blank line before the first header.
    r = ls("d1", "f", cwd=tmp_path)
    assert r.stdout == b"f\n\nd1:\nx\n"
    # An empty directory still gets its header.
    os.mkdir(tmp_path / "e")
    assert ls("e", "d1", cwd=tmp_path).stdout == b"d1:\nx\n\ne:\n"


def test_missing_operand(tmp_path):
    write(tmp_path / "a")
    write(tmp_path / "b")
    r = ls("a", "missing", "b", cwd=tmp_path)
    assert (r.status, r.stdout) == (1, b"b\na\n")
    assert r.stderr == b"ls: missing: No such file or directory\n"
    r = ls("-l", "nope", cwd=tmp_path)
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"ls: nope: No such file or directory\n")


def test_unreadable_directory(tmp_path):
    if not is_root():
        pytest.skip("needs an unprivileged user")
    from vxfiles import AS_NOBODY, unpriv_area
    with unpriv_area(vx.vorlix_path()) as area:
        os.mkdir(os.path.join(area.work, "closed"), 0o700)
        r = vx.run(AS_NOBODY + [area.applet("ls"), "closed"], cwd=area.work, env=ENV)
        assert (r.status, r.stdout) == (1, b"")
        assert r.stderr == b"ls: can't open 'closed': Permission denied\n"


def test_columns(tmp_path):
    names = ["n%02d_%s" % (i, "x" * 5) for i in range(8)]   # 9 characters: width 11, 7 columns
    for n in names:
        write(tmp_path / n)
    order = list(reversed(names))
    r = ls("-C", *names, cwd=tmp_path)
    # 8 entries in 7 columns: 2 rows, filled column by column.
    row1 = "".join(n.ljust(11) for n in order[0::2]).rstrip()
    row2 = "".join(n.ljust(11) for n in order[1::2]).rstrip()
    assert r.stdout.decode() == row1 + "\n" + row2 + "\n"
    r = ls("-Cx", *names, cwd=tmp_path)
    assert r.stdout.decode() == "".join(n.ljust(11) for n in order[:7]).rstrip() + "\n" + order[7] + "\n"
    # With inode numbers each column is 8 wider.
    r = ls("-Ci", names[0], names[1], cwd=tmp_path)
    i0, i1 = cstat(tmp_path / names[0], "%i"), cstat(tmp_path / names[1], "%i")
    first = "%7s %s" % (i1, names[1])
    assert r.stdout.decode() == first.ljust(19) + "%7s %s" % (i0, names[0]) + "\n"


def test_style_options(tmp_path):
    write(tmp_path / "f", "12345678901\n")
    # -1 comes after -l in the option string: one per line, the long
    # columns stay but the owner goes.
    r = ls("-l1", "f", cwd=tmp_path)
    assert r.stdout == b"-rw-r--r--    1        12 f\n"
    # -n without -l: no owner column.
    assert ls("-n", "f", cwd=tmp_path).stdout == b"f\n"
    assert ls("-gk", "f", cwd=tmp_path).stdout == b"f\n"


def test_terminal_output_is_in_columns(tmp_path):
    for n in ("aa", "bb", "cc"):
        write(tmp_path / n)
    with vx.spawn_pty([vx.applet_link("ls"), "aa", "bb", "cc"], cwd=str(tmp_path)) as t:
        assert t.wait() == 0
        out = t.read_to_eof()
    assert out == b"cc  bb  aa\r\n"

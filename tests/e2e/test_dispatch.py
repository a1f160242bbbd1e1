"""The multi-call entry: choosing the applet from argv[0] or from the first
argument, the help text of the program itself, "applet not found", and
installing the applets' links (in a throw-away chroot only)."""
import os

import pytest

import vxtest as vx
from vxtest import APPLETS, APPLET_NAMES, BANNER

HEADER = BANNER + b" multi-call binary\n"
BLOCK = (b"Usage: vorlix [function] [arguments]...\n"
         b"   or: function [arguments]...\n\n"
         b"\tVorlix is a multi-call binary that combines many common Unix\n"
         b"\tutilities into a single executable.  Most people will create a\n"
         b"\tlink to vorlix for each function they wish to use and Vorlix\n"
         b"\twill act like whatever it was invoked as!\n\n"
         b"Currently defined functions:\n")
NO_HELP = HEADER + b"\nNo help available.\n\n"


def expected_name_list():
    # A running line with a column counter: wrap once it has reached 53,
    # a tab starts each line, ", " separates names.
    out, col = b"", 0
    for name in APPLET_NAMES:
        if col >= 53:
            out += b",\n"
            col = 0
        piece = (b"\t" if col == 0 else b", ") + name.encode()
        out += piece
        col += len(piece)
    return out + b"\n\n"


HELP = HEADER + BLOCK + expected_name_list()


def test_name_list_wraps_as_described():
    # The expected text itself, so that a slip in the rule above shows.
    lines = expected_name_list().split(b"\n")
    assert lines[0] == b"\t[, [[, arp, ash, cat, chmod, chown, cp, date, echo, ftpget,"
    assert lines[-3:] == [b"\ttop, traceroute, traceroute6, umount, vconfig, wget, zcip", b"", b""]
    assert all(line.startswith(b"\t") for line in lines[:-2])


def not_found(name):
    return (b"", name + b": applet not found\n", 1)


def usage_of(name, synopsis):
    return HEADER + b"\nUsage: " + name + b" " + synopsis


# (argv[0], arguments, expected (stdout, stderr, status)); argv[0] None
# means the program's own path.
CASES = [
    ("own-name", None, [], (HELP, b"", 0)),
    ("own-name-help", None, ["--help"], (HELP, b"", 0)),
    ("vorlix-prefix", "vorlix-1.9", [], (HELP, b"", 0)),
    ("vorlix-prefix-path", "/opt/x/vorlixbox", ["--help"], (HELP, b"", 0)),
    ("help-of-vorlix", None, ["--help", "vorlix"], (HELP, b"", 0)),
    ("help-of-unknown", None, ["--help", "nosuch"], not_found(b"nosuch")),
    ("help-of-unknown-path", None, ["--help", "/x/y/nosuch"], not_found(b"nosuch")),
    ("help-of-trailing-slash", None, ["--help", "cat/"], not_found(b"")),
    ("help-keeps-dash", None, ["--help", "-sh"], not_found(b"-sh")),
    ("unknown-argv0", "nosuch", [], not_found(b"nosuch")),
    ("unknown-argv0-path", "/usr/local/bin/nosuch", ["a"], not_found(b"nosuch")),
    ("unknown-login-name", "-nosuch", [], not_found(b"nosuch")),
    ("no-prefix-match", "ca", [], not_found(b"ca")),
    ("case-matters", "Cat", [], not_found(b"Cat")),
    ("vorlix-needs-six-letters", "vorli", [], not_found(b"vorli")),
    ("trailing-slash", "ls/", [], not_found(b"")),
    # At entry the name is what follows the last "/"; after "vorlix" a
    # lone "/" stays whole.
    ("root-alone", "/", [], not_found(b"")),
    ("root-after-vorlix", None, ["/"], not_found(b"/")),
    ("help-of-root", None, ["--help", "/"], not_found(b"/")),
    ("unknown-after-vorlix", None, ["nosuch", "a"], not_found(b"nosuch")),
    ("slash-after-vorlix", None, ["ls/"], not_found(b"")),
    ("empty-after-vorlix", None, [""], not_found(b"")),
]


@pytest.mark.parametrize("argv0,args,expected", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_multi_call_command(argv0, args, expected):
    res = vx.run_argv0(argv0 or vx.vorlix_path(), *args)
    assert (res.stdout, res.stderr, res.status) == expected


# The applet is found and runs with its table name: each prints its own
# usage text through the one-argument "--help" rule of the dispatcher.
APPLET_CASES = [
    ("login-shell", "-sh", ["--help"], NO_HELP, True),
    ("dot-in-path", "/usr/bin/./test", ["--help"], usage_of(b"test", b"EXPRESSION\n"), False),
    ("plain-link", "[[", ["--help"], NO_HELP, True),
    ("empty-text", "ps", ["--help"], HEADER + b"\nUsage: ps \n\n", True),
    ("path-after-vorlix", None, ["/bin/cat", "--help"], usage_of(b"cat", b"[-u] [FILE]...\n"), False),
    ("vorlix-vorlix", None, ["vorlix", "cat", "--help"], usage_of(b"cat", b"[-u] [FILE]...\n"), False),
    ("vorlix-vorlix-help", None, ["vorlix", "--help", "ps"], HEADER + b"\nUsage: ps \n\n", True),
    ("help-of-applet", None, ["--help", "cat"], usage_of(b"cat", b"[-u] [FILE]...\n"), False),
    ("help-of-applet-path", None, ["--help", "/sbin/./ls"],
     usage_of(b"ls", b"[-1AaCdilnLsxk] [filenames...]\n"), False),
]


@pytest.mark.parametrize("argv0,args,stderr,exact",
                         [pytest.param(*c[1:], id=c[0]) for c in APPLET_CASES])
def test_dispatch_to_applet(argv0, args, stderr, exact):
    res = vx.run_argv0(argv0 or vx.vorlix_path(), *args)
    assert res.stdout == b""
    assert res.status == 1
    if exact:
        assert res.stderr == stderr
    else:
        assert res.stderr.startswith(stderr) and res.stderr.endswith(b"\n\n"), res


# ---- Installing links -------------------------------------------------------

def link_path(name, directory):
    return ("/" if directory == "/" else directory + "/") + name


def missing_dir_errors(existing, error=b"No such file or directory"):
    return b"".join(b"vorlix: %s: %s\n" % (link_path(n, d).encode(), error)
                    for n, d in APPLETS if d not in existing)


def made_links(root, existing):
    return [(n, root + link_path(n, d)) for n, d in APPLETS if d in existing]


def install(root, *args):
    return vx.sandbox_run(["/bin/vorlix", "--install"] + list(args), chroot=root)


def test_install_symlinks_where_directories_exist(install_root):
    root = install_root()
    existing = ("/", "/bin")
    res = install(root, "-s")
    assert (res.stdout, res.stderr, res.status) == (b"", missing_dir_errors(existing), 0)
    for _, path in made_links(root, existing):
        assert os.readlink(path) == "/bin/vorlix"   # the program's own path
    expected_bin = {"vorlix"} | {n for n, d in APPLETS if d == "/bin"}
    assert set(os.listdir(root + "/bin")) == expected_bin
    assert not os.path.lexists(root + "/sbin")      # no directories made
    assert not os.path.lexists(root + "/usr/bin")
    # Again: existing links are silent, the missing directories report again.
    res = install(root, "-s")
    assert (res.stdout, res.stderr, res.status) == (b"", missing_dir_errors(existing), 0)
    # The links work: the applet runs under its link's name.
    res = vx.sandbox_run(["/bin/cat", "--help"], chroot=root)
    assert res.stderr.startswith(usage_of(b"cat", b"[-u] [FILE]...\n")) and res.status == 1


@pytest.mark.parametrize("args", [[], ["anything"], ["-S"], ["-s-"]], ids=["none", "anything", "upper-S", "s-dash"])
def test_install_hard_links_without_s(install_root, args):
    root = install_root(dirs=("bin", "sbin"))
    existing = ("/", "/bin", "/sbin")
    res = install(root, *args)
    assert (res.stdout, res.stderr, res.status) == (b"", missing_dir_errors(existing), 0)
    program = os.stat(root + "/bin/vorlix")
    links = made_links(root, existing)
    for _, path in links:
        st = os.lstat(path)
        assert (st.st_ino, st.st_dev) == (program.st_ino, program.st_dev), path
    assert program.st_nlink == 1 + len(links)


def test_install_all_directories_and_existing_files(install_root):
    root = install_root(dirs=("bin", "sbin", "usr/bin"))
    with open(root + "/bin/cat", "w") as f:
        f.write("keep me\n")
    res = install(root, "-s")
    assert (res.stdout, res.stderr, res.status) == (b"", b"", 0)
    with open(root + "/bin/cat") as f:
        assert f.read() == "keep me\n"
    for name, path in made_links(root, ("/", "/bin", "/sbin", "/usr/bin")):
        if name != "cat":
            assert os.readlink(path) == "/bin/vorlix"


def test_install_reports_other_errors_and_goes_on(install_root):
    # /sbin is a plain file: every /sbin link fails with "Not a directory".
    root = install_root(dirs=("bin", "usr/bin"))
    with open(root + "/sbin", "w") as f:
        f.write("")
    res = install(root, "-s")
    expected = b"".join(b"vorlix: %s: Not a directory\n" % link_path(n, d).encode()
                        for n, d in APPLETS if d == "/sbin")
    assert (res.stdout, res.stderr, res.status) == (b"", expected, 0)
    assert os.readlink(root + "/usr/bin/wget") == "/bin/vorlix"


def test_install_without_proc_links_to_proc_self_exe(install_root):
    root = install_root(proc=False)
    res = install(root, "-s")
    assert (res.stdout, res.stderr, res.status) == (b"", missing_dir_errors(("/", "/bin")), 0)
    assert os.readlink(root + "/bin/ls") == "/proc/self/exe"
    assert os.readlink(root + "/linuxrc") == "/proc/self/exe"

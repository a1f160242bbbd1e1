"""Usage messages of the applets: APPLET --help, vorlix --help APPLET.

Every applet is run under its own name (a symbolic link to the program) with
the single argument --help and must print the banner and its text from
vorlix/core/usage.txt on standard error, nothing on standard output, and
exit with status 1. The texts are read with the same parser the build uses
to pack them.
"""
import importlib.util
import os
import shutil
import subprocess

import pytest

BUILD_DIR = os.environ.get("VX_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("VX_SOURCE_DIR", "")
VORLIX = os.path.join(BUILD_DIR, "vorlix", "vorlix")

BANNER = b"Vorlix vv1.9.1 (2019-11-22 15:36:25 CST) multi-call binary\n"
NO_HELP = b"\nNo help available.\n\n"

# The applet table in index order with the first paragraph of each text
# (None: no help text, or a synopsis not fixed word for word).
APPLETS = [
    ("[", "EXPRESSION\n   or [ EXPRESSION ]"),
    ("[[", None),
    ("arp", None),
    ("ash", None),
    ("cat", "[-u] [FILE]..."),
    ("chmod", "[-R] MODE[,MODE]... FILE..."),
    ("chown", "[-RhLHP]... OWNER[<.|:>[GROUP]] FILE..."),
    ("cp", "[OPTION]... SOURCE DEST"),
    ("date", "[OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]"),
    ("echo", "[-neE] [ARG...]"),
    ("ftpget", "[options] remote-host"),
    ("ftpput", "[options] remote-host"),
    ("halt", "[-d delay] [-n] [-f]"),
    ("ifconfig", "[-a] interface [address]"),
    ("init", ""),
    ("insmod", "MODULE [symbol=value]..."),
    ("kill", "[-l] [-signal] process-id [process-id...]"),
    ("killall", "[-l] [-q] [-signal] process-name [process-name...]"),
    ("linuxrc", None),
    ("ln", "[OPTION] TARGET... LINK_NAME|DIRECTORY"),
    ("ls", "[-1AaCdilnLsxk] [filenames...]"),
    ("mkdir", "[OPTION] DIRECTORY..."),
    ("mknod", "[OPTIONS] NAME TYPE MAJOR MINOR"),
    ("mount", "[flags] DEVICE NODE [-o options,more-options]"),
    ("mv", "[OPTION]... SOURCE DEST\n   or: mv [OPTION]... SOURCE... DIRECTORY"),
    ("netstat", "[-laentuwxrW]"),
    ("ping", "host"),
    ("ping6", "host"),
    ("poweroff", "[-d delay] [-n] [-f]"),
    ("ps", ""),
    ("reboot", "[-d delay] [-n] [-f]"),
    ("rm", "[OPTION]... FILE..."),
    ("route", "[{add|del|delete}]"),
    ("sh", None),
    ("smuxctl", "COMMAND [OPTIONS]..."),
    ("test", "EXPRESSION\n   or [ EXPRESSION ]"),
    ("tftp", "[OPTION]... HOST"),
    ("top", "[-b] [-n count] [-d seconds]"),
    ("traceroute",
     "[-FIldnrv] [-f 1st_ttl] [-m max_ttl] [-p port#] [-q nqueries]\n"
     "\t[-s src_addr] [-t tos] [-w wait] [-g gateway] [-i iface]\n"
     "\t[-z pausemsecs] host [data size]"),
    ("traceroute6",
     "traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n"
     "\t[-s src_addr] [-t tos] [-w wait] host [data size]"),
    ("umount", "[flags] FILESYSTEM|DIRECTORY"),
    ("vconfig", "COMMAND [OPTIONS]..."),
    ("wget", "[OPTION]... HOST"),
    ("zcip", "[OPTIONS] ifname script"),
]
NO_HELP_APPLETS = {"[[", "ash", "linuxrc", "sh"}
ARP_FIRST_LINE = "[-vn]\t[-H type] [-i if] -a [hostname]"

# The option block the three transfer clients share, after the heading.
TRANSFER_OPTIONS = (
    "Options:\n"
    "\t-g    Download\n\t-s    Upload\n\t-v    Verbose\n"
    "\t-u    Username to be used\n\t-p    Password to be used\n"
    "\t-l    Local file path\n\t-r    Remote file path\n"
    "\t-P    Port to be used, optional\n\t-B    Bind local ip, optional\n"
    "\t-A    Remote resolved ip, optional\n"
    "\t-b    Transfer start position\n\t-e    Transfer length\n"
    "\t-m    Max transfer size\n\t-c    Compress downloaded file")
TRANSFER_HEADS = {
    "ftpget": "Download or upload via FTP.",
    "ftpput": "Download or upload via FTP.",
    "wget": "wget download and upload a file via HTTP",
    "tftp": 'Transfers a file from/to a tftp server using "octet" mode.',
}

# Applets whose handler must never run on this machine: should the
# dispatcher ever pass --help on to them, they would act on the system.
# They are run only inside fresh namespaces with an empty /dev.
RISKY = {"init", "linuxrc", "halt", "poweroff", "reboot", "kill", "killall",
         "mount", "umount", "date", "ifconfig", "route", "arp", "vconfig",
         "smuxctl", "zcip", "insmod", "sh", "ash"}


def _load_texts():
    path = os.path.join(SOURCE_DIR, "tools", "mkusage.py")
    spec = importlib.util.spec_from_file_location("mkusage", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return dict(mod.parse(os.path.join(SOURCE_DIR, "vorlix", "core", "usage.txt")))


TEXTS = _load_texts()


def _sandbox_works():
    if not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount",
                        "--pid", "--fork", "--kill-child", "--mount-proc",
                        "true"], capture_output=True, timeout=30)
    return r.returncode == 0


SANDBOX = _sandbox_works()


@pytest.fixture(scope="module")
def links(tmp_path_factory):
    """A directory with one symbolic link to the program per applet."""
    if not os.access(VORLIX, os.X_OK):
        pytest.fail("program not built: %s" % VORLIX)
    d = tmp_path_factory.mktemp("applets")
    for name, _ in APPLETS:
        os.symlink(VORLIX, d / name)
    return d


def run(argv, sandboxed=False):
    if sandboxed:
        # New user, mount, PID, network, IPC and UTS namespaces, a private
        # /proc and an empty /dev: nothing the program might do reaches
        # the machine.
        argv = ["unshare", "--user", "--map-root-user", "--mount", "--pid",
                "--fork", "--kill-child", "--mount-proc", "--net", "--ipc",
                "--uts", "sh", "-c",
                'mount -t tmpfs vx-usage-dev /dev || exit 99; exec "$0" "$@"',
                *argv]
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=30)


def run_help(links, name, *args):
    sandboxed = name in RISKY
    if sandboxed and not SANDBOX:
        pytest.skip("user and PID namespaces are not available")
    return run([str(links / name), *args], sandboxed)


def expected_help(name):
    text = TEXTS[name]
    if text == "\b":
        return BANNER + NO_HELP
    return BANNER + b"\nUsage: " + name.encode() + b" " + text.encode() + b"\n\n"


def test_texts_cover_the_applet_table():
    assert list(TEXTS) == [n for n, _ in APPLETS]
    assert {n for n, t in TEXTS.items() if t == "\b"} == NO_HELP_APPLETS


@pytest.mark.parametrize("name", [n for n, _ in APPLETS])
def test_help_prints_usage_on_stderr_and_exits_1(links, name):
    r = run_help(links, name, "--help")
    assert r.stderr == expected_help(name)
    assert r.stdout == b""
    assert r.returncode == 1


@pytest.mark.parametrize("name", sorted(NO_HELP_APPLETS))
def test_no_help_applets(links, name):
    r = run_help(links, name, "--help")
    assert (r.stderr, r.stdout, r.returncode) == (BANNER + NO_HELP, b"", 1)


@pytest.mark.parametrize("name", ["init", "ps"])
def test_empty_text_keeps_the_blank_after_the_name(links, name):
    r = run_help(links, name, "--help")
    expected = BANNER + b"\nUsage: " + name.encode() + b" \n\n"
    assert (r.stderr, r.stdout, r.returncode) == (expected, b"", 1)


@pytest.mark.parametrize("name,synopsis",
                         [(n, s) for n, s in APPLETS if s is not None])
def test_synopsis_is_the_first_paragraph(name, synopsis):
    assert TEXTS[name].split("\n\n")[0] == synopsis


def test_text_layout():
    for name, text in TEXTS.items():
        if text == "\b":
            continue
        # No trailing blanks, no blank line at the end, tabs for indents.
        for line in text.split("\n"):
            assert line == line.rstrip(" "), (name, line)
            assert not line.startswith(" ") or line.startswith("   or"), (name, line)
    assert TEXTS["arp"].split("\n")[0] == ARP_FIRST_LINE
    assert len(TEXTS["arp"].split("\n\n")[0].split("\n")) == 5
    assert TEXTS["ping"].split("\n\n")[1] == \
        "Send ICMP ECHO_REQUEST packets to network hosts"
    assert TEXTS["zcip"].split("\n\n")[1] == \
        "Manage a ZeroConf IPv4 link-local address"
    assert TEXTS["[["] == TEXTS["sh"] == "\b"


@pytest.mark.parametrize("name", sorted(TRANSFER_HEADS))
def test_transfer_clients_share_the_option_block(name):
    synopsis, head, options = TEXTS[name].split("\n\n")
    assert head == TRANSFER_HEADS[name]
    assert options == TRANSFER_OPTIONS


@pytest.mark.parametrize("argv,name", [
    (["--help", "cat"], "cat"),
    (["--help", "[["], "[["),
    (["--help", "/usr/bin/test"], "test"),
    (["cat", "--help"], "cat"),
])
def test_vorlix_help_applet_equals_applet_help(links, argv, name):
    via_vorlix = run([VORLIX, *argv])
    direct = run_help(links, name, "--help")
    assert via_vorlix.stderr == direct.stderr == expected_help(name)
    assert via_vorlix.stdout == b""
    assert via_vorlix.returncode == 1


def test_help_with_another_argument_goes_to_the_handler(links):
    r = run([str(links / "echo"), "--help", "x"])
    assert BANNER not in r.stderr
    assert b"Usage:" not in r.stderr
    assert (r.stdout, r.stderr, r.returncode) == (b"--help x\n", b"", 0)

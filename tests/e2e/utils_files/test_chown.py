"""chown: owner and group parsing against a generated user and group
database, -R (links inside a tree are changed themselves, never followed)
and -h. Runs as real root in a minimal root of its own (a named network
namespace sandbox), so that any id can be given and /etc/passwd and
/etc/group are the test's."""
import pytest

import vxtest as vx
from vxfiles import is_root

PASSWD = ("root:x:0:0:root:/root:/bin/sh\n"
          "bin:x:2:2:bin:/bin:/usr/sbin/nologin\n"
          "alice:x:1000:1100:Alice:/home/alice:/bin/sh\n"
          "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n")
GROUP = ("root:x:0:\nbin:x:2:\nwheel:x:10:\nstaff:x:50:\nusers:x:1100:\nnogroup:x:65534:\n")

# Owner argument, resulting "uid:gid" of a file that was 0:0 (or the
# message and status 1).
CASES = [
    ("bin:", "2:2"),
    ("alice:", "1000:1100"),
    ("alice", "1000:0"),
    ("100", "100:0"),
    (":wheel", "0:10"),
    (":77", "0:77"),
    ("alice:staff", "1000:50"),
    ("alice.staff", "1000:50"),
    ("root.wheel", "0:10"),
    ("2:", "2:2"),            # a number with an account: its login group
    ("4321:", "4321:4321"),   # a number without one: the same number
    ("1000:60", "1000:60"),
    ("bin:users", "2:1100"),
    ("nosuch", "chown: unknown user name: nosuch\n"),
    (":nogrp", "chown: unknown group name: nogrp\n"),
    ("alice:nogrp", "chown: unknown user/group alice:nogrp\n"),
    ("nosuch.staff", "chown: unknown user/group nosuch:staff\n"),
    ("nosuch:", "chown: unknown user/group nosuch\n"),
]

SCRIPT = r'''
cd /tmp
n=0
for spec in %s; do
  n=$((n+1))
  touch f$n
  /vx/chown "$spec" f$n 2>err$n
  echo "$n $? $(stat -c %%u:%%g f$n)"
done

# -R: the tree and the links inside it, but never what a link points to.
mkdir -p d/sub && touch d/f d/sub/g outside && ln -s ../outside d/link && chown 0:5 outside
/vx/chown -R 7:8 d; echo "R $?"
for p in d d/f d/sub d/sub/g d/link outside; do echo "R $p $(stat -c %%u:%%g $p)"; done

# A link on the command line: followed, and only the given id changes.
touch target && chown 3:5 target && ln -s target l1 && ln -s target l2
/vx/chown 9 l1; echo "L $? $(stat -c %%u:%%g l1) $(stat -c %%u:%%g target)"
/vx/chown -h 11 l2; echo "H $? $(stat -c %%u:%%g l2) $(stat -c %%u:%%g target)"
/vx/chown :12 l1; echo "G $? $(stat -c %%u:%%g l1) $(stat -c %%u:%%g target)"

/vx/chown 1 missing f1 2>errm; echo "M $? $(stat -c %%u f1)"
'''


@pytest.fixture(scope="module")
def results():
    if not is_root():
        pytest.skip("needs root for a named network namespace")
    specs = " ".join("'%s'" % spec for spec, _ in CASES)
    with vx.netns("chown") as ns:
        sb = ns.sandbox(root=True, files={"/etc/passwd": PASSWD, "/etc/group": GROUP},
                        symlinks={"/vx/chown": vx.vorlix_path()})
        script = SCRIPT % specs
        for n in range(1, len(CASES) + 1):
            script += "echo \"E %d x$(od -An -tx1 err%d | tr -d ' \\n')\"\n" % (n, n)
        script += "cat errm\n"
        r = sb.run(script)
    assert r.status == 0, r
    lines = r.stdout.decode().splitlines()
    return r, lines


def _find(lines, prefix):
    return [l[len(prefix):] for l in lines if l.startswith(prefix)]


@pytest.mark.parametrize("index", range(len(CASES)), ids=[c[0] for c in CASES])
def test_owner_argument(results, index):
    r, lines = results
    spec, want = CASES[index]
    n = index + 1
    (got,) = _find(lines, "%d " % n)
    (err,) = _find(lines, "E %d x" % n)
    err = bytes.fromhex(err).decode()
    if want.startswith("chown:"):
        assert (got, err) == ("1 0:0", want)
    else:
        assert (got, err) == ("0 " + want, "")


def test_recursive_does_not_follow_links(results):
    r, lines = results
    assert _find(lines, "R ")[0] == "0"
    got = dict(l.split() for l in _find(lines, "R ")[1:])
    assert got == {"d": "7:8", "d/f": "7:8", "d/sub": "7:8", "d/sub/g": "7:8", "d/link": "7:8",
                   "outside": "0:5"}


def test_links_given_on_the_command_line(results):
    r, lines = results
    # The target gets the new owner and keeps its group; the link is untouched.
    assert _find(lines, "L ") == ["0 0:0 9:5"]
    # -h: the link itself.
    assert _find(lines, "H ") == ["0 11:0 9:5"]
    assert _find(lines, "G ") == ["0 0:0 9:12"]


def test_missing_file(results):
    r, lines = results
    assert _find(lines, "M ") == ["1 1"]
    assert r.stdout.endswith(b"chown: missing: No such file or directory\n")


@pytest.mark.parametrize("args", [["alice"], [], ["-L", "alice", "f"], ["-H", "alice", "f"], ["-P", "alice", "f"]])
def test_usage(tmp_path, args):
    res = vx.run_applet("chown", *args, cwd=str(tmp_path))
    assert res.status == 1 and b"Usage: chown" in res.stderr

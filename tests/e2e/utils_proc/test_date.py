"""date: output formats, the input forms of STRING, -r, -D, -u and setting
the clock. The clock is only ever set inside a user namespace (where the
kernel refuses) or under strace with the call replaced by a success."""
import calendar
import os
import re
import shutil
import time

import pytest

from vxtest import Sandbox, applet_argv, base_env, make_temp_dir, run_applet

UTC = base_env(TZ="UTC")
# The reference time of the -r file: Thursday 2021-03-04 05:06:07 UTC.
REF = calendar.timegm((2021, 3, 4, 5, 6, 7))


@pytest.fixture(scope="module")
def ref(tmp_path_factory):
    f = tmp_path_factory.mktemp("date") / "ref"
    f.write_bytes(b"")
    os.utime(f, (REF, REF))
    return str(f)


def date(*args, env=UTC):
    return run_applet("date", *args, env=env)


def expect(epoch, fmt="%a %b %e %H:%M:%S UTC %Y"):
    return time.strftime(fmt, time.gmtime(epoch)).encode() + b"\n"


OUTPUT_CASES = [
    # options, expected output for the reference time
    ([], b"Thu Mar  4 05:06:07 UTC 2021\n"),
    (["-u"], b"Thu Mar  4 05:06:07 UTC 2021\n"),
    (["-R"], b"Thu, 04 Mar 2021 05:06:07 +0000\n"),
    (["-R", "-u"], b"Thu, 04 Mar 2021 05:06:07 UTC\n"),
    (["-I"], b"2021-03-04\n"),
    (["-Idate"], b"2021-03-04\n"),
    (["-Ihours"], b"2021-03-04T05+0000\n"),
    (["-Iminutes"], b"2021-03-04T05:06+0000\n"),
    (["-Iseconds"], b"2021-03-04T05:06:07+0000\n"),
    (["-Iseconds", "-u"], b"2021-03-04T05:06:07UTC\n"),
    (["+%f"], b"2021.03.04-05:06:07\n"),
    (["+%Y/%j %%"], b"2021/063 %\n"),
    (["+"], b"\n"),
]


@pytest.mark.parametrize("opts,out", OUTPUT_CASES)
def test_output_formats(ref, opts, out):
    r = date("-r", ref, *opts)
    assert (r.stdout, r.stderr, r.status) == (out, b"", 0)


def test_zone_from_tz_and_u_overrides_it(ref):
    est = base_env(TZ="EST5")
    assert date("-r", ref, "-Iseconds", env=est).stdout == b"2021-03-04T00:06:07-0500\n"
    assert date("-r", ref, env=est).stdout == b"Thu Mar  4 00:06:07 EST 2021\n"
    assert date("-r", ref, "-u", env=est).stdout == b"Thu Mar  4 05:06:07 UTC 2021\n"
    # -d STRING is read in UTC with -u as well.
    assert date("-u", "-r", ref, "-d", "10:00", env=est).stdout == b"Thu Mar  4 10:00:00 UTC 2021\n"


def test_now():
    before = int(time.time())
    r = date("+%s")
    after = int(time.time())
    assert r.status == 0 and before <= int(r.stdout) <= after


INPUT_CASES = [
    # STRING, expected time (the date and year of the reference where not given)
    ("12:30", (2021, 3, 4, 12, 30, 0)),
    ("12:30:45", (2021, 3, 4, 12, 30, 45)),
    ("13:61:00", (2021, 3, 4, 14, 1, 0)),          # normalised by the library
    ("07.08-09:10", (2021, 7, 8, 9, 10, 0)),
    ("07.08-09:10:11", (2021, 7, 8, 9, 10, 11)),
    ("2024.01.02-03:04", (2024, 1, 2, 3, 4, 0)),
    ("2024.01.02-03:04:05", (2024, 1, 2, 3, 4, 5)),
    ("01020304", (2021, 1, 2, 3, 4, 0)),
    ("010203042024", (2024, 1, 2, 3, 4, 0)),
    ("0102030499", (1999, 1, 2, 3, 4, 0)),         # two digits: years after 1900
    ("0102030470", (1970, 1, 2, 3, 4, 0)),
    ("010203042024.59", (2024, 1, 2, 3, 4, 59)),
    ("01020304.7", (2021, 1, 2, 3, 4, 7)),
    ("12312359", (2021, 12, 31, 23, 59, 0)),
]


@pytest.mark.parametrize("string,when", INPUT_CASES)
def test_input_forms(ref, string, when):
    r = date("-r", ref, "-d", string)
    assert (r.stdout, r.stderr, r.status) == (expect(calendar.timegm(when + (0, 0, 0))), b"", 0)


@pytest.mark.parametrize("string", [
    "0102030469",          # 1969: before the epoch
    "0102030424",          # 1924 as well
    "010203",              # too few fields
    "abc",
    "12:xx",
    "1.2.x-3:4",
    "0102030420.",         # "." without seconds
    "0102030420.x",
    "",
])
def test_invalid_dates(ref, string):
    r = date("-r", ref, "-d", string)
    assert (r.stdout, r.stderr, r.status) == (b"", b"date: invalid date '%s'\n" % string.encode(), 1)


def test_strptime_hint(ref):
    r = date("-r", ref, "-D", "%Y-%m-%d %H", "-d", "2020-05-06 07")
    assert (r.stdout, r.status) == (b"Wed May  6 07:00:00 UTC 2020\n", 0)
    # Fields the hint does not give keep the reference date; the time of day starts at 0.
    r = date("-r", ref, "-D", "%M", "-d", "42")
    assert r.stdout == b"Thu Mar  4 00:42:00 UTC 2021\n"
    r = date("-r", ref, "-D", "%Y", "-d", "nope")
    assert (r.stderr, r.status) == (b"date: invalid date 'nope'\n", 1)


@pytest.mark.parametrize("args", [
    ["-R", "-I"], ["-I", "-R"], ["-d", "1:2", "-s", "3:4"], ["-s", "1:2", "-d", "3:4"], ["-Ixyz"],
])
def test_usage_errors(args):
    # In a user namespace: should the rules ever let -s through, the clock
    # stays untouched.
    r = Sandbox().run([applet_argv("date")[0]] + args, env=UTC)
    assert r.status == 1 and r.stdout == b"" and b"Usage: date" in r.stderr


def test_missing_reference_file(tmp_path):
    r = date("-r", str(tmp_path / "missing"))
    assert r.status == 1 and r.stdout == b"" and r.stderr.startswith(b"date: ")


# ---- Setting the clock ----------------------------------------------------------------------

def _in_sandbox(ref, args, prefix=""):
    """Runs date -r REF ARGS... in a fresh user namespace, through `prefix`
    (a command line) if given; the reference file is the host's."""
    quoted = " ".join("'%s'" % a for a in args)
    script = "%s %s -r '%s' %s" % (prefix, applet_argv("date")[0], ref, quoted)
    return Sandbox().run(["/bin/sh", "-c", script], env=UTC)


@pytest.mark.parametrize("args,out", [
    (["-s", "12:30"], b"Thu Mar  4 12:30:00 UTC 2021\n"),
    (["010203042024"], b"Tue Jan  2 03:04:00 UTC 2024\n"),
    (["010203042024", "+%F %T"], b"2024-01-02 03:04:00\n"),
    (["-u", "-s", "2024.01.02-03:04:05"], b"Tue Jan  2 03:04:05 UTC 2024\n"),
])
def test_set_clock_refused_in_user_namespace(ref, args, out):
    r = _in_sandbox(ref, args)
    assert (r.stdout, r.stderr, r.status) == (
        out, b"date: cannot set date: Operation not permitted\n", 0)


def test_invalid_date_sets_nothing(ref):
    r = _in_sandbox(ref, ["0102030469"])
    assert (r.stdout, r.stderr, r.status) == (b"", b"date: invalid date '0102030469'\n", 1)


STRACE_CASES = [
    # arguments, the time passed to the kernel
    (["-s", "12:30"], (2021, 3, 4, 12, 30, 0)),
    (["-s", "07.08-09:10:11"], (2021, 7, 8, 9, 10, 11)),
    (["0102030424"], None),                          # 1924: refused before any call
    (["010203042024.33"], (2024, 1, 2, 3, 4, 33)),
    (["-d", "010203042024"], None),                  # -d only shows
]


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
@pytest.mark.parametrize("args,when", STRACE_CASES)
def test_value_passed_to_the_kernel(ref, args, when):
    """strace replaces clock_settime by a success and shows its argument;
    inside a user namespace besides, so that nothing could reach the real
    clock even if the replacement failed."""
    trace = os.path.join(make_temp_dir("strace"), "trace")
    r = _in_sandbox(ref, args, prefix="strace -f -qq -o '%s' -e trace=clock_settime,settimeofday,stime "
                    "-e inject=clock_settime:retval=0" % trace)
    with open(trace, "rb") as f:
        calls = re.findall(rb"(clock_settime|settimeofday|stime)\((.*)\) = (.*)", f.read())
    if when is None:
        assert calls == []
        return
    epoch = calendar.timegm(when + (0, 0, 0))
    assert calls == [(b"clock_settime", b"CLOCK_REALTIME, {tv_sec=%d, tv_nsec=0}" % epoch,
                      b"0 (INJECTED)")]
    assert (r.stdout, r.stderr, r.status) == (expect(epoch), b"", 0)

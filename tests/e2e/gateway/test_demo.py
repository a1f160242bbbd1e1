"""The whole gateway userland: the firmware root the install target lays
out, and the demo booting it in namespaces (--ci: init, rcS, ferryd and
celmond on the simulated stick, FTP from the LAN host, an AT request
through the queue client, ping -w, reboot, nothing left behind)."""
import os
import re
import subprocess

import vxtest as vx

DEMO = os.path.join(vx.source_dir(), "tools", "demo", "demo.py")

# Every step the non-interactive demo must pass with today's build.
REQUIRED_STEPS = [
    "boot: init ran rcS from /etc/inittab",
    "boot: the console shell answers",
    "rcS: mounted /proc, /sys, /var and started the daemons",
    "console: mount lists proc, sysfs and the tmpfs /var",
    "console: ps shows init, ferryd, celmond",
    "console: ifconfig br0 shows the LAN address",
    "console: ls /bin lists the applet links",
    "ferryd: answers on the LAN address with a listing",
    "ferryd: curl downloads a file from the LAN host",
    "ferryd: curl uploads a file from the LAN host",
    "console: the upload is on the USB storage",
    "celmond: /var/at/umts_state shows the modem ready (1), written by its system() on our shell",
    "console: cat /var/at/umts_state",
    "celmond: an AT request through the queue client (AT+CSQ)",
    "console: ping -w -c 2 the LAN host",
    "ping: /var/pingStats counts the replies",
    "reboot: init ran the shutdown and the namespace ended",
    "reboot: the console showed the shutdown",
    "clean exit: no process left in the demo's namespaces",
]


def install(destdir, prefix="/"):
    env = dict(vx.base_env(), PATH=os.environ.get("PATH", "/usr/bin:/bin"))
    if destdir is not None:
        env["DESTDIR"] = destdir
    return subprocess.run(["cmake", "--install", vx.build_dir(), "--prefix", prefix], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)


def test_install_lays_out_the_firmware_root(tmp_path):
    vx.vorlix_path()
    root = str(tmp_path / "fw")
    r = install(root)
    assert r.returncode == 0, r.stdout.decode()
    # Every applet where its install directory says, linked to /bin/vorlix.
    for name, d in vx.APPLETS:
        link = os.path.join(root, d.lstrip("/"), name)
        assert os.readlink(link) == "/bin/vorlix", link
    links = [os.path.join(dp, f) for dp, _, fs in os.walk(root) for f in fs
             if os.path.islink(os.path.join(dp, f))]
    assert len(links) == len(vx.APPLETS)
    assert os.access(root + "/bin/vorlix", os.X_OK)
    for prog in ("celmond", "ferryd"):
        assert os.access(root + "/sbin/" + prog, os.X_OK)
    for script in ("rcS", "rcK"):
        assert os.access(root + "/etc/init.d/" + script, os.X_OK)
    with open(root + "/etc/inittab") as f:
        tab = f.read()
    assert "::sysinit:/etc/init.d/rcS\n" in tab and "::respawn:-/bin/sh\n" in tab
    with open(root + "/etc/fstab") as f:
        fstab = f.read()
    assert re.search(r"^tmpfs\s+/var\s+tmpfs\s", fstab, re.M)
    for d in ("proc", "sys", "var", "tmp", "dev", "mnt/usb"):
        assert os.path.isdir(os.path.join(root, d)), d
    # A second install over the first one replaces the links.
    assert install(root).returncode == 0


def test_install_refuses_without_destdir(tmp_path):
    prefix = str(tmp_path / "prefix")
    r = install(None, prefix)
    assert r.returncode != 0
    assert b"firmware: set DESTDIR" in r.stdout
    assert not os.path.lexists(os.path.join(prefix, "bin", "sh"))
    assert not os.path.exists(os.path.join(prefix, "etc", "inittab"))


def test_ci_demo_boots_checks_and_reboots(tmp_path):
    vx.vorlix_path()
    vx.celmond_path()
    vx.ferryd_path()
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    r = subprocess.run(["timeout", "-s", "KILL", "330", "/usr/bin/python3", DEMO, "--ci",
                        "--build-dir", vx.build_dir()],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=340)
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out
    status = dict((m.group(2), m.group(1)) for m in re.finditer(r"^(ok|FAIL|skip)\s+(.*?)(?:  -- .*)?$", out, re.M))
    for step in REQUIRED_STEPS:
        assert status.get(step) == "ok", (step, out)
    assert "FAIL" not in status.values()
    # The temporary root is gone too.
    assert os.listdir(tmp) == [], os.listdir(tmp)


def test_interactive_demo_console_lan_helper_and_poweroff(tmp_path):
    vx.vorlix_path()
    vx.celmond_path()
    vx.ferryd_path()
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(vx.base_env(TERM="vt100"), TMPDIR=str(tmp), PATH=os.environ.get("PATH", "/usr/bin:/bin"))
    with vx.spawn_pty(["/usr/bin/python3", DEMO, "--build-dir", vx.build_dir()], env=env,
                      rows=40, cols=160) as t:
        banner = t.read_until(b"FTP account: ", timeout=120)
        netrc = re.search(rb"--netrc-file (\S+)", banner).group(1).decode()
        t.read_until(b"rcS: done", timeout=120)
        # The console is the booted root's shell, on this terminal.
        t.send(b"echo $((6 * 7)) $(cat /proc/1/cmdline)\r")
        t.read_until(b"42 init\r\n", timeout=60)
        # The LAN host of the running demo reaches ferryd.
        r = subprocess.run(["/usr/bin/python3", DEMO, "lan", "curl", "-sS", "--max-time", "20",
                            "--netrc-file", netrc, "ftp://192.168.1.1/"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
        assert r.returncode == 0 and b"readme.txt" in r.stdout, r
        t.send(b"poweroff\r")
        t.read_until(b"The system is going down NOW!", timeout=60)
        t.read_until(b"demo: the gateway halted or powered off; nothing is left behind", timeout=90)
        assert t.wait(60) == 0
    assert os.listdir(tmp) == [], os.listdir(tmp)

"""A small firmware root for the system applets: the program copied to
/bin/vorlix with every applet linked where its install directory says, a few
directories and device stand-ins. Run things in it with
vxtest.Sandbox(chroot=root, ...), never on the machine itself."""
import os
import shutil

import vxtest as vx


def make_firmware_root(base, files=None, dirs=()):
    root = os.path.join(str(base), "root")
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "etc", "dev", "proc", "tmp", "mnt", "var") + tuple(dirs):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy2(vx.vorlix_path(), os.path.join(root, "bin", "vorlix"))
    for name, d in vx.APPLETS:
        link = os.path.join(root, d.lstrip("/"), name)
        if not os.path.lexists(link):
            os.symlink("/bin/vorlix", link)
    # Plain files stand in for the log device and /dev/null's users.
    for name in ("tty5", "null"):
        with open(os.path.join(root, "dev", name), "w"):
            pass
    for path, content in (files or {}).items():
        full = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        mode = 0o644
        if isinstance(content, tuple):
            content, mode = content
        with open(full, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(full, mode)
    return root


def read(root, path):
    with open(os.path.join(root, path.lstrip("/")), "rb") as f:
        return f.read()

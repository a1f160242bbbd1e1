#!/usr/bin/python3
"""The AT server's queue client, run against a booted firmware root:

    queue_client.py ROOT [atclient arguments ...]

Started inside the gateway's PID and IPC namespaces (nsenter), it loads
everything it needs, then changes its root to ROOT (the gateway's root,
/proc/PID/root), so that the queue keys come from the gateway's own /bin
and the pid file is read where the server wrote it.
"""
import json  # noqa: F401  (loaded before the root changes)
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "atclient"))
import atclient  # noqa: E402


def main():
    root = sys.argv[1]
    # argparse reads its messages' translations lazily: load them now.
    import argparse  # noqa: F401
    import gettext
    gettext.gettext("usage: ")
    # The client decodes escapes in the command text.
    import encodings.latin_1  # noqa: F401
    import encodings.unicode_escape  # noqa: F401
    "x".encode("latin-1").decode("unicode_escape")
    os.chroot(root)
    os.chdir("/")
    return atclient.main(sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())

"""ferryd's listings: the exact LIST line format, NLST, STAT, hidden files
and groups, character-set conversion of names."""
import os
import time

import pytest

from vxftp import FtpServer, User, conf, pasv_socket, recv_all

LONG = "a-very-long-account-name-for-the-owner-column-" * 4
USERS = (User("alice", 1001, "alicepw"), User("bob", 1002, "bobpw", home="/srv/alice"),
         User(LONG, 1009, "pw", home="/srv/long"))
CONF = conf({"HIDE_GROUP": "0,2000,nosuchgroup"},
            extra='user bob {\n  SHOW_HIDDEN_FILES="yes"\n  SHOW_NONREADABLE_FILES="yes"\n'
                  '  RESOLVE_UIDS="yes"\n}\n')
NOW = int(time.time())


@pytest.fixture(scope="module")
def srv():
    setup = " && ".join([
        "cd /srv/alice", "mkdir sub", "echo -n abc > old.txt", "echo -n 12345 > new.txt",
        "ln -s old.txt link", "echo h > .hidden", "echo g > hidden-group.txt", "chgrp 2000 hidden-group.txt",
        "echo x > sub/inner.txt", "printf e > \"$(printf 'caf\\303\\251')\"", "printf b > \"$(printf 'bad\\377')\"",
        "printf u > \"$(printf 'euro\\342\\202\\254')\"", "echo n > secret", "chmod 000 secret",
        "chown -hR 1001:1001 . && chgrp 2000 hidden-group.txt",
        "touch -h -d '2021-03-04 05:06:07' old.txt link sub",
        "touch -d @%d new.txt" % NOW,
        "mkdir /srv/other && echo o > /srv/other/owned && chown 1009 /srv/other/owned",
    ])
    with FtpServer(CONF, users=USERS, setup=setup) as s:
        yield s


def listing(srv, cmd, who="alice"):
    c = srv.connect()
    assert c.login(who, who + "pw") == b"230 User logged in.\r\n"
    d = pasv_socket(srv, c)
    c.send(cmd + "\r\n")
    assert c.reply() == b"150 BINARY data connection established.\r\n"
    data = recv_all(d)
    assert c.reply() == b"226 Directory list has been submitted.\r\n"
    c.close()
    return data


def line(srv, name, mode, shown=None, link=b"", owner=b"1001", group=b"1001"):
    st = os.lstat(srv.path("/srv/alice/" + name))
    t = time.gmtime(st.st_mtime)
    date = time.strftime("%b %e %H:%M" if t.tm_year == time.gmtime().tm_year else "%b %d  %Y", t).encode()
    return b"%s %3d %-8s %-8s %d %s %s%s\r\n" % (mode, st.st_nlink, owner, group, st.st_size, date,
                                                 shown or name.encode(), link)


def test_long_listing_format(srv):
    got = listing(srv, "LIST")
    want = (b"213-Error:ferryd_stat Convet file name error!\r\n"  # bad\xff is not UTF-8
            + line(srv, "caf\u00e9", b"-rw-r--r--", b"caf\xe9")
            + line(srv, "euro\u20ac", b"-rw-r--r--", b"euro\xac")
            + line(srv, "link", b"lrwxrwxrwx", link=b" -> old.txt")
            + line(srv, "new.txt", b"-rw-r--r--")
            + line(srv, "old.txt", b"-rw-r--r--")
            + line(srv, "sub", b"drwxr-xr-x"))
    assert got == want  # in byte order of the names; hidden, unreadable and hidden-group entries left out


def test_exact_lines_for_each_kind(srv):
    got = listing(srv, "LIST")
    for want in (line(srv, "old.txt", b"-rw-r--r--"), line(srv, "link", b"lrwxrwxrwx", link=b" -> old.txt"),
                 line(srv, "sub", b"drwxr-xr-x"), line(srv, "new.txt", b"-rw-r--r--")):
        assert want in got, (want, got)
    assert b"Mar 04  2021 old.txt\r\n" in got
    this_year = time.strftime("%b %e %H:%M", time.gmtime(NOW)).encode()
    assert b"1001     1001     5 " + this_year + b" new.txt\r\n" in got


def test_hidden_unreadable_and_hidden_group(srv):
    plain = listing(srv, "NLST")
    assert b".hidden" not in plain and b"secret" not in plain and b"hidden-group" not in plain
    assert b"old.txt\r\nsub\r\n" in plain and b"213-Error:dirlist Convet file name error!\r\n" in plain
    bob = listing(srv, "NLST", who="bob")
    assert b".hidden\r\n" in bob and b"secret\r\n" in bob and b"hidden-group" not in bob
    named = listing(srv, "LIST old.txt", who="bob")
    assert named == line(srv, "old.txt", b"-rw-r--r--", b"/old.txt", owner=b"alice", group=b"alice")


def test_patterns_options_and_subdirectories(srv):
    assert listing(srv, "LIST -la") == listing(srv, "LIST")
    assert listing(srv, "NLST sub") == b"inner.txt\r\n"
    assert listing(srv, "NLST *.txt") == b"new.txt\r\nold.txt\r\n"
    pattern = listing(srv, "LIST *.txt")
    assert pattern.endswith(b" /old.txt\r\n")  # a pattern shows the matched path
    assert listing(srv, "LIST /.*") == b""
    assert listing(srv, "NLST nothere*") == b""


def test_stat(srv):
    c = srv.connect()
    assert c.login("alice", "alicepw") == b"230 User logged in.\r\n"
    r = c.cmd("STAT old.txt")
    want = b"213-Status of old.txt:\r\n" + line(srv, "old.txt", b"-rw-r--r--", b"/old.txt")
    got = r + c.reply() if not r.endswith(b"213 End of Status.\r\n") else r
    assert got == want + b"213 End of Status.\r\n"
    r = c.cmd("STAT nothere")
    while not r.endswith(b"213 End of Status.\r\n"):
        r += c.reply()
    assert r == b"213-Status of nothere:\r\n213-Error: No such file or directory.\n213 End of Status.\r\n"
    c.close()


def test_owner_names_are_cut_to_eight_characters(srv):
    os.rename(srv.path("/srv/other/owned"), srv.path("/srv/alice/owned"))
    try:
        got = listing(srv, "LIST owned", who="bob")
        assert got == line(srv, "owned", b"-rw-r--r--", b"/owned", owner=LONG[:8].encode(), group=b"root")
    finally:
        os.rename(srv.path("/srv/alice/owned"), srv.path("/srv/other/owned"))

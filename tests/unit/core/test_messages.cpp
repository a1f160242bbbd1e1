// Messages, the fatal exit, the checked wrappers and the string helpers.
#include "libvx.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>

namespace {

// Runs fn in a child with stderr on a pipe; returns what the child wrote and
// the number of write calls that carried it (one per message is required).
struct child_output {
    std::string err;
    // Raw status from waitpid; callers must test WIFEXITED before they read the exit code out of
    // it.
    int status;
};

// The fork is what lets each row set globals such as applet_name, logmode or msg_eol without
// restoring them: the changes die with the child. fn may return or exit by itself; if it returns,
// the child ends with status 0.
template <typename Fn>
child_output run_in_child(Fn fn)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 2);
        fn();
        // _exit rather than exit, so the child neither runs the exit handlers nor flushes the
        // stdio buffers it inherited from the test runner.
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(p[1]);
    child_output out;
    char buf[512];
    ssize_t n;
    // Drain the pipe before waitpid: a child blocked on a full pipe would never exit while the
    // parent waits for it.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.err.append(buf, n);
    close(p[0]);
    waitpid(pid, &out.status, 0);
    return out;
}

TEST(Messages, FormatsWithAndWithoutErrnoText)
{
    struct row {
        const char *what;
        // A plain function pointer, so the lambdas capture nothing and each sets up the globals it
        // depends on.
        void (*fn)();
        const char *expect;
        // 0 means that fn came back and run_in_child ended the child; the fatal rows give 1, or
        // 242 where the row sets xfunc_error_retval.
        int exit_status;
    } rows[] = {
        {"perror with errno", [] { applet_name = "cp"; errno = ENOENT; vx_perror_msg("cannot stat '%s'", "x"); },
         "cp: cannot stat 'x': No such file or directory\n", 0},
        {"perror with errno 0", [] { applet_name = "cp"; errno = 0; vx_perror_msg("plain"); }, "cp: plain\n", 0},
        {"nomsg", [] { applet_name = "ls"; errno = EACCES; vx_perror_nomsg_and_die(); },
         "ls: Permission denied\n", 1},
        {"error and die with status", [] { applet_name = "wget"; xfunc_error_retval = 242; vx_error_msg_and_die("x %d", 5); },
         "wget: x 5\n", 242},
        {"logmode 0 is silent", [] { logmode = 0; vx_error_msg("hidden"); }, "", 0},
        {"custom eol", [] { applet_name = "a"; msg_eol = "\r\n"; vx_error_msg("m"); }, "a: m\r\n", 0},
        {"xmalloc(0) is fine", [] { (void)xmalloc(0); }, "", 0},
        {"xopen", [] { applet_name = "cat"; xopen("/nonexistent/zz", O_RDONLY); },
         "cat: can't open '/nonexistent/zz': No such file or directory\n", 1},
        {"xchdir", [] { applet_name = "sh"; xchdir("/nonexistent/zz"); },
         "sh: chdir(/nonexistent/zz): No such file or directory\n", 1},
        {"xstat", [] { applet_name = "ls"; struct stat st; xstat("/nonexistent/zz", &st); },
         "ls: can't stat '/nonexistent/zz': No such file or directory\n", 1},
        {"xlseek from start", [] { applet_name = "dd"; xlseek(-1, 10, SEEK_SET); },
         "dd: lseek(10): Bad file descriptor\n", 1},
        {"xlseek from end", [] { applet_name = "dd"; xlseek(-1, 0, SEEK_END); }, "dd: lseek: Bad file descriptor\n", 1},
        {"xwrite short", [] { applet_name = "cat"; xwrite(-1, "x", 1); }, "cat: short write\n", 1},
        {"xdup_to", [] { applet_name = "sh"; xdup_to(-1, 5); },
         "sh: can't duplicate file descriptor: Bad file descriptor\n", 1},
        {"vx_xioctl", [] { applet_name = "ifconfig"; struct ifreq ifr = {}; vx_xioctl(-1, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS"); },
         "ifconfig: SIOCGIFFLAGS: Bad file descriptor\n", 1},
        {"readlink warn", [] { applet_name = "ls"; (void)xmalloc_readlink_or_warn("/"); },
         "ls: /: cannot read link (not a symlink?)\n", 0},
        {"die_sleep then exit", [] { applet_name = "init"; die_sleep = 1; vx_error_msg_and_die("bye"); }, "init: bye\n", 1},
    };
    for (const auto &r : rows) {
        child_output out = run_in_child(r.fn);
        EXPECT_EQ(out.err, r.expect) << r.what;
        // ASSERT, because WEXITSTATUS means nothing for a child killed by a signal; the remaining
        // rows are then not run.
        ASSERT_TRUE(WIFEXITED(out.status)) << r.what;
        EXPECT_EQ(WEXITSTATUS(out.status), r.exit_status) << r.what;
    }
}

TEST(Messages, OneWritePerMessage)
{
    // A pipe read right after the child exits returns the whole message in
    // one read only if it was written with one write; check it with a
    // socketpair of datagrams, which keeps write boundaries.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        dup2(sv[1], 2);
        applet_name = "cp";
        errno = ENOENT;
        vx_perror_msg("cannot stat '%s'", "x");
        _exit(0);
    }
    // With this copy open, the second read below would block instead of reporting end of file.
    close(sv[1]);
    char buf[256];
    ssize_t n = read(sv[0], buf, sizeof buf);
    int status;
    waitpid(pid, &status, 0);
    // Stops here on a failed read, since a negative n would turn into a huge length in the
    // std::string constructor.
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), "cp: cannot stat 'x': No such file or directory\n");
    // A message split over two writes would leave a second record here; 0 means that the only
    // writer has closed.
    EXPECT_EQ(read(sv[0], buf, sizeof buf), 0);
    close(sv[0]);
}

TEST(Strings, PathHelpers)
{
    struct {
        // Slashes at the joint collapse into one: "a/" and "//b" give "a/b". A null path acts like
        // an empty one, and both still put a slash before the name.
        const char *path, *name, *expect;
    } concat[] = {
        {"/", "/etc", "/etc"}, {"a", "b", "a/b"}, {nullptr, "x", "/x"}, {"", "x", "/x"}, {"a/", "//b", "a/b"},
    };
    for (const auto &c : concat) {
        char *s = concat_path_file(c.path, c.name);
        EXPECT_STREQ(s, c.expect) << (c.path ? c.path : "(null)") << " + " << c.name;
        free(s);
    }
    // The directory entries "." and ".." give null instead of a path, so there is nothing to free.
    EXPECT_EQ(concat_subpath_file("a", "."), nullptr);
    EXPECT_EQ(concat_subpath_file("a", ".."), nullptr);

    struct {
        // nostrip takes what follows the last slash, so "a/b/" gives an empty string, but a lone
        // "/" stays "/". strip drops trailing slashes first: "a/b/" gives "b", and "///" shrinks
        // to "/".
        const char *in, *nostrip, *strip;
    } last[] = {
        {"/", "/", "/"}, {"a/b/", "", "b"}, {"/usr/bin/", "", "bin"}, {"///", "", "/"}, {"abc", "abc", "abc"},
        {"/usr/bin/./test", "test", "test"},
    };
    for (const auto &l : last) {
        EXPECT_STREQ(vx_get_last_path_component_nostrip(l.in), l.nostrip) << l.in;
        char buf[64];
        // The strip variant gets a writable copy, because string literals must not be modified.
        strcpy(buf, l.in);
        EXPECT_STREQ(vx_get_last_path_component_strip(buf), l.strip) << l.in;
    }
    EXPECT_STREQ(vx_basename("/usr/bin/x"), "x");
    EXPECT_STREQ(vx_basename("x"), "x");
}

TEST(Strings, SmallHelpers)
{
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would have
    // a wider type.
    EXPECT_STREQ(itoa(-2147483647 - 1), "-2147483648");
    EXPECT_STREQ(itoa(0), "0");
    EXPECT_STREQ(itoa(2147483647), "2147483647");
    EXPECT_EQ(last_char_is(nullptr, 'x'), nullptr);
    EXPECT_EQ(last_char_is("", 'x'), nullptr);
    const char *s = "ab/";
    // The result points into the string itself, at its last character, so the pointers can be
    // compared.
    EXPECT_EQ(last_char_is(s, '/'), s + 2);
    char buf[4];
    // The size includes the terminator: 4 bytes hold "abc" and the NUL.
    EXPECT_STREQ(safe_strncpy(buf, "abcdef", sizeof buf), "abc");
    char untouched[2] = {'q', 'q'};
    // Size 0 leaves no room even for a terminator, so nothing may be written.
    safe_strncpy(untouched, "abc", 0);
    EXPECT_EQ(untouched[0], 'q');
    EXPECT_STREQ(skip_whitespace(" \t x y"), "x y");
    EXPECT_STREQ(skip_non_whitespace("xy z"), " z");
    char up[] = "MiXeD";
    EXPECT_STREQ(str_tolower(up), "mixed");

    llist_node *head = nullptr;
    // Takes the address of the head, so that adding to an empty list can set it.
    llist_add_to_end(&head, (char *)"1");
    llist_add_to_end(&head, (char *)"2");
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->data, "1");
    EXPECT_STREQ(head->link->data, "2");
    EXPECT_EQ(head->link->link, nullptr);
    // The nodes are freed but not their data, which are literals here; the second node goes first
    // because it is reached through the head.
    free(head->link);
    free(head);
}

TEST(Io, WholeFileReads)
{
    // /proc files report size 0 but still read up to 1023 bytes.
    size_t size = 0;
    char *buf = xmalloc_open_read_close("/proc/self/status", nullptr);
    EXPECT_GT(strlen(buf), 10u);
    free(buf);
    // size goes in as the limit and comes back as the number of bytes read; the strlen check shows
    // that a terminator follows them.
    size = 10;
    buf = xmalloc_open_read_close("/proc/self/status", &size);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(strlen(buf), 10u);
    free(buf);

    // An array, since mkstemp fills in the X's in place. The path is used three times: for the
    // large file, the line file and the symlink.
    char path[] = "/tmp/vxtest-readXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string big(5000, 'z');
    ASSERT_EQ(full_write(fd, big.data(), big.size()), (ssize_t)big.size());
    close(fd);
    size = 0;
    size_t *no_limit = nullptr;
    buf = xmalloc_open_read_close(path, no_limit);
    EXPECT_EQ(std::string(buf), big);
    free(buf);

    // Line readers: with and without the newline, NUL ends a line.
    FILE *f = fopen(path, "w");
    fputs("one\ntwo", f);
    fputc('\0', f);
    fputs("three\n", f);
    fclose(f);
    f = fopen(path, "r");
    // The declarators are evaluated from left to right, so the four reads follow file order.
    // xmalloc_fgets keeps the newline and xmalloc_getline drops it; the NUL after "two" ends that
    // line, and end of file gives null.
    char *l1 = xmalloc_fgets(f), *l2 = xmalloc_getline(f), *l3 = xmalloc_getline(f), *l4 = xmalloc_getline(f);
    EXPECT_STREQ(l1, "one\n");
    EXPECT_STREQ(l2, "two");
    EXPECT_STREQ(l3, "three");
    EXPECT_EQ(l4, nullptr);
    fclose(f);
    free(l1), free(l2), free(l3);

    // Long symlink targets grow the buffer in steps.
    std::string target(200, 't');
    // symlink fails if the name exists, so the file has to go first. The link's target need not
    // exist.
    unlink(path);
    ASSERT_EQ(symlink(target.c_str(), path), 0);
    char *t = xmalloc_readlink(path);
    EXPECT_EQ(std::string(t), target);
    free(t);
    unlink(path);
}

TEST(Io, CopyAndTerminal)
{
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(write(in[1], "hello", 5), 5);
    // Without this close the copy would wait for more input after "hello" and never return.
    close(in[1]);
    EXPECT_EQ(vx_copyfd_eof(in[0], out[1]), 5);
    char buf[8] = {};
    EXPECT_EQ(read(out[0], buf, sizeof buf), 5);
    EXPECT_EQ(vx_copyfd_eof(-1, out[1]), -1);
    close(in[0]), close(out[0]), close(out[1]);

    // Not a terminal: 0 columns and rows, the variables decide or defaults.
    int devnull = open("/dev/null", O_RDONLY);
    int w = 0, h = 0;
    // Both variables are set explicitly because the test may inherit them from the shell that runs
    // it.
    unsetenv("COLUMNS");
    setenv("LINES", "40", 1);
    get_terminal_width_height(devnull, &w, &h);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 40);
    setenv("COLUMNS", "1", 1);
    // A COLUMNS value of 1 gives the default of 80, and a null height pointer is allowed.
    get_terminal_width_height(devnull, &w, nullptr);
    EXPECT_EQ(w, 80);
    unsetenv("LINES");
    unsetenv("COLUMNS");
    close(devnull);
}

}  // namespace

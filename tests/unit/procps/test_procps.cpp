// The /proc iterator, lookup by name, the display command line and the
// user-name cache, against /proc trees made by the test: each case runs in a
// child with its own user and mount namespace and a tmpfs over /proc.
#include "libvx.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

void put_file(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size()))
        _exit(90);
    close(fd);
}

bool write_map(const char *file, const char *text)
{
    int fd = open(file, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
    close(fd);
    return ok;
}

// One process directory: /proc/PID with a stat line and a command line.
struct fake_proc {
    unsigned pid;
    std::string stat;      // the whole stat line; empty: no stat file
    std::string cmdline;   // with its NUL separators
};

// A stat line with the fields the iterator reads set and the others 0.
std::string stat_line(unsigned pid, const std::string &comm, char state, unsigned ppid, unsigned pgid,
                      unsigned sid, unsigned long tty, unsigned long utime, unsigned long stime, long nice,
                      unsigned long long vsize, unsigned long rss_pages)
{
    char buf[512];
    snprintf(buf, sizeof(buf),
             "%u (%s) %c %u %u %u %lu 0 4194560 10 0 0 0 %lu %lu 0 0 20 %ld 1 0 100 %llu %lu "
             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
             pid, comm.c_str(), state, ppid, pgid, sid, tty, utime, stime, nice, vsize, rss_pages);
    return buf;
}

// Runs `check` in a child whose /proc holds only `procs`; returns what it
// returned, or a text that says why the child failed.
std::string in_fake_proc(const std::vector<fake_proc> &procs, const std::function<std::string()> &check,
                         const std::function<void()> &extra = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            _exit(77);
        char map[64];
        snprintf(map, sizeof(map), "0 %u 1", unsigned(uid));
        write_map("/proc/self/setgroups", "deny");
        if (!write_map("/proc/self/uid_map", map))
            _exit(77);
        snprintf(map, sizeof(map), "0 %u 1", unsigned(gid));
        if (!write_map("/proc/self/gid_map", map))
            _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("fakeproc", "/proc", "tmpfs", 0, "mode=0755") != 0)
            _exit(77);
        for (const fake_proc &p : procs) {
            std::string dir = "/proc/" + std::to_string(p.pid);
            mkdir(dir.c_str(), 0555);
            if (!p.stat.empty())
                put_file(dir + "/stat", p.stat);
            put_file(dir + "/cmdline", p.cmdline);
        }
        if (extra)
            extra();
        alarm(10);  // a read that blocks fails the case instead of hanging it
        std::string out = check();
        if (write(fds[1], out.data(), out.size()) != ssize_t(out.size()))
            _exit(91);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return "no user namespace";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed with status " + std::to_string(status);
    return out;
}

// Whether a child can have a /proc of its own here (user namespaces need a
// single-threaded process, which an emulator such as qemu-user is not).
bool fake_proc_available()
{
    static int available = -1;
    if (available < 0)
        available = in_fake_proc({}, [] { return std::string("yes"); }) == "yes";
    return available == 1;
}

#define REQUIRE_FAKE_PROC()                                                   \
    do {                                                                      \
        if (!fake_proc_available())                                           \
            GTEST_SKIP() << "no user and mount namespace for a made-up /proc"; \
    } while (0)

std::string describe(const proc_entry *e)
{
    char buf[512];
    snprintf(buf, sizeof(buf),
             "pid=%u ppid=%u pgid=%u sid=%u uid=%u comm=[%s] state=[%s] vsz=%lu rss=%lu utime=%lu "
             "stime=%lu tty=%u,%u cmd=[%s]\n",
             e->pid, e->ppid, e->pgid, e->sid, e->uid, e->comm, e->state, e->vsz, e->rss, e->utime,
             e->stime, e->tty_major, e->tty_minor, e->cmd ? e->cmd : "(null)");
    return buf;
}

std::string scan_all(unsigned flags)
{
    std::string out;
    proc_entry *e = nullptr;
    while ((e = procps_scan(e, flags)))
        out += describe(e);
    return out;
}

// Scans come in directory order; sort the lines to compare.
std::string sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l;
    return out;
}

TEST(ProcpsScan, FillsEveryStatField)
{
    REQUIRE_FAKE_PROC();
    // tty: major 4, minor 0x12345 (the high minor bits sit above the major).
    const unsigned long tty = 0x45 | (4 << 8) | (0x123ul << 20);
    std::vector<fake_proc> procs = {
        {7, stat_line(7, "a)b", 'S', 1, 7, 7, tty, 250, 125, -5, 8192ull * 1024, 100),
         std::string("/bin/a)b\0--flag\0", 16)},
        {9, stat_line(9, "kworker/0:1", 'I', 2, 0, 0, 0, 0, 3, 0, 0, 0), ""},
        {11, stat_line(11, "zombie", 'Z', 1, 1, 1, 0, 1, 1, 10, 0, 0), ""},
    };
    std::string out = in_fake_proc(procs, [] { return sorted_lines(scan_all(SCAN_STAT | SCAN_UIDGID | SCAN_CMD)); });
    EXPECT_EQ(out,
              "pid=11 ppid=1 pgid=1 sid=1 uid=0 comm=[zombie] state=[Z N] vsz=0 rss=0 utime=1 stime=1 "
              "tty=0,0 cmd=[(null)]\n"
              "pid=7 ppid=1 pgid=7 sid=7 uid=0 comm=[a)b] state=[S <] vsz=8192 rss=400 utime=250 "
              "stime=125 tty=4,74565 cmd=[/bin/a)b]\n"
              "pid=9 ppid=2 pgid=0 sid=0 uid=0 comm=[kworker/0:1] state=[IW ] vsz=0 rss=0 utime=0 "
              "stime=3 tty=0,0 cmd=[(null)]\n");
}

TEST(ProcpsScan, SkipsNonNumericEntriesAndCutsLongNames)
{
    REQUIRE_FAKE_PROC();
    std::vector<fake_proc> procs = {
        {3, stat_line(3, "name-longer-than-15", 'R', 0, 0, 0, 0, 0, 0, 0, 4096, 1), ""},
    };
    std::string out = in_fake_proc(procs, [] { return scan_all(SCAN_COMM); }, [] {
        mkdir("/proc/self", 0755);
        mkdir("/proc/12a", 0755);
        put_file("/proc/meminfo", "MemTotal: 1 kB\n");
    });
    EXPECT_EQ(out,
              "pid=3 ppid=0 pgid=0 sid=0 uid=0 comm=[name-longer-tha] state=[R  ] vsz=4 rss=4 utime=0 "
              "stime=0 tty=0,0 cmd=[(null)]\n");
}

TEST(ProcpsScan, PidOnlyReadsNoFile)
{
    REQUIRE_FAKE_PROC();
    // A stat file that is a FIFO blocks whoever reads it (the alarm then
    // fails the case).
    std::string out = in_fake_proc({{5, "", ""}}, [] { return scan_all(SCAN_PID); }, [] {
        unlink("/proc/5/cmdline");
        mkfifo("/proc/5/stat", 0644);
        mkfifo("/proc/5/cmdline", 0644);
    });
    EXPECT_EQ(out,
              "pid=5 ppid=0 pgid=0 sid=0 uid=0 comm=[] state=[] vsz=0 rss=0 utime=0 stime=0 tty=0,0 "
              "cmd=[(null)]\n");
}

TEST(ProcpsScan, VanishedFilesLeaveFieldsCleared)
{
    REQUIRE_FAKE_PROC();
    // The second process has no stat file: only its pid (and owner) remain,
    // nothing is carried over from the first.
    std::vector<fake_proc> procs = {
        {20, stat_line(20, "first", 'S', 1, 1, 1, 0, 5, 5, 0, 2048, 2), std::string("first\0", 6)},
        {21, "", std::string("second\0", 7)},
    };
    std::string out = in_fake_proc(procs, [] { return sorted_lines(scan_all(SCAN_STAT | SCAN_UIDGID)); });
    EXPECT_EQ(out,
              "pid=20 ppid=1 pgid=1 sid=1 uid=0 comm=[first] state=[S  ] vsz=2 rss=8 utime=5 stime=5 "
              "tty=0,0 cmd=[(null)]\n"
              "pid=21 ppid=0 pgid=0 sid=0 uid=0 comm=[] state=[] vsz=0 rss=0 utime=0 stime=0 tty=0,0 "
              "cmd=[(null)]\n");
}

TEST(ProcpsScan, CommandIsNotCarriedOver)
{
    REQUIRE_FAKE_PROC();
    // Processes without a stat file (vanished between the directory entry
    // and the read) must not show the command of the process before them.
    std::vector<fake_proc> procs;
    for (unsigned pid = 20; pid < 28; pid++) {
        if (pid % 2)
            procs.push_back({pid, "", std::string("odd\0", 4)});
        else
            procs.push_back({pid, stat_line(pid, "even", 'S', 1, 1, 1, 0, 0, 0, 0, 4096, 1), "even\0"});
    }
    std::string out = in_fake_proc(procs, [] {
        std::string r;
        proc_entry *e = nullptr;
        while ((e = procps_scan(e, SCAN_COMM | SCAN_CMD)))
            r += std::to_string(e->pid % 2) + (e->cmd ? e->cmd : "-") + "\n";
        return sorted_lines(r);
    });
    EXPECT_EQ(out, "0even\n0even\n0even\n0even\n1-\n1-\n1-\n1-\n");
}

TEST(FindPidByName, FifteenCharacterNamesMatchOnlyByCommand)
{
    REQUIRE_FAKE_PROC();
    std::vector<fake_proc> procs = {
        // comm of exactly 15 characters, command line says something else
        {30, stat_line(30, "abcdefghijklmno", 'S', 1, 1, 1, 0, 0, 0, 0, 4096, 1), std::string("other\0", 6)},
        // comm of 14 characters: matched by comm
        {31, stat_line(31, "abcdefghijklmn", 'S', 1, 1, 1, 0, 0, 0, 0, 4096, 1), std::string("x\0", 2)},
        // matched by the last component of the command
        {32, stat_line(32, "sh", 'S', 1, 1, 1, 0, 0, 0, 0, 4096, 1),
         std::string("/usr/lib/abcdefghijklmno\0-c\0", 28)},
        // a kernel thread: no command line
        {33, stat_line(33, "other", 'S', 2, 0, 0, 0, 0, 0, 0, 0, 0), ""},
    };
    std::string out = in_fake_proc(procs, [] {
        std::string r;
        for (const char *name : {"abcdefghijklmno", "abcdefghijklmn", "other", "nosuch"}) {
            pid_t *pids = find_pid_by_name(name);
            std::vector<int> v;
            for (pid_t *p = pids; *p; p++)
                v.push_back(*p);
            std::sort(v.begin(), v.end());
            r += name;
            for (int p : v)
                r += " " + std::to_string(p);
            r += "\n";
            free(pids);
        }
        return r;
    });
    EXPECT_EQ(out, "abcdefghijklmno 32\nabcdefghijklmn 31\nother 30 33\nnosuch\n");
}

TEST(ReadCmdline, StaysInsideItsBuffer)
{
    REQUIRE_FAKE_PROC();
    std::vector<fake_proc> procs = {
        {40, "", std::string("/bin/prog\0arg\tone\0two\0", 22)},
        {41, "", ""},
    };
    std::string out = in_fake_proc(procs, [] {
        std::string r;
        for (int size : {1, 5, 24, 40}) {
            char buf[64];
            memset(buf, '#', sizeof(buf));
            read_cmdline(buf, size, 40, "prog");
            r += std::to_string(size) + ":[" + buf + "] guard=" + std::string(buf + size, 2) + "\n";
            memset(buf, '#', sizeof(buf));
            read_cmdline(buf, size, 41, "kthreadd");
            r += std::to_string(size) + ":[" + buf + "] guard=" + std::string(buf + size, 2) + "\n";
        }
        return r;
    });
    EXPECT_EQ(out,
              "1:[] guard=##\n"
              "1:[] guard=##\n"
              "5:[/bin] guard=##\n"
              "5:[[kth] guard=##\n"
              "24:[/bin/prog arg one two ] guard=##\n"
              "24:[[kthreadd]] guard=##\n"
              "40:[/bin/prog arg one two ] guard=##\n"
              "40:[[kthreadd]] guard=##\n");
}

// The same against this process's own command line, where no made-up /proc
// is possible: the text is cut, the bytes after the buffer stay untouched.
TEST(ReadCmdline, OwnCommandLineIsCutToTheBuffer)
{
    char whole[256];
    read_cmdline(whole, sizeof(whole), unsigned(getpid()), "self");
    ASSERT_GT(strlen(whole), 4u);
    char buf[16];
    memset(buf, '#', sizeof(buf));
    read_cmdline(buf, 5, unsigned(getpid()), "self");
    EXPECT_EQ(std::string(buf), std::string(whole, 4));
    EXPECT_EQ(std::string(buf + 5, 3), "###");
}

TEST(Usernames, CacheKnownAndUnknownIds)
{
    EXPECT_STREQ(get_cached_username(0), "root");
    // An id without an entry: its decimal form.
    const char *unknown = get_cached_username(4000000123u);
    EXPECT_STREQ(unknown, "4000000123");
    EXPECT_EQ(get_cached_username(4000000123u), unknown);   // the same cached string
    clear_username_cache();

    char buf[12];
    EXPECT_STREQ(vx_getpwuid(buf, 3, 0), "ro");
    EXPECT_STREQ(vx_getpwuid(buf, sizeof(buf), 4000000123u), "4000000123");
    EXPECT_EQ(vx_getpwuid(nullptr, 0, 4000000123u), nullptr);
    EXPECT_STREQ(vx_getpwuid(nullptr, 0, 0), "root");
}

TEST(Usernames, UnknownIdIsFatalWithNegativeSize)
{
    applet_name = "ps";
    EXPECT_EXIT(vx_getpwuid(nullptr, -1, 4000000123u), ::testing::ExitedWithCode(1),
                "^ps: unknown uid 4000000123\n$");
}

}  // namespace

// Signal names, the microsecond clock, safe_poll, spawn and wait4pid.
#include "libvx.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

using ::testing::Eq;
using ::testing::ExitedWithCode;

namespace {

// Gives each test a known applet_name, because messages start with it, as in "zcip: poll: ...".
// The name is a global, so the earlier pointer is put back afterwards.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_applet_name_ = applet_name;
        applet_name = "zcip";
    }
    void TearDown() override { applet_name = saved_applet_name_; }

private:
    const char *saved_applet_name_ = nullptr;
};

// ---- Signal names ------------------------------------------------------------

struct signame_case {
    int number;
    const char *name;
};

// Number 0 is not a real signal but has the name "EXIT", and it must convert both ways like the
// others.
const signame_case signame_cases[] = {
    {0, "EXIT"},          {SIGHUP, "HUP"},     {SIGINT, "INT"},       {SIGKILL, "KILL"},
    {SIGBUS, "BUS"},      {SIGSYS, "SYS"},     {SIGUSR1, "USR1"},     {SIGUSR2, "USR2"},
    {SIGCHLD, "CHLD"},    {SIGPWR, "PWR"},     {SIGWINCH, "WINCH"},   {SIGPOLL, "POLL"},
    {SIGSTOP, "STOP"},    {SIGTSTP, "TSTP"},   {SIGCONT, "CONT"},     {SIGTTOU, "TTOU"},
    {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"},  {SIGXCPU, "XCPU"},     {SIGXFSZ, "XFSZ"},
};

TEST_F(ProcessTest, SignalNamesRoundTrip)
{
    for (const signame_case &c : signame_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(get_signame(c.number), c.name);
        EXPECT_EQ(get_signum(c.name), c.number);
        std::string lower = std::string("sig") + c.name;
        // Lowers the string in place, so "sigHUP" becomes "sighup"; the name must be found in any
        // mix of case.
        str_tolower(lower.data());
        EXPECT_EQ(get_signum(lower.c_str()), c.number);
        EXPECT_EQ(get_signum((std::string("SiG") + c.name).c_str()), c.number);
    }
}

TEST_F(ProcessTest, SignalNumbersAndUnknownNames)
{
    // One optional SIG prefix is dropped, so "SIGSIGTERM" fails, and "SIG" alone names nothing.
    // Digits must fill the whole text: a space before or after them gives -1.
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"term", SIGTERM}, {"SIGTERM", SIGTERM}, {"sigterm", SIGTERM}, {"15", 15},
        {"0", 0},          {"EXIT", 0},          {"99", 99},           // numbers are not range-checked
        {"SIGFOO", -1},    {"SIG", -1},          {"", -1},             {"15 ", -1},
        {"TERMX", -1},     {"SIGSIGTERM", -1},   {" 15", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(get_signum(c.text), c.expected);
    }

    // A number without a name comes back as its decimal text, negative numbers included.
    EXPECT_STREQ(get_signame(40), "40");
    EXPECT_STREQ(get_signame(32), "32");
    EXPECT_STREQ(get_signame(-1), "-1");
#ifdef SIGSTKFLT
    // A signal this platform has but that carries no name.
    EXPECT_STREQ(get_signame(SIGSTKFLT), std::to_string(SIGSTKFLT).c_str());
    EXPECT_EQ(get_signum("STKFLT"), -1);
#endif
}

TEST_F(ProcessTest, PrintSignames)
{
    // Every named signal but EXIT, in number order.
    std::string expected;
    for (int i = 1; i < 32; i++) {
        const char *name = get_signame(i);
        // An unnamed signal also survives the round trip, because its name is its own number in
        // digits and get_signum accepts digits. The test on the first character is what keeps it
        // out of the list.
        if (get_signum(name) == i && !(name[0] >= '0' && name[0] <= '9'))
            expected += std::string(name) + "\n";
    }
    // The expected text is built with the functions under test, so these checks make sure it isn't
    // empty or wrong itself.
    EXPECT_EQ(expected.find("EXIT"), std::string::npos);
    EXPECT_NE(expected.find("HUP\nINT\nQUIT\n"), std::string::npos);
    EXPECT_NE(expected.find("USR1\n"), std::string::npos);
    // Death tests capture stderr only, so the child first points stdout at it.
    EXPECT_EXIT((dup2(2, 1), print_signames(), fflush(stdout), exit(0)), ExitedWithCode(0), Eq(expected));
}

// ---- Clock and poll ---------------------------------------------------------------

TEST_F(ProcessTest, MonotonicClock)
{
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint64_t t1 = monotonic_us();
    usleep(20000);
    uint64_t t2 = monotonic_us();
    clock_gettime(CLOCK_MONOTONIC, &after);

    // Widened before the multiplication so that the product is computed in 64 bits. The readings
    // taken around the calls must enclose t1 and t2, which ties monotonic_us to CLOCK_MONOTONIC
    // and to microseconds.
    const uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000000 + before.tv_nsec / 1000;
    const uint64_t hi = static_cast<uint64_t>(after.tv_sec) * 1000000 + after.tv_nsec / 1000;
    EXPECT_LE(lo, t1);
    EXPECT_LE(t2, hi);
    // The sleep sets the lower bound. The upper one leaves room for a busy machine yet still
    // catches a wrong unit: 20 ms in nanoseconds would be 20000000.
    EXPECT_GE(t2 - t1, 20000u);
    EXPECT_LT(t2 - t1, 2000000u);
}

// Does nothing, but has to exist: the default action of SIGALRM ends the process, and an ignored
// signal would not interrupt poll.
void on_alarm(int) {}

TEST_F(ProcessTest, SafePollSurvivesSignals)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = on_alarm;  // no SA_RESTART: poll fails with EINTR
    sigaction(SIGALRM, &sa, &old);
    struct itimerval every_20ms = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every_20ms, nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct pollfd pfd = {fds[0], POLLIN, 0};
    // Each retry lowers the time-out by 1 ms only, so the call outlives
    // a few interruptions before the remaining time-out drops below the
    // timer's period.
    uint64_t start = monotonic_us();
    // The pipe is still empty, so only the time-out can end the call. With a signal every 20 ms,
    // waits of 30, 29, 28 ms and so on are cut short until about 20 is left, which takes some ten
    // periods. Hence only a lower bound is checked.
    EXPECT_EQ(safe_poll(&pfd, 1, 30), 0);
    EXPECT_GE(monotonic_us() - start, 30000u);

    EXPECT_EQ(write(fds[1], "x", 1), 1);
    // No time limit here, but the byte is already in the pipe, so the call can return at once.
    EXPECT_EQ(safe_poll(&pfd, 1, -1), 1);
    EXPECT_TRUE(pfd.revents & POLLIN);

    // The timer must stop before the old handler comes back, or a late SIGALRM could meet the
    // default action and kill the test program.
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ProcessTest, SafePollReportsOtherFailures)
{
    // Runs in the death test's child, so the lowered descriptor limit never reaches the other
    // tests.
    auto statement = [] {
        // More descriptors than the process may have: EINVAL.
        struct pollfd pfds[16] = {};
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = 8;
        setrlimit(RLIMIT_NOFILE, &rl);
        // 16 entries against a limit of 8 makes poll fail with an error other than EINTR, which
        // must be reported and returned, not retried.
        int r = safe_poll(pfds, 16, 0);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        fprintf(stderr, "result %d\n", r);
        exit(0);
    };
    EXPECT_EXIT(statement(), ExitedWithCode(0), Eq(std::string("zcip: poll: Invalid argument\nresult -1\n")));
}

// ---- Children ------------------------------------------------------------------------

bool has_children()
{
    // False only when waitpid reports ECHILD; a child still running gives 0. A child that has
    // already exited is reaped by this call and its status is lost, so use it only when no
    // wait4pid is pending.
    return waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

TEST_F(ProcessTest, SpawnAndWait)
{
    char *true_argv[] = {const_cast<char *>("true"), nullptr};
    pid_t pid = spawn(true_argv);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait4pid(pid), 0);

    char *sh_argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>("exit 7"), nullptr};
    pid = spawn(sh_argv);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait4pid(pid), 7);
    EXPECT_FALSE(has_children());
}

TEST_F(ProcessTest, SpawnFailureLeavesNoZombie)
{
    // A child left over from earlier would make the later checks fail for the wrong reason.
    ASSERT_FALSE(has_children());
    char *missing[] = {const_cast<char *>("vx-no-such-program-here"), nullptr};
    errno = 0;
    // A program that cannot be started is reported to the caller through -1 and errno, and the
    // child made for the attempt must already be reaped.
    EXPECT_EQ(spawn(missing), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(has_children());

    // A file that exists but may not be run.
    char path[] = "/tmp/vx-spawn-XXXXXX";
    // mkstemp writes the final name into path and creates the file without execute permission,
    // which gives EACCES instead of ENOENT.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    char *not_exec[] = {path, nullptr};
    errno = 0;
    EXPECT_EQ(spawn(not_exec), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(has_children());
    unlink(path);
}

TEST_F(ProcessTest, Wait4pidStatuses)
{
    for (int sig : {SIGKILL, SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(sig);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child inherits ignored signals from its parent; without this reset it might
            // ignore the signal and wait4pid would never return.
            signal(sig, SIG_DFL);
            for (;;)
                pause();
        }
        kill(pid, sig);
        // Death by a signal is reported as 1000 plus its number, 1009 for SIGKILL, so it cannot be
        // mistaken for an exit status, which ends at 255.
        EXPECT_EQ(wait4pid(pid), 1000 + sig);
    }

    pid_t pid = fork();
    if (pid == 0)
        _exit(111);
    EXPECT_EQ(wait4pid(pid), 111);

    // To waitpid, zero and negative numbers mean groups of children; wait4pid answers them with
    // -1.
    EXPECT_EQ(wait4pid(0), -1);
    EXPECT_EQ(wait4pid(-5), -1);
    EXPECT_EQ(wait4pid(getpid()), -1);  // not our child
}

TEST_F(ProcessTest, DaemonizeSteps)
{
    // Packs the findings into the exit status: 1 for being in the root directory, 2 for all three
    // standard descriptors closed, and 4 once the call has returned. Both flags together therefore
    // give 7, and no flags give 4.
    auto statement = [](int flags) {
        // Starts away from "/" so that ending there can only be the work of the call.
        if (chdir("/tmp") != 0)
            _exit(90);
        vx_daemonize_or_rexec(flags);
        char cwd[64] = "";
        const bool at_root = getcwd(cwd, sizeof(cwd)) && strcmp(cwd, "/") == 0;
        // F_GETFD fails on a closed descriptor and changes nothing on an open one.
        const bool closed = fcntl(0, F_GETFD) < 0 && fcntl(1, F_GETFD) < 0 && fcntl(2, F_GETFD) < 0;
        _exit((at_root ? 1 : 0) | (closed ? 2 : 0) | 4);
    };
    EXPECT_EXIT(statement(0), ExitedWithCode(4), "");
    EXPECT_EXIT(statement(DAEMON_CHDIR_ROOT), ExitedWithCode(5), "");
    EXPECT_EXIT(statement(DAEMON_CLOSE_STDIO), ExitedWithCode(6), "");
    EXPECT_EXIT(statement(DAEMON_CHDIR_ROOT | DAEMON_CLOSE_STDIO), ExitedWithCode(7), "");
}

}  // namespace

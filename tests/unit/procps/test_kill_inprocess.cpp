// The shell runs kill inside its own process: every outcome, usage errors
// included, must come back as a status.
#include "libvx.h"
#include "../../../vorlix/utils/kill.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct outcome {
    int status;
    std::string out, err;
};

outcome kill_here(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const char *saved = applet_name;
    applet_name = "kill";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = kill_main_inprocess(int(words.size()), argv.data());
    outcome o{status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    applet_name = saved;
    return o;
}

TEST(KillInProcess, ErrorsReturnAStatus)
{
    struct {
        std::vector<std::string> words;
        int status;
        const char *out, *err;
    } const cases[] = {
        {{"kill"}, 1, "", "kill: you need to specify whom to kill\n"},
        {{"kill", "-9"}, 1, "", "kill: you need to specify whom to kill\n"},
        {{"kill", "-bogus", "x"}, 1, "", "kill: bad signal name 'bogus'\n"},
        {{"kill", "x"}, 1, "", "kill: bad pid 'x'\n"},
        {{"kill", "-l", "9", "HUP", "137"}, 0, "KILL\n1\nKILL\n", ""},
        {{"kill", "-l", "nosuch"}, 1, "", "kill: unknown signal 'nosuch'\n"},
        // killall -q alone shows the usage as an applet; here it returns.
        {{"killall", "-q"}, 1, "", "kill: you need to specify whom to kill\n"},
    };
    for (const auto &c : cases) {
        outcome o = kill_here(c.words);
        EXPECT_EQ(o.status, c.status) << c.words.size();
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

// " -PGID", as the shell rewrites a job, signals the group; the caller lives on.
TEST(KillInProcess, SignalsAJobsProcessGroup)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    setpgid(child, child);
    std::string job = " -" + std::to_string(child);
    outcome o = kill_here({"kill", job});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM);

    // The same pid, now gone: a counted failure.
    o = kill_here({"kill", "-0", std::to_string(child)});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "kill: cannot kill pid " + std::to_string(child) + ": No such process\n");
}

}  // namespace

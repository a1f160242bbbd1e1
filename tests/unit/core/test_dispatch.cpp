// The applet table and the dispatcher, including what only a C caller can
// do: start the program with an empty argument vector.
#include "libvx.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace {

// Looks each name up and then goes back from index to name, so both directions of the table have
// to agree.
TEST(AppletTable, LookupAndInstallDirs)
{
    struct {
        const char *name;
        int index, dir;
    } rows[] = {
        {"[", 0, 3}, {"[[", 1, 3}, {"cat", 4, 1}, {"ftpput", 11, 3}, {"linuxrc", 18, 0},
        {"sh", 33, 1}, {"traceroute6", 39, 1}, {"zcip", 43, 2},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(find_applet_index(r.name), r.index) << r.name;
        EXPECT_STREQ(applet_name_at(r.index), r.name);
        EXPECT_EQ(applet_install_dir(r.index), r.dir) << r.name;
    }
    // Beginnings and extensions of real names must miss, and so must the program's own name.
    for (const char *not_applet : {"", "ca", "cats", "vorlix", "zz", "[[[", "ls/"})
        EXPECT_EQ(find_applet_index(not_applet), -1) << not_applet;
    // Names back to back, the list ended by an empty name.
    EXPECT_EQ(applet_name_offsets[0], 0);
    // "[" and its terminator take two bytes, so the second name starts at offset 2.
    EXPECT_EQ(applet_name_offsets[1], 2);
    const char *last = applet_name_at(VX_NUM_APPLETS - 1);
    EXPECT_EQ(last[strlen(last) + 1], '\0');
    // Shared handlers.
    EXPECT_EQ(applet_handlers[find_applet_index("ftpget")], applet_handlers[find_applet_index("ftpput")]);
    EXPECT_EQ(applet_handlers[find_applet_index("sh")], applet_handlers[find_applet_index("ash")]);
}

TEST(Dispatch, EmptyArgumentVectorCountsAsVorlix)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        char *argv[] = {nullptr};
        char *envp[] = {nullptr};
        execve(VX_BUILD_DIR "/vorlix/vorlix", argv, envp);
        // Reached only if execve fails; 127 then fails the exit status check below.
        _exit(127);
    }
    // While the parent holds this end open, the read loop would never see end of file.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // rfind with position 0 tests only the start of the text, so whatever follows the banner does
    // not matter.
    EXPECT_EQ(text.rfind("Vorlix vv1.9.1 (2019-11-22 15:36:25 CST) multi-call binary\n", 0), 0u);
}

}  // namespace

// Configuration loader and lookup, reload, and the text helpers.
#include "ferryd.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets its own directory tree and configuration file. load() replaces the active
// configuration, login_as() and cd() set the user and working directory that lookups depend on,
// and config_getoption() is then asked for the result. All of this is process-wide state, so setup
// clears the login and teardown also resets the configuration and returns to the old directory.
class ConfigTest : public ::testing::Test {
protected:
    char dir[PATH_MAX];
    char old_cwd[PATH_MAX];
    std::string path;

    void SetUp() override
    {
        ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
        strcpy(dir, "/tmp/ferryd-config-XXXXXX");
        // mkdtemp fills in the X characters in place, so path can only be built after it.
        ASSERT_TRUE(mkdtemp(dir));
        path = std::string(dir) + "/ferryd.conf";
        // A parent has to come before its subdirectory. "/musicbox" begins with the same letters
        // as "/music" to show that a match must end at a path component.
        for (const char *d : {"/music", "/music/rock", "/musicbox", "/other"})
            mkdir((std::string(dir) + d).c_str(), 0755);
        user[0] = 0;
        userinfo_set = false;
        userinfo = {};
    }

    void TearDown() override
    {
        // Leaves the temporary directory before it is deleted. If that fails, the assertion
        // returns here and nothing is removed.
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
        config_reset_for_tests();
        user[0] = 0;
        userinfo_set = false;
        // configpath may still point into path, which is destroyed with the fixture, so it must be
        // redirected.
        configpath = "/etc/ferryd.conf";
    }

    // The reset comes before config_init so that a second load in the same test starts without the
    // values of the first.
    void load(const std::string &text)
    {
        write(text);
        config_reset_for_tests();
        configpath = path.c_str();
        config_init();
    }

    // Changes the file only; the loaded values stay as they are, which is what the reload tests
    // rely on. The file is closed before returning so that the buffered text is on disk for the
    // next read.
    void write(const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
    }

    // An empty argument selects the temporary directory itself.
    void cd(const char *sub)
    {
        ASSERT_EQ(chdir((std::string(dir) + sub).c_str()), 0);
    }

    // Sets the name and the group number but does not expand the group sections; a test that needs
    // account or group names resolved calls expand_groups() afterwards.
    void login_as(const char *name, gid_t gid)
    {
        mystrncpy(user, name, 256);
        userinfo.pw_gid = gid;
        userinfo_set = true;
    }
};

TEST_F(ConfigTest, LineRules)
{
    // A key must touch its equals sign and the value must be in double quotes. A # inside closed
    // quotes is text, outside them it starts a comment. Keys are found in upper case however they
    // were written, and the first definition of a key wins.
    load("global {\n"
         "  PLAIN=\"value\"\n"
         "\tHASH=\"a # b\"\n"
         "  CUT=\"kept\" # comment\n"
         "  OPEN=\"never closed # so the line is empty\n"
         "  SPACED =\"unreachable\"\n"
         "  lower=\"case\"\n"
         "  PLAIN=\"second loses\"\n"
         "  NOQUOTE=bare\n"
         "  NOEQUALS\n"
         "}\n");
    // A missing key gives an empty string, not null, so callers cannot tell it from a key with an
    // empty value.
    struct {
        const char *key, *want;
    } cases[] = {
        {"PLAIN", "value"}, {"HASH", "a # b"}, {"CUT", "kept"},  {"OPEN", ""},
        {"SPACED", ""},     {"LOWER", "case"}, {"NOQUOTE", ""}, {"MISSING", ""},
    };
    for (auto &c : cases)
        EXPECT_STREQ(config_getoption(c.key), c.want) << c.key;
}

TEST_F(ConfigTest, SectionHeads)
{
    // The section keyword may be in any case and may touch the brace, a brace in a comment opens
    // nothing, and a section with an unknown head is skipped. Two sections for one user both
    // count: A comes from the first and B from the second.
    load("# leading comment with {\n"
         "GLOBAL{\n  A=\"global\"\n}\n"
         "other {\n  A=\"ignored section\"\n}\n"
         "user alice {\n  A=\"alice\"\n}\n"
         "user alice{\n  B=\"alice second\"\n}\n");
    EXPECT_STREQ(config_getoption("A"), "global");
    EXPECT_STREQ(config_getoption("B"), "");
    login_as("alice", 12345);
    EXPECT_STREQ(config_getoption("A"), "alice");
    EXPECT_STREQ(config_getoption("B"), "alice second");
    login_as("Alice", 12345);  // user names are exact case
    EXPECT_STREQ(config_getoption("A"), "global");
}

TEST_F(ConfigTest, DirectorySubsectionsLongestMatch)
{
    std::string d = dir;
    // The longest matching directory wins, so "/music/rock" gives 077 rather than 027. Of two
    // sections for the same directory, the first that defines a key supplies it.
    load("global {\n  UMASK=\"022\"\n"
         "  directory \"" + d + "/music\" {\n    UMASK=\"027\"\n  }\n"
         "  directory \"" + d + "/music/rock\" {\n    UMASK=\"077\"\n  }\n"
         "  directory \"" + d + "/music/rock\" {\n    UMASK=\"000\"\n    OTHER=\"x\"\n  }\n"
         "}\n");
    struct {
        const char *cwd, *want;
    } cases[] = {
        {"", "022"}, {"/music", "027"}, {"/music/rock", "077"}, {"/musicbox", "022"}, {"/other", "022"},
    };
    for (auto &c : cases) {
        cd(c.cwd);
        EXPECT_STREQ(config_getoption("UMASK"), c.want) << c.cwd;
    }
    cd("/music/rock");
    EXPECT_STREQ(config_getoption("OTHER"), "x");  // the later one defines it
}

TEST_F(ConfigTest, UserThenGroupThenGlobal)
{
    std::string d = dir;
    // A group section can name a group by number (@0), by name (@root) or list accounts directly;
    // the unknown account in the list does not spoil the rest.
    load("global {\n  XFER_DELAY=\"1\"\n  ONLYGLOBAL=\"g\"\n}\n"
         "group @0 {\n  XFER_DELAY=\"group\"\n  GROUPKEY=\"by gid\"\n}\n"
         "group root,nosuchname {\n  BYNAME=\"by account\"\n}\n"
         "group @root {\n  directory \"" + d + "\" {\n    DIRONLY=\"never\"\n  }\n}\n"
         "user root {\n  XFER_DELAY=\"user\"\n}\n");
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "1");
    login_as("root", 0);
    expand_groups();
    // All three levels define this key, and the user section comes first. GROUPKEY and ONLYGLOBAL
    // show the fall through to the group and then to the global section.
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "user");
    EXPECT_STREQ(config_getoption("GROUPKEY"), "by gid");
    EXPECT_STREQ(config_getoption("BYNAME"), "by account");
    EXPECT_STREQ(config_getoption("ONLYGLOBAL"), "g");
    cd("");
    EXPECT_STREQ(config_getoption("DIRONLY"), "");  // group without options of its own
    login_as("somebody-else", 4242);
    // expand_groups() is not called again, so the lookup itself must go by the current name and
    // group number.
    EXPECT_STREQ(config_getoption("GROUPKEY"), "");
    EXPECT_STREQ(config_getoption("XFER_DELAY"), "1");
}

TEST_F(ConfigTest, ReloadRewritesGlobalValuesOnly)
{
    load("global {\n  QUIT_MSG=\"old bye\"\n  HELLO_STRING=\"old hello\"\n  XFERBUFSIZE=\"100\"\n"
         "  CONTROL_TIMEOUT=\"5\"\n  DATA_TIMEOUT=\"7\"\n  PORT=\"21\"\n}\n"
         "user alice {\n  QUIT_MSG=\"alice bye\"\n}\n");
    write("global {\n  QUIT_MSG=\"new bye\"\n  HELLO_STRING=\"says QUIT_MSG too\"\n"
          "  XFERBUFSIZE=\"0x10\"\n  CONTROL_TIMEOUT=\"9\"\n  DATA_TIMEOUT=\"0\"\n"
          "  DENY_LOGIN=\"yes\"\n  PORT=\"2121\"\n}\n"
          "user alice {\n  QUIT_MSG=\"alice new\"\n  XFER_DELAY=\"5\"\n}\n");
    // An empty result text reports a successful reload. Only keys that the global section already
    // had are rewritten, and only those on the reload list.
    EXPECT_STREQ(Reread_Config_File(), "");
    // HELLO_STRING's line names QUIT_MSG later but HELLO_STRING first.
    EXPECT_STREQ(config_getoption("HELLO_STRING"), "says QUIT_MSG too");
    EXPECT_STREQ(config_getoption("QUIT_MSG"), "new bye");
    EXPECT_STREQ(config_getoption("DENY_LOGIN"), "");  // not added
    EXPECT_STREQ(config_getoption("PORT"), "21");      // not a reloaded key
    // The number's base follows its prefix, so "0x10" is 16.
    EXPECT_EQ(xfer_bufsize, 16);
    EXPECT_EQ(control_timeout, 9);
    // Zero selects the default of 100; it does not keep the earlier 7.
    EXPECT_EQ(data_timeout, 100);
    login_as("alice", 1);
    EXPECT_STREQ(config_getoption("QUIT_MSG"), "alice bye");
}

TEST_F(ConfigTest, ReloadLineNamingAnotherKey)
{
    // A reload looks for a key's text anywhere in a line, so the line for OTHER also matches
    // QUIT_MSG and hands over its value. OTHER is not a reloaded key and keeps "x".
    load("global {\n  QUIT_MSG=\"bye\"\n  OTHER=\"x\"\n}\n");
    write("global {\n  OTHER=\"mentions QUIT_MSG\"\n}\n");
    Reread_Config_File();
    EXPECT_STREQ(config_getoption("QUIT_MSG"), "mentions QUIT_MSG");
    EXPECT_STREQ(config_getoption("OTHER"), "x");
}

TEST_F(ConfigTest, SessionValues)
{
    // Empty texts give the defaults 0, 100 and 64000. Hex and octal prefixes count, so "010" is 8.
    // A negative control time-out becomes 0, and 4294967295 ends the same way. The largest buffer
    // size is 1000000; one more falls back to 64000.
    struct {
        const char *ct, *dt, *xb;
        int want_ct, want_dt, want_xb;
    } cases[] = {
        {"", "", "", 0, 100, 64000},
        {"0x10", "010", "4096", 16, 8, 4096},
        {"-5", "-1", "-1", 0, 100, 9},
        {"30", "0", "1000001", 30, 100, 64000},
        {"4294967295", "7", "1000000", 0, 7, 1000000},
    };
    for (auto &c : cases) {
        load(std::string("global {\n  CONTROL_TIMEOUT=\"") + c.ct + "\"\n  DATA_TIMEOUT=\"" + c.dt +
             "\"\n  XFER_BUFSIZE=\"" + c.xb + "\"\n}\n");
        config_read_session_values();
        EXPECT_EQ(control_timeout, c.want_ct) << c.ct;
        EXPECT_EQ(data_timeout, c.want_dt) << c.dt;
        EXPECT_EQ(xfer_bufsize, c.want_xb) << c.xb;
    }
}

TEST(TextHelpers, IntFromList)
{
    // The index counts values with ranges spread out: "5000-5002,6000" is 5000, 5001, 5002, 6000,
    // so index 3 is 6000. A reversed, open or zero-based range ends the search with -1, even for
    // entries after it, while entries before it are still found. Text without digits counts as a
    // single 0.
    struct {
        const char *list;
        int index, want;
    } cases[] = {
        {"5000-5002,6000", 0, 5000}, {"5000-5002,6000", 2, 5002}, {"5000-5002,6000", 3, 6000},
        {"5000-5002,6000", 4, -1},   {"10-5,7", 0, -1},           {"10-5,7", 1, -1},
        {"7,10-5", 0, 7},            {"7,10-5", 1, -1},           {"-5", 0, -1},
        {"5-", 0, -1},               {"0-3", 0, -1},              {"abc,2", 0, 0},
        {"abc,2", 1, 2},             {"", 0, -1},                 {"21", 0, 21},
    };
    for (auto &c : cases)
        EXPECT_EQ(int_from_list(c.list, c.index), c.want) << c.list << " @" << c.index;
}

TEST(TextHelpers, Replace)
{
    // The size must exceed the new length by two: "axyzb" has five characters, so 6 is refused and
    // the text stays as it was, while 7 is enough.
    struct {
        const char *in, *pat, *rep;
        int size, count;
        const char *out;
    } cases[] = {
        {"a%hb", "%h", "xyz", 6, 0, "a%hb"},
        {"a%hb", "%h", "xyz", 7, 1, "axyzb"},
        {"%h%h", "%h", "%h%h", 64, 2, "%h%h%h%h"},  // search goes on after the insert
        {"aaa", "a", "", 64, 3, ""},
        {"none", "x", "y", 64, 0, "none"},
    };
    for (auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(replace(buf, c.pat, c.rep, c.size), c.count) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // A null buffer counts as no replacements.
    EXPECT_EQ(replace(nullptr, "a", "b", 10), 0);
}

TEST(TextHelpers, CuttoAndMystrncpy)
{
    char buf[16] = "abcdef";
    cutto(buf, 2);
    EXPECT_STREQ(buf, "cdef");
    // Cutting more characters than are left empties the string.
    cutto(buf, 10);
    EXPECT_STREQ(buf, "");
    // The size given to mystrncpy counts characters without the terminator, so the buffer needs
    // one byte more: 4 copied plus the NUL. The fill with 'x' makes a missing terminator show.
    char dst[5];
    memset(dst, 'x', sizeof dst);
    mystrncpy(dst, "abcdefgh", 4);
    EXPECT_STREQ(dst, "abcd");
}

}  // namespace

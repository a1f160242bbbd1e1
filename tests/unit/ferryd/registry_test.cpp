// Session registry: slot choice, counts, the type flag, logout records.
#include "ferryd.h"
#include "records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test a private directory with a configuration that points the registry at a file
// inside it, and sets the globals user and remotehostname, which end up in the session's record.
class RegistryTest : public ::testing::Test {
protected:
    char dir[64];
    std::string reg_path, conf_path;

    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to sit in a writable
        // array.
        strcpy(dir, "/tmp/ferryd-registry-XXXXXX");
        ASSERT_TRUE(mkdtemp(dir));
        reg_path = std::string(dir) + "/utmp";
        conf_path = std::string(dir) + "/ferryd.conf";
        FILE *f = fopen(conf_path.c_str(), "w");
        fprintf(f, "global {\n  PATH_FERRYDUTMP=\"%s\"\n}\n", reg_path.c_str());
        // Closing flushes the text to disk, which must happen before config_init reads the file.
        fclose(f);
        config_reset_for_tests();
        configpath = conf_path.c_str();
        config_init();
        remotehostname = strdup("10.0.0.9");
        mystrncpy(user, "alice", 256);
    }

    void TearDown() override
    {
        // Ends the session while its file and the globals still exist. A test may already have
        // called it, so a second call has to be harmless.
        ferrydutmp_end();
        free(remotehostname);
        remotehostname = nullptr;
        config_reset_for_tests();
        configpath = "/etc/ferryd.conf";
        user[0] = 0;
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Replaces the registry file with the given records in host order. Tests call it before
    // ferrydutmp_init, so the session starts on this content.
    void put(const std::vector<registry_entry> &records)
    {
        FILE *f = fopen(reg_path.c_str(), "w");
        for (const registry_entry &e : records) {
            unsigned char buf[reg::size];
            registry_pack(e, buf, host_order);
            fwrite(buf, 1, sizeof buf, f);
        }
        fwrite("short", 1, 5, f);  // a piece shorter than a record is ignored
        fclose(f);
    }

    // Reads whole records from the start of the file and stops at the first short read, so a
    // trailing fragment never becomes an entry.
    std::vector<registry_entry> get()
    {
        std::vector<registry_entry> out;
        FILE *f = fopen(reg_path.c_str(), "r");
        unsigned char buf[reg::size];
        while (fread(buf, 1, sizeof buf, f) == sizeof buf) {
            registry_entry e;
            registry_unpack(buf, e, host_order);
            out.push_back(e);
        }
        fclose(f);
        return out;
    }

    // Builds an occupied record. The names are copied without a length check, so callers must pass
    // names that fit the fields.
    static registry_entry live(int pid, const char *name, const char *host)
    {
        registry_entry e = {};
        e.in_use = 1;
        e.pid = pid;
        strcpy(e.user_name, name);
        strcpy(e.host_name, host);
        return e;
    }
};

TEST_F(RegistryTest, FreeSlotIsReusedAndCountsFollow)
{
    // A released slot that still carries a pid: in_use is 0, so lookups for 77 must fail although
    // the number is there.
    registry_entry freed = {};
    freed.pid = 77;
    put({live(11, "alice", "10.0.0.9"), freed, live(12, "bob", "10.0.0.9")});
    ferrydutmp_init();
    EXPECT_EQ(ferrydutmp_usercount("*"), 2);
    EXPECT_EQ(ferrydutmp_usercount("alice"), 1);
    EXPECT_EQ(ferrydutmp_dup_ip_count("10.0.0.9"), 2);
    EXPECT_EQ(ferrydutmp_pidexists(12), 1);
    EXPECT_EQ(ferrydutmp_pidexists(77), 0);  // a free record does not count
    EXPECT_EQ(ferrydutmp_checkmode(77), 0);
    // Logs this process as "alice" from 10.0.0.9. Reusing the free middle slot keeps the file at
    // three records, and the count for alice rises from 1 to 2.
    ferrydutmp_log(1);
    auto r = get();
    ASSERT_EQ(r.size(), 3u);  // took the second slot
    EXPECT_EQ(r[1].in_use, 1);
    EXPECT_EQ(r[1].pid, int32_t(getpid()));
    EXPECT_STREQ(r[1].user_name, "alice");
    EXPECT_STREQ(r[1].host_name, "10.0.0.9");
    EXPECT_EQ(ferrydutmp_usercount("alice"), 2);
    // The record is found by pid, and the new flag has to reach the file as well as later queries.
    ferrydutmp_changemode(int(getpid()), 1);
    EXPECT_EQ(ferrydutmp_checkmode(int(getpid())), 1);
    EXPECT_EQ(get()[1].type_flag, 1);
    ferrydutmp_end();
    r = get();
    EXPECT_EQ(r[1].in_use, 0);  // the logout record keeps pid and time only
    EXPECT_EQ(r[1].pid, int32_t(getpid()));
    EXPECT_STREQ(r[1].user_name, "");
    EXPECT_NE(r[1].login_time, 0);
}

TEST_F(RegistryTest, FullRegistryAppends)
{
    put({live(11, "a", "h"), live(12, "b", "h")});
    // the short piece at the end is overwritten by the new record

    ferrydutmp_init();
    // With both slots taken, the record goes right after the second one. Were it written after the
    // five stray bytes, get() would read a third record that starts with them.
    ferrydutmp_log(1);
    auto r = get();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].pid, int32_t(getpid()));
}

// Uses no fixture, so no registry file is configured. Queries then answer 0, and logging or ending
// a session must do nothing harmful. It relies on RegistryTest::TearDown having reset the
// configuration when those tests ran earlier.
TEST(RegistryNone, EverythingIsZero)
{
    ferrydutmp_init();  // nothing configured
    EXPECT_EQ(ferrydutmp_usercount("*"), 0);
    EXPECT_EQ(ferrydutmp_pidexists(int(getpid())), 0);
    ferrydutmp_log(1);
    ferrydutmp_end();
}

}  // namespace

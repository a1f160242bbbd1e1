// The platform layer: AT-response parser, error ids, formatter, PIN
// masking, pid files, NVRAM and the flash PIN record.
#include "celmond.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using fields = std::vector<std::pair<std::string, std::string>>;  // "(null)" for null

// Runs at_cmd_parse on one text and copies the resulting list into name and value pairs, so the
// result stays valid after free_at_cmd. A null value becomes "(null)", because a std::string must
// not be built from a null pointer.
fields parse(const char *prefix, const char *text, int *ret = nullptr)
{
    at_field *l = nullptr;
    int r = at_cmd_parse(&l, prefix, text, 0, 0);
    if (ret)
        *ret = r;
    fields out;
    for (at_field *f = l; f; f = f->next)
        out.emplace_back(f->AtFieldName, f->AtFieldValue ? f->AtFieldValue : "(null)");
    free_at_cmd(l);
    return out;
}

// One row of the parser table. The fields are compared as a vector, so their order and number
// count as well as their contents.
struct parse_case {
    const char *prefix;
    const char *text;
    int ret;
    fields expect;
};

TEST(AtCmdParse, Table)
{
    const parse_case cases[] = {
        {"^SYSINFO", "^SYSINFO:2,3,0,5,1,,4", 0,
         {{"srv_status", "2"}, {"srv_domain", "3"}, {"roam_status", "0"}, {"sys_mode", "5"},
          {"sim_state", "1"}, {"lock_state", "(null)"}, {"sys_submode", "4"}}},
        // Blanks before the colon and after it; quotes stripped.
        {"+CMTI", "+CMTI : \"SM\", 3", 0, {{"mem", "SM"}, {"index", "3"}}},
        // A comma inside quotes does not split.
        {"+CLIP", "+CLIP: \"+49,123\",145,,,,0", 0,
         {{"call_num", "+49,123"}, {"call_type", "145"}, {"subaddr", "(null)"},
          {"satype", "(null)"}, {"alpha", "(null)"}, {"cli_validity", "0"}}},
        // The first occurrence followed by ':' counts, not an earlier one.
        {"^CPIN", "AT^CPIN?^CPIN: SIM PIN,3,10,3,10,3", 0,
         {{"code", "SIM PIN"}, {"times", "3"}, {"puk_times", "10"}, {"pin_times", "3"},
          {"puk2_times", "10"}, {"pin2_times", "3"}}},
        // Fields end at the line's end.
        {"^CEND", "^CEND:1,12,104,16\r\nOK", 0,
         {{"call_id", "1"}, {"duration", "12"}, {"end_status", "104"}, {"cc_cause", "16"}}},
        // Beyond the table's names: by position.
        {"^CONF", "^CONF:1,7", 0, {{"call_id", "1"}, {"field1", "7"}}},
        {"+CSQ", "+CSQ: 20,99", 0, {{"field0", "20"}, {"field1", "99"}}},
        {"^SIMST", "^SIMST:", 0, {}},
        {"^SIMST", "no such report", -1, {}},
        {"^SIMST", "^SIMSTX:1", -1, {}},
    };
    for (const auto &c : cases) {
        int ret = 99;
        fields got = parse(c.prefix, c.text, &ret);
        EXPECT_EQ(ret, c.ret) << c.text;
        EXPECT_EQ(got, c.expect) << c.text;
    }
}

// Each round parses nine values, 45,000 over the whole loop. If free_at_cmd did not give the
// fields back, a later at_cmd_parse would fail and the ASSERT would end the test there.
TEST(AtCmdParse, ArenaIsReusedAfterFree)
{
    // Far more lists than the arena holds at once: each is freed again.
    for (int i = 0; i < 5000; i++) {
        at_field *l = nullptr;
        ASSERT_EQ(at_cmd_parse(&l, "+CPMS", "+CPMS: \"SM\",3,20,\"SM\",3,20,\"SM\",3,20", 3, 0),
                  0);
        ASSERT_NE(l, nullptr);
        free_at_cmd(l);
    }
}

// Both functions get writable arrays. split_space drops the given character everywhere, also
// between the digits, while the trim keeps inner blanks and hands its result back as the return
// value.
TEST(Platform, SplitSpaceAndTrim)
{
    char a[] = " 1 5 ";
    split_space(a, ' ');
    EXPECT_STREQ(a, "15");
    char b[] = " \t Model GW-3G \r\n";
    EXPECT_STREQ(XEM_UTIL_StrTrim(b), "Model GW-3G");
}

// A numeric error gives its number, and a known text gives the number of the same error:
// "incorrect password" and 16 both yield 16. Unknown wording and a bare ERROR yield -1.
TEST(Platform, ErrorStrToId)
{
    const std::pair<const char *, int> cases[] = {
        {"+CME ERROR: 16", 16},
        {"+CMS ERROR: 304", 304},
        {"+CME ERROR: incorrect password", 16},
        {"+CME ERROR: SIM PIN required", 11},
        {"+CME ERROR: something new", -1},
        {"ERROR", -1},
    };
    for (auto [text, id] : cases)
        EXPECT_EQ(Error_str_to_id(text), id) << text;
}

TEST(Platform, Formatter)
{
    char out[64];
    // "read_from_usb" has 13 characters, so a width of 16 puts three blanks before it; 42 in a
    // width of 4 gets two.
    clm_fmt(out, sizeof out, "[%16s: %4d]:", "read_from_usb", 42);
    EXPECT_STREQ(out, "[   read_from_usb:   42]:");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, and the
    // argument must have the type that %d expects. 4000000000 is above the int range, so it shows
    // that %u is not handled as signed.
    clm_fmt(out, sizeof out, "%d %u %x %c %s %% %-4d|", -2147483647 - 1, 4000000000u, 255, 'z',
            "s", 7);
    EXPECT_STREQ(out, "-2147483648 4000000000 ff z s % 7   |");
    char small[6];
    // The return value is the number of characters stored, 5 here, and not the full length of 8
    // that snprintf would report.
    EXPECT_EQ(clm_fmt(small, sizeof small, "%s", "abcdefgh"), 5);
    EXPECT_STREQ(small, "abcde");
}

// After the '=' every character except quotes and commas turns into a star, up to the line's end.
// So the three characters "> !" behind the closing quote become "***", and the OK on the next line
// stays. A query without '=' is left as it is.
TEST(Platform, PinsAreMasked)
{
    const std::pair<const char *, const char *> cases[] = {
        {"<AT^CPIN=\"1234\"> !", "<AT^CPIN=\"****\"***"},
        {"AT+CPIN=1234\r\nOK", "AT+CPIN=****\r\nOK"},
        {"at+cpwd=\"SC\",\"1111\",\"2222\"", "at+cpwd=\"**\",\"****\",\"****\""},
        {"AT+CLCK=\"SC\",1,\"9876\"", "AT+CLCK=\"**\",*,\"****\""},
        {"AT^CPIN?", "AT^CPIN?"},
    };
    for (auto [in, out] : cases) {
        // The masking edits the text in place and keeps its length, so each row works on a
        // writable copy.
        std::string s = in;
        clm_mask_pins(s.data());
        EXPECT_STREQ(s.c_str(), out) << in;
    }
}

// Gives each test its own directory tree under /tmp and points the path layer at it, so the tests
// never share files.
class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
        char tmpl[] = "/tmp/celmond-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Parents come before their children, since mkdir creates one level at a time.
        for (const char *d : {"/var", "/var/at", "/var/flash", "/tmp", "/proc"})
            mkdir((root + d).c_str(), 0755);
        clm_paths_init(root.c_str());
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // The path prefix is global state. Without this reset, later tests would still point into
        // the deleted tree.
        clm_paths_init("");
    }
    // Replaces the file's whole content; O_TRUNC keeps a shorter text from leaving the tail of a
    // longer one. A failed ASSERT in here leaves only this helper, and the calling test runs on.
    void write_file(const char *rel, const char *text)
    {
        std::string p = root + rel;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(fd);
    }
    std::string root;
};

TEST_F(PlatformFiles, PathsCarryTheRoot)
{
    EXPECT_EQ(std::string(clm_path_of(clm_path::umts_state)), root + "/var/at/umts_state");
    char cmd[512] = "echo 1 > ";
    // The word is appended to what the buffer already holds. A quote inside it is written by
    // closing the quoting, adding an escaped quote and opening it again.
    ASSERT_TRUE(clm_shell_word(cmd, sizeof cmd, "/x/it's"));
    EXPECT_STREQ(cmd, "echo 1 > '/x/it'\\''s'");
}

TEST_F(PlatformFiles, PidFiles)
{
    // Only 123 is accepted. Passed to kill, 0 and negative numbers would address process groups,
    // and 1 is init.
    const std::pair<const char *, int> cases[] = {
        {"123\n", 123}, {"0\n", -1}, {"1\n", -1}, {"-5\n", -1}, {"junk", -1}, {"", -1},
    };
    for (auto [text, pid] : cases) {
        write_file("/var/at/pppd.pid", text);
        EXPECT_EQ(get_pid(clm_path_of(clm_path::pppd_pid)), pid) << text;
    }
    const char *own = clm_path_of(clm_path::clmsv_pid);
    ASSERT_EQ(create_pid_file(own, 1), 0);
    EXPECT_EQ(get_pid(own), getpid());
    // A live other process named in the file keeps it; a dead one does not.
    pid_t child = fork();
    // The child only has to exist under its pid. _exit keeps it from running the parent's test
    // code and exit handlers.
    if (child == 0) {
        pause();
        _exit(0);
    }
    write_file("/var/at/clmsv.pid", (std::to_string(child) + "\n").c_str());
    EXPECT_EQ(create_pid_file(own, 1), -1);
    kill(child, SIGKILL);
    // A killed child keeps its pid until it is reaped, so without this wait it could still pass
    // for a live process.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(create_pid_file(own, 1), 0);
    EXPECT_EQ(get_pid(own), getpid());
}

TEST_F(PlatformFiles, NvramAndPinRecord)
{
    EXPECT_EQ(nvram_get("save_pin"), nullptr);
    ASSERT_EQ(nvram_set("save_pin", "1234"), 0);
    ASSERT_EQ(nvram_set("auto_validate_times", "3"), 0);
    // Setting a name again replaces its value and leaves the other names alone.
    ASSERT_EQ(nvram_set("save_pin", "4321"), 0);
    EXPECT_STREQ(nvram_get("save_pin"), "4321");
    EXPECT_STREQ(nvram_get("auto_validate_times"), "3");
    // "save" is only the beginning of a stored name, so this shows that names are matched whole.
    EXPECT_EQ(nvram_get("save"), nullptr);
    struct stat st;
    ASSERT_EQ(stat(clm_path_of(clm_path::nvram), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(nvram_set("bad=key", "x"), -1);

    // Zeroed first, so that the unused tails of the two strings have known values when memcmp
    // compares the whole record.
    bsp_pin_info in = {};
    strcpy(in.imei, "353142030000001");
    strcpy(in.pin, "0000");
    in.autocheck = 1;
    bsp_pin_info out;
    // No record has been written yet, so the read must fail; out is not looked at until a read
    // succeeds.
    EXPECT_EQ(BSP_BHAL_GetPinInfo(&out), -1);
    ASSERT_EQ(BSP_BHAL_SetPinInfo(&in), 0);
    ASSERT_EQ(BSP_BHAL_GetPinInfo(&out), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
    ASSERT_EQ(stat(clm_path_of(clm_path::flash_pin), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 40);
}

// Here 0 means that no node was found and nonzero means success, so name is checked only after a
// nonzero return. A value with path parts counts as not found.
TEST_F(PlatformFiles, StickNode)
{
    char name[32];
    EXPECT_EQ(XEM_Get3GUsbStickNode(1, name), 0);
    write_file("/proc/UsbModem", "Vendor: Generic\nPCUI: ttyUSB2\n");
    ASSERT_NE(XEM_Get3GUsbStickNode(1, name), 0);
    EXPECT_STREQ(name, "ttyUSB2");
    write_file("/proc/UsbModem", "Vendor: Generic\nPCUI: ../../etc/passwd\n");
    EXPECT_EQ(XEM_Get3GUsbStickNode(1, name), 0);
    write_file("/proc/UsbModem", "Vendor: Generic\n");
    EXPECT_EQ(XEM_Get3GUsbStickNode(1, name), 0);
}

TEST_F(PlatformFiles, VendorClass)
{
    const std::pair<const char *, unsigned> cases[] = {
        {"Vendor: Bandluxe\nPCUI: ttyUSB2\n", 1},
        {"Vendor: ZTE\n", 2},
        {"Vendor: Generic\n", 0},
    };
    for (auto [text, vendor] : cases) {
        // No row expects 7, so a class that was not written shows up, even where 0 is expected.
        g_ulHspaVendor = 7;
        write_file("/proc/UsbModem", text);
        clm_read_vendor();
        EXPECT_EQ(g_ulHspaVendor, vendor) << text;
    }
    // Without a Vendor line the class stays; without the file it is 0.
    write_file("/proc/UsbModem", "PCUI: ttyUSB2\n");
    clm_read_vendor();
    EXPECT_EQ(g_ulHspaVendor, 0u);
    // The check above can't tell a kept 0 from a reset one; starting from 2 can.
    g_ulHspaVendor = 2;
    clm_read_vendor();
    EXPECT_EQ(g_ulHspaVendor, 2u);
    unlink(clm_path_of(clm_path::usb_modem));
    clm_read_vendor();
    EXPECT_EQ(g_ulHspaVendor, 0u);
}

TEST_F(PlatformFiles, LogIsCappedAndPrivate)
{
    // 700 lines of 1,001 bytes come to about 700 kB, enough to push the log over into the old
    // file. If CLM_LOG_CAP were raised beyond that, the second stat would fail because no old file
    // exists.
    std::string line(1000, 'x');
    for (int i = 0; i < 700; i++)
        CLM_LOG(1, "%s\n", line.c_str());
    struct stat st;
    ASSERT_EQ(stat(clm_path_of(clm_path::clmsv_log), &st), 0);
    EXPECT_LE(st.st_size, CLM_LOG_CAP);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(clm_path_of(clm_path::clmsv_log_old), &st), 0);
    EXPECT_LE(st.st_size, CLM_LOG_CAP);
}

}  // namespace

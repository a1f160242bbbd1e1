// Result matching, report classification and parsing, the RSSI levels,
// the new-message list, the event ring and the sequence counter.
#include "celmond.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The number is the result code stored through the second argument. A -1 in the table stands for a
// nonzero return, whatever the code holds then.
TEST(Results, MatchTable)
{
    const std::pair<const char *, int> cases[] = {
        {"OK", 2},
        {"+CME ERROR: 3", 3},
        {"+CMS ERROR: 304", 4},
        {"ERROR", 5},
        {"NO CARRIER", 6},
        {"NO ANSWER", 7},
        {"COMMAND NOT SUPPORT", 8},
        {"TOO MANY PARAMETERS", 9},
        {"+CPBR: 1,\"BOOK\",129", 2},  // "OK" inside other text counts
        {"+CSQ: 20,99", -1},
        {"", -1},
    };
    for (auto [line, code] : cases) {
        std::string s = line;
        int got = -1;
        int r = atcmd_match_reslut(s.data(), &got);
        EXPECT_EQ(r == 0 ? got : -1, code) << line;
    }
}

// Two answers are checked: a return of 0 says that the line is a report, and the index says which
// kind. An index of -1 with a return of 0 is a report that nobody keeps, so callers must look at
// both.
TEST(Reports, Classification)
{
    const std::pair<const char *, int> cases[] = {
        {"^BOOT:1234,0,0,0,72", 0},
        {"+CMTI: \"SM\",3", 1},
        {"+CMT: ,24", 2},
        {"+CDSI: \"SM\",5", 3},
        {"^SMMEMFULL: \"SM\"", 4},
        {"RING", 5},
        {"CONNECT 7200000", 6},
        {"+CLIP: \"123\",129,,,,0", 7},
        {"^SRVST:2", 8},
        {"^SIMST:1,0", 9},
        {"^MODE:5,4", 10},
        {"^RSSI:15", 11},
        {"^DSFLOWRPT:1,2,3,4,5,6,7", 12},
        {"+CREG: 1", 13},
        {"^CEND:1,12,104,16", 14},
        {"^CONN:1,0", 15},
        {"^CONF:1", 16},
        {"^ORIG:1,0", 17},
        {"^EARST", 18},
        {"+CCWA: \"456\",129,1", 19},
        {"+CSSI: 1", 20},
        {"+CSSU: 2", 21},
        {"+CSSU: +CSSI", 20},  // the earlier table entry wins
        {"+COLP: \"1\",129", 22},
        {"+CUSD: 0", 23},
        {"^UNKNOWN:1", -1},  // a report, dropped
        {"> ", -1},          // the SMS prompt, dropped
    };
    for (auto [line, index] : cases) {
        std::string s = line;
        // 99 is not a valid index, so a call that returns 0 without setting the index fails, also
        // in the rows that expect -1.
        int got = 99, code = 0;
        EXPECT_EQ(Is_report_msg(s.data(), &got, &code), 0) << line;
        EXPECT_EQ(got, index) << line;
    }
    // Command results and plain answer text are not reports; for them only the return value
    // counts, and the index is not checked.
    for (const char *line : {"OK", "Manufacturer: generic", "11.126.85.00.209"}) {
        std::string s = line;
        int got = 0, code = 0;
        EXPECT_EQ(Is_report_msg(s.data(), &got, &code), -1) << line;
    }
}

// One row for a parser that fills a raw record. Only the listed offsets are compared, and a null
// text skips the string check.
struct payload_case {
    int (*parse)(const char *, uint8_t *);
    const char *line;
    std::vector<std::pair<int, int>> bytes;  // offset, value
    const char *text;                        // text field
    int text_off;
};

TEST(Reports, PayloadParsers)
{
    const payload_case cases[] = {
        {at_clip_parse, "+CLIP: \"01711234567\",129,,,,0", {{0, 1}, {1, 0}, {2, 129}, {3, 0}},
         "01711234567", 4},
        {at_orig_parse, "^ORIG:1,0", {{0, 1}, {2, 1}, {3, 0}}, nullptr, 0},
        {at_conf_parse, "^CONF:2", {{0, 1}, {2, 2}}, nullptr, 0},
        {at_conn_parse, "^CONN:1,9", {{2, 1}, {3, 9}}, nullptr, 0},
        {at_cend_parse, "^CEND:1,300,104,16", {{2, 1}, {3, 104}, {11, 16}}, nullptr, 0},
        {at_simst_parse, "^SIMST:255,1", {{2, 255}, {3, 1}}, nullptr, 0},
        {at_ccwa_parse, "+CCWA: \"0301234\",145,1", {{34, 145}, {35, 1}}, "0301234", 2},
        {at_ccsi_parse, "+CSSI: 3", {{2, 3}}, nullptr, 0},
        {at_ccsu_parse, "+CSSU: 260", {{2, 4}}, nullptr, 0},  // low 8 bits
    };
    for (const auto &c : cases) {
        // A fresh zeroed record for each row keeps the bytes of the previous parser from
        // satisfying this one.
        uint8_t rec[252] = {};
        ASSERT_EQ(c.parse(c.line, rec), 0) << c.line;
        for (auto [off, v] : c.bytes)
            EXPECT_EQ(rec[off], v) << c.line << " byte " << off;
        if (c.text) {
            EXPECT_STREQ(reinterpret_cast<char *>(rec + c.text_off), c.text) << c.line;
        }
    }
    uint8_t rec[252] = {};
    // The duration takes four bytes at offset 4. 70000 does not fit 16 bits and would come out as
    // 4464 if it were cut. memcpy reads it without relying on the alignment of the byte array.
    ASSERT_EQ(at_cend_parse("^CEND:1,70000,104,16", rec), 0);
    int32_t duration;
    memcpy(&duration, rec + 4, 4);
    EXPECT_EQ(duration, 70000);
    // Long numbers are cut at 31 characters plus the terminator.
    memset(rec, 0xff, sizeof rec);
    // The record was filled with 0xff, so the string ends after 31 characters only if the parser
    // writes the terminator itself, at offset 35.
    ASSERT_EQ(at_clip_parse("+CLIP: \"1234567890123456789012345678901234567890\",129", rec), 0);
    EXPECT_EQ(strlen(reinterpret_cast<char *>(rec + 4)), 31u);
    // A report without its values and a null line are both refused.
    EXPECT_EQ(at_orig_parse("^ORIG", rec), -1);
    EXPECT_EQ(at_orig_parse(nullptr, rec), -1);
}

TEST(Reports, RssiLevels)
{
    // Builds a report, lets the handler rewrite its text in place and returns a copy, as img is
    // local. The handler also updates g_last_rssi_pct, which the next call compares with, so the
    // order of the calls below matters.
    auto level = [](int mode, int v) {
        g_wm_sysinfo.sys_mode = mode;
        at_rmsg img = {};
        snprintf(img.at_report_str, sizeof img.at_report_str, "^RSSI: %d", v);
        at_sm_report_handler_csq(&img);
        return std::string(img.at_report_str);
    };
    // Start from 0 so that the first value counts as rising. The percentages fit value * 100 / 31
    // rounded down: 10 gives 32 and 11 gives 35. Repeating 11 is no longer a rise, which selects
    // the other thresholds and a different level.
    g_last_rssi_pct = 0;
    EXPECT_EQ(level(5, 10), "^RSSI:3");   // 32 %, rising row
    EXPECT_EQ(level(5, 11), "^RSSI:3");   // 35 %, rising: below 38
    EXPECT_EQ(level(5, 11), "^RSSI:4");   // 35 %, not rising: not below 35
    EXPECT_EQ(level(5, 31), "^RSSI:5");
    EXPECT_EQ(level(5, 0), "^RSSI:0");    // 0 counts as 1: 3 %
    g_last_rssi_pct = 0;
    EXPECT_EQ(level(3, 16), "^RSSI:3");   // 51 %, rising: below 58
    // With 100 as the previous value, 48 % counts as falling.
    g_last_rssi_pct = 100;
    EXPECT_EQ(level(3, 15), "^RSSI:2");   // 48 %, falling: below 51
    EXPECT_EQ(level(15, 50), "^RSSI:5");  // negative percentage counts as unsigned
    EXPECT_EQ(level(0, 20), "^RSSI:0");
    // Without service the stored percentage goes back to 0 too, so the next real value counts as
    // rising.
    EXPECT_EQ(g_last_rssi_pct, 0);
    EXPECT_EQ(parse_rssi("^RSSI"), 0);
    // Blanks between the digits are dropped before the number is read, so "1 7" is 17. Without a
    // colon the value is 0.
    EXPECT_EQ(parse_rssi("^RSSI: 1 7"), 17);
}

// Sets up a private file tree and clears the global report store, so that no test sees lines left
// by another.
class ReportFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/celmond-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char *d : {"/var", "/var/at", "/tmp"})
            mkdir((root + d).c_str(), 0755);
        clm_paths_init(root.c_str());
        memset(at_report_store, 0, sizeof at_report_store);
        // The list test names this very process as the SMS daemon, so the notifying signal would
        // arrive here, and its default action could end the test run.
        old48 = signal(CLM_SIG_SMS, SIG_IGN);
    }
    void TearDown() override
    {
        signal(CLM_SIG_SMS, old48);
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        clm_paths_init("");
    }
    std::string root;
    // The former signal handler, put back by TearDown.
    void (*old48)(int);
};

TEST_F(ReportFiles, StoresKeepTheLatestLine)
{
    int code = 0;
    // 11 and 10 are the indexes that the classification gives for ^RSSI and ^MODE. Each kind has
    // its own slot, and a newer line replaces the older one there.
    ASSERT_EQ(update_report_msg("^RSSI:12", 11, &code), 0);
    ASSERT_EQ(update_report_msg("^RSSI:17", 11, &code), 0);
    EXPECT_EQ(at_report_store[CLM_STORE_RSSI].ret_val, 2);
    EXPECT_STREQ(at_report_store[CLM_STORE_RSSI].at_match_str, "^RSSI");
    EXPECT_STREQ(at_report_store[CLM_STORE_RSSI].at_report_str, "^RSSI:17");
    ASSERT_EQ(update_report_msg("^MODE:5,4", 10, &code), 0);
    EXPECT_STREQ(at_report_store[CLM_STORE_MODE].at_match_str, "^MODE");
}

TEST_F(ReportFiles, NewMessageList)
{
    int code = 0;
    // Without the SMS daemon's pid file the report is dropped.
    EXPECT_EQ(at_sms_report_handler("+CMTI: \"SM\",3", &code, 1), -1);
    EXPECT_STREQ(at_report_store[0].at_report_str, "");
    std::string pidfile = root + "/var/at/kirnd.pid";
    FILE *f = fopen(pidfile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The pid has to belong to a live process that tolerates the signal, so the test names itself.
    fprintf(f, "%d\n", getpid());
    fclose(f);
    EXPECT_EQ(at_sms_report_handler("+CMTI: \"SM\",3", &code, 1), 0);
    EXPECT_EQ(at_sms_report_handler("+CDSI: \"ME\",12", &code, 3), 0);
    // A report without a message index is refused and must leave the list as it was.
    EXPECT_EQ(at_sms_report_handler("+CMTI: \"SM\"", &code, 1), -1);
    EXPECT_STREQ(at_report_store[0].at_report_str, "SM,3;ME,12;");

    at_msg msg = {};
    int rc = 0;
    get_cmti_report(&msg, &rc);
    // Fetching the list also empties it: the first call returns the entries with code 2, the
    // second finds nothing and returns 5. These are the codes that OK and ERROR have in the match
    // table.
    EXPECT_EQ(msg.snd_rcv_msg.rmsg.ret_val, 2);
    EXPECT_STREQ(msg.snd_rcv_msg.rmsg.at_report_str, "SM,3;ME,12;");
    // Cleared so that the code checked next can only come from the second call.
    memset(&msg, 0, sizeof msg);
    get_cmti_report(&msg, &rc);
    EXPECT_EQ(msg.snd_rcv_msg.rmsg.ret_val, 5);

    // The list never outgrows the reply field.
    for (int i = 0; i < 400; i++)
        at_sms_report_handler("+CMTI: \"SM\",1234", &code, 1);
    // An entry such as "SM,1234;" takes 8 bytes, so 400 of them would need 3,200. The upper bound
    // leaves room for the terminator; the lower one shows that entries are taken until the field
    // is nearly full.
    std::size_t len = strlen(at_report_store[0].at_report_str);
    EXPECT_LT(len, sizeof at_report_store[0].at_report_str);
    EXPECT_GE(len, 2031u);
}

TEST(Events, RingAndReadOut)
{
    // The ring is global, so it is emptied before each part of the test.
    at_event_init();
    EXPECT_EQ(at_event_read(), AT_NO_E);
    for (int i = 0; i < 31; i++)
        EXPECT_EQ(at_event_write(i % 2 ? AT_REQ_E : AT_TIMER_E), 0);
    EXPECT_EQ(at_event_write(AT_REQ_E), 1);  // at most 31 wait
    at_event_init();
    at_event_write(AT_TIMER_E);
    at_event_write(AT_REQ_E);
    at_event_write(AT_TIMER_E);
    EXPECT_EQ(is_in_at_event(AT_REQ_E), 0);
    // Removes the first matching event even when others wait before it, and the rest keep their
    // order. 0 means that it was found, -1 that it was not.
    EXPECT_EQ(at_event_read_out(AT_REQ_E), 0);
    EXPECT_EQ(is_in_at_event(AT_REQ_E), -1);
    EXPECT_EQ(at_event_read_out(AT_REQ_E), -1);
    EXPECT_EQ(at_event_read(), AT_TIMER_E);
    EXPECT_EQ(at_event_read(), AT_TIMER_E);
    EXPECT_EQ(at_event_read(), AT_NO_E);
    // Wrap-around with a gap closed across the end of the slots.
    at_event_init();
    // Each write is read at once, so the positions move on by 30 while the ring stays empty. The
    // three events written next then lie across the end of the slots.
    for (int i = 0; i < 30; i++) {
        at_event_write(AT_TIMER_E);
        at_event_read();
    }
    at_event_write(AT_REQ_E);
    at_event_write(AT_TIMER_E);
    at_event_write(7);
    // This takes the middle one of the three; the reads below show that the outer two closed up in
    // order.
    EXPECT_EQ(at_event_read_out(AT_TIMER_E), 0);
    EXPECT_EQ(at_event_read(), AT_REQ_E);
    EXPECT_EQ(at_event_read(), 7);
    EXPECT_EQ(at_event_read(), AT_NO_E);
}

TEST(Queue, SequenceAndSmsDetection)
{
    std::vector<int> seen;
    // A full cycle has 257 values, so the first 256 stands at index 256 at the latest. 260 calls
    // therefore always leave the two following values in the vector.
    for (int i = 0; i < 260; i++)
        seen.push_back(get_clm_report_seq());
    // Wherever the counter stands, it runs 1..256, then 0.
    auto at256 = std::find(seen.begin(), seen.end(), 256);
    ASSERT_NE(at256, seen.end());
    ASSERT_NE(at256 + 2, seen.end());
    EXPECT_EQ(*(at256 + 1), 0);
    EXPECT_EQ(*(at256 + 2), 1);
    // 0 means yes here: sending and storing a message match, reading one does not.
    EXPECT_EQ(at_cmd_is_smssw("AT+CMGS=5\rbody\x1a"), 0);
    EXPECT_EQ(at_cmd_is_smssw("AT+CMGW=5"), 0);
    EXPECT_EQ(at_cmd_is_smssw("AT+CMGR=1"), -1);
    EXPECT_EQ(at_cmd_is_smssw(nullptr), -1);
}

TEST(Transactions, SaveFileNames)
{
    // With an empty root the expected path can be written out literally.
    clm_paths_init("");
    char path[512];
    ASSERT_TRUE(clm_save_file_path("^PNN:", path, sizeof path));
    EXPECT_STREQ(path, "/tmp/atrsp/PNN:");
    // A name is refused when nothing is left after the caret, or when it holds path parts, a blank
    // or a control character.
    for (const char *bad : {"", "^", "^../x", "^a/b", "^..", "^a b", "^x\x01"})
        EXPECT_FALSE(clm_save_file_path(bad, path, sizeof path)) << bad;
}

}  // namespace

namespace {

TEST(Probe, PortMap)
{
    // A key counts when a colon and a digit follow it, and the digit becomes the ttyUSB number.
    // Missing ports leave no line, and the TYPE part is skipped.
    const std::pair<const char *, const char *> cases[] = {
        {"^GETPORTMODE: TYPE: WCDMA: generic,MDM:0,DIAG:1,PCUI:2",
         "modem:ttyUSB0\nvoice:ttyUSB1\npcui:ttyUSB2\n"},
        {"^GETPORTMODE: MDM:0,PCUI:2", "modem:ttyUSB0\npcui:ttyUSB2\n"},
        // The character after the key must be inside the answer.
        {"^GETPORTMODE: PCUI:3,MDM", "pcui:ttyUSB3\n"},
        {"^GETPORTMODE: DIAG:", ""},
        {"ERROR", ""},
    };
    for (auto [answer, map] : cases) {
        // Not initialised, so the rows with an empty map also show that the function writes a
        // terminator when it finds no port.
        char out[128];
        clm_probe_port_map(answer, out, sizeof out);
        EXPECT_STREQ(out, map) << answer;
    }
}

}  // namespace

namespace {

TEST(Events, TicksNeverPileUpTimerEvents)
{
    at_event_init();
    g_handshake_ticks = 0;
    g_tick_count = 0;
    // Calls the handler directly, without real signals. With one event for each tick, 35 ticks
    // would overflow the ring, which holds 31.
    for (int i = 0; i < 35; i++)
        at_timer_callback(SIGALRM);
    at_time_handle(42);
    EXPECT_EQ(g_tick_count, 35);
    EXPECT_EQ(g_handshake_ticks, 5);
    EXPECT_EQ(at_event_read(), AT_TIMER_E);
    EXPECT_EQ(at_event_read(), AT_NO_E);
    // Once the waiting event has been read, the next call may queue a new one, even without
    // another tick.
    at_time_handle(42);
    EXPECT_EQ(at_event_read(), AT_TIMER_E);
}

}  // namespace

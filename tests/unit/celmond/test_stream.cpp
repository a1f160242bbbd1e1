// The command port's receive ring and line builder, fed through a pipe.
#include "celmond.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class Stream : public ::testing::Test {
protected:
    void SetUp() override
    {
        clm_paths_init("/nonexistent-celmond-root");
        ASSERT_EQ(pipe(fds), 0);
        clm_stream_reset(&s);
        s.rd = s.wr = -1;  // unset: the first read sets them up
        clm_line_reset(&lb);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
    }
    // Writes `chunk`, runs one reading step, then takes all complete lines.
    std::vector<std::string> feed(const std::string &chunk)
    {
        EXPECT_EQ(write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        std::vector<std::string> lines;
        for (;;) {
            clm_read r = rec_to_stream(fds[0], &s);
            if (r == clm_read::parse_first) {
                drain(lines);
                continue;
            }
            EXPECT_EQ(r, clm_read::appended);
            break;
        }
        drain(lines);
        return lines;
    }
    void drain(std::vector<std::string> &lines)
    {
        while (clm_stream_getline(&s, &lb)) {
            lines.emplace_back(lb.line);
            lb.line[0] = 0;
        }
    }
    int fds[2];
    clm_stream s;
    clm_line_builder lb;
};

struct line_case {
    const char *name;
    std::vector<std::string> chunks;  // one read each
    std::vector<std::string> lines;   // all complete lines, in order
};

TEST_F(Stream, LineTable)
{
    const line_case cases[] = {
        {"framed answer", {"\r\n+CSQ: 20,99\r\n\r\nOK\r\n"}, {"+CSQ: 20,99", "OK"}},
        {"CR and LF in two reads", {"O", "K\r", "\n"}, {"OK"}},
        {"CR then another byte", {"A\rB\r\n"}, {"AB"}},
        {"bare LF stays in the line", {"A\nB\r\n"}, {"A\nB"}},
        {"echo ends in CR CR LF", {"AT+CSQ\r\r\n+CSQ: 9,99\r\n"}, {"AT+CSQ", "+CSQ: 9,99"}},
        {"partial line completed later", {"\r\n+CO", "PS: 0\r", "\n\r\nOK\r\n"},
         {"+COPS: 0", "OK"}},
        {"prompt without terminator", {"\r\n> "}, {}},
    };
    for (const auto &c : cases) {
        SetUp();
        std::vector<std::string> got;
        for (const auto &chunk : c.chunks)
            for (auto &l : feed(chunk))
                got.push_back(l);
        EXPECT_EQ(got, c.lines) << c.name;
        TearDown();
    }
}

TEST_F(Stream, EmptyRingAndNullChecks)
{
    char ch;
    clm_stream_reset(&s);
    EXPECT_EQ(at_sm_is_rcv_buf_empty(&s), 0);
    EXPECT_EQ(clm_stream_getchar(&s, &ch), -1);
    EXPECT_EQ(at_sm_is_rcv_buf_empty(nullptr), -1);
    EXPECT_EQ(clm_stream_getline(&s, &lb), 0);
}

TEST_F(Stream, EndOfFileMeansGone)
{
    close(fds[1]);
    fds[1] = open("/dev/null", O_WRONLY);
    EXPECT_EQ(rec_to_stream(fds[0], &s), clm_read::gone);
}

TEST_F(Stream, ConsumedBytesAreCleared)
{
    feed("\r\nOK\r\n");
    for (int i = 0; i < s.wr; i++)
        EXPECT_EQ(s.data[i], 0) << i;
}

// A long burst in reads of up to 511 bytes wraps the ring many times; the
// wrap point and the parse-first rule must lose nothing.
TEST_F(Stream, BurstWrapsWithoutLoss)
{
    std::string burst;
    std::vector<std::string> want;
    for (int i = 0; i < 400; i++) {
        std::string line = "^DSFLOWRPT:" + std::to_string(i * 7919) + ",0000000A,0";
        want.push_back(line);
        burst += "\r\n" + line + "\r\n";
    }
    std::vector<std::string> got;
    int wraps = 0;
    for (std::size_t pos = 0; pos < burst.size();) {
        // Chunk sizes vary so that lines are split at every kind of place.
        std::size_t n = std::min<std::size_t>(burst.size() - pos, 97 + (pos * 31) % 415);
        int before = s.wr;
        for (auto &l : feed(burst.substr(pos, n)))
            got.push_back(l);
        if (s.wr < before)
            wraps++;
        EXPECT_LT(s.wr, CLM_RING_SIZE);
        pos += n;
    }
    EXPECT_GT(wraps, 3);
    EXPECT_EQ(got, want);
}

TEST_F(Stream, ParseFirstWhenReadPositionIsFar)
{
    // Fill to the wrap point without parsing.
    std::string chunk(CLM_READ_SIZE, 'x');
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(write(fds[1], chunk.data(), chunk.size()), CLM_READ_SIZE);
        ASSERT_EQ(rec_to_stream(fds[0], &s), clm_read::appended);
    }
    ASSERT_GE(s.wr, CLM_RING_WRAP);
    // Parse most of it: the read position moves past 512.
    char ch;
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(clm_stream_getchar(&s, &ch), 0);
    ASSERT_EQ(write(fds[1], "y\r\n", 3), 3);
    EXPECT_EQ(rec_to_stream(fds[0], &s), clm_read::parse_first);
    EXPECT_EQ(s.wr, 0);
    // Everything buffered is still there, then the new data.
    int left = 0;
    while (clm_stream_getchar(&s, &ch) == 0)
        if (ch)
            left++;
    EXPECT_EQ(left, 4 * CLM_READ_SIZE - 600);
    EXPECT_EQ(rec_to_stream(fds[0], &s), clm_read::appended);
    EXPECT_EQ(clm_stream_getchar(&s, &ch), 0);
    EXPECT_EQ(ch, 'y');
}

}  // namespace

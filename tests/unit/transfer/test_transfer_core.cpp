// The transfer clients' shared helpers: range settings, refused bytes,
// secrets taken out of the argument vector, the copy loops and gzip output,
// and numeric hosts.
#include "libvx.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// Checks the helpers against real descriptors, pipes, a temporary gzip file and signals. SetUp
// resets the shared transfer globals before each test, so settings made in one do not reach the
// next. Calls that end the process run inside EXPECT_EXIT, in a child whose exit status and error
// text are matched.
struct TransferCore : ::testing::Test {
    void SetUp() override
    {
        // This name is the "wget: " prefix that the error texts below expect.
        applet_name = "wget";
        xfunc_error_retval = TRANSFER_ERR_OTHER;
        transfer_globals_init();
    }
};

TEST_F(TransferCore, InitialValues)
{
    transfer_globals &g = transfer_g();
    // For the range end and the size limit, -1 stands for "not set", since 0 is a value the
    // settings can produce.
    EXPECT_EQ(g.end_pos, -1);
    EXPECT_EQ(g.max_size, -1);
    EXPECT_EQ(g.watchdog, -1);
    EXPECT_EQ(g.compress, 0);
    EXPECT_EQ(g.bind_addr, nullptr);
}

TEST_F(TransferCore, RangeSettings)
{
    // The columns are start, length, size limit and compression. With both start and length the
    // end is start + length - 1: 100 and 50 give 149. A length alone is stored unchanged, a start
    // alone gives 0, and an unreadable start counts as 0, so "x" with 10 gives 9.
    struct {
        const char *b, *e, *m;
        bool c;
        int32_t end_pos, max_size, compress;
    } rows[] = {
        {nullptr, nullptr, nullptr, false, -1, -1, 0},
        {"100", "50", nullptr, false, 149, -1, 0},
        {nullptr, "100", nullptr, false, 100, -1, 0},
        {"100", nullptr, nullptr, false, 0, -1, 0},
        {"abc", nullptr, "0", true, 0, 0, 1},
        {"0", "1", "4096", false, 0, 4096, 0},
        {"x", "10", nullptr, false, 9, -1, 0},
    };
    for (const auto &r : rows) {
        // Resets the globals so that a value left by the previous row cannot satisfy a check.
        transfer_globals_init();
        transfer_set_range(r.b, r.e, r.m, r.c);
        transfer_globals &g = transfer_g();
        EXPECT_EQ(g.end_pos, r.end_pos) << (r.b ? r.b : "-") << " " << (r.e ? r.e : "-");
        EXPECT_EQ(g.max_size, r.max_size);
        EXPECT_EQ(g.compress, r.compress);
        // This compares pointers, not text: the globals keep the caller's strings, which must
        // outlive them.
        EXPECT_EQ(g.start_text, r.b);
        EXPECT_EQ(g.length_text, r.e);
    }
}

// A length must be a positive number. In the last case the end would be 3999999999, above the
// 32-bit maximum of 2147483647.
TEST_F(TransferCore, RangeUsageErrors)
{
    for (const char *e : {"0", "-5", "abc"})
        EXPECT_EXIT(transfer_set_range(nullptr, e, nullptr, false), ::testing::ExitedWithCode(243), "Usage") << e;
    // An end that does not fit 32 bits is no range either.
    EXPECT_EXIT(transfer_set_range("2000000000", "2000000000", nullptr, false), ::testing::ExitedWithCode(243),
                "Usage");
}

TEST_F(TransferCore, RefusedBytes)
{
    // A null string is accepted. Spaces and bytes above 127 pass too; control characters and 0x7f
    // do not, as a CR LF in a path could start a header line of its own.
    transfer_refuse_control_bytes(nullptr, "x");
    transfer_refuse_control_bytes("/plain/path?a=b c~\xc3\xa9", "remote path");
    for (const char *bad : {"/a\r\nX: y", "a\tb", "a\x7f", "\x01"})
        EXPECT_EXIT(transfer_refuse_control_bytes(bad, "remote path"), ::testing::ExitedWithCode(243),
                    "^wget: invalid character in remote path\n$");
}

TEST_F(TransferCore, SecretLeavesArgument)
{
    char arg[] = "TopSecret";
    char *copy = transfer_take_secret_arg(arg);
    EXPECT_STREQ(copy, "TopSecret");
    // All ten bytes are compared, terminator included, so no tail of the secret may remain in the
    // argument.
    EXPECT_EQ(std::string(arg, sizeof(arg)), std::string(sizeof(arg), '\0'));
    free(copy);
    EXPECT_EQ(transfer_take_secret_arg(nullptr), nullptr);
}

// A pipe with `data` written and the writing end closed.
int pipe_with(const std::string &data)
{
    // The data is written before anyone reads, so it must fit the pipe's buffer or the write would
    // block. Closing the writing end lets the reader reach end of file; the caller closes the
    // returned end.
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(p[1]);
    return p[0];
}

std::string temp_path(const char *tag)
{
    return std::string("/tmp/vx-unit-transfer-") + tag + "-" + std::to_string(getpid());
}

TEST_F(TransferCore, CopyLoops)
{
    std::string big(10000, 'x');
    // The pattern runs through all 256 byte values, zero included, so the copy cannot rely on text
    // handling.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7);
    // A count of 0 copies until end of file. Any other count is an upper limit: asking for 10 of
    // "abcd" returns 4.
    struct {
        std::string input;
        long count;
        long result;
    } rows[] = {
        {"abcd", 10, 4}, {big, 0, 10000}, {big, 4097, 4097}, {"", 0, 0}, {big, 1, 1},
    };
    for (const auto &r : rows) {
        int src = pipe_with(r.input);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        // The pipe holds 64 KiB: enough for every row.
        EXPECT_EQ(xem_copy_fd_with_timeout(src, out[1], r.count), r.result);
        // Without this close, full_read would wait forever for the rest of its 20000 bytes.
        close(out[1]);
        std::string got(20000, '\0');
        ssize_t n = full_read(out[0], got.data(), got.size());
        EXPECT_EQ(got.substr(0, n), r.input.substr(0, r.result));
        close(src);
        close(out[0]);
        EXPECT_EQ(transfer_g().watchdog, -1);
    }
    int src = pipe_with(big);
    EXPECT_EQ(xem_copy_fd_with_timeout(src, -1, 0), 10000);  // read and discarded
    close(src);
    EXPECT_EQ(xem_copy_fd_with_timeout(-1, 1, 0), -1);
    transfer_out none = {-1, nullptr};
    EXPECT_EQ(xem_copy_to_zipfile(-1, &none, 0), -1);
    // A null target is an error here, whereas the plain copy takes descriptor -1 as "discard".
    src = pipe_with("x");
    EXPECT_EQ(xem_copy_to_zipfile(src, nullptr, 0), -1);
    close(src);
}

TEST_F(TransferCore, CopyErrorsAreReported)
{
    int src = pipe_with("data");
    // On Linux each write to /dev/full fails with "no space left", which forces the write error.
    int devfull = open("/dev/full", O_WRONLY);
    ASSERT_GE(devfull, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xem_copy_fd_with_timeout(src, devfull, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wget: write error: No space left on device\n");
    close(devfull);
    close(src);
    // A directory can be opened for reading, but read on it fails, which forces the read error.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xem_copy_fd_with_timeout(dir, -1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wget: read error: Is a directory\n");
    close(dir);
}

TEST_F(TransferCore, GzipOutput)
{
    // The text is 108890 bytes, more than a pipe holds. The first 60000 go through the copy loop
    // and the other 48890 straight to xem_zip_write, so both must append to one stream.
    std::string data;
    for (int i = 0; i < 20000; i++)
        data += std::to_string(i) + ",";
    std::string path = temp_path("gz");
    transfer_g().compress = 1;
    transfer_out out = {-1, gzopen(path.c_str(), "wb9")};
    ASSERT_NE(out.gz, nullptr);
    int src = pipe_with(data.substr(0, 60000));
    EXPECT_EQ(xem_copy_to_zipfile(src, &out, 0), 60000);
    close(src);
    EXPECT_EQ(xem_zip_write(&out, data.data() + 60000, static_cast<long>(data.size() - 60000)),
              static_cast<long>(data.size() - 60000));
    // Closing flushes the pending data and writes the gzip trailer, so it must come before the
    // file is read back.
    ASSERT_EQ(gzclose(static_cast<gzFile>(out.gz)), Z_OK);

    gzFile in = gzopen(path.c_str(), "rb");
    // Ten spare bytes let surplus output show up as a mismatch.
    std::string back(data.size() + 10, '\0');
    int n = gzread(in, back.data(), static_cast<unsigned>(back.size()));
    gzclose(in);
    unlink(path.c_str());
    EXPECT_EQ(back.substr(0, n), data);
}

TEST_F(TransferCore, NumericHosts)
{
    struct {
        const char *host, *out;
        int v6;
    } rows[] = {
        {"fe80::1", "fe80::1", 1}, {"192.168.1.1", "192.168.1.1", 0}, {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 1},
    };
    for (const auto &r : rows) {
        char out[64];
        // The filler makes a missing terminator visible.
        memset(out, 'z', sizeof(out));
        int v6 = -1;
        EXPECT_EQ(XEM_TransHostname2IP(r.host, out, sizeof(out), &v6), 1) << r.host;
        EXPECT_STREQ(out, r.out);
        EXPECT_EQ(v6, r.v6);
    }
    char out[64];
    int v6 = 7;
    EXPECT_EQ(XEM_TransHostname2IP(nullptr, out, sizeof(out), &v6), 0);
    // A null host leaves the flag untouched.
    EXPECT_EQ(v6, 7);
}

TEST_F(TransferCore, WatchdogTicks)
{
    // Counting down, leaving a negative value alone, and the fatal end.
    transfer_globals &g = transfer_g();
    // Keeps the SIGALRM handling found on entry, put back at the end, so later tests do not
    // inherit a changed handler.
    struct sigaction old;
    sigaction(SIGALRM, nullptr, &old);
    g.watchdog = 2;
    transfer_watchdog_tick(SIGALRM);
    EXPECT_EQ(g.watchdog, 1);
    g.watchdog = -1;
    transfer_watchdog_tick(SIGALRM);
    EXPECT_EQ(g.watchdog, -1);
    // Cancels any alarm still pending, which could otherwise strike the test process itself.
    alarm(0);
    // The child sets the counter to 0 after the alarm is set up, then sleeps in pause. The next
    // tick finds it used up and ends the process with status 242.
    EXPECT_EXIT(
        {
            xem_setup_alarm();
            g.watchdog = 0;
            pause();
        },
        ::testing::ExitedWithCode(242), "^wget: Transfer timeout!\n\n$");
    sigaction(SIGALRM, &old, nullptr);
}

}  // namespace

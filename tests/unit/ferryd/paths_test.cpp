// Path mapping and character-set conversion.
#include "ferryd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs one mapping with cwd installed in the global current_dir, which ferryd_cwd_mappath has no
// parameter for. The result is a heap string that is copied and freed here; a null result becomes
// "(null)" so that it can be compared as text.
std::string map(const char *cwd, const char *arg)
{
    free(current_dir);
    current_dir = cwd ? strdup(cwd) : nullptr;
    char *p = ferryd_cwd_mappath(arg);
    std::string s = p ? p : "(null)";
    free(p);
    free(current_dir);
    // Cleared after the free, so that the next call's free(current_dir) does not release the same
    // block twice.
    current_dir = nullptr;
    return s;
}

TEST(Paths, Mapping)
{
    // The ".." steps are resolved on the text and stop at the root: "/a" with
    // "../../../etc/passwd" gives "/etc/passwd". A trailing slash in the argument survives, and an
    // empty argument adds one.
    struct {
        const char *cwd, *arg, *want;
    } cases[] = {
        {"/sda1/music", "..", "/sda1"},
        {"/sda1/music", "../x/./y", "/sda1/x/y"},
        {"/sda1/music", "/../etc", "/etc"},
        {"/sda1/music", "dir/", "/sda1/music/dir/"},
        {"/", "..", "/"},
        {"/", "../../..", "/"},
        {"/a", "../../../etc/passwd", "/etc/passwd"},
        {"/sda1", "", "/sda1/"},
        {"/sda1", "a//b", "/sda1/a/b"},
        {"/sda1/", "..", "/"},
        {"/a/b", "/x/../..", "/"},
    };
    for (auto &c : cases)
        EXPECT_EQ(map(c.cwd, c.arg), c.want) << c.cwd << " + " << c.arg;
}

// In these tests code 0 stands for UTF-8 and 1 for Latin-1. Input is passed as a C string, so it
// ends at its first zero byte.
std::string conv(int from, int to, const std::string &in)
{
    char *p = conv_charset(from, to, in.c_str());
    std::string s = p ? p : "(null)";
    free(p);
    return s;
}

TEST(Charset, Latin1ToUtf8)
{
    EXPECT_EQ(conv(1, 0, "abc"), "abc");
    EXPECT_EQ(conv(1, 0, "caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(conv(1, 0, "\xff\x80"), "\xc3\xbf\xc2\x80");
    // 256 characters of two output bytes each give 512; one character more is refused, even in
    // plain ASCII.
    EXPECT_EQ(conv(1, 0, std::string(256, '\xe9')).size(), 512u);
    EXPECT_EQ(conv(1, 0, std::string(257, 'a')), "(null)");
    EXPECT_EQ(conv(1, 1, "a"), "(null)");
}

TEST(Charset, Utf8ToLatin1)
{
    struct {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xe9"},
        {"\xe2\x82\xac", "\xac"},              // U+20AC: its low byte
        {"a\xc4\x80z", "a?z"},                 // U+0100: low byte 0 is not a terminator
        {"\xf0\x9f\x98\x80", "\x3d\x00"},      // a surrogate pair: D83D DE00
        {"\xc3", "(null)"},                    // cut off
        {"\xc0\x80", "(null)"},                // over-long
        {"\xe0\x80\xaf", "(null)"},
        {"\xff", "(null)"},
        {"\xc3\x28", "(null)"},                // wrong continuation
        {"\xf4\x90\x80\x80", "(null)"},        // above U+10FFFF
    };
    for (auto &c : cases) {
        std::string want = c.want;
        // The table's literal ends at its embedded zero, leaving just "=". The real expectation is
        // the low bytes of D83D and DE00: 3D, then 00 written as '?'.
        if (c.in == "\xf0\x9f\x98\x80")
            want = "\x3d?";
        EXPECT_EQ(conv(0, 1, c.in), want) << c.in;
    }
    // In this direction long input is cut to 256 characters instead of being refused.
    EXPECT_EQ(conv(0, 1, std::string(300, 'a')).size(), 256u);
}

}  // namespace

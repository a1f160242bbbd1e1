// The number parsers (errno-reporting and dying forms, in the target's
// 32-bit width), the word lookup, the file-mode parser and the escape
// decoder.
#include "libvx.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// ---- vx_strtoul / vx_strtol -------------------------------------------------

struct strto_case {
    const char *text;
    int base;
    // Wide enough for both 4294967295 and -2147483648, so one struct serves the unsigned and the
    // signed table.
    long long value;
    // Expected errno after the call; 0 means the whole text was one valid number.
    int err;
    int end;  // offset of *endp
};

TEST(Numbers, StrtoulTable)
{
    // What follows the digits decides the result. Nothing left gives errno 0; a separator such as
    // ' ' or ':' keeps the value but sets EINVAL; a letter discards the value and gives all ones
    // with ERANGE. So "12:34" yields 12 with the end at offset 2, while "12a" yields 0xffffffff
    // with the same end. A text that does not begin with a digit of the base fails with the end at
    // offset 0.
    const strto_case cases[] = {
        {"12", 10, 12, 0, 2},
        {"12 ", 10, 12, EINVAL, 2},
        {"12:34", 10, 12, EINVAL, 2},
        {"12a", 10, 0xffffffff, ERANGE, 2},
        {" 12", 10, 0xffffffff, ERANGE, 0},
        {"+12", 10, 0xffffffff, ERANGE, 0},
        {"-1", 10, 0xffffffff, ERANGE, 0},
        {"", 10, 0xffffffff, ERANGE, 0},
        {"z", 10, 0xffffffff, ERANGE, 0},
        {"ff", 16, 255, 0, 2},
        {"0x1f", 0, 31, 0, 4},
        {"017", 0, 15, 0, 3},
        {"4294967295", 10, 4294967295LL, 0, 10},
        // The target's unsigned long is 32 bits wide.
        {"4294967296", 10, 4294967295LL, ERANGE, 10},
        {"99999999999999999999", 10, 4294967295LL, ERANGE, 20},
        {"4294967296,", 10, 0xffffffff, ERANGE, 10},
    };
    for (const strto_case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
        char *end = nullptr;
        // No row expects EIO, so a row with err 0 passes only if the parser clears errno itself.
        errno = EIO;
        unsigned long v = vx_strtoul(c.text, &end, c.base);
        EXPECT_EQ(errno, c.err);
        // The failure value is 32 one-bits even where unsigned long has 64; a 64-bit all-ones
        // result would turn into -1 here and fail.
        EXPECT_EQ((long long)v, c.value);
        EXPECT_EQ(end - c.text, c.end);
        errno = EIO;
        EXPECT_EQ((long long)vx_strtoul(c.text, nullptr, c.base), c.value);  // null end pointer
        EXPECT_EQ(errno, c.err);
    }
}

TEST(Numbers, StrtolTable)
{
    // A minus is accepted, but a plus or a leading space is not. A lone "-" leaves the end at 0,
    // before the sign. Plain overflow sticks at the limit on its own side, 2147483647 or
    // -2147483648. With a separator after it, as in "2147483648 ", the result is the general
    // failure value -1, still with ERANGE rather than EINVAL.
    const strto_case cases[] = {
        {"-5", 10, -5, 0, 2},
        {"-5/", 10, -5, EINVAL, 2},
        {"42", 10, 42, 0, 2},
        {"-", 10, -1, ERANGE, 0},
        {"+5", 10, -1, ERANGE, 0},
        {" 5", 10, -1, ERANGE, 0},
        {"5x", 10, -1, ERANGE, 1},
        {"-ff", 16, -255, 0, 3},
        {"2147483647", 10, 2147483647LL, 0, 10},
        {"-2147483648", 10, -2147483648LL, 0, 11},
        // The target's long is 32 bits wide.
        {"2147483648", 10, 2147483647LL, ERANGE, 10},
        {"-2147483649", 10, -2147483648LL, ERANGE, 11},
        {"2147483648 ", 10, -1, ERANGE, 10},
    };
    for (const strto_case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        char *end = nullptr;
        errno = EIO;
        long v = vx_strtol(c.text, &end, c.base);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(end - c.text, c.end);
    }
}

// ---- xatoul family ------------------------------------------------------------

enum class xato { ul, u16, i_u, range10_20 };

// Turns the tag in a table row into a call, so that the accepting and the dying test can share
// plain data rows. Results are widened to unsigned long, which holds the largest expected value,
// 4294967295.
unsigned long call_xato(xato f, const char *s)
{
    switch (f) {
    case xato::ul:
        return xatoul(s);
    case xato::u16:
        return xatou16(s);
    case xato::i_u:
        return xatoi_u(s);
    case xato::range10_20:
        // Both bounds are inclusive: 10 and 20 pass, 9 and 21 die.
        return xatoul_range(s, 10, 20);
    }
    // Reached only for a value outside the enumerators; it keeps the function from ending without
    // a return value.
    return 0;
}

TEST(Numbers, XatoulAccepts)
{
    // Most rows sit on the last value that still passes, such as 65535 for u16; the next value up
    // is in the dying test's table.
    const struct {
        xato f;
        const char *text;
        unsigned long value;
    } cases[] = {
        {xato::ul, "0", 0},
        {xato::ul, "4294967295", 4294967295UL},
        {xato::ul, "007", 7},
        {xato::u16, "65535", 65535},
        {xato::i_u, "2147483647", 2147483647UL},
        {xato::range10_20, "10", 10},
        {xato::range10_20, "20", 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        errno = EIO;  // a clean conversion leaves errno as it was
        EXPECT_EQ(call_xato(c.f, c.text), c.value);
        EXPECT_EQ(errno, EIO);
    }
}

TEST(Numbers, XatoulDiesWithExactMessage)
{
    // Two messages are possible. A text that parses but lies outside the limits gets the range
    // message, and a text that is not a plain decimal number of at most 32 bits gets "invalid
    // number". That is why u16 reports 65536 as out of range but 99999999999 as invalid, and why
    // "0x10" fails even though its digits are valid hex.
    const struct {
        xato f;
        const char *text;
        const char *message;
    } cases[] = {
        {xato::u16, "65536", "cat: number 65536 is not in 0..65535 range\n"},
        {xato::i_u, "2147483648", "cat: number 2147483648 is not in 0..2147483647 range\n"},
        {xato::range10_20, "9", "cat: number 9 is not in 10..20 range\n"},
        {xato::range10_20, "21", "cat: number 21 is not in 10..20 range\n"},
        {xato::ul, "-1", "cat: invalid number '-1'\n"},
        {xato::ul, "1k", "cat: invalid number '1k'\n"},
        {xato::ul, "+1", "cat: invalid number '+1'\n"},
        {xato::ul, " 1", "cat: invalid number ' 1'\n"},
        {xato::ul, "", "cat: invalid number ''\n"},
        {xato::ul, "0x10", "cat: invalid number '0x10'\n"},
        // Past 32 bits the target's strtoul overflows: invalid, not a range.
        {xato::ul, "4294967296", "cat: invalid number '4294967296'\n"},
        {xato::u16, "99999999999", "cat: invalid number '99999999999'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The block runs in a child process, so applet_name stays unchanged in the test program.
        // The exit(0) turns a wrongly accepted text into a wrong exit status. The explicit Matcher
        // compares the whole of stderr for equality; a bare string would be taken as a regular
        // expression.
        EXPECT_EXIT(
            {
                applet_name = "cat";
                call_xato(c.f, c.text);
                exit(0);
            },
            testing::ExitedWithCode(1), testing::Matcher<const std::string &>(c.message));
    }
}

TEST(Numbers, XatoulExitStatusIsTheApplets)
{
    // The exit status comes from the global xfunc_error_retval, set here in the child only, so the
    // other tests keep their status of 1.
    EXPECT_EXIT(
        {
            applet_name = "wget";
            xfunc_error_retval = 243;
            xatoul("x");
        },
        testing::ExitedWithCode(243), testing::Matcher<const std::string &>("wget: invalid number 'x'\n"));
}

// ---- index_in_strings -----------------------------------------------------------

TEST(Numbers, IndexInStrings)
{
    // Words are packed one after another, each ended by a NUL. The last written NUL plus the one
    // the literal adds form an empty word that ends the list, which is why the key "" is not
    // found. The index counts words, not bytes: "delete" starts at byte 8 but has index 2.
    // Prefixes such as "de" do not match.
    static const char words[] = "add\0del\0delete\0";
    const struct {
        const char *key;
        int index;
    } cases[] = {
        {"add", 0}, {"del", 1}, {"delete", 2}, {"de", -1}, {"Del", -1}, {"deletes", -1}, {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(index_in_strings(words, c.key), c.index) << c.key;
    // An empty literal is a list that ends at once.
    EXPECT_EQ(index_in_strings("", "x"), -1);
}

// ---- vx_parse_mode --------------------------------------------------------------

struct mode_case {
    const char *text;
    mode_t start;
    mode_t mask;  // file-creation mask during the call
    int ok;
    mode_t result;  // ignored when !ok: the mode must stay at start
};

TEST(Mode, ParseTable)
{
    // Without u, g, o or a, the mask filters the bits: "+w" on 0444 under mask 022 adds only 0200
    // and gives 0644, while under mask 0 it gives 0666. With a named class the mask is ignored, so
    // "go=u" gives 0777 even under 077. "+X" adds execute only to a directory or where some
    // execute bit is already set. Operators can be chained: "u+rw-x" takes 0100 to 0700 and then
    // to 0600. Octal text may not exceed 07777.
    const mode_case cases[] = {
        {"u+x,go-w", 0644, 022, 1, 0744},
        {"=r", 0644, 022, 1, 0444},
        {"a=", 0755, 022, 1, 0},
        {"g=u", 0750, 022, 1, 0770},
        {"go=u", 0700, 077, 1, 0777},
        {"u=g", 0750, 022, 1, 0550},
        {"u+rw-x", 0100, 022, 1, 0600},
        {"+w", 0444, 022, 1, 0644},
        {"+w", 0444, 0, 1, 0666},
        {"-r", 0644, 022, 1, 0200},
        {"u+s,+t", 0755, 022, 1, 05755},
        {"a-s", 06755, 022, 1, 0755},
        {"+X", 0644, 022, 1, 0644},
        {"+X", 0744, 022, 1, 0755},
        {"+X", S_IFDIR | 0644, 022, 1, S_IFDIR | 0755},
        {"u+x", S_IFREG | 0644, 022, 1, S_IFREG | 0744},  // file type kept
        {"0755", S_IFREG | 0644, 022, 1, 0755},           // file type dropped
        {"07777", 0, 022, 1, 07777},
        {"0", 0644, 022, 1, 0},
        {"", 0644, 022, 1, 0644},
        {",,", 0644, 022, 1, 0644},
        {"u+", 0644, 022, 1, 0644},
        {"u", 0644, 022, 0, 0},
        {"ug", 0644, 022, 0, 0},
        {"u,", 0644, 022, 0, 0},
        {"+q", 0644, 022, 0, 0},
        {"u+rq", 0644, 022, 0, 0},
        {"g=ur", 0644, 022, 0, 0},
        {"u+r,g", 0644, 022, 0, 0},
        {"8", 0644, 022, 0, 0},
        {"07777x", 0644, 022, 0, 0},
        {"10000", 0644, 022, 0, 0},
        {"0x7", 0644, 022, 0, 0},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        mode_t old_mask = umask(c.mask);
        mode_t mode = c.start;
        int ok = vx_parse_mode(c.text, &mode);
        // umask can only be read by setting it, so this one call both fetches what the parser left
        // behind and restores the process's own mask before any check runs.
        mode_t mask_after = umask(old_mask);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(mode, c.ok ? c.result : c.start) << std::oct << "got 0" << mode;
        EXPECT_EQ(mask_after, c.mask) << "the file-creation mask must not change";
    }
}

// ---- vx_process_escape_sequence -------------------------------------------------

TEST(Escape, DecodeTable)
{
    // Octal takes up to three digits, but only while the value fits in a byte: "400" would be 256,
    // so it stops after "40" and gives 32 with two characters used. Hex takes at most two digits
    // after the x. An unknown or empty escape gives the backslash itself and uses nothing, so the
    // caller sees the next character again as ordinary text.
    const struct {
        const char *text;  // what follows the backslash
        int value;         // as unsigned char
        int used;
    } cases[] = {
        {"101", 'A', 3},   {"x41", 'A', 3},   {"x4g", 4, 2},    {"xg", '\\', 0},
        {"400", 32, 2},    {"q", '\\', 0},    {"777", 077, 2},  {"1234", 0123, 3},
        {"0", 0, 1},       {"8", '\\', 0},    {"xFF", 255, 3},  {"xfff", 255, 3},
        {"x", '\\', 0},    {"", '\\', 0},     {"a", 7, 1},      {"b", 8, 1},
        {"f", 12, 1},      {"n", 10, 1},      {"r", 13, 1},     {"t", 9, 1},
        {"v", 11, 1},      {"\\", '\\', 1},   {"c", '\\', 0},   {"e", '\\', 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        const char *p = c.text;
        // Where plain char is signed, 255 would come back as -1 without the cast.
        EXPECT_EQ((unsigned char)vx_process_escape_sequence(&p), c.value);
        EXPECT_EQ(p - c.text, c.used);
    }
    // The overload for a modifiable pointer walks the same way.
    char buf[] = "x41rest";
    char *q = buf;
    EXPECT_EQ(vx_process_escape_sequence(&q), 'A');
    EXPECT_STREQ(q, "rest");
}

}  // namespace

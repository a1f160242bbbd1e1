// getopt32: option strings and rule strings against argument vectors. Each
// row gives the command line and either the expected usage exit or the
// mask, the stored arguments, counters and lists, and what is left from
// optind on.
#include "libvx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One slot per variable argument of getopt32. An expectation string says
// how the slot is read: "#N" a counter, "[a,b]" a list, "-" a null string,
// anything else the stored string.
union slot {
    char *str;
    llist_node *list;
    int count;
};
constexpr int max_slots = 4;

struct getopt_case {
    const char *what;
    const char *optstring;
    const char *rules;
    std::vector<std::string> args;  // after argv[0]
    bool usage;                     // expect the usage text and status 1
    uint32_t mask;
    std::vector<std::string> slots;
    std::vector<std::string> rest;  // argv[optind] onward
};

// An argument vector whose strings getopt32 may rewrite or consume.
struct arg_vector {
    std::vector<std::vector<char>> store;
    std::vector<char *> argv;

    explicit arg_vector(const std::vector<std::string> &args)
    {
        store.push_back({'c', 'a', 't', '\0'});
        for (const std::string &a : args)
            store.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
};

uint32_t run_getopt32(const getopt_case &c, char **argv, slot *slots)
{
    applet_name = "cat";
    opt_complementary = c.rules;
    return getopt32(argv, c.optstring, (void *)&slots[0], (void *)&slots[1], (void *)&slots[2],
                    (void *)&slots[3]);
}

std::string render_slot(const slot &s, const std::string &expect)
{
    if (!expect.empty() && expect[0] == '#')
        return "#" + std::to_string(s.count);
    if (!expect.empty() && expect[0] == '[') {
        std::string out = "[";
        for (llist_node *n = s.list; n; n = n->link)
            out += std::string(n->data) + (n->link ? "," : "");
        return out + "]";
    }
    return s.str ? s.str : "-";
}

const getopt_case cases[] = {
    // Plain option strings.
    {"letters and an argument", "ab:c", nullptr, {"-a", "-b", "x", "y"}, false, 0x3, {"x"}, {"y"}},
    {"cluster and attached argument", "ab:c", nullptr, {"-cabz"}, false, 0x7, {"z"}, {}},
    {"later argument overwrites", "ab:c", nullptr, {"-b", "x", "-b", "y"}, false, 0x2, {"y"}, {}},
    {"options after operands (permuted)", "ab", nullptr, {"x", "-b"}, false, 0x2, {}, {"x"}},
    {"'+' stops at the first operand", "+ab", nullptr, {"-a", "x", "-b"}, false, 0x1, {}, {"x", "-b"}},
    {"'--' ends the options", "ab", nullptr, {"--", "-a"}, false, 0x0, {}, {"-a"}},
    {"unknown option", "ab", nullptr, {"-z"}, true},
    {"missing argument", "ab:", nullptr, {"-b"}, true},
    {"'I::' declares one argument", "I::x", nullptr, {"-Ifoo", "-x"}, false, 0x3, {"foo"}, {}},
    {"bit 31 is the 32nd letter", "abcdefghijklmnopqrstuvwxyzABCDEFG", nullptr, {"-F"}, false, 0x80000000u, {}, {}},
    {"letters after the 32nd are ignored", "abcdefghijklmnopqrstuvwxyzABCDEFG", nullptr, {"-G"}, true},

    // Argument counts.
    {"=1 with none", "", "=1", {}, true},
    {"=1 with two", "", "=1", {"a", "b"}, true},
    {"=1 with one", "", "=1", {"a"}, false, 0, {}, {"a"}},
    {"-2 with one", "", "-2", {"a"}, true},
    {"-2 with three", "", "-2", {"a", "b", "c"}, false, 0, {}, {"a", "b", "c"}},
    {"?1 with two", "", "?1", {"a", "b"}, true},
    {"?1 with one", "", "?1", {"a"}, false, 0, {}, {"a"}},

    // Relations.
    {"XY: X also sets Y", "ab", "ab", {"-a"}, false, 0x3, {}, {}},
    {"f-i:i-f, -f -i", "fi", "f-i:i-f", {"-f", "-i"}, false, 0x2, {}, {}},
    {"f-i:i-f, -i -f", "fi", "f-i:i-f", {"-i", "-f"}, false, 0x1, {}, {}},
    {"q--v:v--q, -q -v", "qv", "q--v:v--q", {"-q", "-v"}, true},
    {"q--v:v--q, -v -v", "qv", "q--v:v--q", {"-v", "-v"}, false, 0x2, {}, {}},
    {"q--v rejects q after v", "qv", "q--v", {"-v", "-q"}, true},
    {"q--v accepts v after q", "qv", "q--v", {"-q", "-v"}, false, 0x3, {}, {}},
    {"x-x toggles: twice", "x", "x-x", {"-x", "-x"}, false, 0x0, {}, {}},
    {"x-x toggles: once", "x", "x-x", {"-x"}, false, 0x1, {}, {}},
    {"x-x toggles: three times", "x", "x-x", {"-xxx"}, false, 0x1, {}, {}},
    {"a?bc without b or c", "abc", "a?bc", {"-a"}, true},
    {"a?bc with c", "abc", "a?bc", {"-a", "-c"}, false, 0x5, {}, {}},
    {"a?bc without a", "abcd", "a?bc", {"-d"}, false, 0x8, {}, {}},
    {"rule letters that are no option", "ab", "zq:a-y", {"-a"}, false, 0x1, {}, {}},

    // Defaults, required sets, counters, lists.
    {"X- is set by default", "ab", "b-", {"-a"}, false, 0x3, {}, {}},
    {"X- may not be given", "ab", "b-", {"-b"}, true},
    {"X- may not be given even after it is cleared", "ab", "b-:a-b", {"-a", "-b"}, true},
    {"required set: none given", "gs", "g:s:?g--s:s--g", {}, true},
    {"required set: -g", "gs", "g:s:?g--s:s--g", {"-g"}, false, 0x1, {}, {}},
    {"required set: -g -s", "gs", "g:s:?g--s:s--g", {"-g", "-s"}, true},
    {"required set: -s -g", "gs", "g:s:?g--s:s--g", {"-s", "-g"}, true},
    {"counter and implication", "fqr:v", "=2:vv:vf", {"-vv", "-r", "x", "eth0", "script"}, false, 0xd,
     {"x", "#2"}, {"eth0", "script"}},
    {"counter on its own", "v", "vv", {"-vvv"}, false, 0x1, {"#3"}, {}},
    {"counter not given", "v", "vv", {}, false, 0x0, {"#0"}, {}},
    {"list option and toggle", "g:x", "x-x:g::", {"-g", "a", "-x", "-g", "b"}, false, 0x3, {"[a,b]"}, {}},

    // Argument forms.
    {"-- first word is options", "xvf:", "--", {"xvf", "file", "rest"}, false, 0x7, {"file"}, {"rest"}},
    {"-- leaves a dashed first word", "xvf:", "--", {"-v", "xvf"}, false, 0x2, {"-"}, {"xvf"}},
    {"- reads operands as options", "d:n:b", "-", {"-n", "3", "b"}, false, 0x6, {"-", "3"}, {""}},
    {"- with or without a leading dash", "d:n:b", "-", {"--", "-b"}, false, 0x4, {"-", "-"}, {""}},
    {"- rejects a letter that needs an argument", "d:n:b", "-", {"d"}, true},
    {"- rejects an unknown letter", "d:n:b", "-", {"bz"}, true},
};

// What a successful row leaves behind, as one line.
std::string render_result(const getopt_case &c, uint32_t mask, char **argv, const slot *slots)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%#x", mask);
    std::string out = std::string("mask=") + hex + (option_mask32 == mask ? "" : " (option_mask32 differs)");
    for (size_t i = 0; i < c.slots.size(); i++)
        out += " " + render_slot(slots[i], c.slots[i]);
    out += " |";
    for (int i = optind; argv[i]; i++)
        out += std::string(" '") + argv[i] + "'";
    return out + "\n";
}

std::string expected_result(const getopt_case &c)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%#x", c.mask);
    std::string out = std::string("mask=") + hex;
    for (const std::string &e : c.slots)
        out += " " + e;
    out += " |";
    for (const std::string &r : c.rest)
        out += " '" + r + "'";
    return out + "\n";
}

// Each row runs in a child of its own, so that a row that ends in the usage
// exit by mistake fails that row only; the child reports on stderr.
TEST(Getopt32, Table)
{
    for (const getopt_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&c] {
            arg_vector av(c.args);
            slot slots[max_slots] = {};
            uint32_t mask = run_getopt32(c, av.argv.data(), slots);
            std::string line = render_result(c, mask, av.argv.data(), slots);
            (void)!write(2, line.data(), line.size());
            exit(0);
        };
        if (c.usage)
            EXPECT_EXIT(run(), testing::ExitedWithCode(1), "\nUsage: cat ");
        else
            EXPECT_EXIT(run(), testing::ExitedWithCode(0),
                        testing::Matcher<const std::string &>(expected_result(c)));
    }
}

// The shell parses many command lines in one process: each call must start
// the system getopt afresh, including its ordering mode ("+") and its
// position inside a cluster of letters.
TEST(Getopt32, EachCallStartsAfresh)
{
    applet_name = "cat";
    opt_complementary = nullptr;

    arg_vector first({"x", "-b"});
    EXPECT_EQ(getopt32(first.argv.data(), "+ab"), 0u);
    EXPECT_EQ(optind, 1);

    arg_vector second({"x", "-b"});
    EXPECT_EQ(getopt32(second.argv.data(), "ab"), 0x2u);
    EXPECT_STREQ(second.argv[optind], "x");

    // Leave the system getopt in the middle of "-ab", as a caller of the
    // plain getopt may, then parse a different vector.
    arg_vector plain({"-ab"});
    optind = 1;
    ASSERT_EQ(getopt(2, plain.argv.data(), "ab"), 'a');
    arg_vector third({"-c"});
    EXPECT_EQ(getopt32(third.argv.data(), "abc"), 0x4u);
    EXPECT_EQ(optind, 2);
}

// opt_complementary stays as the applet set it.
TEST(Getopt32, RulesAreNotReset)
{
    applet_name = "cat";
    opt_complementary = "ab";
    arg_vector av({"-a"});
    EXPECT_EQ(getopt32(av.argv.data(), "ab"), 0x3u);
    EXPECT_STREQ(opt_complementary, "ab");
    opt_complementary = nullptr;
}

}  // namespace

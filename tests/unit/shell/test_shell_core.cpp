// Unit tests of the shell's pure pieces: 32-bit arithmetic, the quoting
// used by listings, variable buckets and names, mark removal, PATH
// candidates and the keyword and builtin tables.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "libvx.h"
#include "shell/shell.h"

using namespace ash;

namespace {

// Every shell error ends up here: the tests check that none happens.
struct ShellEnv : ::testing::Environment {
    void SetUp() override
    {
        // The arrays and the frame are static because params.array and exc_handler still point to
        // them after SetUp returns. The list passed as the environment holds just its null
        // terminator, so no variable of the calling process gets in through it.
        static char *no_env[] = {nullptr};
        static exc_frame top;
        if (setjmp(top.loc))
            abort();
        exc_handler = &top;
        init_vars(no_env);
        static char *no_args[] = {nullptr};
        params.array = no_args;
        arg0 = const_cast<char *>("sh");
    }
};
// The initializer registers the environment before main runs; gtest then owns the object and calls
// SetUp ahead of the first test, so the shell state is in place for the whole program.
const auto *env_registered = ::testing::AddGlobalTestEnvironment(new ShellEnv);

struct ArithCase {
    const char *expr;
    // Compared just when error is 0; in failing rows the 0 is a filler.
    int32_t value;
    int error;   // 0 ok, -1 syntax, -2 divide, -3 exponent, -4 recursion
};

// Rows fix precedence and 32-bit wrapping. Unary minus binds tighter than **, so -2**2 is
// (-2)*(-2) = 4; ** groups to the right, so 2**3**2 is 2**9 = 512. Shift counts use their low five
// bits: 1<<32 shifts by 0, 1<<-1 by 31. Prefixes choose the base: 010+0x10+10 is 8+16+10 = 34. In
// 5 & 3 | 8 ^ 1, & and ^ go before |: 1 | 9 = 9.
const ArithCase arith_cases[] = {
    {"2147483647+1", INT32_MIN, 0},
    {"-2**2", 4, 0},
    {"2**3**2", 512, 0},
    {"2**31", INT32_MIN, 0},
    {"3**40", 689956897, 0},
    {"2**-1", 0, -3},
    {"(-2147483647-1)/-1", INT32_MIN, 0},
    {"(-2147483647-1)%-1", 0, 0},
    {"1<<32", 1, 0},
    {"1<<-1", INT32_MIN, 0},
    {"-8>>1", -4, 0},
    {"-8>>33", -4, 0},
    {"4294967296", 0, 0},
    {"0x7fffffff+0x7fffffff", -2, 0},
    {"010+0x10+10", 34, 0},
    {"1/0", 0, -2},
    {"1%0", 0, -2},
    {"", 0, 0},
    {"  \t\n", 0, 0},
    {"1 + 2 * 3", 7, 0},
    {"(1 + 2) * 3", 9, 0},
    {"7 - 2 - 1", 4, 0},
    {"1 < 2 == 1", 1, 0},
    {"5 & 3 | 8 ^ 1", 9, 0},
    {"!0 + ~0", 0, 0},
    {"- -1", 1, 0},
    {"1 ? 2 : 3", 2, 0},
    {"0 ? 2 : 0 ? 3 : 4", 4, 0},
    {"1 ? 0 ? 5 : 6 : 7", 6, 0},
    {"1, 2, 3", 3, 0},
    {"1 +", 0, -1},
    {"* 2", 0, -1},
    {"(1", 0, -1},
    {"1)", 0, -1},
    {"1 2", 0, -1},
    {"1 ? 2", 0, -1},
    {"1 : 2", 0, -1},
    {"3 = 4", 0, -1},
    {"09", 0, -1},
    {"1 @ 2", 0, -1},
};

TEST(ShellArith, TableOfExpressions)
{
    for (const auto &c : arith_cases) {
        // 99 is none of the result codes, so a call that leaves err unwritten fails the
        // comparison.
        int err = 99;
        int32_t v = arith_eval(c.expr, &err);
        EXPECT_EQ(err, c.error) << c.expr;
        if (!c.error) {
            EXPECT_EQ(v, c.value) << c.expr;
        }
    }
}

TEST(ShellArith, VariablesAssignmentsAndRecursion)
{
    int err;
    // The value of a variable is evaluated as an expression of its own: (1+2)*3 = 9. Pasting the
    // text in place would give 1+2*3 = 7.
    var_set("ua", "1+2", 0);
    EXPECT_EQ(arith_eval("ua*3", &err), 9);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(arith_eval("ub=5, ub+=2, ub", &err), 7);
    EXPECT_STREQ(var_lookup("ub"), "7");
    // ub++ yields the old 7 and stores 8 before the right operand is read, hence 7 + 8 = 15.
    EXPECT_EQ(arith_eval("ub++ + ub", &err), 15);
    EXPECT_STREQ(var_lookup("ub"), "8");
    EXPECT_EQ(arith_eval("--ub", &err), 7);
    // The result is 0, yet the assignment on the right of && still takes place: uc holds 4
    // afterwards.
    EXPECT_EQ(arith_eval("0 && (uc=4)", &err), 0);
    EXPECT_STREQ(var_lookup("uc"), "4");
    EXPECT_EQ(arith_eval("no_such_var_here + 1", &err), 1);
    // A variable that names itself, then a cycle through two variables, must end with the
    // recursion code and not run on without end.
    var_set("ud", "ud", 0);
    arith_eval("ud", &err);
    EXPECT_EQ(err, -4);
    var_set("ue", "uf", 0);
    var_set("uf", "ue+1", 0);
    arith_eval("ue", &err);
    EXPECT_EQ(err, -4);
    arith_eval("2++", &err);
    EXPECT_EQ(err, -1);
}

// The result is copied into a std::string before the pop, since the pop gives up what was put on
// the shell stack after the mark.
std::string quoted(const char *s)
{
    stack_mark m;
    stk_mark_push(&m);
    std::string r = single_quote(s);
    stk_mark_pop(&m);
    return r;
}

TEST(ShellQuote, SingleQuoteRendering)
{
    EXPECT_EQ(quoted(""), "''");
    EXPECT_EQ(quoted("abc"), "'abc'");
    // A quote inside the text closes the single quotes and is put in double quotes: 'it' then "'"
    // then 's'. A leading quote leaves an empty '' in front, and adjacent quotes share one
    // double-quoted run.
    EXPECT_EQ(quoted("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(quoted("'a"), "''\"'\"'a'");
    EXPECT_EQ(quoted("a''"), "'a'\"''\"");
    EXPECT_EQ(quoted("a b\nc"), "'a b\nc'");
}

TEST(ShellVars, NamesAndAssignments)
{
    EXPECT_TRUE(is_name("_a1"));
    EXPECT_FALSE(is_name("1a"));
    EXPECT_FALSE(is_name(""));
    EXPECT_TRUE(is_assignment("x=1"));
    EXPECT_FALSE(is_assignment("=1"));
    EXPECT_FALSE(is_assignment("a-b=1"));
    const char *s = "abc=d";
    EXPECT_EQ(name_end(s), s + 3);
    // The comparison covers the name up to '=' and ignores the value, so A sorts before AB, and
    // "A=1" equals a bare "A".
    EXPECT_LT(var_name_cmp("A=1", "AB=0"), 0);
    EXPECT_EQ(var_name_cmp("A=1", "A"), 0);
}

TEST(ShellVars, ListInBucketOrderAndUnset)
{
    var_set("zq", "1", 0);
    var_set("aq", "2", 0);
    stack_mark m;
    stk_mark_push(&m);
    char **list = var_list(0, VAR_UNSET);
    // -1 means not found. Indexes, unlike pointers into the list, stay usable after the mark is
    // popped.
    int zq = -1, aq = -1;
    for (int i = 0; list[i]; i++) {
        if (strcmp(list[i], "zq=1") == 0)
            zq = i;
        if (strcmp(list[i], "aq=2") == 0)
            aq = i;
    }
    stk_mark_pop(&m);
    // Bucket of zq: ('z' << 4) + 'z' + 'q' = 2187, 2187 % 39 = 3; of aq: 1765 % 39 = 10.
    ASSERT_GE(zq, 0);
    ASSERT_GE(aq, 0);
    EXPECT_LT(zq, aq);
    // var_unset gives 0 on success, 2 for a variable that is already gone and 1 for a read-only
    // one.
    EXPECT_EQ(var_unset("aq"), 0);
    EXPECT_EQ(var_unset("aq"), 2);
    EXPECT_EQ(var_lookup("aq"), nullptr);
    var_set("rq", "1", VAR_READONLY);
    EXPECT_EQ(var_unset("rq"), 1);
    // With PATH unset, path_value yields an empty string, not null. PATH is then set again, so the
    // unset state does not outlast this test.
    EXPECT_EQ(var_unset("PATH"), 0);
    EXPECT_STREQ(path_value(), "");
    var_set("PATH", "/bin", 0);
    EXPECT_STREQ(path_value(), "/bin");
}

std::string unmarked(const char *text, int flags)
{
    stack_mark m;
    stk_mark_push(&m);
    // remove_marks takes a writable string, so the constant text is copied to the shell stack
    // first; the result is copied out before the pop.
    char *copy = stk_strdup(text);
    std::string r = remove_marks(copy, flags | RM_ALLOC);
    stk_mark_pop(&m);
    return r;
}

TEST(ShellExpand, RemoveMarks)
{
    // MARK_ESCAPE makes the next byte literal. Under RM_GLOB an escaped '*' becomes "\*" so that
    // pattern_match takes it literally, while an escaped '/' loses its mark and gets no backslash.
    const char esc_star[] = {'a', (char)MARK_ESCAPE, '*', 0};
    const char quoted_star[] = {(char)MARK_QUOTE, (char)MARK_ESCAPE, '*', (char)MARK_QUOTE, 0};
    const char esc_slash[] = {(char)MARK_ESCAPE, '/', 'x', 0};
    const char esc_high[] = {(char)MARK_ESCAPE, (char)0x84, 0};
    EXPECT_EQ(unmarked(esc_star, 0), "a*");
    EXPECT_EQ(unmarked(esc_star, RM_GLOB), "a\\*");
    EXPECT_EQ(unmarked(quoted_star, RM_GLOB), "\\*");
    EXPECT_EQ(unmarked(quoted_star, RM_GLOB | RM_QUOTED), "\\*");
    EXPECT_EQ(unmarked(esc_slash, RM_GLOB), "/x");
    EXPECT_EQ(unmarked(esc_high, 0), "\x84");
    EXPECT_EQ(unmarked("plain", RM_GLOB), "plain");
    EXPECT_TRUE(pattern_match("a\\*", "a*"));
    EXPECT_FALSE(pattern_match("a\\*", "ab"));
    EXPECT_TRUE(pattern_match("[!x]?", "ab"));
}

TEST(ShellSearch, PathCandidates)
{
    stack_mark m;
    stk_mark_push(&m);
    const char *path = "/bin::/usr/bin%builtin:rel";
    std::string got;
    // path_next moves path forward and returns null at the end. The empty component between the
    // two colons gives a bare "ls". The option text is not cut at the colon, so it shows as
    // "builtin:rel", though the next candidate still starts at "rel".
    while (char *c = path_next(&path, "ls")) {
        got += c;
        got += path_option ? std::string("[") + path_option + "]" : "";
        got += ";";
    }
    stk_mark_pop(&m);
    EXPECT_EQ(got, "/bin/ls;ls;/usr/bin/ls[builtin:rel];rel/ls;");
}

TEST(ShellTables, KeywordsAndBuiltins)
{
    EXPECT_GE(find_keyword("esac"), 0);
    EXPECT_GE(find_keyword("{"), 0);
    EXPECT_LT(find_keyword("echo"), 0);
    // Adding or removing a builtin means changing this number too.
    EXPECT_EQ(builtin_count, 38);
    ASSERT_NE(find_builtin("."), nullptr);
    ASSERT_NE(find_builtin("wait"), nullptr);
    EXPECT_TRUE(find_builtin("export")->flags & BI_SPECIAL);
    EXPECT_FALSE(find_builtin("cd")->flags & BI_SPECIAL);
    EXPECT_EQ(find_builtin("echo"), nullptr);
    EXPECT_EQ(find_builtin("test"), nullptr);
    EXPECT_EQ(find_builtin("["), nullptr);
}

}  // namespace

// Parse trees seen through the command text used by job listings, and the
// syntax errors the parser raises.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "libvx.h"
#include "shell/shell.h"

using namespace ash;

namespace {

// Parses the first command of text: "ok", or "error" for a syntax error
// (its message goes to /dev/null).
std::string parse_result(const char *text)
{
    stack_mark m;
    stk_mark_push(&m);
    std::string out = "ok";
    // The old handler must be back in place before frame goes out of scope, or a later error would
    // jump into a dead stack frame.
    exc_frame *saved = exc_handler;
    exc_frame frame;
    int saved_err = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(devnull);
    push_input_string(text);
    if (setjmp(frame.loc) == 0) {
        exc_handler = &frame;
        parse_next_command(0);
    } else {
        // The jump skips whatever would have lowered the counter again, so it is reset by hand.
        suppress_int = 0;
        out = "error";
    }
    exc_handler = saved;
    // An error can stop in the middle of the text; both resets drop the rest so that the next case
    // does not read it.
    parser_reset();
    reset_input();
    dup2(saved_err, 2);
    close(saved_err);
    stk_mark_pop(&m);
    return out;
}

// Sets no handler of its own, so the sources given to it must parse. The string from command_text
// belongs to the caller and is freed here.
std::string text_of(const char *text)
{
    stack_mark m;
    stk_mark_push(&m);
    push_input_string(text);
    std::string out;
    node *n = parse_next_command(0);
    char *t = command_text(n);
    out = t;
    free(t);
    parser_reset();
    reset_input();
    stk_mark_pop(&m);
    return out;
}

struct RenderCase {
    const char *src;
    const char *text;
};

// Redirections follow the words with their descriptor written out, and a leading assignment is
// left out. Function bodies, command substitutions and here-documents shrink to "...".
const RenderCase render_cases[] = {
    {"a b  c\n", "a b c"},
    {"a | b | c\n", "a | b | c"},
    {"a && b || c; d\n", "a && b || c; d"},
    {"x=1 a >f 2>&1 <g\n", "a 1>f 2>&1 0<g"},
    {"! a\n", "!a"},
    {"(a; b)\n", "(a; b)"},
    {"if a; then b; else c; fi\n", "if a; then b; else c; fi"},
    {"while a; do b; done\n", "while a; do b; done"},
    {"for i in 1 2; do b; done\n", "for i in 1 2; do b; done"},
    {"case x in a) b;; c) d;; esac\n", "case x in a) b;; c) d;; esac"},
    {"f() { a; }\n", "f() { ... }"},
    {"echo \"$x\" ${y:-z} $(cmd) $((1+2))\n", "echo \"${x}\" ${y:-z} $(...) $((1+2))"},
    {"cat <<E\nbody\nE\n", "cat 0<<..."},
};

TEST(ShellParse, CommandText)
{
    for (const auto &c : render_cases)
        EXPECT_EQ(text_of(c.src), c.text) << c.src;
}

TEST(ShellParse, SyntaxErrorsRaise)
{
    EXPECT_EQ(parse_result("echo ok\n"), "ok");
    // In turn: no "then", one closing parenthesis too few, an unclosed brace, input that ends
    // inside "case", and a loop variable that is not a name.
    EXPECT_EQ(parse_result("if true; :; fi\n"), "error");
    EXPECT_EQ(parse_result("echo $((1+2)\n"), "error");
    EXPECT_EQ(parse_result("echo ${x\n"), "error");
    EXPECT_EQ(parse_result("case x in\n"), "error");
    EXPECT_EQ(parse_result("for 1 in x; do :; done\n"), "error");
}

}  // namespace

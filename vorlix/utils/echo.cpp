// echo [-neE] [ARG...]: leading words made only of "-" and the letters n, e
// and E are options; the first other word and all after it are text.
#include "libvx.h"

namespace {

enum : unsigned { ECHO_NO_NEWLINE = 1, ECHO_ESCAPES = 2 };

// The option bits of a word like "-neE", or -1 if it is text.
int echo_option_word(const char *arg)
{
    if (arg[0] != '-' || arg[1] == '\0')
        return -1;
    int flags = 0;
    for (const char *p = arg + 1; *p; p++) {
        switch (*p) {
        case 'n': flags |= ECHO_NO_NEWLINE; break;
        case 'e': flags |= ECHO_ESCAPES; break;
        case 'E': break;
        default: return -1;
        }
    }
    return flags;
}

// Writes arg with its escapes decoded. False when "\c" ended all output.
bool echo_escaped(const char *arg)
{
    const char *p = arg;
    while (*p) {
        char c = *p++;
        if (c != '\\') {
            putchar(c);
            continue;
        }
        if (*p == 'c')
            return false;
        // "\0NNN": the zero only introduces up to three octal digits.
        if (p[0] == '0' && p[1] >= '0' && p[1] <= '7')
            p++;
        // A backslash at the very end is unknown: it stands for itself, and
        // the argument ends there.
        putchar(vx_process_escape_sequence(&p));
    }
    return true;
}

}  // namespace

int echo_main(int, char **argv)
{
    if (dup2(STDOUT_FILENO, STDOUT_FILENO) < 0)
        return -1;

    unsigned flags = 0;
    char **args = argv + 1;
    for (; *args; args++) {
        int f = echo_option_word(*args);
        if (f < 0)
            break;
        flags |= unsigned(f);
    }
    bool newline = !(flags & ECHO_NO_NEWLINE);
    for (char **a = args; *a; a++) {
        if (a != args)
            putchar(' ');
        if (!(flags & ECHO_ESCAPES)) {
            fputs(*a, stdout);
        } else if (!echo_escaped(*a)) {
            newline = false;
            break;
        }
    }
    if (newline)
        putchar('\n');
    return fflush(stdout) != 0 ? 255 : 0;
}

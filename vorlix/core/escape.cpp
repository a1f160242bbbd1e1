// Backslash escapes as echo -e reads them: up to three octal digits, "x"
// and up to two hex digits, or one of the C letter escapes.
#include "libvx.h"

namespace {

int digit_value(char c, int base)
{
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    return v < base ? v : -1;
}

constexpr char escape_letters[] = "abfnrtv\\";
constexpr char escape_values[] = "\a\b\f\n\r\t\v\\";
static_assert(sizeof(escape_letters) == sizeof(escape_values), "one value per escape letter");

}  // namespace

char vx_process_escape_sequence(const char **ptr)
{
    const char *q = *ptr;
    int base = 8;
    int used = 0;  // characters taken, the "x" included
    if (*q == 'x') {
        base = 16;
        q++;
        used = 1;
    }
    unsigned value = 0;
    int digits = 0;
    while (used < 3) {
        int d = digit_value(*q, base);
        if (d < 0 || value * base + d > 255)
            break;
        value = value * base + d;
        q++;
        used++;
        digits++;
    }
    if (digits > 0) {
        *ptr = q;
        return (char)value;
    }
    if (base == 16)
        q--;  // back onto the "x"
    for (int i = 0; escape_letters[i]; i++) {
        if (*q == escape_letters[i]) {
            *ptr = q + 1;
            return escape_values[i];
        }
    }
    *ptr = q;
    return '\\';
}

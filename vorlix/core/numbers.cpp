// Number parsers. The vx_strto* pair reports through errno; the xatoul
// family ends the program on anything but a valid number in range. All of
// them work in the 32-bit width of the target's long, whatever the width of
// long here, so overflow is detected where the target detects it.
#include "libvx.h"

namespace {

bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Shared tail of vx_strtoul and vx_strtol: classifies what the system
// conversion left at *endp. Returns false when the result is ERANGE (not a
// number, or trailing letters or digits, or an overflow with a tail).
bool number_is_usable(const char *s, const char *end)
{
    if (end == s || end[-1] == '-')
        return false;
    if (*end != '\0') {
        if (is_alnum(*end) || errno != 0)
            return false;
        errno = EINVAL;
    }
    return true;
}

}  // namespace

unsigned long vx_strtoul(const char *s, char **endp, int base)
{
    char *end = const_cast<char *>(s);
    if (!is_alnum(*s)) {
        if (endp)
            *endp = end;
        errno = ERANGE;
        return VX_ULONG_MAX;
    }
    errno = 0;
    // The first character is a letter or digit, so there is no sign for
    // strtoull to apply; only the width needs narrowing.
    unsigned long long v = strtoull(s, &end, base);
    if (v > VX_ULONG_MAX) {
        v = VX_ULONG_MAX;
        errno = ERANGE;
    }
    if (endp)
        *endp = end;
    if (!number_is_usable(s, end)) {
        errno = ERANGE;
        return VX_ULONG_MAX;
    }
    return (unsigned long)v;
}

long vx_strtol(const char *s, char **endp, int base)
{
    char *end = const_cast<char *>(s);
    if (!is_alnum(*s) && *s != '-') {
        if (endp)
            *endp = end;
        errno = ERANGE;
        return -1;
    }
    errno = 0;
    long long v = strtoll(s, &end, base);
    if (v > VX_LONG_MAX) {
        v = VX_LONG_MAX;
        errno = ERANGE;
    } else if (v < VX_LONG_MIN) {
        v = VX_LONG_MIN;
        errno = ERANGE;
    }
    if (endp)
        *endp = end;
    if (!number_is_usable(s, end)) {
        errno = ERANGE;
        return -1;
    }
    return (long)v;
}

unsigned long xatoul_range(const char *s, unsigned long lower, unsigned long upper)
{
    if (*s != '-' && *s != '+' && *s != ' ' && !(*s >= '\t' && *s <= '\r')) {
        int saved_errno = errno;
        errno = 0;
        char *end;
        unsigned long long v = strtoull(s, &end, 10);
        if (v > VX_ULONG_MAX)  // the target's strtoul overflows here
            errno = ERANGE;
        if (errno == 0 && end != s && *end == '\0') {
            errno = saved_errno;
            if (v < lower || v > upper)
                vx_error_msg_and_die("number %s is not in %llu..%llu range", s,
                                     (unsigned long long)lower, (unsigned long long)upper);
            return (unsigned long)v;
        }
    }
    vx_error_msg_and_die("invalid number '%s'", s);
}

unsigned long xatoul(const char *s) { return xatoul_range(s, 0, VX_ULONG_MAX); }

uint16_t xatou16(const char *s) { return (uint16_t)xatoul_range(s, 0, 0xffff); }

unsigned xatoi_u(const char *s) { return (unsigned)xatoul_range(s, 0, 0x7fffffff); }

int index_in_strings(const char *strings, const char *key)
{
    for (int i = 0; *strings; i++) {
        if (strcmp(strings, key) == 0)
            return i;
        strings += strlen(strings) + 1;
    }
    return -1;
}

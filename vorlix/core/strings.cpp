// Small string and path functions.
#include "libvx.h"

#include <cctype>

// Splits and joins paths, copies with a bound, scans for whitespace and formats integers. The
// scanning functions return pointers into the caller's string, so a result lives only as long as
// its argument. The joining functions return text from xasprintf, which the caller must free.
const char *vx_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char *vx_get_last_path_component_nostrip(const char *path)
{
    const char *slash = strrchr(path, '/');
    // A lone "/" is its own last component, while "/usr/" gives an empty string here because its
    // slash is kept.
    if (!slash || (slash == path && slash[1] == '\0'))
        return (char *)path;
    return (char *)slash + 1;
}

char *vx_get_last_path_component_strip(char *path)
{
    char *end = path + strlen(path);
    // Stopping at path + 1 keeps the root: "///" becomes "/", and "/usr//" becomes "/usr" and
    // gives "usr". The caller's buffer is changed.
    while (end > path + 1 && end[-1] == '/')
        *--end = '\0';
    return vx_get_last_path_component_nostrip(path);
}

char *last_char_is(const char *s, int c)
{
    if (!s || !*s)
        return nullptr;
    const char *last = s + strlen(s) - 1;
    return *last == c ? (char *)last : nullptr;
}

char *concat_path_file(const char *path, const char *name)
{
    if (!path)
        path = "";
    while (*name == '/')
        name++;
    const char *sep = last_char_is(path, '/') ? "" : "/";
    return xasprintf("%s%s%s", path, sep, name);
}

char *concat_subpath_file(const char *path, const char *name)
{
    // "." and ".." give null so that a directory walk can skip them; "..." is joined like other
    // names.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        return nullptr;
    return concat_path_file(path, name);
}

char *safe_strncpy(char *dst, const char *src, size_t size)
{
    if (size == 0)
        return dst;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char *skip_whitespace(const char *s)
{
    while (*s && isspace((unsigned char)*s))
        s++;
    return (char *)s;
}

char *skip_non_whitespace(const char *s)
{
    while (*s && !isspace((unsigned char)*s))
        s++;
    return (char *)s;
}

char *str_tolower(char *s)
{
    for (char *p = s; *p; p++)
        *p = char(tolower((unsigned char)*p));
    return s;
}

char *itoa(int n)
{
    // Room for the 11 characters of -2147483648 and the NUL. Each call overwrites the previous
    // result.
    static char buf[12];
    unsigned u = n < 0 ? 0u - unsigned(n) : unsigned(n);
    char *p = buf + sizeof(buf) - 1;
    *p = '\0';
    do
        *--p = char('0' + u % 10);
    while (u /= 10);
    if (n < 0)
        *--p = '-';
    // Keep the text at the start of the buffer, as callers may expect.
    memmove(buf, p, buf + sizeof(buf) - p);
    return buf;
}

// Configuration file: loader, lookup by user, group and directory, group
// resolution, the SIGHUP reload and the small text helpers shared by the
// whole server.
#include "ferryd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

// Loads the configuration file into a global section and lists of user and group sections, then
// answers option lookups from them. config_init builds these structures, and expand_groups must
// run after it, because group sections match nobody until their member text has become account and
// group records. config_getoption searches the matching user sections, then the group sections,
// then the global one, and the first two only once userinfo_set is true. Reread_Config_File
// overwrites global values in place and refreshes the time-outs and buffer size, which
// config_read_session_values also sets for a session.
config_section config_global;
config_user *config_users;
config_group *config_groups;
const char *configpath = "/etc/ferryd.conf";

namespace {

constexpr int line_max = 512;  // one read takes at most 511 characters
// Spare bytes allocated behind every option value. A reload can then write a longer text, up to
// 255 characters, into the same buffer, and pointers handed out by config_getoption stay valid.
constexpr int value_room = 256;

// Appends to a singly linked list kept in file order.
template <typename T> void append(T **head, T *node)
{
    // Walks to the link that holds null, which is the head itself for an empty list. The node's
    // own next must already be null; the callers get that from calloc.
    while (*head)
        head = &(*head)->next;
    *head = node;
}

// Reads one line by the file's rules: comments cut, leading blanks
// skipped. Returns a pointer into buf, or null at end of file.
char *read_config_line(FILE *f, char *buf)
{
    // A longer line comes back in pieces, and each piece is then treated as a line of its own.
    if (!fgets(buf, line_max, f))
        return nullptr;
    char *p = buf;
    // A "#" inside quotes is text, so each quoted part that starts before it is stepped over and
    // the search resumes behind it. With A="x#y" # note the first "#" is skipped and the second
    // cuts the line, leaving A="x#y" and a blank.
    for (;;) {
        char *hash = strchr(p, '#');
        if (!hash)
            break;
        char *quote = strchr(p, '"');
        if (quote && quote < hash) {
            char *close = strchr(quote + 1, '"');
            if (!close) {
                // A quote that opens before a "#" and never closes discards the whole line, which
                // the callers then see as blank.
                buf[0] = 0;
                break;
            }
            p = close + 1;
            continue;
        }
        *hash = 0;
        break;
    }
    p = buf;
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Relies on read_config_line having removed leading blanks and comments; a line of blanks alone
// has shrunk to its newline by now.
bool is_blank(const char *line)
{
    return line[0] == 0 || (line[0] == '\n' && line[1] == 0);
}

// KEY="VALUE": the key is everything before the first "=" (the whole line
// when there is none); the value runs from '="' to the next quote or the
// end of the line. "=" not followed by a quote gives an empty value.
config_option *parse_option(const char *line)
{
    size_t len = strlen(line);
    auto *o = static_cast<config_option *>(calloc(1, sizeof(config_option)));
    if (!o)
        return nullptr;
    // The value is shorter than the line, so it fits, and the zeroed memory already reads as "" if
    // nothing is copied below. Blanks before the "=" stay part of the name, so they would keep a
    // lookup from matching.
    o->value = static_cast<char *>(calloc(1, len + value_room));
    const char *eq = strchr(line, '=');
    size_t keylen = eq ? size_t(eq - line) : len;
    o->name = strndup(line, keylen);
    if (!o->value || !o->name) {
        free(o->value);
        free(o->name);
        free(o);
        return nullptr;
    }
    if (eq && eq[1] == '"') {
        const char *v = eq + 2;
        size_t n = strcspn(v, "\"\n");
        memcpy(o->value, v, n);
        o->value[n] = 0;
    }
    return o;
}

// Keys compare without regard to case, both here and in the duplicate check of add_option.
const config_option *find_option(const config_option *list, const char *key)
{
    for (; list; list = list->next)
        if (!strcasecmp(list->name, key))
            return list;
    return nullptr;
}

// Adds an option unless the list already has that key (the first wins).
void add_option(config_option **list, const char *line)
{
    config_option *o = parse_option(line);
    if (!o)
        return;
    if (find_option(*list, o->name)) {
        free(o->name);
        free(o->value);
        free(o);
        return;
    }
    append(list, o);
}

// The path of a directory head: the text between its first two quotes.
char *directory_path(const char *line)
{
    const char *q = strchr(line, '"');
    if (!q)
        return strdup("");
    q++;
    const char *e = strchr(q, '"');
    // Without a closing quote the path runs to the end of the line.
    size_t n = e ? size_t(e - q) : strcspn(q, "\n");
    return strndup(q, n);
}

// Expects the head line to have been consumed by the caller. Options are added to whatever the
// section already holds, so a second global section only contributes keys the first one lacks.
void read_section(FILE *f, config_section *s)
{
    char buf[line_max];
    char *line;
    while ((line = read_config_line(f, buf))) {
        // A "}" anywhere in the line ends the section, even inside a quoted value, and the rest of
        // that line is dropped.
        if (strchr(line, '}'))
            return;
        if (is_blank(line))
            continue;
        if (strstr(line, "directory") && strchr(line, '{')) {
            auto *d = static_cast<config_directory *>(calloc(1, sizeof(config_directory)));
            if (!d)
                return;
            d->path = directory_path(line);
            // Linked in before its options are read, so a file that ends inside the subsection
            // still keeps what was read.
            append(&s->directories, d);
            while ((line = read_config_line(f, buf))) {
                if (strchr(line, '}'))
                    break;
                if (!is_blank(line))
                    add_option(&d->options, line);
            }
            if (!line)
                return;
            continue;
        }
        add_option(&s->options, line);
    }
}

// Brings heads to the form config_init compares with: "global {" becomes "global{". One blank on
// each side of a brace is removed, not a run of them, because replace continues behind the text it
// has just inserted.
void normalise_braces(char *line)
{
    replace(line, " {", "{", line_max);
    replace(line, "{ ", "{", line_max);
    replace(line, " }", "}", line_max);
    replace(line, "} ", "}", line_max);
}

void skip_section(FILE *f)
{
    char buf[line_max];
    char *line;
    while ((line = read_config_line(f, buf)))
        if (strchr(line, '}'))
            return;
}

// The best directory subsection that defines `key`: its path with "/"
// appended is a prefix of the working directory with "/" appended;
// longest path wins, the first in the file on a tie.
const config_option *best_directory(const config_directory *d, const char *key, const char *cwd)
{
    const config_option *best = nullptr;
    size_t best_len = 0;
    size_t cwdlen = strlen(cwd);
    for (; d; d = d->next) {
        size_t n = strlen(d->path);
        // cwd arrives with a "/" appended, so the match must end at a path component. "/srv/a" has
        // length 6: in "/srv/a/" position 6 is "/" and it matches, in "/srv/ab/" it is "b" and it
        // does not. An empty path matches every absolute directory.
        if (n + 1 > cwdlen || strncmp(d->path, cwd, n) || cwd[n] != '/')
            continue;
        const config_option *o = find_option(d->options, key);
        // Only directories that define the key compete, so a deeper one without it does not hide
        // its parent. The test for no best yet lets an empty path, length 0, be chosen at all.
        if (o && (!best || n > best_len)) {
            best = o;
            best_len = n;
        }
    }
    return best;
}

// Null means the key is not defined here and the search may go on. An option with an empty value
// counts as found, so KEY="" in a user section hides the global setting.
const char *section_lookup(const config_section *s, const char *key, const char *cwd)
{
    const config_option *o = best_directory(s->directories, key, cwd);
    if (!o)
        o = find_option(s->options, key);
    return o ? o->value : nullptr;
}

// Needs the lists built by expand_groups and a filled userinfo. The primary group is compared by
// id because a group's member list usually does not name the users who have it as their primary
// group.
bool user_in_group(const config_group *g)
{
    for (const resolved_account *a = g->accounts; a; a = a->next)
        if (!strcmp(a->pw.pw_name, user))
            return true;
    for (const resolved_group *r = g->groups; r; r = r->next) {
        if (r->gr.gr_gid == userinfo.pw_gid)
            return true;
        for (char **m = r->gr.gr_mem; m && *m; m++)
            if (!strcmp(*m, user))
                return true;
    }
    return false;
}

// An integer in decimal, "0x" hexadecimal or leading-zero octal, and
// nothing else.
bool parse_integer(const char *text, long *out)
{
    // strtol would accept an empty text as 0 with nothing left over, so it is refused beforehand.
    if (!*text)
        return false;
    char *end;
    errno = 0;
    // Base 0 selects the notation: "0x10" gives 16, "010" gives 8. "12a" fails on the leftover
    // "a", and a number out of range fails through errno, which is why errno is cleared first.
    long v = strtol(text, &end, 0);
    if (*end || errno)
        return false;
    *out = v;
    return true;
}

// Gives the copies real strings in place of null fields, so later comparisons need no null check.
char *dup_or_empty(const char *s)
{
    return strdup(s ? s : "");
}

// Deep copy, because getpwnam and getpwuid return static storage that the next lookup may
// overwrite.
resolved_account *copy_account(const passwd *pw)
{
    auto *a = static_cast<resolved_account *>(calloc(1, sizeof(resolved_account)));
    if (!a)
        return nullptr;
    a->pw.pw_name = dup_or_empty(pw->pw_name);
    a->pw.pw_passwd = dup_or_empty(pw->pw_passwd);
    a->pw.pw_uid = pw->pw_uid;
    a->pw.pw_gid = pw->pw_gid;
    a->pw.pw_gecos = dup_or_empty(pw->pw_gecos);
    a->pw.pw_dir = dup_or_empty(pw->pw_dir);
    a->pw.pw_shell = dup_or_empty(pw->pw_shell);
    return a;
}

resolved_group *copy_group(const group *gr)
{
    auto *g = static_cast<resolved_group *>(calloc(1, sizeof(resolved_group)));
    if (!g)
        return nullptr;
    g->gr.gr_name = dup_or_empty(gr->gr_name);
    g->gr.gr_passwd = dup_or_empty(gr->gr_passwd);
    g->gr.gr_gid = gr->gr_gid;
    size_t n = 0;
    while (gr->gr_mem && gr->gr_mem[n])
        n++;
    // The extra zeroed slot is the null that ends the member list for user_in_group.
    g->gr.gr_mem = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    for (size_t i = 0; g->gr.gr_mem && i < n; i++)
        g->gr.gr_mem[i] = strdup(gr->gr_mem[i]);
    return g;
}

}  // namespace

// Works in place from left to right and returns the number of replacements. `size` is the capacity
// of the buffer. The search continues behind each inserted text, so a replacement containing the
// pattern does not loop.
int replace(char *buffer, const char *pattern, const char *replacement, int size)
{
    if (!buffer || !pattern || !replacement || !*pattern)
        return 0;
    size_t plen = strlen(pattern), rlen = strlen(replacement);
    size_t len = strlen(buffer);
    int count = 0;
    char *p = buffer;
    while ((p = strstr(p, pattern))) {
        size_t newlen = len - plen + rlen;
        // Stops before the result would reach size - 1 characters: a size of 10 allows at most 8.
        if (long(newlen) >= long(size) - 1)
            break;
        // The tail moves first, with its terminating NUL, since a longer replacement would
        // otherwise overwrite it.
        memmove(p + rlen, p + plen, len - size_t(p - buffer) - plen + 1);
        memcpy(p, replacement, rlen);
        p += rlen;
        len = newlen;
        count++;
    }
    return count;
}

// Removes the first n characters; zero or a negative n changes nothing, and n at or past the
// length empties the text.
void cutto(char *text, int n)
{
    size_t len = strlen(text);
    if (n <= 0)
        return;
    if (size_t(n) >= len) {
        text[0] = 0;
        return;
    }
    memmove(text, text + n, len - n + 1);
}

// Always writes n + 1 bytes, as strncpy pads with zeros and the NUL goes to dst[n]. The
// destination must therefore be one byte larger than n.
void mystrncpy(char *dst, const char *src, size_t n)
{
    strncpy(dst, src, n);
    dst[n] = 0;
}

// Treats numbers and ranges as one sequence and returns the entry at the zero-based index, or -1
// past its end. In "5,10-12,20" index 2 skips "5", leaves an offset of 1 into the range and gives
// 11; index 4 gives 20.
int int_from_list(const char *list, int index)
{
    if (!list || index < 0)
        return -1;
    int pos = 0;
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t n = end ? size_t(end - p) : strlen(p);
        char item[64];
        mystrncpy(item, p, n < sizeof item - 1 ? n : sizeof item - 1);
        char *dash = strchr(item, '-');
        if (dash) {
            *dash = 0;
            const char *lo_text = item, *hi_text = dash + 1;
            // An incomplete or reversed range ends the lookup with -1, but only when no earlier
            // item has already answered it.
            if (!*lo_text || !*hi_text)
                return -1;
            int lo = atoi(lo_text), hi = atoi(hi_text);
            if (lo <= 0 || hi <= 0 || hi < lo)
                return -1;
            // pos never exceeds index here, so the difference is a valid offset from the start of
            // the range.
            if (index - pos <= hi - lo)
                return lo + (index - pos);
            pos += hi - lo + 1;
        } else {
            if (pos == index)
                return atoi(item);
            pos++;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return -1;
}

void config_init()
{
    config_global.options = nullptr;
    config_global.directories = nullptr;
    if (!configpath)
        return;
    FILE *f = fopen(configpath, "re");
    if (!f) {
        control_printf(2, "421 Unable to open configuration file.");
        exit(1);
    }
    char buf[line_max];
    char *line;
    while ((line = read_config_line(f, buf))) {
        // Options outside a section are ignored; only a line with an opening brace starts one.
        if (!strchr(line, '{'))
            continue;
        normalise_braces(line);
        if (!strcasecmp(line, "global{\n")) {
            read_section(f, &config_global);
        } else if (!strncmp(line, "user ", 5)) {
            auto *u = static_cast<config_user *>(calloc(1, sizeof(config_user)));
            if (!u) {
                control_printf(2, "421 Memory error while reading config file.");
                break;
            }
            u->name = strndup(line + 5, strcspn(line + 5, "{"));
            if (!u->name) {
                free(u);
                control_printf(2, "421 Memory error while handling config file.");
                break;
            }
            append(&config_users, u);
            read_section(f, &u->section);
        } else if (!strncmp(line, "group ", 6)) {
            auto *g = static_cast<config_group *>(calloc(1, sizeof(config_group)));
            // Kept as raw text; expand_groups resolves it later.
            if (g)
                g->members = strndup(line + 6, strcspn(line + 6, "{"));
            if (!g || !g->members) {
                control_printf(2, "421 Memory error while handling config file.");
                fclose(f);
                exit(1);
            }
            append(&config_groups, g);
            read_section(f, &g->section);
        } else {
            // Consumes the body of an unknown section so that its lines are not examined as heads.
            skip_section(f);
        }
    }
    fclose(f);
}

namespace {

void free_options(config_option *o)
{
    while (o) {
        config_option *next = o->next;
        free(o->name);
        free(o->value);
        free(o);
        o = next;
    }
}

void free_section(config_section &s)
{
    free_options(s.options);
    for (config_directory *d = s.directories; d;) {
        config_directory *next = d->next;
        free(d->path);
        free_options(d->options);
        free(d);
        d = next;
    }
    // config_global is a static object that outlives its lists, so its pointers must not keep
    // freed addresses.
    s = {};
}

void free_account(passwd &pw)
{
    free(pw.pw_name);
    free(pw.pw_passwd);
    free(pw.pw_gecos);
    free(pw.pw_dir);
    free(pw.pw_shell);
}

}  // namespace

void config_reset_for_tests()
{
    free_section(config_global);
    for (config_user *u = config_users; u;) {
        config_user *next = u->next;
        free(u->name);
        free_section(u->section);
        free(u);
        u = next;
    }
    for (config_group *g = config_groups; g;) {
        config_group *next = g->next;
        free(g->members);
        for (resolved_account *a = g->accounts; a;) {
            resolved_account *n = a->next;
            free_account(a->pw);
            free(a);
            a = n;
        }
        for (resolved_group *r = g->groups; r;) {
            resolved_group *n = r->next;
            free(r->gr.gr_name);
            free(r->gr.gr_passwd);
            for (char **m = r->gr.gr_mem; m && *m; m++)
                free(*m);
            free(r->gr.gr_mem);
            free(r);
            r = n;
        }
        free_section(g->section);
        free(g);
        g = next;
    }
    config_users = nullptr;
    config_groups = nullptr;
}

// Never returns null: an undefined key gives "". The result points into the loaded option, so
// callers must not free it, and a reload can change its text.
const char *config_getoption(const char *key)
{
    char cwd[line_max + 1];
    // The buffer has one byte more than getcwd may fill, which leaves room for the slash. If
    // getcwd fails the text is just "/", which no directory with a non-empty path matches.
    if (!getcwd(cwd, line_max))
        cwd[0] = 0;
    strcat(cwd, "/");
    const char *v;
    if (userinfo_set) {
        // A matching section without the key does not end the search; later sections for the same
        // user are tried next.
        for (const config_user *u = config_users; u; u = u->next)
            if (!strcmp(u->name, user) && (v = section_lookup(&u->section, key, cwd)))
                return v;
        for (const config_group *g = config_groups; g; g = g->next)
            if (g->section.options && user_in_group(g) && (v = section_lookup(&g->section, key, cwd)))
                return v;
    }
    if ((v = section_lookup(&config_global, key, cwd)))
        return v;
    return "";
}

bool config_is(const char *key, const char *word)
{
    return !strcasecmp(config_getoption(key), word);
}

// Tests whether the value starts with `word`, ignoring case; an undefined option matches only an
// empty word.
bool config_prefix(const char *key, const char *word)
{
    return !strncasecmp(config_getoption(key), word, strlen(word));
}

// Keeps the low 32 bits, so "4294967295" and "-1" both give -1, and text without a number gives 0.
// Callers have to handle negative results.
int32_t parse_auto32(const char *text)
{
    return int32_t(uint32_t(strtoull(text, nullptr, 0)));
}

void expand_groups()
{
    for (config_group *g = config_groups; g; g = g->next) {
        if (!g->members)
            continue;
        char *members = g->members;
        // Ownership moves to the local pointer, since strtok_r cuts the text up. The null also
        // makes a second call skip this group instead of adding its members twice.
        g->members = nullptr;
        char *save = nullptr;
        for (char *item = strtok_r(members, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
            long id;
            if (item[0] == '@') {
                // Digits are taken as an id, other text as a name: "@100" is the group with id
                // 100, "@staff" the group of that name. Entries the system does not know are
                // skipped silently.
                const group *gr = parse_integer(item + 1, &id) ? getgrgid(gid_t(id)) : getgrnam(item + 1);
                if (gr)
                    if (resolved_group *r = copy_group(gr))
                        append(&g->groups, r);
            }
            const passwd *pw = parse_integer(item, &id) ? getpwuid(uid_t(id)) : getpwnam(item);
            if (pw)
                if (resolved_account *a = copy_account(pw))
                    append(&g->accounts, a);
        }
        free(members);
    }
}

const char *Reread_Config_File()
{
    static constexpr const char *keys[] = {
        "HELLO_STRING",     "QUIT_MSG",         "XFERBUFSIZE",          "DATA_TIMEOUT",
        "CONTROL_TIMEOUT",  "USERLIMIT_GLOBAL", "USERLIMIT_SINGLEUSER", "USERLIMIT_HOST",
        "DENY_LOGIN",       "XFER_DELAY",
    };
    static_assert(sizeof keys / sizeof keys[0] == 10);
    FILE *f = configpath ? fopen(configpath, "re") : nullptr;
    if (f) {
        char buf[line_max];
        char *line;
        int braces = 0;
        while ((line = read_config_line(f, buf))) {
            // The count is never lowered, so only lines from the first opening brace up to the
            // second are considered. Global options have to stand in the file's first section,
            // ahead of any directory subsection, to be reloaded.
            if (strchr(line, '{'))
                braces++;
            if (braces != 1)
                continue;
            const char *key = nullptr;
            for (const char *k : keys)
                if (strstr(line, k)) {
                    key = k;
                    break;
                }
            if (!key)
                continue;
            char *q = strchr(line, '"');
            if (!q)
                continue;
            q++;
            char *e = strchr(q, '"');
            size_t n = e ? size_t(e - q) : strlen(q);
            config_option *o = const_cast<config_option *>(find_option(config_global.options, key));
            // Only an option that was loaded at start-up is updated; a new key is ignored and a
            // removed one keeps its old value. The length limit matches the room parse_option
            // guarantees, 255 characters and the NUL.
            if (o && n < size_t(value_room)) {
                memcpy(o->value, q, n);
                o->value[n] = 0;
            }
        }
        fclose(f);
    }
    // Runs even when the file could not be opened, using the values still in memory.
    xfer_bufsize = parse_auto32(config_getoption("XFERBUFSIZE"));
    if (xfer_bufsize <= 0)
        xfer_bufsize = 64000;
    control_timeout = atoi(config_getoption("CONTROL_TIMEOUT"));
    data_timeout = atoi(config_getoption("DATA_TIMEOUT"));
    if (data_timeout == 0)
        data_timeout = 100;
    return config_getoption("XFER_DELAY");
}

// The lookups depend on the user and working directory at the time of the call. Undefined options
// read as 0, which leaves control_timeout at 0 and turns data_timeout into 100 and xfer_bufsize
// into 64000.
void config_read_session_values()
{
    control_timeout = parse_auto32(config_getoption("CONTROL_TIMEOUT"));
    if (control_timeout < 0)
        control_timeout = 0;
    data_timeout = parse_auto32(config_getoption("DATA_TIMEOUT"));
    if (data_timeout < 0)
        data_timeout = 0;
    if (data_timeout < 1)
        data_timeout = 100;
    xfer_bufsize = parse_auto32(config_getoption("XFER_BUFSIZE"));
    // Comes before the default below, so a negative size ends as 9 while 0 or 1000001 ends as
    // 64000.
    if (xfer_bufsize < 0)
        xfer_bufsize = 9;
    if (xfer_bufsize == 0 || xfer_bufsize > 1000000)
        xfer_bufsize = 64000;
    const char *pre = config_getoption("PRE_WRITE_SCRIPT");
    const char *post = config_getoption("POST_WRITE_SCRIPT");
    // Copied so that the script settings do not depend on the option's buffer; null stands for an
    // undefined or empty option.
    pre_write_script = *pre ? strdup(pre) : nullptr;
    post_write_script = *post ? strdup(post) : nullptr;
}

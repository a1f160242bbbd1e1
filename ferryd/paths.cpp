// Paths: the session's current directory, the mapping of path arguments,
// the directory commands, account-file lookups for listings, hidden groups
// and the conversion between ISO-8859-1 and UTF-8.
#include "ferryd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Keeps the session's directory as text in current_dir and resolves client paths against it,
// without asking the file system. ferryd_cwd_init fills it from the process's directory after
// login, ferryd_cwd_mappath turns an argument into an absolute path, and ferryd_cwd_chdir replaces
// it. Separate from that, walk_id_file serves the name and id lookups on already open account
// files, hidegroups_init builds the list that group_is_hidden searches, and conv_charset converts
// names between two character sets.
char *current_dir;

namespace {
struct gid_node {
    gid_t id;
    gid_node *next;
};
gid_node *hidden_groups;
}  // namespace

bool group_is_hidden(gid_t g)
{
    for (const gid_node *n = hidden_groups; n; n = n->next)
        if (n->id == g)
            return true;
    return false;
}

// May be called again, as the old string is freed first. A directory that does not fit in 256
// bytes leaves an empty string, which ferryd_cwd_mappath treats like the root.
void ferryd_cwd_init()
{
    free(current_dir);
    current_dir = static_cast<char *>(calloc(1, 256));
    if (current_dir && !getcwd(current_dir, 256))
        current_dir[0] = 0;
}

void ferryd_cwd_end()
{
    free(current_dir);
    current_dir = nullptr;
}

// Returns a copy that the caller must free, or null without a current directory or memory.
char *ferryd_cwd_getcwd()
{
    return current_dir ? strdup(current_dir) : nullptr;
}

// Resolves "." and ".." purely as text and returns a string the caller must free, or null without
// memory. With current_dir "/pub/a", the argument "../b/./c" goes through "/pub", "/pub/b" and
// "/pub/b" again to "/pub/b/c". ".." at the root stays at the root.
char *ferryd_cwd_mappath(const char *arg)
{
    const char *base = (arg[0] == '/' || !current_dir) ? "/" : current_dir;
    // Slashes between segments are already counted in arg; the extra three bytes cover a joining
    // slash and the terminator.
    size_t room = strlen(base) + strlen(arg) + 3;
    char *out = static_cast<char *>(malloc(room));
    if (!out)
        return nullptr;
    strcpy(out, base);
    const char *p = arg;
    for (;;) {
        const char *slash = strchr(p, '/');
        size_t n = slash ? size_t(slash - p) : strlen(p);
        if (n == 1 && p[0] == '.') {
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            size_t len = strlen(out);
            // An empty segment, as in "a//..", leaves a trailing slash. Without removing it, ".."
            // would take away only that slash and not the directory.
            if (len > 1 && out[len - 1] == '/')
                out[--len] = 0;
            if (strcmp(out, "/") != 0) {
                char *last = strrchr(out, '/');
                // The first slash is kept, so "/pub" becomes "/", while "/pub/a" is cut to "/pub".
                if (last)
                    *(last == out ? last + 1 : last) = 0;
                // Reached when the base was an empty current_dir and there was no slash to cut at.
                if (!out[0])
                    strcpy(out, "/");
            }
        } else {
            size_t len = strlen(out);
            if (len == 0 || out[len - 1] != '/')
                out[len++] = '/';
            memcpy(out + len, p, n);
            out[len + n] = 0;
        }
        if (!slash)
            break;
        p = slash + 1;
    }
    return out;
}

// Returns 0 or an errno value, which command_cwd puts into its reply.
int ferryd_cwd_chdir(const char *arg)
{
    char *path = ferryd_cwd_mappath(arg);
    if (!path)
        return ENOMEM;
    if (chdir(path) < 0) {
        // Saved at once, because the calls that follow may change errno.
        int e = errno;
        if (!strpbrk(path, "\\:*?\"<>|")) {
            free(path);
            return e;
        }
    }
    free(current_dir);
    // current_dir takes over the buffer from ferryd_cwd_mappath, so it must not be freed here.
    current_dir = path;
    new_umask();
    return 0;
}

void command_pwd(const char *)
{
    char *d = ferryd_cwd_getcwd();
    if (!d)
        return;
    control_printf(1, "257 \"%s\" is the current working directory.", d);
    free(d);
}

void command_cwd(const char *arg)
{
    int e = ferryd_cwd_chdir(arg);
    if (e)
        control_printf(2, "451 Error: %s.", strerror(e));
    else
        control_printf(1, "250 OK");
}

void command_cdup(const char *)
{
    ferryd_cwd_chdir("..");
    control_printf(1, "250 OK");
}

// ---- account files ---------------------------------------------------------

namespace {
// Walks the "name:x:id:..." lines of an account or group file; fn gets the
// name and the id and returns true to stop.
template <typename F> void walk_id_file(FILE *file, F fn)
{
    // The file is null when RESOLVE_UIDS did not cause it to be opened; the lookups then find
    // nothing.
    if (!file)
        return;
    // The stream stays open between lookups, so each one has to start again at the top.
    rewind(file);
    char line[1024];
    while (fgets(line, sizeof line, file)) {
        // A last line without a newline is whole too, which feof tells apart from a line cut by
        // the buffer.
        bool whole = strchr(line, '\n') || feof(file);
        char run[256];
        size_t skip = strspn(line, " \t");
        size_t n = strcspn(line + skip, " \t\r\n");
        mystrncpy(run, line + skip, n < 255 ? n : 255);
        if (!whole) {  // skip the rest of an over-long line
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
        }
        if (run[0] == '#')
            continue;
        char *c1 = strchr(run, ':');
        if (!c1)
            continue;
        char *c2 = strchr(c1 + 1, ':');
        if (!c2)
            continue;
        *c1 = 0;
        // For "usb:x:1001:100" the name is "usb" and the number after the second colon is read up
        // to the next one, giving 1001.
        long id = strtol(c2 + 1, nullptr, 0);
        if (fn(run, id))
            return;
    }
}
}  // namespace

// Returns -1 if the name is not in the file or the file is null.
int mygetpwnam(const char *nm, FILE *file)
{
    int id = -1;
    walk_id_file(file, [&](const char *n, long i) {
        if (!strcmp(n, nm)) {
            id = int(i);
            return true;
        }
        return false;
    });
    return id;
}

// Writes the name for the id into buffer, or the id in decimal if there is none. The copy is
// unbounded, so the buffer should have 256 bytes, the size of the text that the names are cut
// from.
char *mygetpwuid(int id, FILE *file, char *buffer)
{
    bool found = false;
    walk_id_file(file, [&](const char *n, long i) {
        if (i == id) {
            strcpy(buffer, n);
            found = true;
            return true;
        }
        return false;
    });
    if (!found)
        sprintf(buffer, "%d", id);
    return buffer;
}

// Reads a comma-separated list of group numbers and names: "100,users" hides group 100 and
// whatever id getgrnam gives for "users". Unknown names and "0" are passed over.
void hidegroups_init()
{
    const char *list = config_getoption("HIDE_GROUP");
    char *copy = strdup(list);
    if (!copy)
        return;
    // tail points to the link to fill next, so new nodes go behind existing ones and an empty list
    // needs no special case.
    gid_node **tail = &hidden_groups;
    while (*tail)
        tail = &(*tail)->next;
    char *save = nullptr;
    for (char *part = strtok_r(copy, ",", &save); part; part = strtok_r(nullptr, ",", &save)) {
        if (!strcmp(part, "0"))
            continue;
        char *end;
        long v = strtol(part, &end, 10);
        gid_t g;
        // Only a part that is a number to its last character is taken as an id; "100a" is looked
        // up as a name.
        if (*part && !*end && v != 0) {
            g = gid_t(v);
        } else {
            const group *gr = getgrnam(part);
            if (!gr)
                continue;
            g = gr->gr_gid;
        }
        auto *n = static_cast<gid_node *>(calloc(1, sizeof(gid_node)));
        if (!n)
            break;
        n->id = g;
        *tail = n;
        tail = &n->next;
    }
    free(copy);
}

// ---- character sets -----------------------------------------------------------

char *conv_charset(int from, int to, const char *text)
{
    if (!text)
        return nullptr;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    size_t len = strlen(text);
    if (from == 1 && to == 0) {
        if (len > 256)
            return nullptr;
        char *out = static_cast<char *>(malloc(3 * len + 1));
        if (!out)
            return nullptr;
        size_t k = 0;
        for (size_t i = 0; i < len; i++) {
            unsigned c = in[i];
            if (c < 0x80) {
                out[k++] = char(c);
            } else {
                // Two bytes hold the upper two and lower six bits: 0xE9 becomes 0xC3 0xA9.
                out[k++] = char(0xc0 | (c >> 6));
                out[k++] = char(0x80 | (c & 0x3f));
            }
        }
        out[k] = 0;
        return out;
    }
    if (from != 0 || to != 1)
        return nullptr;
    uint16_t units[256];
    size_t nu = 0, i = 0;
    // Decodes into UTF-16 units and stops at 256 of them, so longer text is cut, not refused.
    while (i < len && nu < 256) {
        unsigned c = in[i];
        // The bounds test makes a sequence cut off by the end of the text count as malformed.
        auto cont = [&](size_t j) { return j < len && (in[j] & 0xc0) == 0x80; };
        if (c < 0x80) {
            units[nu++] = uint16_t(c);
            i++;
        } else if ((c & 0xe0) == 0xc0) {
            if (!cont(i + 1))
                return nullptr;
            unsigned v = ((c & 0x1f) << 6) | (in[i + 1] & 0x3f);
            // Rejects overlong forms, such as 0xC0 0x80 for the value 0; the longer sequences have
            // the same kind of test.
            if (v < 0x80)
                return nullptr;
            units[nu++] = uint16_t(v);
            i += 2;
        } else if ((c & 0xf0) == 0xe0) {
            if (!cont(i + 1) || !cont(i + 2))
                return nullptr;
            unsigned v = ((c & 0x0f) << 12) | ((in[i + 1] & 0x3f) << 6) | (in[i + 2] & 0x3f);
            if (v < 0x800)
                return nullptr;
            units[nu++] = uint16_t(v);
            i += 3;
        } else if ((c & 0xf8) == 0xf0) {
            if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3))
                return nullptr;
            unsigned v = ((c & 0x07) << 18) | ((in[i + 1] & 0x3f) << 12) | ((in[i + 2] & 0x3f) << 6) |
                         (in[i + 3] & 0x3f);
            if (v < 0x10000 || v > 0x10ffff)
                return nullptr;
            v -= 0x10000;
            // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D
            // and 0xDE00. The loop at the end makes one byte of each, here '=' and '?'.
            units[nu++] = uint16_t(0xd800 | (v >> 10));
            if (nu < 256)
                units[nu++] = uint16_t(0xdc00 | (v & 0x3ff));
            i += 4;
        } else {
            return nullptr;
        }
    }
    char *out = static_cast<char *>(malloc(nu + 1));
    if (!out)
        return nullptr;
    for (size_t k = 0; k < nu; k++) {
        // A character above 0xFF whose low byte is 0 would end the name here.
        uint8_t b = uint8_t(units[k] & 0xff);
        out[k] = (units[k] > 0xff && b == 0) ? '?' : char(b);
    }
    out[nu] = 0;
    return out;
}

// Small file-tree helpers: the inode table of copied directories, path
// simplification, the current directory, the mode text, directory tests.
#include "fstree.h"

#include "libvx.h"

// ---- Inode table -------------------------------------------------------------

namespace {

// Supports the tree-copying code with a record of directories already made, and offers path, mode
// and status helpers. copy_directory adds each destination directory to the table before reading
// the source, and looks up every source directory first, so a copy into its own subtree stops
// instead of recursing forever. The table is shared by the whole process and only grows. The other
// helpers keep no state between calls, apart from the static buffer that holds the mode text.
constexpr unsigned INO_HASH_SIZE = 311;

// The name is stored in the same allocation as the entry. name[1] already provides the byte for
// the terminator, so adding strlen(name) to the size is enough.
struct ino_dev_entry {
    ino_dev_entry *next;
    ino_t ino;
    dev_t dev;
    char name[1];
};

// Created on first use, never freed.
ino_dev_entry **inode_table;

unsigned ino_hash(ino_t ino) { return (unsigned)(ino % INO_HASH_SIZE); }

} // namespace

const char *is_in_ino_dev_hashtable(const struct stat *st)
{
    if (!inode_table)
        return nullptr;
    // Inode numbers are unique only within one device, and the hash ignores the device, so both
    // fields are compared.
    for (ino_dev_entry *e = inode_table[ino_hash(st->st_ino)]; e; e = e->next)
        if (e->ino == st->st_ino && e->dev == st->st_dev)
            return e->name;
    return nullptr;
}

void add_to_ino_dev_hashtable(const struct stat *st, const char *name)
{
    if (!name)
        name = "";
    size_t len = strlen(name);
    auto *e = (ino_dev_entry *)xmalloc(sizeof(ino_dev_entry) + len);
    e->ino = st->st_ino;
    e->dev = st->st_dev;
    memcpy(e->name, name, len + 1);
    if (!inode_table)
        inode_table = (ino_dev_entry **)xzalloc(INO_HASH_SIZE * sizeof(*inode_table));
    unsigned i = ino_hash(st->st_ino);
    // New entries go to the front of the chain; if a directory is added twice, the later name is
    // found.
    e->next = inode_table[i];
    inode_table[i] = e;
}

// ---- Paths ---------------------------------------------------------------------

char *xrealloc_getcwd_or_warn(char *buf)
{
    size_t size = 128;
    for (;;) {
        // Tries 192 bytes, then 256 and so on, as long as getcwd reports ERANGE. Any other error
        // frees the buffer, so the caller must not use the old pointer after a null result.
        size += 64;
        buf = (char *)xrealloc(buf, size);
        if (getcwd(buf, size))
            break;
        if (errno != ERANGE) {
            free(buf);
            vx_simple_perror_msg("getcwd");
            return nullptr;
        }
    }
    return (char *)xrealloc(buf, strlen(buf) + 1);
}

// Works on the text alone: "/a/link/.." becomes "/a" wherever link points, and the path need not
// exist. The caller frees the result; null means that the current directory could not be read.
char *vx_simplify_path(const char *path)
{
    char *start;
    if (path[0] == '/') {
        start = xstrdup(path);
    } else {
        char *cwd = xrealloc_getcwd_or_warn(nullptr);
        if (!cwd)
            return nullptr;
        start = concat_path_file(cwd, path);
        free(cwd);
    }

    // Copy the text onto itself; a "." or ".." component counts only right
    // after a kept "/".
    const char *in = start;
    // out never passes in, so copying in place is possible. "/a/./b/../c/" shrinks to "/a/c".
    char *out = start;
    while (*in) {
        bool after_slash = out > start && out[-1] == '/';
        if (*in == '/' && after_slash) {
            ++in;
            continue;
        }
        if (*in == '.' && after_slash) {
            if (in[1] == '/' || in[1] == '\0') {
                ++in;
                continue;
            }
            if (in[1] == '.' && (in[2] == '/' || in[2] == '\0')) {
                in += 2;
                // At the root there is nothing to drop, so "/.." stays "/". Otherwise the scan
                // back stops at the leading "/" at the latest, as the text is absolute.
                if (out > start + 1) {
                    // Drop the last kept component, keep the "/" before it.
                    --out;
                    while (out[-1] != '/')
                        --out;
                }
                continue;
            }
        }
        *out++ = *in++;
    }
    // Drop a trailing "/" unless the result is the root alone.
    if (out > start + 1 && out[-1] == '/')
        --out;
    *out = '\0';
    return start;
}

bool is_directory(const char *path, bool follow_links, struct stat *st)
{
    struct stat local;
    if (!st)
        st = &local;
    int r = follow_links ? stat(path, st) : lstat(path, st);
    return r == 0 && S_ISDIR(st->st_mode);
}

// ---- Mode text -----------------------------------------------------------------

const char *vx_mode_string(mode_t mode)
{
    // Indexed by the four file-type bits: a regular file, 0100000, gives 8 and so "-"; a
    // directory, 0040000, gives 4 and "d".
    static constexpr char type_chars[] = "?pc?d?b?-?l?s???";
    static_assert(sizeof(type_chars) == 17, "one character per file type");
    static constexpr mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                       S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    static constexpr char rwx[] = "rwx";
    static constexpr mode_t special[3] = {S_ISUID, S_ISGID, S_ISVTX};
    static constexpr char special_set[] = "sst";
    static constexpr char special_unset[] = "SST";
    // The next call overwrites this buffer, so a caller that needs two texts must copy the first.
    static char buf[11];

    buf[0] = type_chars[(mode >> 12) & 0xf];
    for (int i = 0; i < 9; i++)
        buf[1 + i] = (mode & bits[i]) ? rwx[i % 3] : '-';
    for (int who = 0; who < 3; who++) {
        // A special bit replaces the execute character of its group, lower case if execute is also
        // set: 04755 gives "rwsr-xr-x", 04644 gives "rwSr--r--".
        if (mode & special[who]) {
            char *x = &buf[3 + 3 * who];
            *x = (*x == 'x') ? special_set[who] : special_unset[who];
        }
    }
    buf[10] = '\0';
    return buf;
}

// ---- Status check of cp and mv ---------------------------------------------------

int cp_mv_stat2(const char *path, struct stat *st, int (*statfn)(const char *, struct stat *))
{
    if (statfn(path, st) < 0) {
        // With stat a dangling symbolic link also ends here and counts as missing, while lstat
        // would report it as existing.
        if (errno == ENOENT)
            return 0;
        vx_perror_msg("cannot stat '%s'", path);
        return -1;
    }
    return S_ISDIR(st->st_mode) ? 3 : 1;
}

int cp_mv_stat(const char *path, struct stat *st)
{
    return cp_mv_stat2(path, st, stat);
}

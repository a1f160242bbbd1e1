// mount: attach file systems from the command line or /etc/fstab, or list
// the mounted ones from /proc/mounts.
#include "libvx.h"
#include "fstree.h"
#include "utils/mount.h"

#include <sys/mount.h>

#include <cctype>

namespace {

// Private flags: entries mount -a skips.
constexpr unsigned long MOUNT_NOAUTO = 0x20000000;
constexpr unsigned long MOUNT_SWAP = 0x40000000;
// mount_once masks these bits out, so they never reach the kernel.
constexpr unsigned long MOUNT_PRIVATE_FLAGS = MOUNT_NOAUTO | MOUNT_SWAP;
constexpr unsigned long MOUNT_SHARING = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;

struct mount_option {
    const char *word;
    unsigned long flags;
    // The word removes its flags instead of adding them, as rw does with MS_RDONLY.
    bool clears;
};

// Option words, compared without regard to case. The access-time words
// after "runbindable" are kernel flags as well: /proc/mounts lists them, so
// a remount must not pass them on as data.
constexpr mount_option mount_options[] = {
    {"defaults", 0, false},
    {"noauto", MOUNT_NOAUTO, false},
    {"sw", MOUNT_SWAP, false},
    {"swap", MOUNT_SWAP, false},
    {"nosuid", MS_NOSUID, false},
    {"suid", MS_NOSUID, true},
    {"nodev", MS_NODEV, false},
    {"dev", MS_NODEV, true},
    {"noexec", MS_NOEXEC, false},
    {"exec", MS_NOEXEC, true},
    {"sync", MS_SYNCHRONOUS, false},
    {"async", MS_SYNCHRONOUS, true},
    {"noatime", MS_NOATIME, false},
    {"atime", MS_NOATIME, true},
    {"nodiratime", MS_NODIRATIME, false},
    {"diratime", MS_NODIRATIME, true},
    {"ro", MS_RDONLY, false},
    {"rw", MS_RDONLY, true},
    {"remount", MS_REMOUNT, false},
    {"loud", MS_SILENT, true},
    {"bind", MS_BIND, false},
    {"move", MS_MOVE, false},
    {"shared", MS_SHARED, false},
    {"slave", MS_SLAVE, false},
    {"private", MS_PRIVATE, false},
    {"unbindable", MS_UNBINDABLE, false},
    {"rshared", MS_SHARED | MS_REC, false},
    {"rslave", MS_SLAVE | MS_REC, false},
    {"rprivate", MS_PRIVATE | MS_REC, false},
    {"runbindable", MS_UNBINDABLE | MS_REC, false},
    {"relatime", MS_RELATIME, false},
    {"norelatime", MS_RELATIME, true},
    {"strictatime", MS_STRICTATIME, false},
    {"nostrictatime", MS_STRICTATIME, true},
    {"lazytime", MS_LAZYTIME, false},
    {"nolazytime", MS_LAZYTIME, true},
};
static_assert(MS_SILENT == 0x8000 && MS_BIND == 0x1000 && MS_REC == 0x4000, "kernel mount flags");

// True if the comma-separated list holds word (case-insensitive).
bool has_option_word(const char *list, const char *word)
{
    size_t wl = strlen(word);
    for (const char *p = list; p && *p;) {
        const char *end = strchrnul(p, ',');
        // Comparing the length as well keeps ro from matching the start of a longer word.
        if ((size_t)(end - p) == wl && strncasecmp(p, word, wl) == 0)
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// Appends each word of add to *list unless already present.
void append_options(char **list, const char *add)
{
    if (!add || !*add)
        return;
    if (!*list || !**list) {
        free(*list);
        *list = xstrdup(add);
        return;
    }
    // strtok writes into its argument, so it gets a copy. New words go at the end: rw,noexec plus
    // noexec,ro gives rw,noexec,ro, and parse_mount_options, reading from left to right, ends up
    // read-only.
    char *copy = xstrdup(add);
    for (char *w = strtok(copy, ","); w; w = strtok(nullptr, ",")) {
        if (has_option_word(*list, w))
            continue;
        char *joined = xasprintf("%s,%s", *list, w);
        free(*list);
        *list = joined;
    }
    free(copy);
}

// Turns an option string into flags; unknown words go into *data.
unsigned long parse_mount_options(const char *options, char **data)
{
    // Quiet is the default; only the word loud clears it.
    unsigned long flags = MS_SILENT;
    if (data)
        *data = nullptr;
    if (!options)
        return flags;
    char *copy = xstrdup(options);
    // For rw,noexec,size=10m the result is MS_SILENT | MS_NOEXEC, with *data set to size=10m for
    // the caller to free. *data stays null when no word is unknown.
    for (char *w = strtok(copy, ","); w; w = strtok(nullptr, ",")) {
        bool known = false;
        for (const mount_option &o : mount_options) {
            if (strcasecmp(w, o.word) == 0) {
                if (o.clears)
                    flags &= ~o.flags;
                else
                    flags |= o.flags;
                known = true;
                break;
            }
        }
        // With a null data the unknown words are dropped; mount_main does this when it wants the
        // flags alone.
        if (!known && data) {
            char *joined = *data ? xasprintf("%s,%s", *data, w) : xstrdup(w);
            free(*data);
            *data = joined;
        }
    }
    free(copy);
    return flags;
}

// The block-backed file-system types, from /etc/filesystems and then
// /proc/filesystems; built once per run.
llist_node *fslist;
// A flag of its own, because a null fslist can also mean that both files gave no types.
bool fslist_built;

void add_types_from(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    while (char *line = xmalloc_getline(f)) {
        // Types marked nodev have no block device behind them, so they are no use as guesses for
        // one. The white space is tested too, so that a type whose name merely begins with nodev
        // is kept.
        bool nodev = strncmp(line, "nodev", 5) == 0 && isspace((unsigned char)line[5]);
        char *name = skip_whitespace(line);
        if (!nodev && *name && *name != '#' && *name != '*')
            llist_add_to_end(&fslist, xstrdup(name));
        free(line);
    }
    fclose(f);
}

llist_node *block_fs_types()
{
    if (!fslist_built) {
        add_types_from("/etc/filesystems");
        add_types_from("/proc/filesystems");
        fslist_built = true;
    }
    return fslist;
}

// One call to the kernel, with the read-only retry for write-protected
// devices.
int mount_once(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data)
{
    int rc;
    for (;;) {
        rc = mount(dev, dir, type, flags & ~MOUNT_PRIVATE_FLAGS, data);
        // The loop makes two calls at most: the retry sets MS_RDONLY, and with that bit it stops
        // whatever the result. Errors other than EACCES and EROFS are not retried.
        if (rc == 0 || (flags & MS_RDONLY) || (errno != EACCES && errno != EROFS))
            break;
        if (!(flags & MS_SILENT))
            vx_error_msg("%s is write-protected, mounting read-only", dev);
        flags |= MS_RDONLY;
    }
    // Missing privilege ends the whole program, even in the middle of mount -a.
    if (rc != 0 && errno == EPERM)
        vx_error_msg_and_die("%s", vx_msg_perm_denied_are_you_root);
    return rc;
}

// Mounts one entry; 0 on success, 1 after a message.
int single_mount(struct mntent *mp, bool busy_ok)
{
    char *data;
    unsigned long flags = parse_mount_options(mp->mnt_opts, &data);
    const char *type = mp->mnt_type;
    if (type && (!*type || strcmp(type, "auto") == 0))
        type = nullptr;

    struct stat st;
    // A directory given as the source without a type becomes a bind mount, since it is no device
    // on which types could be tried.
    if (!(flags & (MS_REMOUNT | MS_BIND | MS_MOVE)) && !type && stat(mp->mnt_fsname, &st) == 0 && S_ISDIR(st.st_mode))
        flags |= MS_BIND;

    int rc;
    // Remount, bind and move need no type to be found, so a single call does, even with a null
    // type.
    if (type || (flags & (MS_REMOUNT | MS_BIND | MS_MOVE))) {
        rc = mount_once(mp->mnt_fsname, mp->mnt_dir, type, flags, data);
    } else {
        rc = -1;
        // Set beforehand so that an empty type list still fails with a meaningful error.
        errno = ENODEV;
        for (llist_node *n = block_fs_types(); n; n = n->link) {
            // The first type the kernel accepts wins; if none does, the error of the last attempt
            // is the one reported.
            rc = mount_once(mp->mnt_fsname, mp->mnt_dir, n->data, flags, data);
            if (rc == 0)
                break;
        }
    }
    free(data);
    // mount -a passes busy_ok, so entries that are already mounted don't count as failures when it
    // is run again.
    if (rc != 0 && busy_ok && errno == EBUSY)
        rc = 0;
    if (rc != 0) {
        vx_perror_msg("mounting %s on %s failed", mp->mnt_fsname, mp->mnt_dir);
        return 1;
    }
    return 0;
}

// A copy of a mount-table entry that outlives the next getmntent call.
struct saved_entry {
    struct mntent ent;
    // Tells save_entry whether ent holds strings to free, so a saved_entry must start out zeroed.
    bool valid;
};

void save_entry(saved_entry *s, const struct mntent *mt)
{
    if (s->valid) {
        free(s->ent.mnt_fsname);
        free(s->ent.mnt_dir);
        free(s->ent.mnt_type);
        free(s->ent.mnt_opts);
    }
    s->ent.mnt_fsname = xstrdup(mt->mnt_fsname);
    s->ent.mnt_dir = xstrdup(mt->mnt_dir);
    s->ent.mnt_type = xstrdup(mt->mnt_type);
    s->ent.mnt_opts = xstrdup(mt->mnt_opts);
    s->valid = true;
}

}  // namespace

int match_fstype(const struct mntent *mt, const char *types)
{
    if (!types)
        return 0;
    // The prefix covers the whole list: with nonfs,proc an nfs entry returns 1, while an ext4
    // entry matches nothing and returns 0.
    bool negate = strncmp(types, "no", 2) == 0;
    if (negate)
        types += 2;
    size_t tl = strlen(mt->mnt_type);
    for (const char *p = types; *p;) {
        const char *end = strchrnul(p, ',');
        if ((size_t)(end - p) == tl && strncmp(p, mt->mnt_type, tl) == 0)
            return negate;
        p = *end ? end + 1 : end;
    }
    return !negate;
}

int mount_main(int argc, char **argv)
{
    (void)argc;
    char *cmdopts = xstrdup("");
    // "--word" arguments are options: --bind is -o bind.
    int out = 1;
    // Takes the double-dash words out before getopt32 sees them and closes the gaps in place; out
    // never gets ahead of i, so no unread argument is overwritten.
    for (int i = 1; argv[i]; i++) {
        if (strncmp(argv[i], "--", 2) == 0)
            append_options(&cmdopts, argv[i] + 2);
        else
            argv[out++] = argv[i];
    }
    argv[out] = nullptr;

    llist_node *opt_o = nullptr;
    const char *fstype = nullptr;
    opt_complementary = "o::";
    unsigned opt = getopt32(argv, "o:t:rwanfvsi", &opt_o, &fstype);
    for (llist_node *n = opt_o; n; n = n->link)
        append_options(&cmdopts, n->data);
    // Option bits follow the letters: o is 1, t 2, r 4, w 8 and a 0x10. These words are appended
    // after those of -o, rw last.
    if (opt & 4)
        append_options(&cmdopts, "ro");
    if (opt & 8)
        append_options(&cmdopts, "rw");
    argv += optind;
    int nargs = 0;
    while (argv[nargs])
        nargs++;
    if (nargs > 2)
        vx_show_usage();

    if (nargs == 0 && !(opt & 0x10)) {
        FILE *f = setmntent(vx_path_mtab_file, "r");
        if (!f)
            vx_error_msg_and_die("no %s", vx_path_mtab_file);
        while (struct mntent *mt = getmntent(f)) {
            // Here -t is compared as one exact name, not as the list that match_fstype takes.
            if (!fstype || strcmp(mt->mnt_type, fstype) == 0)
                printf("%s on %s type %s (%s)\n", mt->mnt_fsname, mt->mnt_dir, mt->mnt_type, mt->mnt_opts);
        }
        endmntent(f);
        fflush_stdout_and_exit(0);
    }

    // With both source and target given no table is consulted. Without -t the type is null, which
    // single_mount takes as unknown.
    if (nargs == 2) {
        struct mntent ent;
        ent.mnt_fsname = argv[0];
        ent.mnt_dir = argv[1];
        ent.mnt_type = (char *)fstype;
        ent.mnt_opts = cmdopts;
        return single_mount(&ent, false);
    }

    char *operand = nargs ? argv[0] : nullptr;
    char *simplified = operand ? vx_simplify_path(operand) : nullptr;

    unsigned long cmdflags = parse_mount_options(cmdopts, nullptr);
    if (cmdflags & MOUNT_SHARING) {
        const char *dir = operand ? operand : "";
        // The kernel accepts a propagation change only by itself, so flags such as MS_RDONLY are
        // masked out.
        if (mount("", dir, "", cmdflags & (MOUNT_SHARING | MS_REC | MS_SILENT), "") != 0)
            vx_perror_msg_and_die("%s", dir);
        return 0;
    }

    // A remount starts from the options now in force: rw,relatime from the mounted table plus
    // remount,ro keeps relatime and ends read-only.
    const char *table = (cmdflags & MS_REMOUNT) ? vx_path_mtab_file : "/etc/fstab";
    FILE *f = setmntent(table, "r");
    if (!f)
        vx_perror_msg_and_die("cannot read %s", table);

    if (operand) {
        saved_entry found = {};
        while (struct mntent *mt = getmntent(f)) {
            // Both spellings are tried, because a source such as proc is a name and not a path. A
            // later match replaces an earlier one, so of several mounts on one directory the last
            // listed is used.
            if (strcmp(mt->mnt_fsname, operand) == 0 || strcmp(mt->mnt_dir, operand) == 0 ||
                strcmp(mt->mnt_fsname, simplified) == 0 || strcmp(mt->mnt_dir, simplified) == 0)
                save_entry(&found, mt);
        }
        endmntent(f);
        if (!found.valid)
            vx_error_msg_and_die("can't find %s in %s", operand, table);
        // append_options frees and replaces the string it extends, so it must be given a heap
        // string.
        char *opts = xstrdup(found.ent.mnt_opts);
        append_options(&opts, cmdopts);
        found.ent.mnt_opts = opts;
        return single_mount(&found.ent, false);
    }

    // -a: every entry of the table that is not skipped.
    int failures = 0;
    while (struct mntent *mt = getmntent(f)) {
        if (match_fstype(mt, fstype) != 0)
            continue;
        if (has_option_word(mt->mnt_opts, "noauto") || has_option_word(mt->mnt_opts, "sw") ||
            has_option_word(mt->mnt_opts, "swap"))
            continue;
        saved_entry e = {};
        save_entry(&e, mt);
        char *opts = xstrdup(e.ent.mnt_opts);
        append_options(&opts, cmdopts);
        e.ent.mnt_opts = opts;
        failures += single_mount(&e.ent, true);
    }
    endmntent(f);
    // An exit status has eight bits: 256 failures, passed on as they are, would read as 0,
    // success.
    return failures > 255 ? 255 : failures;
}

// Command search and execution: the command table that remembers earlier
// answers, the PATH walk with its %builtin and %func entries, invalidation
// when PATH or the working directory changes, and exec with the fallback
// to /bin/sh for files the kernel cannot execute.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

// Resolves a command name to a function, a builtin or an index into PATH, and later turns that
// index back into a file to execute. lookup_command asks cmd_lookup first, walks the path with
// path_next when there is no fresh answer, and stores the result when it searched the shell's own
// PATH. Entries hold positions, not full paths, so path_changed must drop those at or after the
// first altered element. cmd_lookup leaves the chain position in last_found for
// delete_found_command, so no other lookup may come between the two.
constexpr int CMD_BUCKETS = 31;

// Entries are allocated with extra room past the struct for the name, so they cannot be copied by
// plain assignment.
struct cmd_entry {
    cmd_entry *next;
    // kind selects the valid member: index for CMD_EXTERNAL, cmd for CMD_BUILTIN, func for
    // CMD_FUNCTION.
    union {
        // Zero-based element of PATH; %builtin and %func elements are counted as well.
        int index;
        const builtin_entry *cmd;
        func_body *func;
    } param;
    int kind;
    // Set when a change of working directory may have altered the answer; the old position still
    // helps the next lookup.
    unsigned char stale;
    // This byte holds the terminating NUL; cmd_lookup allocates strlen(name) more for the
    // characters.
    char name[1];
};

static cmd_entry *cmd_table[CMD_BUCKETS];
static cmd_entry **last_found;   // chain position of the entry last found
// Text after '%' in the element path_next returned last, or null. It runs on to the end of the
// path, so it is compared by prefix.
const char *path_option;
// Index of the first %builtin element in PATH, or -1 when there is none.
int builtin_position = -1;

// The first byte counts seventeen times. For "ls" the sum is 108 * 16 + 108 + 115 = 1951, which
// gives bucket 29.
static unsigned cmd_hash(const char *p)
{
    unsigned h = (unsigned)(unsigned char)*p << 4;
    while (*p)
        h += (unsigned char)*p++;
    return (h & 0x7fff) % CMD_BUCKETS;
}

// Returns the entry for name, or null on a miss unless add is set, when an empty CMD_NONE entry is
// linked at the chain's tail and the caller must fill in its kind.
static cmd_entry *cmd_lookup(const char *name, int add)
{
    cmd_entry **pp = &cmd_table[cmd_hash(name)];
    for (; *pp; pp = &(*pp)->next) {
        if (strcmp((*pp)->name, name) == 0) {
            last_found = pp;
            return *pp;
        }
    }
    // On a miss this is the null link at the end of the chain; a new entry is hung there, so
    // last_found is right for it too.
    last_found = pp;
    if (!add)
        return nullptr;
    // An interrupt between allocation and linking would leak the entry or leave it half filled in.
    intr_off();
    size_t len = strlen(name);
    auto *e = static_cast<cmd_entry *>(sh_malloc(sizeof(cmd_entry) + len));
    e->next = nullptr;
    e->param.func = nullptr;
    e->kind = CMD_NONE;
    e->stale = 0;
    memcpy(e->name, name, len + 1);
    *pp = e;
    intr_on();
    return e;
}

// Requires that the preceding cmd_lookup returned an entry; after a miss *last_found is null.
void delete_found_command()
{
    intr_off();
    cmd_entry *e = *last_found;
    *last_found = e->next;
    if (e->kind == CMD_FUNCTION)
        release_func(e->param.func);
    free(e);
    intr_on();
}

// Builds the next candidate on the stack and advances *path, which becomes null after the last
// element. With "/bin:/x%func" and "f" it gives "/bin/f", then "/x/f" with path_option at "func".
// The caller releases each result with stk_unalloc.
char *path_next(const char **path, const char *name)
{
    if (!*path)
        return nullptr;
    const char *start = *path;
    const char *p = start;
    while (*p && *p != ':' && *p != '%')
        p++;
    size_t dirlen = (size_t)(p - start);
    // The two extra bytes are for the slash and the NUL.
    char *buf = static_cast<char *>(stk_alloc(dirlen + strlen(name) + 2));
    char *q = buf;
    // An empty element means the current directory, so the name stands alone without a slash.
    if (dirlen) {
        memcpy(q, start, dirlen);
        q += dirlen;
        *q++ = '/';
    }
    strcpy(q, name);
    path_option = nullptr;
    if (*p == '%') {
        path_option = ++p;
        while (*p && *p != ':')
            p++;
    }
    *path = *p == ':' ? p + 1 : nullptr;
    return buf;
}

static bool prefix(const char *s, const char *pre) { return strncmp(s, pre, strlen(pre)) == 0; }

// Binary search, so builtin_table must stay sorted in strcmp order.
const builtin_entry *find_builtin(const char *name)
{
    int lo = 0, hi = builtin_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(name, builtin_table[mid].name);
        if (c == 0)
            return &builtin_table[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

void lookup_command(const char *name, cmd_result *res, int flags, const char *path)
{
    // A name with a slash bypasses both PATH and the table; index -1 tells later code that no path
    // element is involved.
    if (strchr(name, '/')) {
        struct stat st;
        if ((flags & LK_CHECK_ABS) && stat(name, &st) < 0) {
            res->kind = CMD_NONE;
            return;
        }
        res->kind = CMD_EXTERNAL;
        res->u.index = -1;
        return;
    }
    // Compares pointers, not text: an equal string stored elsewhere counts as another path, and
    // its results are not remembered.
    bool update = path == path_value();
    if (!update) {
        flags |= LK_ALT_PATH;
        if (strstr(path, "%builtin"))
            flags |= LK_ALT_BUILTIN;
    }
    cmd_entry *cmdp = cmd_lookup(name, 0);
    if (cmdp) {
        // Picks the flag that rules out this kind of entry. If it is set, the search runs as if
        // nothing were remembered and leaves the entry untouched.
        int bit = cmdp->kind == CMD_FUNCTION ? LK_NO_FUNC
                : cmdp->kind == CMD_EXTERNAL ? LK_ALT_PATH : LK_ALT_BUILTIN;
        if (flags & bit) {
            update = false;
            cmdp = nullptr;
        } else if (!cmdp->stale) {
            goto success;
        }
    }
    {
        const builtin_entry *bcmd = find_builtin(name);
        int prev, e, idx;
        const char *p;
        char *fullname;
        if (bcmd) {
            // A regular builtin wins wherever %builtin stands. Others win at once only if no
            // directory can come before them: no %builtin in the path, or %builtin as the first
            // element.
            if (bcmd->flags & BI_REGULAR)
                goto builtin_success_b;
            if (flags & LK_ALT_PATH) {
                if (!(flags & LK_ALT_BUILTIN))
                    goto builtin_success_b;
            } else if (builtin_position <= 0) {
                goto builtin_success_b;
            }
        }
        prev = -1;
        // prev is where the stale answer was found. Absolute directories before it are not probed
        // again, since a new working directory cannot change them.
        if (cmdp && cmdp->stale)
            prev = cmdp->kind == CMD_BUILTIN ? builtin_position : cmdp->param.index;
        e = ENOENT;
        idx = -1;
        p = path;
        while ((fullname = path_next(&p, name)) != nullptr) {
            idx++;
            if (path_option) {
                if (prefix(path_option, "builtin")) {
                    stk_unalloc(fullname);
                    if (bcmd)
                        goto builtin_success_b;
                    continue;
                }
                if ((flags & LK_NO_FUNC) || !prefix(path_option, "func")) {
                    stk_unalloc(fullname);
                    continue;
                }
            }
            if (fullname[0] == '/' && idx <= prev) {
                stk_unalloc(fullname);
                if (idx < prev)
                    continue;
                // The walk is back at the old absolute position with no earlier relative match, so
                // the old entry still holds.
                goto success;
            }
            struct stat st {};
            if (stat(fullname, &st) < 0) {
                if (errno != ENOENT && errno != ENOTDIR)
                    e = errno;
                stk_unalloc(fullname);
                continue;
            }
            // Something exists under this name, so if nothing better follows the report is a
            // permission error, not "not found".
            e = EACCES;
            if (!S_ISREG(st.st_mode)) {
                stk_unalloc(fullname);
                continue;
            }
            if (path_option) {
                // A %func directory: the file defines the function.
                open_input_file(fullname, IN_PUSH);
                command_loop(0);
                pop_input_file();
                // Reading the file ran commands that may have changed the table, so the entry is
                // fetched afresh.
                cmdp = cmd_lookup(name, 0);
                if (!cmdp || cmdp->kind != CMD_FUNCTION)
                    sh_error("%s not defined in %s", name, fullname);
                stk_unalloc(fullname);
                goto success;
            }
            stk_unalloc(fullname);
            if (!update) {
                res->kind = CMD_EXTERNAL;
                res->u.index = idx;
                return;
            }
            cmdp = cmd_lookup(name, 1);
            cmdp->kind = CMD_EXTERNAL;
            cmdp->param.index = idx;
            goto success;
        }
        // The stale entry was not found again. No lookup has run since the one that returned it,
        // so last_found still points to it.
        if (cmdp && update)
            delete_found_command();
        if (flags & LK_REPORT)
            sh_warn("%s: %s", name, (e == ENOENT || e == ENOTDIR) ? "not found" : strerror(e));
        res->kind = CMD_NONE;
        return;
    builtin_success_b:
        if (!update) {
            res->kind = CMD_BUILTIN;
            res->u.cmd = bcmd;
            return;
        }
        cmdp = cmd_lookup(name, 1);
        cmdp->kind = CMD_BUILTIN;
        cmdp->param.cmd = bcmd;
    }
success:
    cmdp->stale = 0;
    res->kind = cmdp->kind;
    if (cmdp->kind == CMD_EXTERNAL)
        res->u.index = cmdp->param.index;
    else if (cmdp->kind == CMD_BUILTIN)
        res->u.cmd = cmdp->param.cmd;
    else
        res->u.func = cmdp->param.func;
}

// Drops programs at index first or later, and builtins when builtin_position is at or past first.
// Functions stay, as they do not depend on PATH.
void forget_commands(int first)
{
    intr_off();
    for (auto &b : cmd_table) {
        cmd_entry **pp = &b;
        while (cmd_entry *e = *pp) {
            if ((e->kind == CMD_EXTERNAL && e->param.index >= first) ||
                (e->kind == CMD_BUILTIN && builtin_position >= first)) {
                *pp = e->next;
                free(e);
            } else {
                pp = &e->next;
            }
        }
    }
    intr_on();
}

// Only a builtin that has directories ahead of %builtin can be overtaken after a directory change,
// hence the test for a position above 0.
void mark_commands_stale()
{
    for (auto *b : cmd_table) {
        for (cmd_entry *e = b; e; e = e->next) {
            if (e->kind == CMD_EXTERNAL)
                e->stale = 1;
            else if (e->kind == CMD_BUILTIN && !(e->param.cmd->flags & BI_REGULAR) && builtin_position > 0)
                e->stale = 1;
        }
    }
}

// Finds the first element that differs. It reads the old value through path_value(), so it must
// run before the new one is stored.
void path_changed(const char *newval)
{
    const char *old = path_value();
    const char *nw = newval;
    int firstchange = 9999;
    int idx = 0;
    int bltin = -1;
    for (;;) {
        if (*old != *nw) {
            firstchange = idx;
            // One value ends where the other goes on, so the current element is unchanged: from
            // "/bin" to "/bin:/opt" the first change is 1, not 0.
            if ((*old == '\0' && *nw == ':') || (*old == ':' && *nw == '\0'))
                firstchange++;
            // From here both pointers walk the new value, so no second difference can be seen.
            old = nw;
        }
        if (*nw == '\0')
            break;
        if (*nw == '%' && bltin < 0 && prefix(nw + 1, "builtin"))
            bltin = idx;
        if (*nw == ':')
            idx++;
        nw++;
        old++;
    }
    // forget_commands compares against builtin_position, so a newly added %builtin has to be known
    // before the call.
    if (builtin_position < 0 && bltin >= 0)
        builtin_position = bltin;
    // Without %builtin, builtins come before all directories, so every remembered program and
    // builtin is suspect.
    if (builtin_position >= 0 && bltin < 0)
        firstchange = 0;
    forget_commands(firstchange);
    builtin_position = bltin;
}

// The table takes over body, and the body of an earlier function of that name is released.
void define_function_entry(const char *name, func_body *body)
{
    intr_off();
    cmd_entry *e = cmd_lookup(name, 1);
    if (e->kind == CMD_FUNCTION)
        release_func(e->param.func);
    e->kind = CMD_FUNCTION;
    e->param.func = body;
    e->stale = 0;
    intr_on();
}

// Returns 0 when a function was removed and 1 when name is not one.
int unset_function(const char *name)
{
    cmd_entry *e = cmd_lookup(name, 0);
    if (e && e->kind == CMD_FUNCTION) {
        delete_found_command();
        return 0;
    }
    return 1;
}

// Returns only on failure, with the reason in errno.
void try_exec(char *file, char **argv, char **env)
{
    execve(file, argv, env);
    if (errno != ENOEXEC)
        return;
    int argc = 0;
    while (argv[argc])
        argc++;
    // Two slots beyond argc: one because the shell's name is put in front, one for the closing
    // null. {"f", "a"} becomes {"/bin/sh", file, "a", null}.
    char **nargv = static_cast<char **>(malloc(((size_t)argc + 2) * sizeof(char *)));
    if (!nargv)
        return;
    nargv[0] = const_cast<char *>("/bin/sh");
    nargv[1] = file;
    for (int i = 1; i <= argc; i++)
        nargv[i + 1] = argv[i];
    execve("/bin/sh", nargv, env);
    // free may change errno, which the caller reads.
    int e = errno;
    free(nargv);
    errno = e;
}

void exec_command(char **argv, const char *path, int index)
{
    clear_redirs(1);
    char **env = build_environment();
    int e;
    if (strchr(argv[0], '/')) {
        try_exec(argv[0], argv, env);
        e = errno;
    } else {
        e = ENOENT;
        char *cmdname;
        const char *p = path;
        while ((cmdname = path_next(&p, argv[0])) != nullptr) {
            // Counts down to the remembered index: with 2, elements 0 and 1 are passed over and
            // trying starts at the third. Elements with an option hold no programs to execute.
            if (--index < 0 && !path_option) {
                try_exec(cmdname, argv, env);
                // Keeps the more telling error, so a later "not found" does not hide a denied
                // permission.
                if (errno != ENOENT && errno != ENOTDIR)
                    e = errno;
            }
            stk_unalloc(cmdname);
        }
    }
    exit_status = e == EACCES ? 126 : e == ENOENT ? 127 : 2;
    sh_error_kind(EXC_EXEC, "%s: %s", argv[0], (e == ENOENT || e == ENOTDIR) ? "not found" : strerror(e));
}

// Full path of a program entry.
static char *entry_path(const char *name, int index)
{
    const char *p = path_value();
    char *full = nullptr;
    // Runs index + 1 times, so index 0 gives the first element.
    do {
        full = path_next(&p, name);
    } while (--index >= 0 && p);
    return full;
}

int hash_list_print()
{
    for (auto *b : cmd_table) {
        for (cmd_entry *e = b; e; e = e->next) {
            if (e->kind != CMD_EXTERNAL)
                continue;
            intr_off();
            printf("%s%s\n", entry_path(e->name, e->param.index), e->stale ? "*" : "");
            intr_on();
        }
    }
    return 0;
}

int hash_cmd(int, char **)
{
    int c;
    while ((c = next_builtin_option("r")) != 0) {
        // Forget remembered locations; function entries are definitions.
        intr_off();
        for (auto &bucket : cmd_table) {
            cmd_entry **pp = &bucket;
            while (cmd_entry *e = *pp) {
                if (e->kind != CMD_FUNCTION) {
                    *pp = e->next;
                    free(e);
                } else {
                    pp = &e->next;
                }
            }
        }
        intr_on();
        return 0;
    }
    if (!*builtin_args)
        return hash_list_print();
    int status = 0;
    for (char **ap = builtin_args; *ap; ap++) {
        cmd_entry *e = cmd_lookup(*ap, 0);
        // Dropping the entry first makes lookup_command search again instead of returning the
        // remembered answer.
        if (e && (e->kind == CMD_EXTERNAL || (e->kind == CMD_BUILTIN && builtin_position >= 0)))
            delete_found_command();
        cmd_result r;
        lookup_command(*ap, &r, LK_REPORT, path_value());
        if (r.kind == CMD_NONE)
            status = 1;
    }
    return status;
}

int describe_command(const char *name, int verbose)
{
    if (verbose)
        printf("%s", name);
    if (find_keyword(name) >= 0) {
        printf(verbose ? " is a shell keyword" : "%s", name);
        goto done;
    }
    if (alias_rec *ap = alias_lookup(name, 0)) {
        if (verbose) {
            printf(" is an alias for %s", ap->value);
        } else {
            printf("alias ");
            print_alias(ap);
            return 0;
        }
        goto done;
    }
    {
        cmd_result r;
        // Asked before lookup_command, which adds an entry itself; "tracked alias" is meant for
        // commands remembered earlier.
        cmd_entry *e = cmd_lookup(name, 0);
        bool from_table = e != nullptr;
        if (e) {
            r.kind = e->kind;
            if (e->kind == CMD_EXTERNAL)
                r.u.index = e->param.index;
            else if (e->kind == CMD_BUILTIN)
                r.u.cmd = e->param.cmd;
            else
                r.u.func = e->param.func;
        } else {
            lookup_command(name, &r, LK_CHECK_ABS, path_value());
        }
        switch (r.kind) {
        case CMD_EXTERNAL: {
            const char *full = strchr(name, '/') ? name : entry_path(name, r.u.index);
            if (verbose)
                printf(" is%s %s", from_table ? " a tracked alias for" : "", full);
            else
                printf("%s", full);
            break;
        }
        case CMD_FUNCTION:
            printf(verbose ? " is a shell function" : "%s", name);
            break;
        case CMD_BUILTIN:
            if (verbose)
                printf(" is a %sshell builtin", (r.u.cmd->flags & BI_SPECIAL) ? "special " : "");
            else
                printf("%s", name);
            break;
        default:
            if (verbose)
                printf(": not found\n");
            return 127;
        }
    }
done:
    printf("\n");
    return 0;
}

}  // namespace ash

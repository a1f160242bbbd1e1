// The builtin table and the builtins that are not part of the job, trap,
// option or command-table code.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

// Maps builtin names to their functions and implements the builtins for sourcing, aliases,
// directories, variables, option parsing, input and process limits. Each takes argc and argv and
// returns an exit status; those with options read them through next_builtin_option, which leaves
// the operands in builtin_args. Some entries share a function that tells its names apart by the
// first letter of argv[0]. Control flow is requested by setting skip_state or raising an
// exception. Changes to shared state are often bracketed by intr_off and intr_on so that an
// interrupt cannot leave them half done.
constexpr builtin_entry builtin_table[] = {
    {".", BI_SPECIAL | BI_REGULAR, dot_cmd},
    {":", BI_SPECIAL | BI_REGULAR, true_cmd},
    {"alias", BI_REGULAR | BI_ASSIGN, alias_cmd},
    {"bg", BI_REGULAR, fg_cmd},
    {"break", BI_SPECIAL | BI_REGULAR, break_cmd},
    {"cd", BI_REGULAR, cd_cmd},
    {"chdir", 0, cd_cmd},
    {"command", BI_REGULAR, command_cmd},
    {"continue", BI_SPECIAL | BI_REGULAR, break_cmd},
    {"eval", BI_SPECIAL | BI_REGULAR, eval_cmd},
    {"exec", BI_SPECIAL | BI_REGULAR, exec_cmd},
    {"exit", BI_SPECIAL | BI_REGULAR, exit_cmd},
    {"export", BI_SPECIAL | BI_REGULAR | BI_ASSIGN, export_cmd},
    {"false", BI_REGULAR, false_cmd},
    {"fg", BI_REGULAR, fg_cmd},
    {"getopts", BI_REGULAR, getopts_cmd},
    {"hash", 0, hash_cmd},
    {"help", 0, help_cmd},
    {"jobs", BI_REGULAR, jobs_cmd},
    {"kill", BI_REGULAR, kill_cmd},
    {"let", 0, let_cmd},
    {"local", BI_ASSIGN, local_cmd},
    {"pwd", 0, pwd_cmd},
    {"read", BI_REGULAR, read_cmd},
    {"readonly", BI_SPECIAL | BI_REGULAR | BI_ASSIGN, export_cmd},
    {"return", BI_SPECIAL | BI_REGULAR, return_cmd},
    {"set", BI_SPECIAL | BI_REGULAR, set_cmd},
    {"shift", BI_SPECIAL | BI_REGULAR, shift_cmd},
    {"source", BI_SPECIAL | BI_REGULAR, dot_cmd},
    {"times", BI_SPECIAL | BI_REGULAR, times_cmd},
    {"trap", BI_SPECIAL | BI_REGULAR, trap_cmd},
    {"true", BI_REGULAR, true_cmd},
    {"type", 0, type_cmd},
    {"ulimit", 0, ulimit_cmd},
    {"umask", BI_REGULAR, umask_cmd},
    {"unalias", BI_REGULAR, unalias_cmd},
    {"unset", BI_SPECIAL | BI_REGULAR, unset_cmd},
    {"wait", BI_REGULAR, wait_cmd},
};
const int builtin_count = sizeof(builtin_table) / sizeof(builtin_table[0]);
// Makes a change in the number of entries a deliberate one, because the build stops until this
// count is updated too.
static_assert(sizeof(builtin_table) / sizeof(builtin_table[0]) == 38);

// Compares each name with the one before it at compile time, as unsigned bytes. The order must be
// strict: two equal names both end at NUL, 0 >= 0 holds, and the check fails. A new entry
// therefore has to go in its sorted place, such as "exec", "exit", "export".
static constexpr bool table_sorted()
{
    for (size_t i = 1; i < sizeof(builtin_table) / sizeof(builtin_table[0]); i++) {
        const char *a = builtin_table[i - 1].name, *b = builtin_table[i].name;
        while (*a && *a == *b)
            a++, b++;
        if ((unsigned char)*a >= (unsigned char)*b)
            return false;
    }
    return true;
}
static_assert(table_sorted(), "the builtin table is searched by bisection");

// Kept out of the table because an empty name is not something a user can look up. Its function
// passes back_exit_status on instead of reporting plain success.
const builtin_entry empty_builtin = {"", 0, empty_cmd};

char *cur_dir;
char *phys_dir;

// Accepts digits only, so the empty string, a sign or a blank makes it false.
bool is_number(const char *s)
{
    if (!*s)
        return false;
    for (const char *p = s; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Never returns a negative value, since is_number rejects the sign. Leading zeros do not mean
// octal: "010" gives 10.
int32_t number_arg(const char *s)
{
    if (!is_number(s))
        sh_error("Illegal number: %s", s);
    errno = 0;
    long v = strtol(s, nullptr, 10);
    // Both tests are needed: where long has 32 bits an overflow shows only in errno, and where it
    // has 64 a large value converts without error.
    if (errno || v > INT32_MAX)
        sh_error("Illegal number: %s", s);
    return (int32_t)v;
}

int true_cmd(int, char **) { return 0; }
int false_cmd(int, char **) { return 1; }
int empty_cmd(int, char **) { return back_exit_status; }

// Runs a file in the current shell. The input, the command name and, if arguments were given, the
// positional parameters are put back on both the normal and the error path.
int dot_cmd(int argc, char **argv)
{
    if (argc < 2)
        return 0;
    const char *file = argv[1];
    char *volatile full = nullptr;
    // A name with a slash is used as it stands; others are searched for along the path.
    if (strchr(file, '/')) {
        full = argv[1];
    } else {
        const char *p = path_value();
        char *cand;
        while ((cand = path_next(&p, file)) != nullptr) {
            struct stat st;
            // Directories and other non-regular files of that name are passed over, as are path
            // entries that carry an option.
            if (!path_option && stat(cand, &st) == 0 && S_ISREG(st.st_mode)) {
                full = cand;
                break;
            }
            stk_unalloc(cand);
        }
        if (!full)
            sh_error("%s: not found", file);
    }
    shell_params saved = params;
    const char *saved_name = command_name;
    if (argc > 2) {
        // The new parameters borrow argv, so free_params must not treat them as its own. The set
        // builtin may replace them while the file runs, which is why they are still passed to
        // free_params before the old ones return.
        params.owned = 0;
        params.count = argc - 2;
        params.array = argv + 2;
        params.opt_index = 1;
        params.opt_offset = -1;
    }
    open_input_file(full, IN_PUSH);
    exc_frame *saved_handler = exc_handler;
    exc_frame frame;
    if (setjmp(frame.loc)) {
        exc_handler = saved_handler;
        pop_input_file();
        command_name = saved_name;
        if (argc > 2) {
            free_params(&params);
            params = saved;
        }
        // The error is not handled here, only cleaned up after; it continues to the handler that
        // was active before.
        longjmp(exc_handler->loc, 1);
    }
    exc_handler = &frame;
    command_name = full;
    command_loop(0);
    exc_handler = saved_handler;
    pop_input_file();
    command_name = saved_name;
    if (argc > 2) {
        free_params(&params);
        params = saved;
    }
    return exit_status;
}

int alias_cmd(int argc, char **argv)
{
    if (argc == 1) {
        list_aliases();
        return 0;
    }
    int status = 0;
    for (char **ap = argv + 1; *ap; ap++) {
        const char *eq = strchr(*ap, '=');
        // A word that begins with '=' has no name in front of it and is looked up as an alias
        // instead.
        if (eq && eq != *ap) {
            char *name = fmt_stk("%.*s", (int)(eq - *ap), *ap);
            set_alias(name, eq + 1);
        } else if (alias_rec *a = alias_lookup(*ap, 0)) {
            print_alias(a);
        } else {
            flush_all();
            fprintf(stderr, "%s: %s not found\n", "alias", *ap);
            // A missing alias makes the status 1 but does not stop the remaining words from being
            // handled.
            status = 1;
        }
    }
    return status;
}

int unalias_cmd(int, char **)
{
    int c;
    // With -a everything is removed at once and any operands are ignored.
    while ((c = next_builtin_option("a")) != 0) {
        remove_all_aliases();
        return 0;
    }
    int status = 0;
    for (char **ap = builtin_args; *ap; ap++) {
        if (remove_alias(*ap)) {
            flush_all();
            fprintf(stderr, "%s: %s not found\n", "unalias", *ap);
            status = 1;
        }
    }
    return status;
}

// Serves break and continue, told apart by the first letter. The count is cut to the loops
// actually open, so break 5 inside two loops leaves both, and outside a loop nothing happens.
int break_cmd(int, char **argv)
{
    int n = 1;
    if (argv[1]) {
        n = number_arg(argv[1]);
        if (n <= 0)
            sh_error("Illegal number: %s", argv[1]);
    }
    if (n > loop_depth)
        n = loop_depth;
    if (n > 0) {
        skip_state = argv[0][0] == 'c' ? SKIP_CONTINUE : SKIP_BREAK;
        skip_count = n;
    }
    return 0;
}

// ---- cd and pwd -------------------------------------------------------------------------

void init_cwd()
{
    const char *pwd = var_lookup("PWD");
    struct stat a, b;
    // An inherited PWD is believed only if it is absolute and names the same device and inode as
    // ".". That keeps a path through symbolic links as the user knows it; otherwise getcwd
    // supplies the physical one.
    if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        cur_dir = sh_strdup(pwd);
    } else {
        char *d = getcwd(nullptr, 0);
        cur_dir = d ? d : sh_strdup("");
    }
    var_set("PWD", cur_dir, VAR_EXPORT);
}

// Caches the getcwd result until cd_cmd frees it. The cache owns the string, so callers must copy
// it if they keep it.
static const char *physical_dir()
{
    if (!phys_dir) {
        char *d = getcwd(nullptr, 0);
        phys_dir = d ? d : sh_strdup("");
    }
    return phys_dir;
}

// Tells which targets bypass CDPATH: absolute paths and those starting with a "." or ".."
// component. A name like ".config" is not one of them and is still searched for.
static bool direct_path(const char *d)
{
    return d[0] == '/' || strcmp(d, ".") == 0 || strcmp(d, "..") == 0 || strncmp(d, "./", 2) == 0 ||
           strncmp(d, "../", 3) == 0;
}

// The logical path of dir taken from base ("/", "//" or the current
// logical directory followed by "/").
static char *logical_path(const char *base, const char *dir)
{
    // Room for both strings, a joining slash and the NUL, with one byte spare.
    size_t cap = strlen(base) + strlen(dir) + 3;
    char *out = static_cast<char *>(stk_alloc(cap));
    strcpy(out, base);
    // The length that ".." and the final trimming may not cut into: 2 when the path starts with
    // exactly two slashes, otherwise 1.
    size_t root = (strncmp(base, "//", 2) == 0 && base[2] != '/') ? 2 : 1;
    if (strncmp(base, "//", 2) == 0 && base[2] == '/')
        out[1] = '\0';
    size_t len = strlen(out);
    const char *p = dir;
    while (*p) {
        while (*p == '/')
            p++;
        if (!*p)
            break;
        const char *e = strchr(p, '/');
        size_t cl = e ? (size_t)(e - p) : strlen(p);
        if (cl == 1 && p[0] == '.') {
        } else if (cl == 2 && p[0] == '.' && p[1] == '.') {
            // Drops the last component: "/usr/lib" with "../bin" is cut to "/usr/", and adding
            // "bin" gives "/usr/bin". At the root nothing is left to cut, so ".." stays there.
            while (len > root && out[len - 1] == '/')
                len--;
            while (len > root && out[len - 1] != '/')
                len--;
            out[len] = '\0';
        } else {
            if (len && out[len - 1] != '/')
                out[len++] = '/';
            memcpy(out + len, p, cl);
            len += cl;
            out[len] = '\0';
        }
        p += cl;
    }
    // Removes trailing slashes, which a final ".." leaves behind, but keeps the root itself.
    while (len > root && out[len - 1] == '/')
        len--;
    out[len] = '\0';
    return out;
}

// Works out the new path as text unless -P is given, so ".." goes back over a symbolic link by
// name. The last of -L and -P wins.
int cd_cmd(int, char **)
{
    int physical = 0;
    int c;
    while ((c = next_builtin_option("LP")) != 0)
        physical = c == 'P';
    const char *dest = *builtin_args;
    bool print = false;
    if (!dest) {
        dest = var_lookup_cmdenv("HOME");
    } else if (strcmp(dest, "-") == 0) {
        dest = var_lookup_cmdenv("OLDPWD");
        print = true;
    }
    if (!dest)
        dest = "";
    // An empty target, including the one left when HOME is unset, means the current directory.
    if (!*dest)
        dest = ".";
    const char *target = dest;
    if (!direct_path(dest)) {
        if (const char *cdpath = var_lookup_cmdenv("CDPATH")) {
            const char *p = cdpath;
            char *cand;
            bool found = false;
            while ((cand = path_next(&p, dest)) != nullptr) {
                struct stat st;
                if (stat(cand, &st) == 0 && S_ISDIR(st.st_mode)) {
                    // The new directory is printed when the search led somewhere other than the
                    // word typed, as it is for "cd -".
                    if (strcmp(cand, dest) != 0)
                        print = true;
                    target = cand;
                    found = true;
                    break;
                }
            }
            if (!found)
                sh_error("can't cd to %s", dest);
        }
    }
    intr_off();
    char *newdir = nullptr;
    if (!physical) {
        if (target[0] == '/') {
            const char *base = (target[1] == '/' && target[2] != '/') ? "//" : "/";
            newdir = logical_path(base, target);
        } else if (cur_dir && *cur_dir) {
            newdir = logical_path(cur_dir, target);
        } else {
            // Without a known current directory a relative target cannot be resolved as text, so
            // the kernel does it.
            physical = 1;
        }
    }
    // chdir comes first, so a failure leaves cur_dir, PWD and OLDPWD as they were.
    if (chdir(physical ? target : newdir) < 0) {
        intr_on();
        sh_error("can't cd to %s", dest);
    }
    // The cached physical path must go before physical_dir is called below, or that call would
    // return the old directory.
    free(phys_dir);
    phys_dir = nullptr;
    char *old = cur_dir;
    // Copied in both cases: newdir lives in stack memory, and the physical path belongs to the
    // cache.
    cur_dir = physical ? sh_strdup(physical_dir()) : sh_strdup(newdir);
    var_set("OLDPWD", old ? old : "", VAR_EXPORT);
    free(old);
    var_set("PWD", cur_dir, VAR_EXPORT);
    // Relative path entries may now lead to other files, so remembered command locations can no
    // longer be relied on.
    mark_commands_stale();
    intr_on();
    if (print) {
        intr_off();
        printf("%s\n", cur_dir);
        intr_on();
    }
    return 0;
}

int pwd_cmd(int, char **)
{
    int physical = 0;
    int c;
    while ((c = next_builtin_option("LP")) != 0)
        physical = c == 'P';
    intr_off();
    printf("%s\n", physical ? physical_dir() : cur_dir);
    intr_on();
    return 0;
}

// ---- command, type, eval, exec, exit ----------------------------------------------------

int command_cmd(int, char **)
{
    int verbose = 0;
    int c;
    while ((c = next_builtin_option("pvV")) != 0) {
        if (c == 'V')
            verbose = 2;
        else if (c == 'v' && verbose == 0)
            verbose = 1;
    }
    if (!verbose || !*builtin_args)
        return 0;
    int status = 0;
    for (char **ap = builtin_args; *ap; ap++)
        status |= describe_command(*ap, verbose == 2);
    return status;
}

int type_cmd(int, char **argv)
{
    char **ap = argv + 1;
    int verbose = 1;
    // Any first word starting with '-' selects the short form, whatever letters follow it.
    if (*ap && (*ap)[0] == '-') {
        ap++;
        verbose = 0;
    }
    int status = 0;
    for (; *ap; ap++)
        status |= describe_command(*ap, verbose);
    return status;
}

int eval_cmd(int argc, char **argv)
{
    if (argc < 2)
        return exit_status;
    char *p = stk_start();
    for (int i = 1; i < argc; i++) {
        p = stk_put(argv[i], p);
        // Arguments are joined with single spaces and the last is closed by the NUL, so "eval a b"
        // evaluates the text "a b".
        p = stk_putc(i + 1 < argc ? ' ' : '\0', p);
    }
    char *text = stk_grab(p);
    eval_string(text, ~SKIP_EVAL);
    return exit_status;
}

int exec_cmd(int argc, char **argv)
{
    if (argc < 2)
        return 0;
    // Interactive signal handling and job control are switched off before the new program takes
    // over the process.
    iflag = 0;
    mflag = 0;
    options_changed();
    exec_command(argv + 1, path_value(), 0);
}

int exit_cmd(int, char **argv)
{
    // The first exit with stopped jobs only warns and keeps the shell running; an exit right after
    // it is let through.
    if (stopped_jobs_warning())
        return 0;
    if (argv[1])
        exit_status = number_arg(argv[1]);
    // Unwinds to the handler in force, and at the top level ash_main then calls shell_exit, which
    // runs the EXIT trap.
    raise_exception(EXC_EXIT);
}

int export_cmd(int, char **argv)
{
    // One function serves export and readonly; only the flag it applies differs.
    int flag = argv[0][0] == 'r' ? VAR_READONLY : VAR_EXPORT;
    int show = 0;
    int c;
    while ((c = next_builtin_option("p")) != 0)
        show = 1;
    if (show || !*builtin_args) {
        show_vars(argv[0], flag, 0);
        return 0;
    }
    for (char **ap = builtin_args; *ap; ap++) {
        const char *eq = strchr(*ap, '=');
        if (eq) {
            char *name = fmt_stk("%.*s", (int)(eq - *ap), *ap);
            var_set(name, eq + 1, flag);
        } else {
            shell_var *v = var_find(*ap);
            // An existing variable gets the flag without its value being touched, provided the
            // whole word is a valid name. Other words go through var_set with a null value.
            if (v && *name_end(*ap) == '\0')
                v->flags |= flag;
            else
                var_set(*ap, nullptr, flag);
        }
    }
    return 0;
}

// ---- getopts ------------------------------------------------------------------------------

static void set_getopts_var(const char *name, const char *value, int flags)
{
    exc_frame *saved = exc_handler;
    exc_frame frame;
    if (setjmp(frame.loc)) {
        exc_handler = saved;
        // If the assignment fails, the next getopts call starts again at the first word before the
        // error is passed on.
        params.opt_index = 1;
        params.opt_offset = -1;
        flush_all();
        longjmp(exc_handler->loc, 1);
    }
    exc_handler = &frame;
    if (value)
        var_set(name, value, flags);
    else
        var_unset(name);
    exc_handler = saved;
}

// Keeps its place between calls in params: opt_index is the 1-based number of the next word, and
// opt_offset a position in the word before it, or -1. With "-ab", the first call returns a and
// stores index 2 and offset 2, so the second continues at b.
int getopts_cmd(int argc, char **argv)
{
    if (argc < 3)
        sh_error("usage: getopts optstring var [arg]");
    const char *optstr = argv[1];
    const char *var = argv[2];
    char **words;
    int count;
    if (argc > 3) {
        words = argv + 3;
        count = argc - 3;
    } else {
        words = params.array;
        count = params.count;
    }
    // The list may be shorter than on the last call, in which case scanning starts over.
    if (params.opt_index > count + 1) {
        params.opt_index = 1;
        params.opt_offset = -1;
    }
    int ind = params.opt_index;
    if (ind < 1)
        return 1;
    char **optnext = words + ind - 1;
    char *p = nullptr;
    int done = 0;
    char c;
    char s[2] = {0, 0};
    // The offset is checked against the word's length because the words may have changed since it
    // was stored.
    if (ind > 1 && params.opt_offset >= 0 && params.opt_offset <= (int)strlen(optnext[-1]))
        p = optnext[-1] + params.opt_offset;
    if (!p || *p == '\0') {
        p = *optnext;
        if (!p || *p != '-' || *++p == '\0') {
        atend:
            p = nullptr;
            done = 1;
            c = '?';
            goto out;
        }
        // Stepping on before the "--" test means the "--" is counted as used, and OPTIND points at
        // the first operand after it.
        optnext++;
        if (p[0] == '-' && p[1] == '\0')
            goto atend;
    }
    c = *p++;
    {
        const char *q = optstr;
        for (; *q != c;) {
            if (*q == '\0') {
                // With a leading ':' in the option string no message is printed and OPTARG
                // receives the offending letter.
                if (optstr[0] == ':') {
                    s[0] = c;
                    set_getopts_var("OPTARG", s, 0);
                } else {
                    flush_all();
                    fprintf(stderr, "Illegal option -%c\n", c);
                    set_getopts_var("OPTARG", nullptr, 0);
                }
                c = '?';
                goto out;
            }
            // Moves to the next option letter, jumping over the ':' that marks one taking an
            // argument.
            if (*++q == ':')
                q++;
        }
        if (q[1] == ':') {
            // The argument is the rest of the word, as in "-ofile", or else the whole next word,
            // as in "-o file".
            if (*p == '\0' && (p = *optnext) == nullptr) {
                if (optstr[0] == ':') {
                    s[0] = c;
                    set_getopts_var("OPTARG", s, 0);
                    c = ':';
                } else {
                    flush_all();
                    fprintf(stderr, "No arg for -%c option\n", c);
                    set_getopts_var("OPTARG", nullptr, 0);
                    c = '?';
                }
                goto out;
            }
            // Only an argument taken from the next word uses that word up.
            if (p == *optnext)
                optnext++;
            set_getopts_var("OPTARG", p, 0);
            p = nullptr;
        } else {
            set_getopts_var("OPTARG", "", 0);
        }
    }
out:
    params.opt_offset = p ? (int)(p - optnext[-1]) : -1;
    params.opt_index = (int)(optnext - words) + 1;
    s[0] = c;
    s[1] = '\0';
    set_getopts_var(var, s, 0);
    char buf[16];
    snprintf(buf, sizeof(buf), "%d", params.opt_index);
    set_getopts_var("OPTIND", buf, VAR_NO_HOOK);
    return done;
}

// ---- help, let, local, read, return, set, shift ---------------------------------------------

int help_cmd(int, char **)
{
    intr_off();
    printf("\nBuilt-in commands:\n-------------------\n");
    int col = 0;
    for (int i = 0; i < builtin_count; i++) {
        // printf returns the number of characters written, which gives the column. A line is ended
        // once it passes 60, with the tab counted as one.
        col += printf("%c%s", col == 0 ? '\t' : ' ', builtin_table[i].name);
        if (col > 60) {
            printf("\n");
            col = 0;
        }
    }
    printf("\n\n");
    intr_on();
    return 0;
}

int let_cmd(int argc, char **argv)
{
    if (argc < 2)
        sh_error("expression expected");
    int32_t v = 0;
    for (int i = 1; i < argc; i++)
        v = arith_eval_raise(argv[i]);
    // The status is inverted: a last expression that is nonzero means success, 0, and zero gives
    // 1.
    return v == 0;
}

int local_cmd(int, char **argv)
{
    for (char **ap = argv + 1; *ap; ap++)
        make_local(*ap);
    return 0;
}

// Reads one line from standard input and spreads it over the named variables, the last taking
// whatever remains.
int read_cmd(int, char **)
{
    const char *prompt = nullptr;
    int raw = 0;
    int c;
    while ((c = next_builtin_option("p:r")) != 0) {
        if (c == 'p')
            prompt = option_arg;
        else
            raw = 1;
    }
    if (prompt && isatty(0)) {
        flush_all();
        full_write(2, prompt, strlen(prompt));
    }
    char **ap = builtin_args;
    if (!*ap)
        sh_error("arg count");
    const char *ifs = var_lookup_cmdenv("IFS");
    if (!ifs)
        ifs = ifs_default;
    int status = 0;
    int startword = 1;
    int backslash = 0;
    char *p = stk_start();
    for (;;) {
        char ch;
        // One byte at a time, so that nothing after the newline is taken from input that a later
        // command may read.
        ssize_t n = read(0, &ch, 1);
        if (n < 0 && errno == EINTR) {
            // An interrupted read is retried unless an interrupt is waiting to be delivered and is
            // not being held back.
            if (intr_pending && suppress_int == 0)
                raise_interrupt();
            continue;
        }
        if (n != 1) {
            // End of input or a read error gives status 1, but the text gathered so far is still
            // assigned below.
            status = 1;
            break;
        }
        // NUL bytes are dropped; strchr would otherwise match them against the end of the IFS
        // string.
        if (ch == '\0')
            continue;
        if (backslash) {
            backslash = 0;
            // A backslash before a newline joins the lines, and before another character it keeps
            // that character from splitting the word.
            if (ch != '\n')
                p = stk_putc(ch, p);
            continue;
        }
        if (!raw && ch == '\\') {
            backslash = 1;
            continue;
        }
        if (ch == '\n')
            break;
        // Skips separators in front of a word, but only if IFS begins with a space.
        if (startword && ifs[0] == ' ' && strchr(ifs, ch))
            continue;
        startword = 0;
        // Splitting stops at the last variable: "a b c" read into x and y gives x "a" and y "b c".
        if (ap[1] && strchr(ifs, ch)) {
            p = stk_putc('\0', p);
            var_set(*ap, stk_next, 0);
            ap++;
            startword = 1;
            p = stk_start();
        } else {
            p = stk_putc(ch, p);
        }
    }
    p = stk_putc('\0', p);
    --p;
    // Trailing separators are trimmed from the last value.
    while (p > stk_next && strchr(ifs, p[-1]))
        *--p = '\0';
    var_set(*ap, stk_next, 0);
    // Variables left without a word are set to empty, so none keeps an old value.
    while (*++ap)
        var_set(*ap, "", 0);
    return status;
}

int return_cmd(int, char **argv)
{
    int status = argv[1] ? number_arg(argv[1]) : exit_status;
    // Only requests the skip; the evaluator and command_loop act on it. Inside a function it ends
    // the function, elsewhere the current file.
    skip_state = func_depth ? SKIP_FUNC : SKIP_FILE;
    return status;
}

int set_cmd(int argc, char **)
{
    if (argc == 1) {
        show_vars("", 0, VAR_UNSET);
        return 0;
    }
    intr_off();
    parse_options(0);
    options_changed();
    // Without operands the positional parameters stay as they are, so "set -e" does not clear
    // them.
    if (*builtin_args)
        set_positional(builtin_args);
    intr_on();
    return 0;
}

int shift_cmd(int, char **argv)
{
    int n = argv[1] ? number_arg(argv[1]) : 1;
    if (n > params.count)
        sh_error("can't shift that many");
    intr_off();
    // Only the strings shifted out are freed, and only if the shell owns them. The rest move down
    // together with the terminating null pointer.
    if (params.owned)
        for (int i = 0; i < n; i++)
            free(params.array[i]);
    char **ap = params.array;
    char **from = ap + n;
    while ((*ap++ = *from++) != nullptr) {
    }
    params.count -= n;
    // Any getopts position refers to the old numbering, so scanning starts again.
    params.opt_index = 1;
    params.opt_offset = -1;
    intr_on();
    return 0;
}

// ---- times, ulimit, umask, unset -----------------------------------------------------------

int times_cmd(int, char **)
{
    struct tms t;
    long clk = sysconf(_SC_CLK_TCK);
    if (clk <= 0)
        clk = 100;
    times(&t);
    clock_t v[4] = {t.tms_utime, t.tms_stime, t.tms_cutime, t.tms_cstime};
    const char seps[4] = {' ', '\n', ' ', '\n'};
    intr_off();
    for (int i = 0; i < 4; i++) {
        long ticks = (long)v[i];
        // With 100 ticks a second, 12345 ticks print as 2m3.450s. The first line is the shell's
        // own user and system time, the second that of its children.
        printf("%ldm%ld.%.3lds%c", ticks / (60 * clk), (ticks / clk) % 60, (ticks % clk) * 1000 / clk, seps[i]);
    }
    intr_on();
    return 0;
}

struct limit_def {
    char letter;
    int resource;
    const char *name;
    // Power of two between the unit shown and the kernel's: 9 for 512-byte blocks, 10 for
    // kilobytes, 0 for plain counts.
    uint8_t shift;
};

static const limit_def limits[] = {
    {'t', RLIMIT_CPU, "time(seconds)", 0},
    {'f', RLIMIT_FSIZE, "file(blocks)", 9},
    {'d', RLIMIT_DATA, "data(kb)", 10},
    {'s', RLIMIT_STACK, "stack(kb)", 10},
    {'c', RLIMIT_CORE, "coredump(blocks)", 9},
    {'m', RLIMIT_RSS, "memory(kb)", 10},
    {'l', RLIMIT_MEMLOCK, "locked memory(kb)", 10},
    {'p', RLIMIT_NPROC, "process", 0},
    {'n', RLIMIT_NOFILE, "nofiles", 0},
    {'v', RLIMIT_AS, "vmemory(kb)", 10},
    {'w', RLIMIT_LOCKS, "locks", 0},
};
static_assert(sizeof(limits) / sizeof(limits[0]) == 11);

static void print_limit(rlim_t v, int shift)
{
    // Tested before the shift, which would turn the infinity value into an ordinary number.
    if (v == RLIM_INFINITY)
        printf("unlimited\n");
    else
        printf("%lld\n", (long long)(v >> shift));
}

int ulimit_cmd(int, char **)
{
    enum { HARD = 1, SOFT = 2 };
    // By default a new value sets both limits, while a query shows the soft one. After -H or -S
    // only the last one given applies.
    int how = SOFT | HARD;
    int all = 0;
    // File size is the resource used when no letter is given.
    const limit_def *l = &limits[1];
    int c;
    while ((c = next_builtin_option("HSatfdscmlpnvw")) != 0) {
        if (c == 'H')
            how = HARD;
        else if (c == 'S')
            how = SOFT;
        else if (c == 'a')
            all = 1;
        else
            for (const auto &d : limits)
                if (d.letter == c)
                    l = &d;
    }
    const char *value = builtin_args[0];
    if (value && (all || builtin_args[1]))
        sh_error("too many arguments");
    rlim_t val = 0;
    if (value) {
        if (strncmp(value, "unlimited", 9) == 0) {
            val = RLIM_INFINITY;
        } else {
            if (!is_number(value))
                sh_error("bad number");
            errno = 0;
            unsigned long long n = strtoull(value, nullptr, 10);
            // A value that does not fit after scaling is refused.
            if (errno || n > ((unsigned long long)(rlim_t)-1 >> l->shift) ||
                (rlim_t)(n << l->shift) == RLIM_INFINITY)
                sh_error("bad number");
            // For -f, a value of 4 becomes 4 << 9, or 2048 bytes.
            val = (rlim_t)(n << l->shift);
        }
    }
    intr_off();
    if (all) {
        for (const auto &d : limits) {
            struct rlimit r;
            getrlimit(d.resource, &r);
            printf("%-20s ", d.name);
            print_limit(how & SOFT ? r.rlim_cur : r.rlim_max, d.shift);
        }
        intr_on();
        return 0;
    }
    struct rlimit r;
    // Read first, so that the limit not being changed is handed back to setrlimit unaltered.
    getrlimit(l->resource, &r);
    if (value) {
        if (how & HARD)
            r.rlim_max = val;
        if (how & SOFT)
            r.rlim_cur = val;
        if (setrlimit(l->resource, &r) < 0) {
            intr_on();
            sh_error("error setting limit (%m)");
        }
    } else {
        print_limit(how & SOFT ? r.rlim_cur : r.rlim_max, l->shift);
    }
    intr_on();
    return 0;
}

int umask_cmd(int, char **)
{
    int symbolic = 0;
    int c;
    while ((c = next_builtin_option("S")) != 0)
        symbolic = 1;
    intr_off();
    // umask can be read only by setting it, so it is zero for a moment. Interrupts are held until
    // it has been put back.
    mode_t mask = umask(0);
    umask(mask);
    intr_on();
    const char *arg = *builtin_args;
    if (!arg) {
        intr_off();
        if (symbolic) {
            static const char classes[] = "ugo";
            char buf[32];
            size_t n = 0;
            for (int i = 0; i < 3; i++) {
                int shift = 6 - 3 * i;
                if (i)
                    buf[n++] = ',';
                buf[n++] = classes[i];
                buf[n++] = '=';
                // Mask bits deny access, so a letter is printed when its bit is clear: 022 shows
                // as u=rwx,g=rx,o=rx.
                if (!(mask & (4 << shift)))
                    buf[n++] = 'r';
                if (!(mask & (2 << shift)))
                    buf[n++] = 'w';
                if (!(mask & (1 << shift)))
                    buf[n++] = 'x';
            }
            buf[n] = '\0';
            printf("%s\n", buf);
        } else {
            printf("%.4o\n", (unsigned)mask);
        }
        intr_on();
        return 0;
    }
    if (*arg >= '0' && *arg <= '9') {
        unsigned v = 0;
        for (const char *p = arg; *p; p++) {
            if (*p < '0' || *p > '7')
                sh_error("Illegal number: %s", arg);
            v = v * 8 + (unsigned)(*p - '0');
            // Cutting the value to 12 bits at each step keeps a long string of digits from
            // overflowing it.
            if (v > 07777)
                v &= 07777;
        }
        umask((mode_t)v);
    } else {
        // Symbolic modes describe what is allowed, so they are applied to the complement and
        // turned back afterwards. With mask 022, g+w changes 0755 to 0775 and the mask becomes
        // 002.
        mode_t m = ~mask & 0777;
        if (!vx_parse_mode(arg, &m))
            sh_error("illegal mode: %s", arg);
        umask(~m & 0777);
    }
    return 0;
}

int unset_cmd(int, char **)
{
    int flag = 0;
    int c;
    while ((c = next_builtin_option("fv")) != 0)
        flag = c;
    int status = 0;
    for (char **ap = builtin_args; *ap; ap++) {
        if (flag != 'f') {
            int r = var_unset(*ap);
            if (r == 1)
                status = 1;
            // Without -f or -v the variable is tried first, and the function of that name is
            // removed only when var_unset returns 2. With -v functions are left alone.
            if (flag == 0 && r == 2)
                unset_function(*ap);
        } else {
            unset_function(*ap);
        }
    }
    return status;
}

}  // namespace ash

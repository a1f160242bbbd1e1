// Control channel: the reply writer, the one buffered reader of control
// lines, the command table and its dispatcher, the small commands and the
// runner of the pre- and post-write programs.
#include "ferryd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Carries a client's command from descriptor 0 to a reply on descriptor 2. parsecmd strips the
// line, finds its row in command_table, checks the ALLOWCOMMAND_ option and then the row's
// min_state against the shared state, and calls the handler with the rest of the line. The file
// handlers here map that argument with ferryd_cwd_mappath, free the result themselves and answer
// through control_printf. Those that change the storage call pre_write before the change and
// post_write after the reply.
int state;

// ---- reply writer ------------------------------------------------------------

void control_write_raw(const char *data, size_t len)
{
    // write may take only part of the data, so the loop goes on from where it stopped. After an
    // error other than EINTR the rest is dropped and the caller is not told.
    while (len) {
        ssize_t n = write(2, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= size_t(n);
    }
}

// Formats into a buffer of its own (the download reader thread replies
// too) and writes the reply with one call.
void control_printf(int, const char *fmt, ...)
{
    // The text is cut at 255 characters, with two more bytes for the line end. vsnprintf returns
    // the length the full text would have had: a reply of 300 characters gives n = 300, clamped to
    // 255, so \r overwrites the terminating zero at index 255, \n goes to 256 and 257 bytes are
    // sent.
    char buf[256 + 2];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, 256, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > 255)
        n = 255;
    buf[n++] = '\r';
    buf[n++] = '\n';
    control_write_raw(buf, size_t(n));
}

// ---- line reader ---------------------------------------------------------------

namespace {
// Bytes in_start to in_end - 1 have been read from descriptor 0 but not handed out yet. They
// outlive a call, so commands that arrive together are kept for the following calls.
char in_buf[4096];
size_t in_start, in_end;
bool in_eof;
}  // namespace

// Hands out a whole line with its newline, or limit - 1 characters of a longer one, or what is
// left at end of input. A long line is split over calls: with limit 6, "abcdefgh\n" comes back as
// "abcde" and then as "fgh\n". The terminating zero is not counted in the result.
int control_read_line(char *buf, int limit)
{
    if (limit < 2)
        return -1;
    size_t want = size_t(limit - 1);
    for (;;) {
        size_t avail = in_end - in_start;
        const char *nl = static_cast<const char *>(memchr(in_buf + in_start, '\n', avail));
        size_t take = 0;
        if (nl && size_t(nl - (in_buf + in_start)) + 1 <= want)
            take = size_t(nl - (in_buf + in_start)) + 1;
        else if (avail >= want)
            take = want;
        else if (in_eof && avail)
            take = avail;
        if (take) {
            memcpy(buf, in_buf + in_start, take);
            buf[take] = 0;
            in_start += take;
            return int(take);
        }
        if (in_eof)
            return 0;
        if (in_start) {
            memmove(in_buf, in_buf + in_start, avail);
            in_start = 0;
            in_end = avail;
        }
        // The signals the session acts on stay blocked from the look at
        // their flags until the wait, which unblocks them: one that comes
        // in between ends the wait instead of being seen only once the next
        // line has come. With a flag already set the read waits as before
        // (a caller that does not act on the flags must not spin).
        sigset_t flagged, old;
        sigemptyset(&flagged);
        sigaddset(&flagged, SIGALRM);
        sigaddset(&flagged, SIGTERM);
        sigaddset(&flagged, SIGHUP);
        sigprocmask(SIG_BLOCK, &flagged, &old);
        if (!sig_alrm_pending && !sig_term_pending && !sig_hup_pending) {
            pollfd p = {0, POLLIN, 0};
            int r = ppoll(&p, 1, nullptr, &old);
            // sigprocmask may change errno, so the value from ppoll is kept before the mask is
            // restored.
            int saved = errno;
            sigprocmask(SIG_SETMASK, &old, nullptr);
            if (r < 0)
                return saved == EINTR ? -2 : -1;
        } else {
            sigprocmask(SIG_SETMASK, &old, nullptr);
        }
        ssize_t n = read(0, in_buf + in_end, sizeof in_buf - in_end);
        if (n < 0)
            return errno == EINTR ? -2 : -1;
        // End of input is only noted here: the next turn still hands out an unfinished last line,
        // and 0 is returned once nothing is left.
        if (n == 0)
            in_eof = true;
        in_end += size_t(n);
    }
}

bool control_input_pending()
{
    // Buffered bytes are looked at first: poll knows only what the kernel still holds and would
    // miss a second command taken in by the same read.
    if (in_end > in_start || in_eof)
        return true;
    pollfd p = {0, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// ---- write programs ----------------------------------------------------------

// Runs `program` (opened before any change of root) with `path` as its one
// argument; standard input, output and error are /dev/null and nothing
// else is inherited. Its exit status does not matter.
void run_write_script(int program_fd, const char *program, const char *path)
{
    if (program_fd < 0 || !program)
        return;
    // Signal settings belong to the whole process, so the old ones are kept and put back at the
    // end. SIGCHLD gets its default so that no handler can collect this child before the waitpid
    // below. The session itself ignores SIGINT and SIGQUIT while it waits.
    struct sigaction ign = {}, dfl = {}, old_quit, old_int, old_chld;
    ign.sa_handler = SIG_IGN;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGQUIT, &ign, &old_quit);
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGCHLD, &dfl, &old_chld);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // Ignored signals and the signal mask survive an exec, so the child resets both before the
        // program starts.
        sigaction(SIGQUIT, &dfl, nullptr);
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGPIPE, &dfl, nullptr);  // ignored by the session, not by its programs
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Copies made by dup2 do not inherit O_CLOEXEC, so these three stay open in the program.
        // Without /dev/null they are closed, which keeps the program from writing into the control
        // channel on descriptor 2.
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        } else {
            close(0);
            close(1);
            close(2);
        }
        int fd = program_fd;
        // A script is run by its interpreter through /dev/fd: only then may
        // the program's own descriptor stay open across the exec.
        char magic[2];
        // F_DUPFD makes a copy without the close-on-exec flag, numbered 3 or higher to stay clear
        // of the standard descriptors.
        if (pread(program_fd, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!')
            fd = fcntl(program_fd, F_DUPFD, 3);
        char *argv[] = {const_cast<char *>(program), const_cast<char *>(path), nullptr};
        char *envp[] = {const_cast<char *>("PATH=/bin:/usr/bin:/sbin:/usr/sbin"), nullptr};
        if (fd >= 0)
            fexecve(fd, argv, envp);
        // Reached only when the exec failed. _exit skips the exit handlers and the stdio buffers
        // that the child copied from the session.
        _exit(127);
    }
    if (pid > 0) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (devnull >= 0)
        close(devnull);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);
}

void pre_write(const char *path)
{
    run_write_script(pre_write_fd, pre_write_script, path);
}

void post_write(const char *path)
{
    run_write_script(post_write_fd, post_write_script, path);
}

namespace {

// ---- small commands ----------------------------------------------------------

void command_help(const char *arg);
// Both functions walk command_table, which also holds their addresses, so they are declared before
// the table and defined after it.
void command_feat(const char *arg);

void command_noop(const char *)
{
    control_printf(1, "200 OK");
}

void command_syst(const char *)
{
    control_printf(1, "215 UNIX Type: L8");
}

void command_quit(const char *)
{
    control_printf(1, "221 %s", config_getoption("QUIT_MSG"));
    ferrydutmp_end();
    session_exit(0);
}

void command_size(const char *arg)
{
    char *path = ferryd_cwd_mappath(arg);
    struct stat st;
    if (!path || stat(path, &st) < 0)
        control_printf(2, "550 Error: %s.", strerror(path ? errno : ENOMEM));
    else if (S_ISDIR(st.st_mode))
        control_printf(2, "550 Error: Is a directory.");
    else
        control_printf(1, "213 %lld", static_cast<long long>(st.st_size));
    free(path);
}

void command_mdtm(const char *arg)
{
    char *path = ferryd_cwd_mappath(arg);
    struct stat st;
    if (!path || stat(path, &st) < 0) {
        control_printf(2, "550 Error while determining the modification time: %s",
                       strerror(path ? errno : ENOMEM));
    } else {
        // The time is sent in UTC. tm_year counts from 1900 and tm_mon from 0, so a modification
        // time of 0 becomes 19700101000000.
        struct tm tm;
        gmtime_r(&st.st_mtime, &tm);
        control_printf(1, "213 %04i%02i%02i%02i%02i%02i", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    free(path);
}

void command_dele(const char *arg)
{
    char *path = ferryd_cwd_mappath(arg);
    if (!path) {
        control_printf(2, "451 Error: %s.", strerror(ENOMEM));
        return;
    }
    // post_write runs whether or not unlink worked. The reply has to read errno before that, since
    // running a program makes calls that may change it.
    pre_write(path);
    if (unlink(path) < 0)
        control_printf(2, "451 Error: %s.", strerror(errno));
    else
        control_printf(1, "200 OK");
    post_write(path);
    free(path);
}

void command_rmd(const char *arg)
{
    char *path = ferryd_cwd_mappath(arg);
    if (!path) {
        control_printf(2, "451 Error: %s.", strerror(ENOMEM));
        return;
    }
    pre_write(path);
    if (rmdir(path) < 0)
        control_printf(2, "451 Error: %s.", strerror(errno));
    else
        control_printf(1, "250 OK");
    post_write(path);
    free(path);
}

// ---- SITE --------------------------------------------------------------------

void site_chmod(const char *arg)
{
    const char *sp = strchr(arg, ' ');
    if (!sp) {
        control_printf(2, "550 Usage: SITE CHMOD <permissions> <filename>");
        return;
    }
    char *file = strdup(sp + 1);
    if (!file) {
        control_printf(2, "550: An error occured on the server trying to CHMOD.");
        return;
    }
    char *path = ferryd_cwd_mappath(file);
    free(file);
    if (!path) {
        control_printf(2, "550: An error occured on the server trying to CHMOD.");
        return;
    }
    pre_write(path);
    char mode_text[32];
    // The mode is read as octal: "4755" becomes 04755 and, after the mask, 0755.
    mystrncpy(mode_text, arg, size_t(sp - arg) < 31 ? size_t(sp - arg) : 31);
    // Permission bits only: a client never sets set-id or sticky bits.
    mode_t mode = mode_t(strtoul(mode_text, nullptr, 8)) & 0777;
    if (chmod(path, mode) < 0)
        control_printf(2, "550 Error: %s.", strerror(errno));
    else
        control_printf(1, "200 CHMOD successful.");
    post_write(path);
    free(path);
}

// A number (decimal, 0x hexadecimal, leading-zero octal) or a name looked
// up in the listing's account or group file.
long owner_id(const char *text, FILE *file)
{
    // strtol turns an empty text into 0 with nothing left over, which would mean user or group 0;
    // this test sends it to the lookup instead. A number counts only if it uses up the whole text:
    // "0x1f" is 31 and "010" is 8, but "100a" is looked up as a name.
    if (*text) {
        char *end;
        long v = strtol(text, &end, 0);
        if (!*end)
            return v;
    }
    if (!file)
        return -1;
    return mygetpwnam(text, file);
}

void site_chown(const char *arg)
{
    const char *sp = strchr(arg, ' ');
    if (!sp) {
        control_printf(2, "550 Usage: SITE CHOWN <owner>[.<group>] <filename>");
        return;
    }
    char owner[256], groupname[256], file[512];
    // The argument is split at the first space and the owner at its first dot: "media.staff
    // pic.jpg" gives "media", "staff" and "pic.jpg".
    size_t olen = size_t(sp - arg);
    mystrncpy(owner, arg, olen < 255 ? olen : 255);
    const char *f = sp + 1;
    size_t flen = strcspn(f, " \t\r\n");
    mystrncpy(file, f, flen < 511 ? flen : 511);
    groupname[0] = 0;
    if (char *dot = strchr(owner, '.')) {
        *dot = 0;
        mystrncpy(groupname, dot + 1, 255);
    }
    long uid = owner_id(owner, passwdfile);
    if (uid < 0) {
        control_printf(2, "550 User '%s' not found.", owner);
        return;
    }
    long gid = groupname[0] ? owner_id(groupname, groupfile) : -1;
    if (gid < 0) {
        control_printf(2, "550 Group '%s' not found.", groupname);
        return;
    }
    char *path = ferryd_cwd_mappath(file);
    if (!path) {
        control_printf(2, "550 Error: %s.", strerror(ENOMEM));
        return;
    }
    pre_write(path);
    if (chown(path, uid_t(uid), gid_t(gid)) < 0)
        control_printf(2, "550 Error: %s.", strerror(errno));
    else
        control_printf(1, "200 CHOWN successful.");
    post_write(path);
    free(path);
}

// The names end in a space, so a whole word has to match and the handler gets what follows it:
// "CHMOD 644 a" matches six characters and passes on "644 a".
struct site_entry {
    const char *name;
    void (*handler)(const char *);
};
constexpr site_entry site_table[] = {
    {"chmod ", site_chmod},
    {"chown ", site_chown},
};

void command_site(const char *arg)
{
    if (config_is("ENABLE_SITE", "no")) {
        control_printf(2, "550 SITE commands are disabled.");
        return;
    }
    for (const site_entry &e : site_table) {
        size_t n = strlen(e.name);
        if (!strncasecmp(arg, e.name, n)) {
            e.handler(arg + n);
            return;
        }
    }
    if (!strcasecmp(arg, "help")) {
        control_printf(1, "211-Possible usages for SITE command:\r\n211-site chmod <mask> <filename>\r\n"
                          "211-site chown <owner> <filename>\r\n211 site md5 <filename>");
        return;
    }
    control_printf(2, "550 Unknown command: 'SITE %s'.", arg);
}

// ---- the command table -----------------------------------------------------

struct command_entry {
    // parsecmd compares only as many characters as this name has, and the first match wins. No
    // name in the table begins with another one; a new name that did would have to stand before
    // the shorter one.
    const char *name;
    const char *syntax;
    void (*handler)(const char *);
    // Lowest state in which the command runs. Higher states pass too, so USER is also accepted
    // after login.
    signed char min_state;
    unsigned char feat;
    unsigned char convert;  // file argument converted from the client's character set
};

constexpr command_entry command_table[] = {
    {"USER", "<sp> username", command_user, 0, 0, 0},
    {"PASS", "<sp> password", command_pass, 1, 0, 0},
    {"XPWD", "(returns cwd)", command_pwd, 2, 1, 1},
    {"PWD", "(returns cwd)", command_pwd, 2, 0, 1},
    {"TYPE", "<sp> type-code (A or I)", command_type, 2, 0, 0},
    {"PORT", "<sp> h1,h2,h3,h4,p1,p2", command_port, 2, 0, 0},
    {"EPRT", "<sp><d><net-prt><d><ip><d><tcp-prt><d>", command_eprt, 2, 1, 0},
    {"PASV", "(returns address/port)", command_pasv, 2, 0, 0},
    {"EPSV", "(returns address/post)", command_epsv, 2, 1, 0},
    {"ALLO", "<sp> size", command_noop, 2, 1, 0},
    {"STOR", "<sp> pathname", command_stor, 2, 0, 1},
    {"APPE", "<sp> pathname", command_appe, 2, 1, 1},
    {"RETR", "<sp> pathname", command_retr, 2, 0, 1},
    {"LIST", "[<sp> pathname]", command_list, 2, 0, 1},
    {"NLST", "[<sp> pathname]", command_nlst, 2, 0, 1},
    {"SYST", "(returns system type)", command_syst, 0, 0, 0},
    {"MDTM", "<sp> pathname", command_mdtm, 2, 1, 1},
    {"XCWD", "<sp> pathname", command_cwd, 2, 1, 1},
    {"CWD", "<sp> pathname", command_cwd, 2, 0, 1},
    {"XCUP", "(up one directory)", command_cdup, 2, 1, 1},
    {"CDUP", "(up one directory)", command_cdup, 2, 0, 1},
    {"DELE", "<sp> pathname", command_dele, 2, 0, 1},
    {"XMKD", "<sp> pathname", command_mkd, 2, 1, 1},
    {"MKD", "<sp> pathname", command_mkd, 2, 0, 1},
    {"XRMD", "<sp> pathname", command_rmd, 2, 1, 1},
    {"RMD", "<sp> pathname", command_rmd, 2, 0, 1},
    {"NOOP", "(no operation)", command_noop, 2, 0, 0},
    {"RNFR", "<sp> pathname", command_rnfr, 2, 0, 1},
    {"RNTO", "<sp> pathname", command_rnto, 3, 0, 1},
    {"REST", "<sp> byte-count", command_rest, 2, 1, 0},
    {"SIZE", "<sp> pathname", command_size, 2, 1, 1},
    {"QUIT", "(close control connection)", command_quit, 0, 0, 0},
    {"HELP", "[<sp> command]", command_help, 2, 0, 0},
    {"STAT", "<sp> pathname", command_stat, 2, 0, 1},
    {"SITE", "<sp> string", command_site, 2, 0, 0},
    {"FEAT", "(returns list of extensions)", command_feat, 2, 0, 0},
    {"ADMIN_LOGIN", "(admin)", command_admin_login, 0, 0, 0},
    {"MGET", "<sp> pathname", command_mget, 2, 0, 1},
    {"MPUT", "<sp> pathname", command_mput, 2, 0, 1},
};
constexpr size_t command_count = sizeof command_table / sizeof command_table[0];
// This check and the two below stop the build when a row or a flag changes without its count.
static_assert(command_count == 39);

constexpr size_t count_feat()
{
    size_t n = 0;
    for (const command_entry &e : command_table)
        n += e.feat;
    return n;
}
static_assert(count_feat() == 12);

constexpr size_t count_convert()
{
    size_t n = 0;
    for (const command_entry &e : command_table)
        n += e.convert;
    return n;
}
static_assert(count_convert() == 23);

void command_help(const char *arg)
{
    if (!*arg) {
        control_printf(1, "214-The following commands are recognized.");
        for (const command_entry &e : command_table)
            control_printf(1, "214-%s", e.name);
        control_printf(1, "214 End of help");
        return;
    }
    bool found = false;
    for (const command_entry &e : command_table)
        if (!strcasecmp(e.name, arg)) {
            control_printf(1, "214 Syntax: %s", e.syntax);
            found = true;
        }
    // A client waits for a reply: an unknown name is answered too.
    if (!found)
        control_printf(2, "502 Unknown command '%s'.", arg);
}

void command_feat(const char *)
{
    // The reply has to fit the 255 characters that control_printf sends: 25 for the heading, 12
    // names at 7 each with line break and space, and 9 for the end make 118.
    char buf[512];
    size_t n = size_t(snprintf(buf, sizeof buf, "211-Extensions supported:"));
    for (const command_entry &e : command_table)
        if (e.feat)
            n += size_t(snprintf(buf + n, sizeof buf - n, "\r\n %s", e.name));
    snprintf(buf + n, sizeof buf - n, "\r\n211 End");
    control_printf(1, "%s", buf);
}

}  // namespace

// Returns 1 for a command that is disabled, comes in the wrong state or has a parameter that
// cannot be converted, and 0 otherwise, also for an unknown command.
int parsecmd(char *line)
{
    // Control characters are removed in place, the line end included: "SIZE a.txt\r\n" becomes
    // "SIZE a.txt". The unsigned cast keeps bytes from 128 up, which a signed char would make
    // negative and so drop from file names.
    char *w = line;
    for (char *r = line; *r; r++)
        if (static_cast<unsigned char>(*r) >= 32)
            *w++ = *r;
    *w = 0;
    const command_entry *cmd = nullptr;
    for (const command_entry &e : command_table)
        if (!strncasecmp(line, e.name, strlen(e.name))) {
            cmd = &e;
            break;
        }
    if (!cmd) {
        control_printf(2, "500 Unknown command: \"%s\"", line);
        return 0;
    }
    char key[64];
    snprintf(key, sizeof key, "ALLOWCOMMAND_%s", cmd->name);
    if (config_is(key, "no")) {
        control_printf(2, "550 The command '%s' is disabled.", cmd->name);
        return 1;
    }
    char *arg = line + strlen(cmd->name);
    while (*arg == ' ' || *arg == '\t')
        arg++;
    // Only RNTO asks for more than 2, so a refusal in state 2 can only mean that RNFR is due.
    if (state < cmd->min_state) {
        if (state == 0)
            control_printf(2, "503 USER expected.");
        else if (state == 1)
            control_printf(2, "503 PASS expected.");
        else
            control_printf(2, "503 RNFR before RNTO expected.");
        return 1;
    }
    if (cmd->convert && *arg) {
        // The handler works on a temporary copy that is freed when it returns, so it must not keep
        // the pointer. An empty argument needs no conversion and is passed on directly.
        char *converted = conv_charset(1, 0, arg);
        if (!converted) {
            control_printf(2, "503 parameter convert error.");
            return 1;
        }
        cmd->handler(converted);
        free(converted);
        return 0;
    }
    cmd->handler(arg);
    return 0;
}

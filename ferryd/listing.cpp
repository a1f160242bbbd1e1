// Listings (LIST, NLST, STAT) in the "ls -l" form, and the commands that
// create and rename entries: MKD, RNFR, RNTO.
#include "ferryd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sends directory listings over the data connection and carries a rename across two commands.
// listing opens the connection, dirlist turns a pattern into names, and list_names filters them
// and writes either bare names or the lines built by ferryd_stat, which command_stat sends over
// the control channel instead. command_rnfr leaves its mapped path in rename_source and sets state
// to 3; command_rnto uses that path once and frees it.
char *rename_source;

bool readable(const char *path)
{
    // AT_EACCESS checks the effective user, as an open would, where plain access checks the real
    // one. A link is judged by its target.
    return faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
}

const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

void list_names(const glob_t &g, FILE *out, bool long_form, bool show_unreadable)
{
    for (size_t i = 0; i < g.gl_pathc; i++) {
        const char *nm = g.gl_pathv[i];
        if (!show_unreadable && !readable(nm))
            continue;
        struct stat st;
        // lstat takes the group of a link itself, not of its target. If an entry has vanished
        // since the glob it is not skipped, and ferryd_stat reports the error in the long form.
        if (lstat(nm, &st) == 0 && group_is_hidden(st.st_gid))
            continue;
        if (long_form) {
            ferryd_stat(nm, out);
            continue;
        }
        char *conv = conv_charset(0, 1, base_name(nm));
        if (conv)
            fprintf(out, "%s\r\n", conv);
        else
            fprintf(out, "213-Error:dirlist Convet file name error!\r\n");
        free(conv);
    }
}

void listing(const char *arg, bool long_form)
{
    // Options are skipped up to the first space: "-la music" lists "music", and "-la" alone lists
    // the current directory.
    if (arg[0] == '-') {
        const char *sp = strchr(arg, ' ');
        arg = sp ? sp + 1 : "";
    }
    if (open_data_connection())
        return;
    // The control alarm is off while the listing is sent and is started again afterwards.
    alarm(0);
    FILE *out = fdopen(sock, "w");
    if (out) {
        char *path = *arg ? ferryd_cwd_mappath(arg) : nullptr;
        dirlist(path ? path : "*", out, long_form);
        free(path);
        // fclose writes out what is buffered and closes sock with it, so this has to come before
        // the 226 reply.
        fclose(out);
    } else {
        close(sock);
    }
    sock = -1;
    session_alarm(control_timeout);
    control_printf(1, "226 Directory list has been submitted.");
}

bool check_dir_space(const char *cwd)
{
    if (!disk_has_space(cwd)) {
        control_printf(2, "452 Error: Insufficient storage space in system!");
        return false;
    }
    return true;
}

}  // namespace

void ferryd_stat(const char *path, FILE *out)
{
    struct stat st;
    if (lstat(path, &st) < 0) {
        fprintf(out, "213-Error: %s.\n", strerror(errno));
        return;
    }
    char mode[11] = "----------";
    char link[300] = "";
    if (S_ISLNK(st.st_mode)) {
        memcpy(mode, "lrwxrwxrwx", 10);
        char target[258];
        // readlink adds no terminating zero, so one of the 258 bytes is kept for it.
        ssize_t n = readlink(path, target, 257);
        if (n < 0)
            n = 0;
        target[n] = 0;
        snprintf(link, sizeof link, " -> %s", target);
    } else {
        if (S_ISDIR(st.st_mode))
            mode[0] = 'd';
        static constexpr mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                           S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
        // i % 3 picks the letter: i = 4 is S_IWGRP and puts 'w' into mode[5]. A directory with
        // mode 0754 shows as "drwxr-xr--".
        for (int i = 0; i < 9; i++)
            if (st.st_mode & bits[i])
                mode[i + 1] = "rwx"[i % 3];
    }
    char *shown = conv_charset(0, 1, path);
    if (!shown) {
        fprintf(out, "213-Error:ferryd_stat Convet file name error!\r\n");
        return;
    }
    char date[32];
    time_t now = time(nullptr);
    struct tm tm_now, tm_file;
    localtime_r(&now, &tm_now);
    localtime_r(&st.st_mtime, &tm_file);
    if (tm_now.tm_year == tm_file.tm_year) {
        // asctime_r gives text like "Wed Jun 30 21:49:08 1993", of which twelve characters from
        // index 4 are "Jun 30 21:49". The form for other years, "Jun 30  1993", is twelve wide
        // too, so the columns line up.
        char text[32];
        asctime_r(&tm_file, text);
        mystrncpy(date, text + 4, 12);
    } else {
        strftime(date, sizeof date, "%b %d  %Y", &tm_file);
    }
    char owner[256], grp[256];  // a name from the account files is up to 255 characters
    mygetpwuid(int(st.st_uid), passwdfile, owner);
    mygetpwuid(int(st.st_gid), groupfile, grp);
    owner[8] = 0;
    grp[8] = 0;
    fprintf(out, "%s %3i %-8s %-8s %llu %s %s%s\r\n", mode, int(st.st_nlink), owner, grp,
            static_cast<unsigned long long>(st.st_size), date, shown, link);
    free(shown);
}

void dirlist(const char *pattern, FILE *out, bool long_form)
{
    bool hidden = config_is("SHOW_HIDDEN_FILES", "yes");
    bool unreadable = config_is("SHOW_NONREADABLE_FILES", "yes");
    if (strstr(pattern, "/.") && strchr(pattern, '*'))
        return;
    glob_t g = {};
    struct stat st;
    if (stat(pattern, &st) == 0 && S_ISDIR(st.st_mode) && readable(pattern)) {
        // Inside the directory glob returns bare names without its path. The working directory
        // belongs to the whole process, so the old one is restored afterwards.
        char *back = ferryd_cwd_getcwd();
        if (chdir(pattern) == 0) {
            glob("*", 0, nullptr, &g);
            // "*" does not match names that begin with a dot. GLOB_APPEND extends an earlier
            // result, so it is left out when the first glob found nothing.
            if (hidden)
                glob(".*", g.gl_pathc ? GLOB_APPEND : 0, nullptr, &g);
            list_names(g, out, long_form, unreadable);
            globfree(&g);
            if (back && chdir(back) < 0) {
            }
        }
        free(back);
        return;
    }
    glob(pattern, 0, nullptr, &g);
    // With hidden files shown, "*.jpg" is matched a second time as ".*.jpg".
    if (pattern[0] == '*' && hidden) {
        char more[512];
        snprintf(more, sizeof more, ".%s", pattern);
        glob(more, g.gl_pathc ? GLOB_APPEND : 0, nullptr, &g);
    }
    list_names(g, out, long_form, unreadable);
    globfree(&g);
}

void command_list(const char *arg)
{
    listing(arg, true);
}

void command_nlst(const char *arg)
{
    listing(arg, false);
}

void command_stat(const char *arg)
{
    char *path = ferryd_cwd_mappath(arg);
    control_printf(1, "213-Status of %s:", arg);
    // The stream gets its own copy of descriptor 2, because fclose would otherwise close the
    // control channel. Closing it before the last reply also puts its buffered line in the right
    // place.
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out && path) {
        ferryd_stat(path, out);
        fclose(out);
    } else if (out) {
        fclose(out);
    } else if (fd >= 0) {
        close(fd);
    }
    free(path);
    control_printf(1, "213 End of Status.");
}

// The mapped path and the current directory for a command that changes the
// storage; false after the reply (no memory, or no space left).
static bool map_for_change(const char *arg, char **path, char **cwd)
{
    *path = ferryd_cwd_mappath(arg);
    *cwd = ferryd_cwd_getcwd();
    if (!*path) {
        control_printf(2, "451 Error: %s.", strerror(ENOMEM));
        free(*cwd);
        return false;
    }
    if (!check_dir_space(*cwd)) {
        free(*path);
        free(*cwd);
        return false;
    }
    // From here both strings belong to the caller, which has to free them.
    return true;
}

void command_mkd(const char *arg)
{
    char *path, *cwd;
    if (!map_for_change(arg, &path, &cwd))
        return;
    bool refused = iCheckMemCreate && (!cwd || !cwd[0]);
    pre_write(path);
    // A nonzero answer creates the directory with 0777, zero with 0770, both reduced by the umask:
    // 022 leaves 0755 or 0750.
    uint32_t answer = 0;
    int asked = rkv_path_query(path, &answer);
    if (refused) {
        control_printf(2, "451 Error: Only support create directory in USB storage (directory beginning with %s).", "");
    } else if (asked < 0 || rkv_path_query(path, &answer) < 0) {
        control_printf(2, "451 Error: %s.", strerror(errno));
    } else if (mkdir(path, answer ? 0777 : 0770) < 0) {
        control_printf(2, "451 Error: %s.", strerror(errno));
    } else {
        control_printf(1, "257 \"%s\" has been created.", arg);
    }
    post_write(path);
    free(path);
    free(cwd);
}

void command_rnfr(const char *arg)
{
    char *path, *cwd;
    if (!map_for_change(arg, &path, &cwd))
        return;
    if (iCheckMemCreate && (strlen(path) <= 8 || !cwd || !cwd[0] || !strcmp(cwd, "/sda/") || !strcmp(cwd, "/sdb/"))) {
        control_printf(2, "451 Error:  Only support to rename file(or directory) in USB storage .");
        free(path);
        free(cwd);
        return;
    }
    free(cwd);
    struct stat st;
    // The source is opened only to find out whether it can be; the rename itself works on the
    // path.
    int fd = open_for_reading(path, &st);
    if (fd < 0) {
        control_printf(2, "451 Error: %s.", strerror(errno));
        free(path);
        return;
    }
    close(fd);
    free(rename_source);
    rename_source = path;
    state = 3;
    control_printf(1, "350 File exists, ready for destination name");
}

void command_rnto(const char *arg)
{
    char *path = ferryd_cwd_mappath(arg);
    if (!path) {
        control_printf(2, "451 Error: %s.", strerror(ENOMEM));
        return;
    }
    struct stat st;
    int fd = open_for_reading(path, &st);
    // lstat also finds what exists but cannot be opened, such as a dangling link, which rename
    // would replace. The stored source is dropped, so the client has to begin again with RNFR.
    if (fd >= 0 || lstat(path, &st) == 0) {
        if (fd >= 0)
            close(fd);
        control_printf(2, "550 Error: file exists.");
        free(rename_source);
        rename_source = nullptr;
        state = 2;
        free(path);
        return;
    }
    pre_write(path);
    int rc = -1;
    // The source is null after an earlier RNTO whose rename failed: that clears it but leaves
    // state at 3, so the command gets this far again.
    if (rename_source)
        rc = rename(rename_source, path);
    else
        errno = ENOENT;
    if (rc < 0) {
        control_printf(2, "451 Error: %s.", strerror(errno));
    } else {
        control_printf(1, "250 OK");
        state = 2;
    }
    post_write(path);
    free(rename_source);
    rename_source = nullptr;
    free(path);
}

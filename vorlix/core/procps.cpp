// The process iterator over /proc and the helpers built on it.
#include "libvx.h"

#include <cstddef>
#include <pwd.h>
#include <string_view>

namespace {

constexpr size_t PROC_FILE_MAX = 1023;   // bytes read from stat and cmdline

// Reads /proc/PID/NAME (at most PROC_FILE_MAX bytes) into buf, NUL-terminated.
// The byte count, or -1.
ssize_t read_proc_file(unsigned pid, const char *name, char (&buf)[PROC_FILE_MAX + 1])
{
    char path[sizeof("/proc/4294967295/cmdline")];
    snprintf(path, sizeof(path), "/proc/%u/%s", pid, name);
    ssize_t n = open_read_close(path, buf, PROC_FILE_MAX);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

// The next number of a stat line: optional minus, decimal digits, ended by a
// blank (or the end of the text). Moves *p past the blank. False if there is
// no field left.
bool next_stat_number(const char **p, long long *value)
{
    const char *s = *p;
    if (*s == '\0')
        return false;
    bool negative = *s == '-';
    if (negative)
        s++;
    unsigned long long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + unsigned(*s++ - '0');
    while (*s && *s != ' ')
        s++;
    if (*s == ' ')
        s++;
    *value = negative ? -(long long)v : (long long)v;
    *p = s;
    return true;
}

// Fills the stat-file fields of e. False if the file could not be read.
bool fill_from_stat(proc_entry *e)
{
    char buf[PROC_FILE_MAX + 1];
    if (read_proc_file(e->pid, "stat", buf) <= 0)
        return false;
    char *open = strchr(buf, '(');
    char *close = strrchr(buf, ')');
    if (!open || !close || close < open)
        return false;
    size_t len = size_t(close - open - 1);
    if (len > sizeof(e->comm) - 1)
        len = sizeof(e->comm) - 1;
    memcpy(e->comm, open + 1, len);
    e->comm[len] = '\0';

    const char *p = close + 1;
    if (*p == ' ')
        p++;
    if (*p == '\0')
        return true;
    e->state[0] = *p++;
    if (*p == ' ')
        p++;

    // Positions of the fields after the state letter that are kept.
    enum : int { F_PPID = 0, F_PGID, F_SID, F_TTY, F_UTIME = 10, F_STIME, F_NICE = 15, F_VSIZE = 19, F_RSS, F_LAST };
    long long field[F_LAST] = {};
    for (int i = 0; i < F_LAST && next_stat_number(&p, &field[i]); i++) {
    }
    e->ppid = unsigned(field[F_PPID]);
    e->pgid = unsigned(field[F_PGID]);
    e->sid = unsigned(field[F_SID]);
    unsigned tty = unsigned(field[F_TTY]);
    e->tty_major = (tty >> 8) & 0xfff;
    e->tty_minor = (tty & 0xff) | ((tty >> 12) & 0xfff00);
    e->utime = (unsigned long)field[F_UTIME];
    e->stime = (unsigned long)field[F_STIME];
    e->vsz = (unsigned long)((unsigned long long)field[F_VSIZE] >> 10);
    e->rss = (unsigned long)((unsigned long long)field[F_RSS] << e->page_shift_kb);
    long long nice = field[F_NICE];
    e->state[1] = (e->vsz == 0 && e->state[0] != 'Z') ? 'W' : ' ';
    e->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    e->state[3] = '\0';
    return true;
}

struct username_entry {
    uid_t uid;
    char name[12];
};
username_entry *username_cache;
size_t username_count;

}  // namespace

proc_entry *procps_scan(proc_entry *e, unsigned flags)
{
    if (!e) {
        e = (proc_entry *)xzalloc(sizeof(*e));
        e->proc_dir = xopendir("/proc");
        unsigned shift = 0;
        for (long page = sysconf(_SC_PAGESIZE); page > 1; page >>= 1)
            shift++;
        e->page_shift = uint8_t(shift);
        e->page_shift_kb = uint8_t(shift - 10);
    }
    for (;;) {
        struct dirent *de = readdir(e->proc_dir);
        if (!de) {
            closedir(e->proc_dir);
            free(e->cmd);
            free(e);
            return nullptr;
        }
        char *end;
        unsigned long pid = vx_strtoul(de->d_name, &end, 10);
        if (errno != 0)
            continue;

        memset(&e->vsz, 0, sizeof(*e) - offsetof(proc_entry, vsz));
        // A process whose files vanish must not keep the command of the one
        // before it (a lookup by name would take it for that one).
        free(e->cmd);
        e->cmd = nullptr;
        e->pid = unsigned(pid);
        if (!(flags & ~unsigned(SCAN_PID)))
            return e;

        if (flags & SCAN_UIDGID) {
            char path[sizeof("/proc/4294967295")];
            snprintf(path, sizeof(path), "/proc/%u", e->pid);
            struct stat st;
            if (stat(path, &st) != 0)
                return e;
            e->uid = st.st_uid;
            e->gid = st.st_gid;
        }
        if ((flags & SCAN_STAT) && !fill_from_stat(e))
            return e;
        if (flags & SCAN_CMD) {
            char buf[PROC_FILE_MAX + 1];
            if (read_proc_file(e->pid, "cmdline", buf) > 0)
                e->cmd = xstrdup(buf);
        }
        return e;
    }
}

constexpr unsigned FIND_BY_NAME_SCAN = SCAN_PID | SCAN_COMM | SCAN_CMD;
static_assert(FIND_BY_NAME_SCAN == 0xa1, "the facts a lookup by name reads");

pid_t *find_pid_by_name(const char *name)
{
    pid_t *list = (pid_t *)xzalloc(sizeof(pid_t));
    size_t count = 0;
    proc_entry *e = nullptr;
    while ((e = procps_scan(e, FIND_BY_NAME_SCAN))) {
        bool match = (strlen(e->comm) < 15 && strcmp(e->comm, name) == 0) ||
                     (e->cmd && strcmp(vx_basename(e->cmd), name) == 0);
        if (!match)
            continue;
        list = (pid_t *)xrealloc(list, (count + 2) * sizeof(pid_t));
        list[count++] = pid_t(e->pid);
        list[count] = 0;
    }
    return list;
}

void read_cmdline(char *buf, int size, unsigned pid, const char *comm)
{
    if (size <= 0)
        return;
    char path[sizeof("/proc/4294967295/cmdline")];
    snprintf(path, sizeof(path), "/proc/%u/cmdline", pid);
    // One byte stays free for the terminator.
    ssize_t n = open_read_close(path, buf, size_t(size) - 1);
    if (n > 0) {
        buf[n] = '\0';
        for (ssize_t i = 0; i < n; i++) {
            if ((unsigned char)buf[i] < ' ')
                buf[i] = ' ';
        }
        return;
    }
    snprintf(buf, size_t(size), "[%s]", comm);
}

char *vx_getpwuid(char *buf, int size, uid_t uid)
{
    struct passwd *pw = getpwuid(uid);
    if (size > 0) {
        if (pw)
            safe_strncpy(buf, pw->pw_name, size_t(size));
        else
            snprintf(buf, size_t(size), "%lu", (unsigned long)uid);
        return buf;
    }
    // Ids are unsigned: above 2^31 they must not print as negative numbers
    // where long has 32 bits.
    if (!pw && size < 0)
        vx_error_msg_and_die("unknown %cid %lu", 'u', (unsigned long)uid);
    return pw ? pw->pw_name : nullptr;
}

const char *get_cached_username(uid_t uid)
{
    for (size_t i = 0; i < username_count; i++) {
        if (username_cache[i].uid == uid)
            return username_cache[i].name;
    }
    username_cache = (username_entry *)xrealloc(username_cache, (username_count + 1) * sizeof(username_entry));
    username_entry &u = username_cache[username_count++];
    u.uid = uid;
    vx_getpwuid(u.name, sizeof(u.name), uid);
    return u.name;
}

void clear_username_cache()
{
    free(username_cache);
    username_cache = nullptr;
    username_count = 0;
}

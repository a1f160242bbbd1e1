// Walking the running processes through /proc: one reusable record filled
// with the facts the caller asks for, lookup of processes by name, the
// command line for display and a cache of user names by user id.
#pragma once

#include <cstdint>

#include <dirent.h>
#include <sys/types.h>

// One record, reused for every process of a scan. Everything from `vsz` to
// `comm` is cleared before each process is filled: a fact that was not asked
// for, or could not be read, is 0 or empty.
struct proc_entry {
    DIR *proc_dir;           // the open /proc directory
    uint8_t page_shift;      // log2 of the page size
    uint8_t page_shift_kb;   // page_shift - 10: pages to kilobytes
    char *cmd;               // first word of the command line, or null (owned)
    unsigned long vsz;       // virtual size in kilobytes
    unsigned long rss;       // resident size in kilobytes
    unsigned long stime;     // system time in clock ticks
    unsigned long utime;     // user time in clock ticks
    unsigned pid, ppid, pgid, sid;
    unsigned uid, gid;       // owner and group of /proc/PID
    unsigned tty_major, tty_minor;
    char state[4];           // letter, 'W' or ' ', '<' 'N' or ' ', NUL
    char comm[16];           // the kernel's name of the executable
};

// Request flags of procps_scan. Any flag of SCAN_STAT reads the whole stat
// file and fills every field that comes from it.
enum : unsigned {
    SCAN_PID = 0x1,
    SCAN_PPID = 0x2,
    SCAN_PGID = 0x4,
    SCAN_SID = 0x8,
    SCAN_UIDGID = 0x10,
    SCAN_COMM = 0x20,
    SCAN_CMD = 0x80,
    SCAN_STATE = 0x200,
    SCAN_VSZ = 0x400,
    SCAN_RSS = 0x800,
    SCAN_STIME = 0x1000,
    SCAN_UTIME = 0x2000,
    SCAN_TTY = 0x4000,
    SCAN_STAT = SCAN_PPID | SCAN_PGID | SCAN_SID | SCAN_COMM | SCAN_STATE | SCAN_VSZ | SCAN_RSS |
                SCAN_STIME | SCAN_UTIME | SCAN_TTY,
};
static_assert(SCAN_STAT == 0x7e2e, "the stat-file flags");

// Pass null to start a scan. Returns the record for the next process, or
// null at the end (record and directory are then freed). Opening /proc is
// the only fatal failure. A caller that stops early frees nothing else.
proc_entry *procps_scan(proc_entry *entry, unsigned flags);

// The processes whose name is `name`: a kernel name shorter than 15
// characters equal to it, or else a command whose last path component is
// equal to it. A new array ended by a 0 entry; the caller frees it.
pid_t *find_pid_by_name(const char *name);

// The command line of `pid` for display in buf (size bytes including the
// terminating NUL, never more): control characters and the separators
// become blanks. A process without one (kernel thread, zombie) is shown as
// "[comm]", cut to fit.
void read_cmdline(char *buf, int size, unsigned pid, const char *comm);

// The user name for `uid` (at most 11 characters), or the id in decimal;
// the string belongs to the cache.
const char *get_cached_username(uid_t uid);
void clear_username_cache();

// size > 0: copies the user name (or, if unknown, the decimal id) into buf,
// cut to size, and returns buf. size < 0: an unknown id is fatal
// ("unknown uid N"); else the name. size 0: the name or null.
char *vx_getpwuid(char *buf, int size, uid_t uid);

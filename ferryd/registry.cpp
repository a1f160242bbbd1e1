// Session registry: one 532-byte record per logged-in session in a file
// that all sessions of the server share. Scans and writes hold an fcntl
// lock on the file so that two logins never take the same slot.
#include "ferryd.h"

#include "records.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int ferrydutmp = -1;
off_t slot_offset = -1;

void lock(int type)
{
    struct flock fl = {};
    fl.l_type = short(type);
    fl.l_whence = SEEK_SET;
    while (fcntl(ferrydutmp, F_SETLKW, &fl) < 0 && errno == EINTR) {
    }
}

// Visits every whole record from the start; stops when fn returns true.
template <typename F> void scan(F fn)
{
    if (ferrydutmp < 0)
        return;
    unsigned char buf[reg::size];
    registry_entry e;
    for (off_t off = 0;; off += off_t(reg::size)) {
        ssize_t n = pread(ferrydutmp, buf, sizeof buf, off);
        if (n != ssize_t(sizeof buf))
            return;
        registry_unpack(buf, e, host_order);
        if (fn(e, off))
            return;
    }
}

void write_record(const registry_entry &e, off_t off)
{
    unsigned char buf[reg::size];
    registry_pack(e, buf, host_order);
    if (pwrite(ferrydutmp, buf, sizeof buf, off) < 0) {
    }
}

}  // namespace

void ferrydutmp_init()
{
    const char *path = config_getoption("PATH_FERRYDUTMP");
    if (!*path || !strcasecmp(path, "none"))
        return;
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        control_printf(2, "421-Could not open file %s\r\n421 Server disabled for security reasons.", path);
        exit(1);
    }
    ferrydutmp = fd;
}

void ferrydutmp_log(int login)
{
    if (ferrydutmp < 0)
        return;
    registry_entry e = {};
    e.pid = int32_t(getpid());
    lock(F_WRLCK);
    if (login) {
        e.in_use = 1;
        mystrncpy(e.user_name, user, sizeof e.user_name - 1);
        mystrncpy(e.host_name, remotehostname ? remotehostname : "", sizeof e.host_name - 1);
        off_t slot = -1;
        off_t end = 0;
        scan([&](const registry_entry &r, off_t off) {
            end = off + off_t(reg::size);
            if (!r.in_use) {
                slot = off;
                return true;
            }
            return false;
        });
        slot_offset = slot >= 0 ? slot : end;
    }
    if (slot_offset >= 0) {
        e.login_time = int32_t(time(nullptr));
        write_record(e, slot_offset);
    }
    lock(F_UNLCK);
}

void ferrydutmp_end()
{
    if (ferrydutmp < 0)
        return;
    if (slot_offset >= 0) {
        ferrydutmp_log(0);
        slot_offset = -1;
    }
    close(ferrydutmp);
    ferrydutmp = -1;
}

int ferrydutmp_usercount(const char *who)
{
    int n = 0;
    bool all = !strcmp(who, "*");
    if (ferrydutmp < 0)
        return 0;
    lock(F_RDLCK);
    scan([&](const registry_entry &e, off_t) {
        if (e.in_use && (all || !strcmp(e.user_name, who)))
            n++;
        return false;
    });
    lock(F_UNLCK);
    return n;
}

int ferrydutmp_dup_ip_count(const char *host)
{
    int n = 0;
    if (ferrydutmp < 0 || !host)
        return 0;
    lock(F_RDLCK);
    scan([&](const registry_entry &e, off_t) {
        if (e.in_use && !strcmp(e.host_name, host))
            n++;
        return false;
    });
    lock(F_UNLCK);
    return n;
}

int ferrydutmp_pidexists(int pid)
{
    int found = 0;
    if (ferrydutmp < 0)
        return 0;
    lock(F_RDLCK);
    scan([&](const registry_entry &e, off_t) {
        if (e.in_use && e.pid == pid)
            found = 1;
        return found == 1;
    });
    lock(F_UNLCK);
    return found;
}

int ferrydutmp_checkmode(int pid)
{
    int mode = 0;
    if (ferrydutmp < 0)
        return 0;
    lock(F_RDLCK);
    scan([&](const registry_entry &e, off_t) {
        if (e.pid == pid) {
            mode = e.type_flag;
            return true;
        }
        return false;
    });
    lock(F_UNLCK);
    return mode;
}

void ferrydutmp_changemode(int pid, int value)
{
    if (ferrydutmp < 0)
        return;
    lock(F_WRLCK);
    scan([&](const registry_entry &e, off_t off) {
        if (e.pid == pid) {
            registry_entry c = e;
            c.type_flag = value;
            write_record(c, off);
        }
        return false;
    });
    lock(F_UNLCK);
}

void ferrydutmp_each_live(void (*fn)(const registry_entry &e, void *ctx), void *ctx)
{
    if (ferrydutmp < 0)
        return;
    lock(F_RDLCK);
    scan([&](const registry_entry &e, off_t) {
        if (e.in_use)
            fn(e, ctx);
        return false;
    });
    lock(F_UNLCK);
}

// A pid from the registry is signalled only when it is still a process of
// this program: a record left live by a killed session may name a pid that
// now belongs to something else. Where /proc cannot be read (inside a
// changed root) the answer is no.
bool ferryd_is_our_session(int pid)
{
    if (pid <= 1)
        return false;
    struct stat self, other;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    if (stat("/proc/self/exe", &self) < 0 || stat(path, &other) < 0)
        return false;
    return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

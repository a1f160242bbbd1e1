// Test-only preload library for kernels without 802.1Q or overlay device
// drivers. It catches the VLAN request (SIOCSIFVLAN) and the overlay
// request (0x89C2), appends each to the file named by NETSTUB_LOG as one
// line "NAME HEX" (the request's bytes as the kernel would read them), and
// plays the kernel's part with macvlan devices made by `ip`:
//   VLAN add   -> macvlan named by the current name type on the lower device
//   VLAN rem   -> the device is deleted
//   VLAN set_* -> checked for an existing device, otherwise nothing
//   VLAN set_name_type -> kept in the file NETSTUB_STATE (default: type 3)
//   overlay add -> macvlan OVERLAY on LOWER; overlay rem -> OVERLAY deleted
// Opening /proc/net/vlan/config gives /dev/null, so the VLAN tool starts.
// Everything else goes to the C library unchanged.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned long STUB_SIOCSMUX = 0x89C2;
constexpr char vlan_config[] = "/proc/net/vlan/config";

struct vlan_args {
    int32_t cmd;
    char device1[24];
    union {
        char device2[24];
        uint32_t value;
    } u;
    int16_t vlan_qos;
    uint8_t fill[2];
};
static_assert(sizeof(vlan_args) == 56);

struct smux_args {
    int32_t cmd;
    int32_t service;
    char lower[16];
    char overlay[16];
};
static_assert(sizeof(smux_args) == 40);

void log_request(const char *name, const void *data, size_t len)
{
    const char *path = getenv("NETSTUB_LOG");
    if (!path)
        return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    char line[256];
    int n = snprintf(line, sizeof(line), "%s ", name);
    const auto *b = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len && n + 3 < static_cast<int>(sizeof(line)); i++)
        n += snprintf(line + n, sizeof(line) - n, "%02x", b[i]);
    line[n++] = '\n';
    if (write(fd, line, n) != n) {
        // A short log line shows up in the test.
    }
    close(fd);
}

// Runs `ip ARGS...` without this library; 0 if it succeeded.
int run_ip(const char *a1, const char *a2, const char *a3, const char *a4, const char *a5,
           const char *a6, const char *a7, const char *a8)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const char *argv[] = {"ip", a1, a2, a3, a4, a5, a6, a7, a8, nullptr};
        char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            execve(p, const_cast<char *const *>(argv), envp);
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int add_macvlan(const char *lower, const char *name)
{
    if (if_nametoindex(lower) == 0) {
        errno = ENODEV;
        return -1;
    }
    if (if_nametoindex(name) != 0) {
        errno = EEXIST;
        return -1;
    }
    if (run_ip("link", "add", "link", lower, "name", name, "type", "macvlan") != 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int del_link(const char *name)
{
    if (if_nametoindex(name) == 0) {
        errno = ENODEV;
        return -1;
    }
    if (run_ip("link", "del", name, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int name_type()
{
    const char *path = getenv("NETSTUB_STATE");
    int type = 3;
    if (!path)
        return type;
    if (FILE *f = fopen(path, "r")) {
        if (fscanf(f, "%d", &type) != 1)
            type = 3;
        fclose(f);
    }
    return type;
}

int vlan_request(const vlan_args *req)
{
    log_request("SIOCSIFVLAN", req, sizeof(*req));
    char dev[25];
    memcpy(dev, req->device1, 24);
    dev[24] = '\0';
    switch (req->cmd) {
    case 0: {  // add
        if (req->u.value > 4095) {
            errno = EINVAL;
            return -1;
        }
        char name[64];
        unsigned vid = req->u.value;
        switch (name_type()) {
        case 0: snprintf(name, sizeof(name), "vlan%.4u", vid); break;
        case 1: snprintf(name, sizeof(name), "%s.%.4u", dev, vid); break;
        case 2: snprintf(name, sizeof(name), "vlan%u", vid); break;
        default: snprintf(name, sizeof(name), "%s.%u", dev, vid); break;
        }
        if (strlen(name) >= IFNAMSIZ) {
            errno = ERANGE;
            return -1;
        }
        return add_macvlan(dev, name);
    }
    case 1:
        return del_link(dev);
    case 6: {
        if (req->u.value > 3) {
            errno = EINVAL;
            return -1;
        }
        const char *path = getenv("NETSTUB_STATE");
        if (path) {
            if (FILE *f = fopen(path, "w")) {
                fprintf(f, "%u\n", req->u.value);
                fclose(f);
            }
        }
        return 0;
    }
    case 2: case 3: case 7: case 10:
        if (if_nametoindex(dev) == 0) {
            errno = ENODEV;
            return -1;
        }
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

int smux_request(const smux_args *req)
{
    log_request("SIOCSMUX", req, sizeof(*req));
    char lower[17], overlay[17];
    memcpy(lower, req->lower, 16);
    lower[16] = '\0';
    memcpy(overlay, req->overlay, 16);
    overlay[16] = '\0';
    if (req->cmd == 0) {
        if (req->service < 0 || req->service > 2) {
            errno = EINVAL;
            return -1;
        }
        return add_macvlan(lower, overlay);
    }
    if (req->cmd == 1)
        return del_link(overlay);
    errno = EINVAL;
    return -1;
}

using ioctl_fn = int (*)(int, unsigned long, ...);
using open_fn = int (*)(const char *, int, ...);

int redirected_open(const char *sym, const char *path, int flags, mode_t mode)
{
    if (path && strcmp(path, vlan_config) == 0)
        path = "/dev/null";
    auto real = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, sym));
    return real(path, flags, mode);
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == SIOCSIFVLAN)
        return vlan_request(static_cast<const vlan_args *>(arg));
    if (request == STUB_SIOCSMUX)
        return smux_request(static_cast<const smux_args *>(arg));
    static ioctl_fn real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

// Defined under their link names: the C library's header may map one name
// onto the other.
int stub_open(const char *path, int flags, ...) __asm__("open");
int stub_open64(const char *path, int flags, ...) __asm__("open64");

int stub_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return redirected_open("open", path, flags, mode);
}

int stub_open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return redirected_open("open64", path, flags, mode);
}

}  // extern "C"

// Checked wrappers: each either succeeds or ends the program with a fixed
// message. The _or_warn forms report and return the failure instead.
#include "libvx.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

// Runs allocation, file, socket and ioctl calls and tests their results in one place. The
// functions whose names start with x leave through the die helpers on failure, so their callers
// carry on without a test. The _or_warn forms and warn_opendir print a message and hand back the
// null or negative result, which the caller must still check.
void *xmalloc(size_t size)
{
    void *p = malloc(size);
    // malloc(0) may return null without having failed, so null is fatal only for a nonzero size.
    if (!p && size != 0)
        vx_error_msg_and_die("%s", vx_msg_memory_exhausted);
    return p;
}

void *xzalloc(size_t size)
{
    void *p = xmalloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

void *xrealloc(void *ptr, size_t size)
{
    // Overwriting ptr loses the old block on failure, which is acceptable because the program then
    // ends.
    ptr = realloc(ptr, size);
    if (!ptr && size != 0)
        vx_error_msg_and_die("%s", vx_msg_memory_exhausted);
    return ptr;
}

// Null in gives null out, so optional strings can be passed without a test; only a failed copy is
// fatal.
char *xstrdup(const char *s)
{
    if (!s)
        return nullptr;
    char *t = strdup(s);
    if (!t)
        vx_error_msg_and_die("%s", vx_msg_memory_exhausted);
    return t;
}

char *xasprintf(const char *fmt, ...)
{
    char *s;
    va_list ap;
    va_start(ap, fmt);
    int r = vasprintf(&s, fmt, ap);
    va_end(ap);
    // After a failure the content of s is undefined, so the test is on the return value and not on
    // the pointer.
    if (r < 0)
        vx_error_msg_and_die("%s", vx_msg_memory_exhausted);
    return s;
}

int xopen(const char *path, int flags)
{
    // The mode counts only when flags ask for the file to be created, and the umask narrows it
    // further.
    return xopen_mode(path, flags, 0666);
}

int xopen_mode(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        vx_perror_msg_and_die("can't open '%s'", path);
    return fd;
}

FILE *xfopen(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (!f)
        vx_perror_msg_and_die("can't open '%s'", path);
    return f;
}

DIR *xopendir(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        vx_perror_msg_and_die("can't open '%s'", path);
    return d;
}

void xchdir(const char *path)
{
    if (chdir(path) != 0)
        vx_perror_msg_and_die("chdir(%s)", path);
}

void xstat(const char *path, struct stat *statbuf)
{
    if (stat(path, statbuf) != 0)
        vx_perror_msg_and_die("can't stat '%s'", path);
}

off_t xlseek(int fd, off_t offset, int whence)
{
    off_t r = lseek(fd, offset, whence);
    if (r == (off_t)-1) {
        // With the other whence values the offset is relative and may be negative, so the message
        // shows it only for SEEK_SET.
        if (whence == SEEK_SET)
            vx_perror_msg_and_die("lseek(%lu)", (unsigned long)offset);
        vx_perror_msg_and_die("lseek");
    }
    return r;
}

void xwrite(int fd, const void *buf, size_t len)
{
    if (len == 0)
        return;
    // Comparing with the full length makes a partial count fatal as well as an error result.
    if (full_write(fd, buf, len) != (ssize_t)len)
        vx_error_msg_and_die("short write");
}

void xdup_to(int fd, int tofd)
{
    if (dup2(fd, tofd) != tofd)
        vx_perror_msg_and_die("can't duplicate file descriptor");
}

void xmove_fd(int fd, int tofd)
{
    // Without this return, dup2 would change nothing and the close below would shut the very
    // descriptor the caller wants.
    if (fd == tofd)
        return;
    xdup_to(fd, tofd);
    close(fd);
}

void xsetuid(uid_t uid)
{
    if (setuid(uid) != 0)
        vx_perror_msg_and_die("setuid");
}

void xsetgid(gid_t gid)
{
    if (setgid(gid) != 0)
        vx_perror_msg_and_die("setgid");
}

int xsocket(int domain, int type, int protocol)
{
    int fd = socket(domain, type, protocol);
    if (fd < 0)
        vx_perror_msg_and_die("socket");
    return fd;
}

void xbind(int fd, const struct sockaddr *addr, unsigned len)
{
    if (bind(fd, addr, len) != 0)
        vx_perror_msg_and_die("bind");
}

ssize_t xsendto(int fd, const void *buf, size_t len, const struct sockaddr *to, unsigned tolen)
{
    ssize_t r = sendto(fd, buf, len, 0, to, tolen);
    if (r < 0)
        vx_perror_msg_and_die("sendto");
    return r;
}

int vx_xioctl(int fd, unsigned long request, void *arg, const char *name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        vx_simple_perror_msg_and_die(name);
    return r;
}

int ioctl_or_perror_and_die(int fd, unsigned long request, void *arg, const char *fmt, ...)
{
    int r = ioctl(fd, request, arg);
    if (r < 0) {
        // Taken first, before the calls below can change errno.
        const char *err = strerror(errno);
        va_list ap;
        va_start(ap, fmt);
        vx_verror_msg(fmt, ap, err);
        va_end(ap);
        xfunc_die();
    }
    return r;
}

void *malloc_or_warn(size_t size)
{
    void *p = malloc(size);
    if (!p && size != 0)
        vx_error_msg("%s", vx_msg_memory_exhausted);
    return p;
}

int open_or_warn(const char *path, int flags)
{
    return open3_or_warn(path, flags, 0666);
}

int open3_or_warn(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        vx_perror_msg("can't open '%s'", path);
    return fd;
}

DIR *warn_opendir(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        vx_perror_msg("can't open '%s'", path);
    return d;
}

int vx_ioctl_or_warn(int fd, unsigned long request, void *arg, const char *name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        vx_simple_perror_msg(name);
    return r;
}

char *xmalloc_readlink_or_warn(const char *path)
{
    char *s = xmalloc_readlink(path);
    if (!s)
        vx_error_msg("%s: cannot read link (not a symlink?)", path);
    return s;
}

// Walks the link pointers rather than the nodes, so an empty list needs no special case: the null
// link found, possibly *head itself, receives the new node. The node keeps the caller's data
// pointer, so the text must outlive the list. Each append walks the whole list.
void llist_add_to_end(llist_node **head, char *data)
{
    llist_node *node = (llist_node *)xmalloc(sizeof(llist_node));
    node->data = data;
    node->link = nullptr;
    while (*head)
        head = &(*head)->link;
    *head = node;
}

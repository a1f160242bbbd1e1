// Descriptor and file I/O loops, whole-file and line readers, terminal
// helpers.
#include "libvx.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cctype>

// Wraps read, write and open in loops and builds whole-file, line and terminal helpers on them.
// The safe_ functions retry a call interrupted by a signal, the full_ functions repeat those until
// the count is met, and the file readers build on full_read. Functions that return a char pointer
// hand over a heap string that the caller frees. Some failures come back as -1 or null, others end
// the program, so the choice of function decides how an error is handled.
ssize_t safe_read(int fd, void *buf, size_t n)
{
    ssize_t r;
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t safe_write(int fd, const void *buf, size_t n)
{
    ssize_t r;
    do
        r = write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// Returns less than n only at end of file. An error after some bytes returns the error, not the
// count so far.
ssize_t full_read(int fd, void *buf, size_t n)
{
    size_t total = 0;
    while (total < n) {
        ssize_t r = safe_read(fd, (char *)buf + total, n - total);
        if (r < 0)
            return r;
        if (r == 0)
            break;
        total += r;
    }
    return total;
}

ssize_t full_write(int fd, const void *buf, size_t n)
{
    size_t total = 0;
    while (total < n) {
        ssize_t r = safe_write(fd, (const char *)buf + total, n - total);
        if (r < 0)
            return r;
        total += r;
    }
    return n;
}

ssize_t read_and_close(int fd, void *buf, size_t n)
{
    ssize_t r = full_read(fd, buf, n);
    // close may change errno, and the caller needs the one from the read.
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

ssize_t open_read_close(const char *path, void *buf, size_t n)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    return read_and_close(fd, buf, n);
}

// sizep works both ways: on entry the most bytes to read, on return the bytes read. The buffer
// gets a NUL after them, not counted.
char *xmalloc_open_read_close(const char *path, size_t *sizep)
{
    size_t limit = sizep ? *sizep : 2147483647u;
    int fd = xopen(path, O_RDONLY);
    // Files under /proc report length 0, and many of them refuse a seek to
    // the end altogether: both count as length 0.
    off_t end = lseek(fd, 0, SEEK_END);
    size_t len = end > 0 ? size_t(end) : 0;
    xlseek(fd, 0, SEEK_SET);
    // Rounds up to the end of a 1024-byte block less one: length 0 gives 1023 and 5000 gives 5119,
    // so the NUL makes the allocation a whole number of blocks.
    size_t size = len | 1023;
    if (size > limit)
        size = limit;
    char *buf = (char *)xmalloc(size + 1);
    ssize_t got = read_and_close(fd, buf, size);
    if (got < 0)
        vx_perror_msg_and_die("'%s'", path);
    buf = (char *)xrealloc(buf, got + 1);
    buf[got] = '\0';
    if (sizep)
        *sizep = got;
    return buf;
}

off_t vx_copyfd_eof(int src, int dst)
{
    if (src < 0)
        return -1;
    char buf[4096];
    off_t total = 0;
    for (;;) {
        ssize_t r = safe_read(src, buf, sizeof(buf));
        if (r == 0)
            return total;
        if (r < 0) {
            vx_perror_msg("%s", vx_msg_read_error);
            return -1;
        }
        // A negative dst skips the writing, so the data is just read and counted.
        if (dst >= 0 && full_write(dst, buf, r) != r) {
            vx_perror_msg("%s", vx_msg_write_error);
            return -1;
        }
        total += r;
    }
}

char *xmalloc_readlink(const char *path)
{
    size_t bufsize = 0;
    char *buf = nullptr;
    for (;;) {
        bufsize += 80;
        buf = (char *)xrealloc(buf, bufsize);
        ssize_t r = readlink(path, buf, bufsize);
        if (r < 0) {
            free(buf);
            return nullptr;
        }
        // readlink adds no NUL and cuts a long target silently. A full buffer may therefore hold a
        // cut target, so the loop tries again with 80 bytes more.
        if ((size_t)r < bufsize) {
            buf[r] = '\0';
            return buf;
        }
    }
}

// Reads one line (with its newline, unless strip) byte by byte.
static char *read_line(FILE *stream, bool strip)
{
    size_t size = 0, len = 0;
    char *buf = nullptr;
    int c = EOF;
    for (;;) {
        // Keeps one byte free for the NUL: the buffer grows from 80 to 160 when len reaches 79.
        if (len + 1 >= size) {
            size += 80;
            buf = (char *)xrealloc(buf, size);
        }
        c = getc(stream);
        if (c == EOF || c == '\0')
            break;
        buf[len++] = char(c);
        if (c == '\n')
            break;
    }
    // Null means end of file with nothing read. A NUL byte also ends a line, and one at the start
    // gives an empty string instead.
    if (len == 0 && c == EOF) {
        free(buf);
        return nullptr;
    }
    if (strip && len && buf[len - 1] == '\n')
        len--;
    buf[len] = '\0';
    return (char *)xrealloc(buf, len + 1);
}

char *xmalloc_fgets(FILE *stream)
{
    return read_line(stream, false);
}

char *xmalloc_getline(FILE *stream)
{
    return read_line(stream, true);
}

void fflush_stdout_and_exit(int status)
{
    // Buffered output can fail as late as this flush; checking it here turns a full disk into an
    // error exit.
    if (fflush(stdout) != 0)
        vx_perror_msg_and_die("%s", vx_msg_standard_output);
    exit(status);
}

int vx_putchar(int c)
{
    return putchar(c);
}

// Opens without blocking, so a device that waits for a carrier cannot hang the call, and tries up
// to five times. Blocking mode is put back afterwards unless the caller asked for O_NONBLOCK.
int device_open(const char *path, int flags)
{
    int fd = -1;
    for (int i = 0; i < 5 && fd < 0; i++)
        fd = open(path, flags | O_NONBLOCK, 0600);
    if (fd >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return fd;
}

void close_on_exec_on(int fd)
{
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

static int env_number(const char *name)
{
    const char *s = getenv(name);
    return s ? atoi(s) : 0;
}

// Each size comes from the terminal, then from the environment, then from 24 by 80. The outputs
// are usable even when the ioctl fails and -1 is returned; either pointer may be null.
int get_terminal_width_height(int fd, int *widthp, int *heightp)
{
    struct winsize win;
    memset(&win, 0, sizeof(win));
    int r = ioctl(fd, TIOCGWINSZ, &win);
    int height = win.ws_row ? win.ws_row : env_number("LINES");
    int width = win.ws_col ? win.ws_col : env_number("COLUMNS");
    if (height < 2 || height > 29999)
        height = 24;
    if (width < 2 || width > 29999)
        width = 80;
    if (heightp)
        *heightp = height;
    if (widthp)
        *widthp = width;
    return r;
}

// The first non-blank character decides, so "  yes" gives 1 and "no y" gives 0. The rest of the
// line is consumed so it does not answer the next question.
int vx_ask_confirmation()
{
    int answer = 0, first = 1, c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (first && !isspace(c)) {
            answer = (c == 'y' || c == 'Y');
            first = 0;
        }
    }
    return answer;
}

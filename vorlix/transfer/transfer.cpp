// The transfer clients' shared helpers: settings, watchdog, connect, copy
// loops and the user's host turned into numeric address text.
#include "transfer.h"

#include "xem_resolver.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <ctime>
#include <climits>

#include <zlib.h>

namespace {

// These budgets are counted down in whole ticks by transfer_watchdog_tick, so a step gets between
// the stated number of seconds and one second more.
constexpr int CONNECT_BUDGET = 20;  // seconds for a connect
constexpr int IO_BUDGET = 30;       // seconds for one read or write
constexpr size_t COPY_BUFSIZE = 4096;

// "APPLET: Transfer timeout!\n" plus the end of line, made before the alarm
// can fire so that the handler needs no formatting and no heap.
char timeout_message[128];
size_t timeout_message_len;

// atoi as the target's C library does it: a 32-bit long, so values out of
// range saturate instead of wrapping.
int32_t target_atoi(const char *s)
{
    // strtoll pins text beyond 64 bits to its own limits, so the two checks below cover what is
    // left: "3000000000" becomes 2147483647. Text that does not start with a number gives 0.
    long long v = strtoll(s, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

transfer_pending_output *volatile transfer_pending;

void transfer_globals_init()
{
    // The record is laid over the scratch array by a cast in transfer_g(), so a misaligned array
    // would make every access to it undefined.
    if (reinterpret_cast<uintptr_t>(vx_common_bufsiz1) % alignof(transfer_globals) != 0)
        abort();
    transfer_globals &g = transfer_g();
    memset(&g, 0, sizeof(g));
    // Zero from the memset would mean something for end_pos and watchdog: an end_pos of 0 marks a
    // range as asked for, and a watchdog of 0 makes the next tick end the process.
    g.end_pos = -1;
    g.max_size = -1;
    g.watchdog = -1;
}

void transfer_set_range(const char *text_b, const char *text_e, const char *text_m, bool have_c)
{
    transfer_globals &g = transfer_g();
    g.start_text = text_b;
    g.length_text = text_e;
    if (text_e) {
        int32_t n = target_atoi(text_e);
        if (n < 1)
            vx_show_usage();
        // The end is inclusive, as in an HTTP byte range: -b 100 -e 50 gives 50 + 100 - 1 = 149.
        // With -e alone it is the plain count, which the request sends as "bytes=-50". The sum is
        // made in 64 bits so that it cannot wrap before the check.
        int64_t end = n;
        if (text_b)
            end = static_cast<int64_t>(n) + target_atoi(text_b) - 1;
        // A range end that does not fit the field is no range at all.
        if (end < 0 || end > INT32_MAX)
            vx_show_usage();
        g.end_pos = static_cast<int32_t>(end);
    } else if (text_b) {
        // An open-ended range: the value 0 only makes end_pos non-negative, which receive_body
        // takes as the sign that a range was asked for. The request line is then built from the -b
        // text alone.
        g.end_pos = 0;
    }
    if (text_m)
        g.max_size = target_atoi(text_m);
    if (have_c)
        g.compress = 1;
}

void transfer_refuse_control_bytes(const char *text, const char *what)
{
    if (!text)
        return;
    // The bytes are compared unsigned; with a signed char, bytes from 0x80 up, such as UTF-8 text,
    // would be negative and be refused as below 0x20.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            xfunc_error_retval = TRANSFER_ERR_OTHER;
            vx_error_msg_and_die("invalid character in %s", what);
        }
    }
}

char *transfer_take_secret_arg(char *arg)
{
    if (!arg)
        return nullptr;
    // The copy has to be made first, since the memset destroys the only other instance. Code that
    // still holds the old pointer sees an empty string afterwards.
    char *copy = xstrdup(arg);
    memset(arg, 0, strlen(arg));
    return copy;
}

void transfer_random_bytes(void *buf, size_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
#ifdef SYS_getrandom
    // The call may deliver less than asked, so the loop goes on from `got`. An error other than an
    // interruption leaves the loop, and the next source fills only the bytes still missing.
    while (got < n) {
        long r = syscall(SYS_getrandom, p + got, n - got, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            break;
        }
        got += static_cast<size_t>(r);
    }
#endif
    if (got < n) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t r = full_read(fd, p + got, n - got);
            if (r > 0)
                got += static_cast<size_t>(r);
            close(fd);
        }
    }
    if (got < n) {
        // No random source at all: mix the clocks, which beats a constant.
        uint64_t x = monotonic_us() ^ (static_cast<uint64_t>(time(nullptr)) << 20) ^ getpid();
        // One xorshift step per output byte, of which the lowest eight bits are used.
        for (; got < n; got++) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            p[got] = static_cast<uint8_t>(x);
        }
    }
}

// ---- Watchdog ----------------------------------------------------------------

void transfer_flush_pending()
{
    transfer_pending_output *out = transfer_pending;
    if (!out)
        return;
    const char *p = out->data;
    size_t left = out->len;
    // Emptied before the first write, so that a later call cannot send the same bytes again. The
    // loop works on its own copies of pointer and length.
    out->len = 0;
    while (left > 0) {
        ssize_t n = write(out->fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void transfer_watchdog_tick(int)
{
    // The handler can run between a failing call and the code that looks at its errno, so the
    // value is put back before returning.
    const int saved_errno = errno;
    transfer_globals &g = transfer_g();
    // The check comes before the countdown: with a budget of 30, thirty ticks bring it to 0 and
    // the next one ends the process. A step that sets the watchdog back to -1 in time is left
    // alone.
    if (g.watchdog == 0) {
        xfunc_error_retval = TRANSFER_ERR_LOCAL;
        // _exit below runs no atexit handlers, so gathered output has to be written here or it
        // would be lost.
        transfer_flush_pending();
        if (logmode & LOGMODE_STDIO) {
            ssize_t ignored = write(STDERR_FILENO, timeout_message, timeout_message_len);
            (void)ignored;
        }
        _exit(TRANSFER_ERR_LOCAL);
    }
    if (g.watchdog > 0)
        g.watchdog = g.watchdog - 1;
    alarm(1);
    errno = saved_errno;
}

void xem_setup_alarm()
{
    int n = snprintf(timeout_message, sizeof(timeout_message), "%s: Transfer timeout!\n%s",
                     applet_name, msg_eol);
    // snprintf returns the length the full text would have had, which can exceed the buffer; the
    // handler must not write more than the 127 characters that are stored.
    timeout_message_len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(timeout_message)
                                           ? static_cast<size_t>(n) : sizeof(timeout_message) - 1);
    struct sigaction sa = {};
    sa.sa_handler = transfer_watchdog_tick;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(1);
}

// ---- Connect and copy ----------------------------------------------------------

int xbind_connect(const sized_sockaddr *address, const char *bind)
{
    transfer_globals &g = transfer_g();
    // The connect calls end the program on failure, so the watchdog has to be switched off only on
    // the way out after success.
    g.watchdog = CONNECT_BUDGET;
    int fd;
    if (bind) {
        fd = create_and_bind_stream_or_die(bind, 0);
        xconnect(fd, &address->u.sa, address->len);
    } else {
        fd = xconnect_stream(address);
    }
    g.watchdog = -1;
    return fd;
}

// The next piece of a copy loop: at most what is left of `count` (no limit
// when count is 0 or less), read under the watchdog. 0 at the end, -1 after
// the read error message.
static ssize_t read_piece(int src, char *buf, size_t size, long total, long count)
{
    // With a count of 5000 and a 4096-byte buffer, the first call asks for 4096 bytes, the second
    // for 904, and the third returns 0 without reading. Not reading past the count matters on a
    // socket, where the extra read could block.
    size_t want = size;
    if (count > 0) {
        if (total >= count)
            return 0;
        if (static_cast<unsigned long>(count - total) < want)
            want = static_cast<size_t>(count - total);
    }
    transfer_globals &g = transfer_g();
    g.watchdog = IO_BUDGET;
    ssize_t n = safe_read(src, buf, want);
    g.watchdog = -1;
    if (n < 0)
        vx_perror_msg("%s", vx_msg_read_error);
    return n;
}

long xem_copy_fd_with_timeout(int src, int dst, long count)
{
    if (src < 0)
        return -1;
    transfer_globals &g = transfer_g();
    char buf[COPY_BUFSIZE];
    long total = 0;
    for (;;) {
        ssize_t n = read_piece(src, buf, sizeof(buf), total, count);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        // The write gets a full budget of its own, so a slow source does not shorten the time the
        // destination has.
        if (dst >= 0) {
            g.watchdog = IO_BUDGET;
            ssize_t w = full_write(dst, buf, static_cast<size_t>(n));
            g.watchdog = -1;
            if (w != n) {
                vx_perror_msg("%s", vx_msg_write_error);
                return -1;
            }
        }
        total += n;
    }
    return total;
}

long xem_zip_write(transfer_out *out, const void *buffer, long length)
{
    if (length <= 0)
        return length;
    if (transfer_g().compress) {
        // gzwrite returns 0 on an error, so the one comparison catches failures as well as short
        // writes.
        if (gzwrite(static_cast<gzFile>(out->gz), buffer, static_cast<unsigned>(length)) != length)
            vx_error_msg_and_die("zip write");
    } else {
        xwrite(out->fd, buffer, static_cast<size_t>(length));
    }
    return length;
}

long xem_copy_to_zipfile(int src, transfer_out *out, long count)
{
    if (src < 0 || !out)
        return -1;
    char buf[COPY_BUFSIZE];
    long total = 0;
    for (;;) {
        ssize_t n = read_piece(src, buf, sizeof(buf), total, count);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        xem_zip_write(out, buf, n);
        total += n;
    }
    return total;
}

// ---- Names to addresses --------------------------------------------------------

int XEM_GPL_GetWan2InterfaceStatus6(int *status)
{
    static const char wan_name[] = "ppp257";
    char path[64];
    snprintf(path, sizeof(path), "/var/wan/%s", wan_name);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return 1;
    snprintf(path, sizeof(path), "/var/wan/%s/status6", wan_name);
    FILE *f = fopen(path, "re");
    if (!f)
        return 1;
    char line[256];
    int value = 0;
    // An empty file leaves the value at 0, which is reported as down with return value 0, not as
    // unknown.
    if (fgets(line, sizeof(line), f))
        value = target_atoi(line);
    fclose(f);
    *status = value == 3;
    return 0;
}

int XEM_TransHostname2IP(const char *host, char *out, size_t out_size, int *is_ipv6)
{
    if (!host || !out || out_size == 0)
        return 0;
    memset(out, 0, out_size);
    unsigned char probe[16];
    // Numeric hosts are settled first, without the resolver, and the text is kept as the user
    // wrote it. IPv6 text in square brackets is not numeric to inet_pton.
    if (inet_pton(AF_INET6, host, probe) == 1) {
        safe_strncpy(out, host, out_size);
        *is_ipv6 = 1;
        return 1;
    }
    if (inet_pton(AF_INET, host, probe) == 1) {
        safe_strncpy(out, host, out_size);
        *is_ipv6 = 0;
        return 1;
    }

    int wan6_up = 0;
    // IPv6 is looked up only while its WAN connection is up; otherwise a host with both kinds of
    // address would yield one that cannot be reached. A failed lookup falls through to IPv4.
    if (XEM_GPL_GetWan2InterfaceStatus6(&wan6_up) == 0 && wan6_up) {
        if (struct hostent *h = XEM_GPL_Gethostbyname(host, AF_INET6, nullptr)) {
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(AF_INET6, h->h_addr_list[0], text, sizeof(text))) {
                safe_strncpy(out, text, out_size);
                *is_ipv6 = 1;
                return 1;
            }
        }
    }
    if (struct hostent *h = XEM_GPL_Gethostbyname(host, AF_INET, nullptr)) {
        char text[INET_ADDRSTRLEN + 1];
        if (inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof(text))) {
            safe_strncpy(out, text, out_size < 17 ? out_size : 17);
            *is_ipv6 = 0;
            return 1;
        }
    }
    return 0;
}

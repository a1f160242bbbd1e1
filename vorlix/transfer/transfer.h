// What the transfer clients (wget, ftpget/ftpput, tftp) share: the settings
// record kept in the scratch area, the exit statuses by phase, the one-second
// watchdog on SIGALRM, the copy loops with optional gzip output, the connect
// that can bind a source address, and turning a user's host into numeric
// address text through the gateway's resolver.
#pragma once

#include "libvx.h"

#include <csignal>
#include <cstddef>
#include <cstdint>

// Exit statuses of the transfer clients, by failing phase.
enum : int {
    TRANSFER_OK = 0,
    TRANSFER_ERR_CONNECT = 241,  // the connection could not be made
    TRANSFER_ERR_LOCAL = 242,    // local file, size limit, refused command, watchdog
    TRANSFER_ERR_OTHER = 243,    // everything else, usage errors included
    TRANSFER_ERR_AUTH = 244,     // authentication refused
};

// Settings and run-time state of the one transfer of this process. It lives
// in vx_common_bufsiz1 so that the alarm handler reaches it without help.
struct transfer_globals {
    int32_t end_pos;            // range end from -b/-e; -1 = no range
    int32_t max_size;           // -m; below 1 = no limit
    const char *bind_addr;      // -B: numeric local address, or null
    const char *start_text;     // -b text, or null
    const char *length_text;    // -e text, or null
    int32_t compress;           // 1 with -c: gzip output
    volatile sig_atomic_t watchdog;  // seconds left for the blocking step; -1 = off
    const char *key_password;   // wget -k
    int32_t body_remaining;     // wget: bytes left of the body or chunk
    uint8_t chunked;            // wget: the body is chunked
};
static_assert(sizeof(transfer_globals) <= VX_COMMON_BUFSIZE);
static_assert(alignof(transfer_globals) <= 16);

inline transfer_globals &transfer_g()
{
    return *reinterpret_cast<transfer_globals *>(vx_common_bufsiz1);
}

// Fills the record with its initial values (and checks the scratch area can
// hold it).
void transfer_globals_init();

// Range settings shared by ftpget/ftpput and wget: end_pos from -e and -b,
// max_size from -m, compress from -c. A -e value below 1 shows the usage.
// `text_m` may be null (option not given); `have_c` tells whether -c was.
void transfer_set_range(const char *text_b, const char *text_e, const char *text_m, bool have_c);

// Ends the program with status 243 and "invalid character in WHAT" when
// `text` holds a byte below 0x20 or 0x7f: such bytes would split a request
// line or a protocol command in two. Null text passes.
void transfer_refuse_control_bytes(const char *text, const char *what);

// Overwrites an argument in the process's own argument vector with zero
// bytes, so a password does not stay readable in /proc/PID/cmdline. Returns
// a heap copy of the value (null for null).
char *transfer_take_secret_arg(char *arg);

// `n` bytes from the kernel's random source (getrandom or /dev/urandom);
// falls back to the clocks only if neither can be had.
void transfer_random_bytes(void *buf, size_t n);

// ---- Watchdog --------------------------------------------------------------

// Installs transfer_watchdog_tick for SIGALRM (restarting interrupted calls,
// empty mask) and starts the one-second alarm. The timeout message is
// formatted now, so the handler only has to write it.
void xem_setup_alarm();
// The SIGALRM handler: at 0 ends the process with 242 and
// "Transfer timeout!\n"; above 0 counts down; then re-arms the alarm.
void transfer_watchdog_tick(int signo);

// Output the applet has gathered and not yet written, flushed with write()
// by every exit path, the watchdog's included, so a failure still leaves
// what was received. The applet owns the buffer; null when there is none.
struct transfer_pending_output {
    int fd;
    const char *data;
    volatile size_t len;
};
extern transfer_pending_output *volatile transfer_pending;
// Writes what is pending (async-signal-safe) and empties it.
void transfer_flush_pending();

// ---- Connect and copy ------------------------------------------------------

// Connects a stream socket to `address` under a 20-second watchdog, bound to
// the numeric `bind` address (port 0) when one is given. Dies on failure.
int xbind_connect(const sized_sockaddr *address, const char *bind);

// Copies `count` bytes (0: to end of input) from src to dst through 4096
// bytes; dst < 0 discards. Each read and write is under a 30-second
// watchdog. Returns the bytes copied, or -1 after "read error" / "write
// error" (not fatal).
long xem_copy_fd_with_timeout(int src, int dst, long count);

// Output of the download: a descriptor, or a gzip handle with -c.
struct transfer_out {
    int fd;
    void *gz;  // gzFile
};
// Writes all of `buffer` (fatal "zip write" with -c when gzip takes less;
// the checked write otherwise). Returns length.
long xem_zip_write(transfer_out *out, const void *buffer, long length);
// Like xem_copy_fd_with_timeout, writing through xem_zip_write; count <= 0
// copies to end of input; only the reads are guarded. -1 for src < 0 or a
// null out.
long xem_copy_to_zipfile(int src, transfer_out *out, long count);

// ---- Names to addresses ------------------------------------------------------

// Whether the WAN's IPv6 connection ("ppp257") is up: 0 and *status set to
// 1 or 0, or 1 when it cannot be told (*status untouched).
int XEM_GPL_GetWan2InterfaceStatus6(int *status);
// Numeric address text for a host given by the user: 1 with `out` and
// *is_ipv6 filled, 0 when nothing was found.
int XEM_TransHostname2IP(const char *host, char *out, size_t out_size, int *is_ipv6);

// Messages and the fatal exit. Every message is assembled first and then
// written with one write, so lines of concurrent processes never interleave.
#include "libvx.h"

#include <netdb.h>
#include <syslog.h>

// Formats diagnostics, sends them to stderr, syslog or both as the logmode bits select, and ends
// the process for the fatal variants. The error functions hand their arguments as a va_list to
// vx_verror_msg, which builds the line; the perror ones add the system error text. Informational
// messages bypass it and go to stdout without the applet name. Fatal variants finish in xfunc_die,
// which takes its delay and exit status from shared globals.
uint8_t logmode = LOGMODE_STDIO;
const char *msg_eol = "\n";
int xfunc_error_retval = 1;
int die_sleep;
char vx_common_bufsiz1[VX_COMMON_BUFSIZE + 1];
void *ptr_to_globals;

const char vx_msg_memory_exhausted[] = "memory exhausted";
const char vx_msg_invalid_date[] = "invalid date '%s'";
const char vx_msg_write_error[] = "write error";
const char vx_msg_read_error[] = "read error";
const char vx_msg_can_not_create_raw_socket[] = "can't create raw socket";
const char vx_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char vx_msg_requires_arg[] = "%s requires an argument";
const char vx_msg_standard_output[] = "standard output";
const char vx_str_default[] = "default";
const char vx_dev_null[] = "/dev/null";
const char vx_default_login_shell[] = "-/bin/sh";
const char vx_PATH_root_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
const char vx_path_mtab_file[] = "/proc/mounts";

// A null strerr leaves out the error suffix. If an allocation fails, the message is dropped and
// the function returns normally, so the fatal callers still reach xfunc_die.
void vx_verror_msg(const char *fmt, va_list args, const char *strerr)
{
    if (logmode == 0)
        return;
    if (!fmt)
        fmt = "";
    char *msg;
    if (vasprintf(&msg, fmt, args) < 0)
        return;

    size_t name_len = strlen(applet_name);
    size_t msg_len = strlen(msg);
    size_t err_len = strerr ? strlen(strerr) : 0;
    size_t eol_len = strlen(msg_eol);
    // The 2s hold the ": " separators, the 1 the NUL. "vorlix", "read error", "Input/output error"
    // and "\n" need 6+2+10+2+18+1+1 = 40 bytes, of which 39 are written out.
    char *line = (char *)malloc(name_len + 2 + msg_len + 2 + err_len + eol_len + 1);
    if (!line) {
        free(msg);
        return;
    }
    char *p = line;
    memcpy(p, applet_name, name_len), p += name_len;
    memcpy(p, ": ", 2), p += 2;
    memcpy(p, msg, msg_len), p += msg_len;
    if (strerr) {
        if (fmt[0]) {
            memcpy(p, ": ", 2);
            p += 2;
        }
        memcpy(p, strerr, err_len), p += err_len;
    }
    memcpy(p, msg_eol, eol_len), p += eol_len;
    *p = '\0';
    free(msg);

    if (logmode & LOGMODE_STDIO) {
        // full_write bypasses stdio, so pending stdout text must go out first or it could appear
        // after the error.
        fflush(stdout);
        full_write(STDERR_FILENO, line, p - line);
    }
    // Starts past the applet name and its ": ". The "%s" keeps percent signs in the finished text
    // from being read as conversions.
    if (logmode & LOGMODE_SYSLOG)
        syslog(LOG_ERR, "%s", line + name_len + 2);
    free(line);
}

void vx_error_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vx_verror_msg(fmt, ap, nullptr);
    va_end(ap);
}

void vx_error_msg_and_die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vx_verror_msg(fmt, ap, nullptr);
    va_end(ap);
    xfunc_die();
}

// The errno text, captured before anything else can change errno.
static const char *errno_text()
{
    // With errno 0 the null makes the message end without a suffix, rather than with ": Success".
    return errno ? strerror(errno) : nullptr;
}

void vx_perror_msg(const char *fmt, ...)
{
    const char *err = errno_text();
    va_list ap;
    va_start(ap, fmt);
    vx_verror_msg(fmt, ap, err);
    va_end(ap);
}

void vx_perror_msg_and_die(const char *fmt, ...)
{
    const char *err = errno_text();
    va_list ap;
    va_start(ap, fmt);
    vx_verror_msg(fmt, ap, err);
    va_end(ap);
    xfunc_die();
}

void vx_simple_perror_msg(const char *s)
{
    vx_perror_msg("%s", s);
}

void vx_simple_perror_msg_and_die(const char *s)
{
    vx_perror_msg_and_die("%s", s);
}

// Like vx_verror_msg, from a variadic call (used for the empty format).
static void error_with_strerr(const char *strerr, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vx_verror_msg(fmt, ap, strerr);
    va_end(ap);
}

void vx_perror_nomsg_and_die()
{
    // An empty format: the error text follows "name: " directly.
    error_with_strerr(errno_text(), "");
    xfunc_die();
}

void vx_herror_msg_and_die(const char *fmt, ...)
{
    // The resolver reports failures in h_errno, not errno.
    const char *err = hstrerror(h_errno);
    va_list ap;
    va_start(ap, fmt);
    vx_verror_msg(fmt, ap, err);
    va_end(ap);
    xfunc_die();
}

void vx_info_msg(const char *fmt, ...)
{
    if (logmode & LOGMODE_STDIO) {
        va_list ap;
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
        fputs(msg_eol, stdout);
    }
    // vprintf uses up its va_list, so with both bits set this output needs a fresh one.
    if (logmode & LOGMODE_SYSLOG) {
        va_list ap;
        va_start(ap, fmt);
        vsyslog(LOG_INFO, fmt, ap);
        va_end(ap);
    }
}

void xfunc_die()
{
    if (die_sleep)
        sleep(die_sleep);
    // exit, unlike _exit, flushes buffered stdout and runs atexit handlers.
    exit(xfunc_error_retval);
}

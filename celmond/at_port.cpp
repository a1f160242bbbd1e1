// The modem's command port: finding and opening it, waiting for the stick,
// writing commands, the receive ring and the line builder, the link reset.
#include "celmond.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// Owns the descriptor of the modem's command port, where -1 means closed, and turns its bytes into
// lines. wait_wm_ready closes and reopens the port until the stick is there and announces each
// change of state; write_to_usb then sends commands. rec_to_stream appends what the port delivers
// to a ring, and clm_stream_getline takes it out again, keeping a partial line in the builder
// between calls. Stream and builder are parameters, so another port can use the same code with its
// own state.
int g_pcui_fd = -1;
unsigned g_ulHspaVendor;
int g_iUsbstate;
int g_iSimstate;
int counts_wm_reset;
// Offsets of -1 mark a ring not used yet: rec_to_stream resets it before the first read, and
// clm_stream_getchar takes nothing from it.
clm_stream g_st_tty_report_stream = {{}, -1, -1};
clm_line_builder g_line;

void clm_write_umts_state(int value)
{
    char cmd[CLM_PATH_MAX * 2] = "";
    clm_fmt(cmd, sizeof cmd, "echo %d > ", value);
    if (!clm_shell_word(cmd, sizeof cmd, clm_path_of(clm_path::umts_state)))
        return;
    if (system(cmd) < 0)
        CLM_LOG(4, "system(%s) failed, errno=%d\n", cmd, errno);
}

// Sets g_ulHspaVendor from the first line that contains "Vendor": 1 or 2 for the two known names,
// 0 for another. It is also 0 when the file can't be opened, and keeps its value when no such line
// exists.
void clm_read_vendor()
{
    // Plain reads: this also runs again after the port probe, which leaves
    // a signal handler through the recovery point.
    int fd = open(clm_path_of(clm_path::usb_modem), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        CLM_LOG(1, "Open /proc/UsbModem file errno!\n");
        g_ulHspaVendor = 0;
        return;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    // A failed or empty read leaves an empty string, so the loop below does not run.
    buf[n > 0 ? n : 0] = 0;
    for (char *p = buf; *p;) {
        // Lines of up to 63 characters, as a 64-byte line reader sees them.
        char line[64];
        std::size_t len = 0;
        while (p[len] && p[len] != '\n' && len < sizeof line - 1)
            len++;
        memcpy(line, p, len);
        line[len] = 0;
        p += len;
        if (*p == '\n') {
            line[len] = '\n';
            // The newline is kept if it fits: with len 62 it sits at 62 and the terminator at 63.
            // With len 63 there is no room for both, and the terminator replaces the newline.
            line[len + 1 < sizeof line ? len + 1 : len] = 0;
            p++;
        }
        if (!strstr(line, "Vendor"))
            continue;
        if (strstr(line, "Bandluxe"))
            g_ulHspaVendor = 1;
        else if (strstr(line, "ZTE"))
            g_ulHspaVendor = 2;
        else
            g_ulHspaVendor = 0;
        CLM_LOG(1, "find %s in /proc/UsbModem file!\n", line);
        break;
    }
}

// Returns 0 once the port is open, even if raw mode could not be set; that is only logged. The
// vendor is read again at each open, as the stick may have changed.
int open_pcui()
{
    char name[32];
    if (!XEM_Get3GUsbStickNode(1, name))
        return -1;
    char path[CLM_PATH_MAX + 32];
    snprintf(path, sizeof path, "%s%s", clm_path_of(clm_path::dev_dir), name);
    // O_NOCTTY: the port must never become the daemon's controlling
    // terminal, or an unplug would hang it up and end the server.
    g_pcui_fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g_pcui_fd < 0) {
        CLM_LOG(4, "Open pcui port failed g_pcui_fd = %d!\n", g_pcui_fd);
        return -1;
    }
    CLM_LOG(1, "Open pcui port ok,g_pcui_fd = %d!\n", g_pcui_fd);

    int raw = clm_tty_raw(g_pcui_fd);
    if (raw == -1)
        CLM_LOG(1, "open_pcui Get tty attr failed\n");
    else if (raw == -2)
        CLM_LOG(1, "open_pcui Set tty attr failed\n");
    clm_read_vendor();
    CLM_LOG(1, "Start to open pcui port. g_ulHspaVendor= %d=\n", static_cast<int>(g_ulHspaVendor));
    return 0;
}

void close_pcui()
{
    if (g_pcui_fd >= 0)
        close(g_pcui_fd);
    g_pcui_fd = -1;
}

// Each failed attempt sleeps twice for 1000, so -1 comes after 92 sleeps. Any port already open is
// closed first, so the descriptor changes even when the stick never left.
int wait_wm_ready()
{
    CLM_LOG(1, "Waiting usb pcui port up!\n");
    for (int attempt = 0; attempt < 46; attempt++) {
        close_pcui();
        __msleep(1000);
        if (open_pcui() == 0) {
            CLM_LOG(3, "Pcui is existent\n");
            // g_iUsbstate limits the notices to real changes: further failed attempts find it 0
            // and send nothing, and so does a reopen that finds it 1.
            if (g_iUsbstate == 0) {
                g_iUsbstate = 1;
                clm_write_umts_state(0);
                clm_once_query_flag = -1;
                clm_send_usb_state(1);
            }
            return 0;
        }
        if (g_iUsbstate == 1) {
            g_iUsbstate = 0;
            clm_write_umts_state(2);
            clm_once_query_flag = -1;
            unlink(clm_path_of(clm_path::sim_ready));
            clm_send_usb_state(0);
        }
        if (g_iSimstate == 1) {
            g_iSimstate = 0;
            clm_dprintf(1, "\n SIM card down. \n");
            BSP_SYS_WakeupMonitorTask();
        }
        __msleep(1000);
    }
    return -1;
}

// On failure *retcode gets EINVAL for a null command or the errno of the write; on success it is
// left untouched.
int write_to_usb(const char *cmd, int *retcode)
{
    if (!retcode) {
        CLM_LOG(1, "retcode NULL!\n");
        return -1;
    }
    if (!cmd) {
        CLM_LOG(1, "patcmd is NULL!\n");
        *retcode = EINVAL;
        return -1;
    }
    CLM_LOG(3, "the at cmd string is <%s> !\n", cmd);
    char buf[512];
    // At most 510 characters are taken, so with the carriage return the buffer holds 511 bytes. A
    // longer command is cut there.
    std::size_t len = strnlen(cmd, 510);
    memcpy(buf, cmd, len);
    buf[len++] = '\r';
    if (clm_write_all(g_pcui_fd, buf, len) < 0) {
        *retcode = errno;
        return -1;
    }
    return 0;
}

int clm_tty_raw(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) < 0)
        return -1;
    // CR and LF must arrive unchanged, because the line builder tells them apart. Software flow
    // control is off so that its control bytes are not swallowed.
    tio.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    tio.c_oflag = 0;
    // Without ICANON a read need not wait for a line end, which matters for prompts. Echo would
    // send the modem's own output back to it as input.
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL);
    return tcsetattr(fd, TCSAFLUSH, &tio) < 0 ? -2 : 0;
}

void clm_stream_reset(clm_stream *s)
{
    memset(s->data, 0, sizeof s->data);
    s->rd = 0;
    s->wr = 0;
}

void clm_line_reset(clm_line_builder *lb)
{
    lb->line_state = 0;
    lb->pos = 0;
    lb->line[0] = 0;
}

clm_read rec_to_stream(int fd, clm_stream *s)
{
    if (s->rd < 0 || s->wr < 0)
        clm_stream_reset(s);
    // At the wrap point writing restarts at 0. If the reader is still at CLM_RING_PARSE_FIRST or
    // beyond, nothing is read in this call and the caller has to parse first.
    if (s->wr >= CLM_RING_WRAP) {
        s->wr = 0;
        if (s->rd >= CLM_RING_PARSE_FIRST)
            return clm_read::parse_first;
    }
    char buf[512];
    ssize_t n = read(fd, buf, CLM_READ_SIZE);
    // Logging can change errno, so it is saved here and put back for a caller that gets
    // clm_read::none.
    int e = errno;
    CLM_LOG(1, "==after=i_ret=%d,errno=%d==\n", static_cast<int>(n), e);
    if (n < 0) {
        if (e == ENODEV) {
            CLM_LOG(4, "pcui read error,and the dev down, errno =%d!\n", e);
            return clm_read::gone;
        }
        errno = e;
        return clm_read::none;
    }
    if (n == 0) {
        CLM_LOG(4, "pcui read EOF\n");
        return clm_read::gone;
    }
    // CLM_READ_SIZE has to stay below 512, or this terminator would land outside buf.
    buf[n] = 0;
    CLM_LOG(1, "read usb data is <%s>!\n", buf);
    std::size_t len = strlen(buf);
    // The append copies the text and its terminator; the wrap point keeps
    // both inside the ring.
    memcpy(s->data + s->wr, buf, len + 1);
    // wr stops on the terminator, so the next append overwrites it and the texts join without a
    // gap.
    s->wr += static_cast<int>(len);
    return clm_read::appended;
}

// 0 means empty and -1 means not empty, so callers must compare with 0. A null stream also gives
// -1.
int at_sm_is_rcv_buf_empty(const clm_stream *s)
{
    if (!s) {
        CLM_LOG(4, "at_sm_is_rcv_buf_empty: stream is null\n");
        return -1;
    }
    return s->rd == s->wr ? 0 : -1;
}

int clm_stream_getchar(clm_stream *s, char *ch)
{
    if (s->rd < 0 || s->wr < 0 || at_sm_is_rcv_buf_empty(s) == 0)
        return -1;
    *ch = s->data[s->rd];
    // A consumed byte becomes 0, which clm_stream_getline skips, so old text is not taken for new
    // data.
    s->data[s->rd] = 0;
    s->rd++;
    if (s->rd >= CLM_RING_SIZE - 1)
        s->rd = 0;
    return 0;
}

int at_sm_getchar(char *ch)
{
    if (at_sm_is_rcv_buf_empty(&g_st_tty_report_stream) == 0) {
        CLM_LOG(4, "at_sm_getchar : error ,return!\n");
        return -1;
    }
    return clm_stream_getchar(&g_st_tty_report_stream, ch);
}

// Returns 1 with a full line in lb->line, or 0 when the ring runs out. "AT\r\r\nOK\r\n" gives "AT"
// and then "OK". A returned line must be used before the next call, which writes over it from
// position 0.
int clm_stream_getline(clm_stream *s, clm_line_builder *lb)
{
    auto store = [lb](char c) {
        lb->line[lb->pos++] = c;
        lb->line[lb->pos] = 0;
        lb->line_state = 2;
    };
    char c;
    bool have = false;  // a byte taken after a CR, still to be handled
    for (;;) {
        if (!have && clm_stream_getchar(s, &c) < 0) {
            lb->line[lb->pos] = 0;  // partial line kept for the next call
            return 0;
        }
        have = false;
        bool complete = false;
        if (c == 0) {
            continue;
        } else if (c == '\r') {
            char next = 0;
            int got;
            // Consumed and never-written bytes are 0; they are not data.
            while ((got = clm_stream_getchar(s, &next)) == 0 && next == 0) {
            }
            if (got < 0) {
                // State 1 remembers a CR whose next byte has not arrived. If a later call then
                // starts with LF, the line is complete; any other byte is stored and the CR is
                // dropped.
                lb->line_state = 1;
                lb->line[lb->pos] = 0;
                return 0;
            }
            if (next == '\n') {
                complete = true;
            } else if (next == '\r') {
                // CR CR: the first one is dropped, the second one is a CR
                // again (echoed commands end in CR CR LF).
                c = next;
                have = true;
                continue;
            } else {
                // A lone CR inside a line is dropped and the byte after it kept: "AB\rC" becomes
                // "ABC".
                store(next);
            }
        } else if (c == '\n') {
            if (lb->line_state == 1)
                complete = true;
            else
                store(c);
        } else {
            store(c);
        }
        if (!complete && lb->pos >= CLM_RING_SIZE - 1)
            complete = true;  // a line as long as the buffer ends there
        if (complete) {
            lb->line_state = 0;
            // Replies often start with CR LF; such an empty line is not reported, and the search
            // goes on.
            if (lb->pos == 0)
                continue;  // empty lines are skipped
            lb->line[lb->pos] = 0;
            lb->pos = 0;
            return 1;
        }
    }
}

// Closes the port and asks the processes named in the two pid files to end. The pid > 1 tests keep
// kill away from init and from process groups, which 0 and negative values would address.
void at_wm_reset()
{
    counts_wm_reset++;
    CLM_LOG(4, "Reset Wireless Module\n");
    close_pcui();
    int pid = get_pid(clm_path_of(clm_path::pppd_pid));
    if (pid > 1)
        kill(pid, SIGTERM);
    pid = get_pid(clm_path_of(clm_path::kirnd_pid_run));
    if (pid > 1)
        kill(pid, SIGTERM);
}

// Writes 32 zero bytes to the reset file. errno is restored because a signal can interrupt code
// that is about to read it.
void celmond_debug(int)
{
    int saved = errno;
    // O_NOFOLLOW: a planted link must not turn the request into a write
    // somewhere else.
    int fd = open(clm_path_of(clm_path::rk220_reset),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        CLM_LOG(4, "open wm_reset error\n");
    } else {
        static const char zeros[32] = {};
        clm_write_all(fd, zeros, sizeof zeros);
        close(fd);
    }
    errno = saved;
}

// Port layout probe for data cards whose layout the USB driver does not
// know. It runs inside the SIGUSR2 handler and leaves through the main
// loop's recovery point, so it uses only plain data, its own ring and
// line state, system calls and the allocation-free log.
#include "celmond.h"
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Tries ttyUSB0 to ttyUSB3 in turn until one answers, asks it for the port layout and writes the
// resulting map to proc_umts. For each command at_write_getport_cmd alternates between reading
// into the ring and parsing lines until the completion text appears, the port goes away or the
// ticks run out. Ring and line state are shared by all ports and reset for each. The handler
// normally ends by jumping to the main loop; it returns instead when the recovery point is not
// ready or the map file can't be opened.
struct probe_cmd {
    const char *cmd;
    const char *done;   // completion text, null: do not wait
    const char *error;  // not consulted
    int number;         // not used
};

// The handler picks entries by index, so reordering the table changes what is sent. Each command
// carries its own CR because it is written as it stands, unlike in write_to_usb.
constexpr probe_cmd at_cmd_list[] = {
    {"AT\r", "OK", "ERROR", 10},
    {"ATE0\r", nullptr, nullptr, 10},
    {"AT^GETPORTMODE\r", "GETPORTMODE", "ERROR", 20},
    {"AT^GETPORTMODE?\r", "GETPORTMODE", "ERROR", 20},
    {"AT^SETPID=0\r", "OK", "ERROR", 10},
    {"AT^CURC=00\r", "OK", "ERROR", 10},
};
static_assert(sizeof at_cmd_list / sizeof at_cmd_list[0] == 6);

// Size of the handler's result buffer and also the limit at_parse_ttyUSBX_data assumes for a
// non-null result, so the two must stay equal.
constexpr std::size_t k_result_size = 128;
constexpr int k_probe_ticks = 30;

clm_stream g_usbTTYX_report_stream = {{}, -1, -1};
clm_line_builder g_probe_line;

void at_init_unknow_pid_parms()
{
    clm_stream_reset(&g_usbTTYX_report_stream);
    clm_line_reset(&g_probe_line);
}

void probe_raw_mode(int fd)
{
    int raw = clm_tty_raw(fd);
    if (raw == -1)
        CLM_LOG(4, "celmond_parse_unknow_pid_probe Get tty attr failed\n");
    else if (raw == -2)
        CLM_LOG(4, "open_pcui Set tty attr failed\n");
}

// Appends what fits and always terminates. With cap 128 and 120 characters present, a text of 20
// adds 7 and the terminator goes to index 127. dst must already be a terminated string.
void append_bounded(char *dst, std::size_t cap, const char *text)
{
    std::size_t have = strnlen(dst, cap - 1);
    std::size_t add = strlen(text);
    if (add > cap - 1 - have)
        add = cap - 1 - have;
    memcpy(dst + have, text, add);
    dst[have + add] = 0;
}

}  // namespace

// Makes up to six attempts, each followed by a sleep of 1000. The sleep comes before the check, so
// a port just opened also gets that time before its first command.
int at_probe_open_port(const char *path, int *fd)
{
    for (int attempt = 0; attempt < 6; attempt++) {
        // O_NOCTTY: a probed port must not become the controlling terminal.
        *fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        __msleep(1000);
        if (*fd >= 0) {
            CLM_LOG(4, " Open port (%s) success,fd is %d\n", path, *fd);
            return 0;
        }
    }
    CLM_LOG(1, "Open port %s failed\n", path);
    return -1;
}

// Returns 0 when the ring should be parsed, ENODEV when the port is gone and -1 when nothing was
// read and the caller may try again.
int at_read_ttyUSBX_data(int fd)
{
    switch (rec_to_stream(fd, &g_usbTTYX_report_stream)) {
    case clm_read::parse_first:
        CLM_LOG(1, "==func:%s=empty g_usbTTYX_report_stream=\n", __func__);
        return 0;
    case clm_read::appended:
        return 0;
    case clm_read::gone:
        return ENODEV;
    case clm_read::none:
        break;
    }
    return -1;
}

// Returns 0 at the first line that contains done_text and leaves later lines in the ring; -1 means
// no match so far. Lines up to and including the match are joined in result without separators.
int at_parse_ttyUSBX_data(const char *cmd, const char *done_text, char *result)
{
    if (!cmd) {
        CLM_LOG(4, "praser_exc_result : error,msg is null!\n");
        return -1;
    }
    // Holds the completion text in lower case, cut to 30 characters. "GETPORTMODE" thus also
    // matches "getportmode", but not a mixed spelling.
    char lower[31] = "";
    if (done_text) {
        std::size_t i = 0;
        for (; done_text[i] && i < 30; i++) {
            char c = done_text[i];
            lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        lower[i] = 0;
    }
    while (clm_stream_getline(&g_usbTTYX_report_stream, &g_probe_line)) {
        // A line has at most CLM_RING_SIZE - 1 characters, so the four extra bytes leave room for
        // the CR LF added below and the terminator.
        char line[CLM_RING_SIZE + 4];
        std::size_t len = strnlen(g_probe_line.line, CLM_RING_SIZE - 1);
        memcpy(line, g_probe_line.line, len);
        line[len] = 0;
        g_probe_line.line[0] = 0;
        if (!line[0])
            continue;
        if (strstr(line, "+CMGR") || strstr(line, "+CMGL"))
            append_bounded(line, sizeof line, "\r\n");
        CLM_LOG(1,
                "the data from usb  = <%s>\n,and the at cmd at_match_str  = < %s >\n,pos = %d!\n",
                line, done_text ? done_text : "", static_cast<int>(strlen(line)));
        if (result)
            append_bounded(result, k_result_size, line);
        // done_text is tested first because without it lower is empty, and strstr finds an empty
        // string in every line.
        if (done_text && (strstr(line, done_text) || strstr(line, lower)))
            return 0;
    }
    return -1;
}

int at_write_getport_cmd(int fd, const char *cmd, const char *done_text, char *result)
{
    // The count restarts for each command, so each gets the full k_probe_ticks.
    g_tick_count = 0;
    if (fd < 0 || !cmd || !*cmd)
        return -1;
    if (clm_write_all(fd, cmd, strlen(cmd)) < 0) {
        CLM_LOG(4, "write command(%s\n) failed.errno=%d\n", cmd, errno);
        return -1;
    }
    // Without a completion text nothing is read here; an answer stays on the port and is read
    // along with the next command's.
    if (!done_text) {
        CLM_LOG(4, "return from ATE0\n");
        return 0;
    }
    enum { st_read, st_parse, st_done } state = st_read;
    for (;;) {
        // Checked only between steps, so a blocking read has to return before the limit can take
        // effect. The limit is passed at tick 31.
        if (g_tick_count > k_probe_ticks) {
            CLM_LOG(4, "timeout and msg.time_out = %d \n", k_probe_ticks);
            return -1;
        }
        if (state == st_read) {
            int r = at_read_ttyUSBX_data(fd);
            if (r == -1) {
                CLM_LOG(1, "==change read_cur_state to read_usb==\n");
            } else if (r == ENODEV) {
                CLM_LOG(1, "==ENODEV errno==\n");
                return -1;
            } else {
                state = st_parse;
            }
        } else if (state == st_parse) {
            if (at_sm_is_rcv_buf_empty(&g_usbTTYX_report_stream) == 0)
                return -1;
            // Without a match more bytes are needed. A line cut off by the end of the read stays
            // in g_probe_line and is completed after the next one.
            state = at_parse_ttyUSBX_data(cmd, done_text, result) == 0 ? st_done : st_read;
        } else {
            if (result && *result)
                CLM_LOG(1, "==pszResult=%s=\n", result);
            return 0;
        }
    }
}

// The digit is taken at a fixed distance from each key: "MDM:2" has '2' at offset 4 and gives
// "modem:ttyUSB2". A key that is absent or ends too early, such as "MDM:", gives no line, so the
// map can be empty.
void clm_probe_port_map(const char *result, char *out, std::size_t cap)
{
    struct {
        const char *key;
        int offset;
        const char *fmt;
    } const rows[] = {
        {"MDM", 4, "modem:ttyUSB%c\n"},
        {"DIAG", 5, "voice:ttyUSB%c\n"},
        {"PCUI", 5, "pcui:ttyUSB%c\n"},
    };
    out[0] = 0;
    for (const auto &row : rows) {
        const char *p = strstr(result, row.key);
        // The port digit must lie inside the answer.
        if (!p || strnlen(p, static_cast<std::size_t>(row.offset) + 1) <=
                      static_cast<std::size_t>(row.offset))
            continue;
        std::size_t have = strlen(out);
        clm_fmt(out + have, cap - have, row.fmt, p[row.offset]);
    }
}

void celmond_parse_unknow_pid_probe(int)
{
    int saved = errno;
    CLM_LOG(1, "=celmond receive the siguser2 signal==\n");
    clm_dprintf(1, "\nfile:%s,celmond receive the siguser signal\n", "celmond");
    // The end of the handler jumps to the recovery point, so the probe must not start before that
    // point is set.
    if (!g_sigjmp_ready) {
        CLM_LOG(4, "==sigsetjmp not ready=\n");
        errno = saved;
        return;
    }
    for (int i = 0; i < 4; i++) {
        char path[CLM_PATH_MAX + 16];
        clm_fmt(path, sizeof path, "%sttyUSB%d", clm_path_of(clm_path::dev_dir), i);
        int fd = -1;
        if (at_probe_open_port(path, &fd) != 0) {
            CLM_LOG(1, "=open port %s error==\n", path);
            continue;
        }
        at_init_unknow_pid_parms();
        probe_raw_mode(fd);
        // Echo goes off first: an echoed "AT^GETPORTMODE" contains the completion text itself and
        // would end the wait before the real answer.
        if (at_write_getport_cmd(fd, at_cmd_list[1].cmd, at_cmd_list[1].done, nullptr) != 0) {
            CLM_LOG(1, "==write ATE0 cmd err==\n");
            close(fd);
            continue;
        }
        if (at_write_getport_cmd(fd, at_cmd_list[0].cmd, at_cmd_list[0].done, nullptr) != 0) {
            CLM_LOG(1, "==write AT cmd err==\n");
            close(fd);
            continue;
        }
        char result[k_result_size] = "";
        if (at_write_getport_cmd(fd, at_cmd_list[2].cmd, at_cmd_list[2].done, result) != 0) {
            CLM_LOG(1, "==write at^getportmode cmd err==\n");
            // The failed query may have left lines in result; they must not mix with the answer to
            // the second form.
            result[0] = 0;
            if (at_write_getport_cmd(fd, at_cmd_list[3].cmd, at_cmd_list[3].done, result) != 0) {
                CLM_LOG(1, "==write at^getportmode? cmd err==\n");
                close(fd);
                continue;
            }
        }
        CLM_LOG(1, "==parse reportResult=%s=\n", result);
        clm_dprintf(1, "\nfile:%s,get report result is %s\n", "celmond", result);
        char map[128];
        clm_probe_port_map(result, map, sizeof map);
        // Without O_CREAT the file must already exist.
        int out = open(clm_path_of(clm_path::proc_umts), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (out < 0) {
            CLM_LOG(4, "Error opening file: %s, Ret: %d\n\n", clm_path_of(clm_path::proc_umts),
                    out);
            close(fd);
            errno = saved;
            return;
        }
        if (write(out, map, strlen(map)) < 0)
            CLM_LOG(4, "write port map failed, errno=%d\n", errno);
        close(out);
        clm_dprintf(1, "\nfile:%s,parse the unknow datacard success\n", "celmond");
        close(fd);
        break;
    }
    CLM_LOG(1, "parse the unknow datacard success,return\n");
    // Reached after a map was written and also after four ports without a usable answer.
    clm_jump_to_main(100);
}

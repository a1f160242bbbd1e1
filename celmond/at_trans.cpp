// AT command transactions: writing a command, collecting its answer until a
// final result or the time-out, sorting out unsolicited reports on the way.
#include "celmond.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

// Runs one modem command at a time over the command port and turns the answer into a result
// record. The senders write the command, then read_from_usb alternates between filling the shared
// ring and parsing lines from it until a final result, a time-out or a lost port; commands with a
// body also wait for a prompt between the halves. Request and answer share one union, so the
// command must be written and the match text copied before answer fields are filled. Ring, line
// builder, parser state and tick counter are globals, so transactions must not overlap.
int read_cur_state = PARSE_REC_DATA;
volatile int g_tick_count;
volatile sig_atomic_t g_ata_pending;

namespace {

// Final result texts, matched in this order by substring; the row gives
// ret_val (2 to 9).
constexpr const char *at_result_table[] = {
    "OK",         "+CME ERROR", "+CMS ERROR",          "ERROR",
    "NO CARRIER", "NO ANSWER",  "COMMAND NOT SUPPORT", "TOO MANY PARAMETERS",
};
// A row's index plus CLM_RET_OK gives its code: "ERROR" at index 3 becomes 5, CLM_RET_ERROR, and
// "COMMAND NOT SUPPORT" at index 6 becomes 8. The two longer error texts stand before plain
// "ERROR" because they contain it; placed behind it they would be reported as 5.
static_assert(std::size(at_result_table) == 8);

// One less than the 2049 bytes of at_report_str, which leaves room for the terminating 0.
constexpr int k_report_max = 2048;

// Adds text without a separator and silently cuts what does not fit: with 2000 characters stored,
// a line of 100 adds 48. The terminator then lands on index 2048, the last byte of the field.
void report_append(at_msg *msg, const char *text)
{
    char *rep = msg->snd_rcv_msg.rmsg.at_report_str;
    std::size_t have = strnlen(rep, k_report_max);
    std::size_t add = strlen(text);
    if (have + add > k_report_max)
        add = k_report_max - have;
    memcpy(rep + have, text, add);
    rep[have + add] = 0;
}

// Neither '/' nor white space passes, so an accepted name stays a single path component.
bool safe_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '+' || c == ':' || c == '^' || c == '.' || c == '=' ||
           c == '$' || c == '#' || c == '@' || c == ',';
}

// The save-to-file directory, made by and for the server.
bool atrsp_dir_ready()
{
    const char *dir = clm_path_of(clm_path::atrsp_dir);
    // An existing entry is accepted at this point; the checks below decide whether it can be used.
    if (mkdir(dir, 0700) < 0 && errno != EEXIST)
        return false;
    struct stat st;
    // lstat looks at the entry itself, so a link is refused even if it leads to a proper
    // directory. Write permission for group or others (022) also fails, because files could then
    // be swapped under the names used here.
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           !(st.st_mode & 022);
}

// Copies the buffered, not yet parsed bytes of the ring (without the 0
// fill) into `out`.
void ring_peek(const clm_stream *s, char *out, std::size_t cap)
{
    std::size_t n = 0;
    // The read position is left alone, so the same bytes still reach the line parser later. An
    // unset position (-1) gives an empty string.
    if (s->rd >= 0 && s->wr >= 0)
        for (int i = s->rd; i != s->wr && n + 1 < cap;) {
            if (s->data[i])
                out[n++] = s->data[i];
            // Positions wrap one short of the array size: index 2046 is followed by 0.
            if (++i >= CLM_RING_SIZE - 1)
                i = 0;
        }
    out[n] = 0;
}

// Waits for the SMS input prompt after the first half of a two-phase
// command. 0 prompt seen, 1 the modem answered with an error instead, -1
// time-out or modem gone (*retcode set).
int wait_sms_prompt(int time_out, int *retcode)
{
    g_tick_count = 0;
    for (;;) {
        char seen[CLM_RING_SIZE];
        // Peeks instead of parsing: the prompt does not end in a line break, so the line parser
        // would hold it back as a partial line, and an error text must stay in the ring for
        // read_from_usb to report.
        ring_peek(&g_st_tty_report_stream, seen, sizeof seen);
        if (strchr(seen, '>'))
            return 0;
        if (strstr(seen, "ERROR"))
            return 1;
        // The comparison is strict: a limit of 30 ends the wait when the counter reaches 31.
        if (g_tick_count > time_out) {
            CLM_LOG(4, "timeout and msg.time_out = %d \n", time_out);
            *retcode = CLM_ETIMEOUT;
            return -1;
        }
        switch (rec_to_stream(g_pcui_fd, &g_st_tty_report_stream)) {
        case clm_read::gone:
            *retcode = ENODEV;
            return -1;
        case clm_read::parse_first:
            return 0;  // cannot look further without parsing; go on
        default:
            break;
        }
    }
}

}  // namespace

// Drops the first character of the match text and takes the rest as the file name, so "+CMGL"
// gives "CMGL" in the server's directory. Texts shorter than two characters are refused.
bool clm_save_file_path(const char *match, char *out, std::size_t cap)
{
    if (!match || !match[0] || !match[1])
        return false;
    const char *name = match + 1;
    if (strstr(name, ".."))
        return false;
    for (const char *c = name; *c; c++)
        if (!safe_name_char(*c))
            return false;
    // snprintf returns the length it wanted to write, so a value of cap or more means the path was
    // cut and would name a different file.
    int n = snprintf(out, cap, "%s/%s", clm_path_of(clm_path::atrsp_dir), name);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

// Finds a result text anywhere in the line, not just at its start. Without a match it returns -1
// and leaves *code as it was; an overlong line is cut in the caller's buffer.
int atcmd_match_reslut(char *line, int *code)
{
    if (!line || !code)
        return -1;
    if (strlen(line) > 2047)
        line[2047] = 0;
    for (std::size_t i = 0; i < std::size(at_result_table); i++) {
        if (strstr(line, at_result_table[i])) {
            *code = static_cast<int>(i) + CLM_RET_OK;
            return 0;
        }
    }
    return -1;
}

// Parses the buffered data of the command port for `msg`: 0 when the final
// result was found, -1 when the data ran out first.
static int praser_exc_result(at_msg *msg)
{
    at_rmsg &r = msg->snd_rcv_msg.rmsg;
    char path[CLM_PATH_MAX + 128] = "";
    int fd = -1;
    // The file is opened for appending because one answer can take several calls, each adding the
    // lines that have arrived since the last.
    if (msg->save_to_file == 1) {
        // The name comes from the client: only plain names, in the server's
        // own directory, never through a link.
        if (clm_save_file_path(r.at_match_str, path, sizeof path) && atrsp_dir_ready())
            fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            CLM_LOG(4, "praser_exc_result creat file error and the file name is =%s!\n",
                    path[0] ? path : r.at_match_str);
    }
    // With save_to_file 1 a line goes to the file or, if that could not be opened, is dropped; it
    // does not fall back to the report field. The flag `matched` affects nothing but the log text.
    auto save_line = [&](const char *line, bool matched) {
        if (msg->save_to_file == 1) {
            if (fd < 0)
                return;
            char buf[CLM_RING_SIZE + 8];
            int len = snprintf(buf, sizeof buf, "%s\r\n", line);
            ssize_t w = write(fd, buf, static_cast<std::size_t>(len));
            if (w != len && matched)
                CLM_LOG_FN("praser_exc_result", 1,
                           "praser_exc_result :fwrite at_tmp_file error ,the retval= %d.\n",
                           static_cast<int>(w));
            else if (w != len)
                CLM_LOG_FN("praser_exc_result", 1, "fwrite at_tmp_file error ,the retval= %d.\n",
                           static_cast<int>(w));
        } else {
            report_append(msg, line);
        }
    };
    int result = -1;
    while (clm_stream_getline(&g_st_tty_report_stream, &g_line)) {
        char line[CLM_RING_SIZE + 4];
        // The copy is four bytes larger than the line builder's buffer, which leaves room for the
        // CR LF added below.
        snprintf(line, sizeof line, "%s", g_line.line);
        g_line.line[0] = 0;
        // The header of a stored message is followed by its text on the next line. report_append
        // puts nothing between lines, so the break is added here to keep the two apart.
        if (strstr(line, "+CMGR") || strstr(line, "+CMGL"))
            strcat(line, "\r\n");
        int pos = static_cast<int>(strlen(line));
        CLM_LOG(1,
                "the data from usb  = <%s>\n,and the at cmd at_match_str  = < %s >\n,pos = %d!\n",
                line, r.at_match_str, pos);
        int code = 0;
        // The match text is tested first, so a line that holds it counts as data even if it also
        // contains "OK" or "ERROR".
        if (strstr(line, r.at_match_str)) {
            // Any other value of save_to_file ends this parse: the line is dropped and the caller
            // gets -1.
            if (msg->save_to_file != 0 && msg->save_to_file != 1)
                break;
            save_line(line, true);
        } else if (atcmd_match_reslut(line, &code) == 0) {
            r.ret_val = code;
            if (msg->save_to_file == 1) {
                // On success the client receives the path in place of the answer text; on any
                // other result the partly written file is removed.
                if (code == CLM_RET_OK) {
                    if (fd >= 0)
                        snprintf(r.at_report_str, sizeof r.at_report_str, "%s", path);
                } else if (fd >= 0) {
                    unlink(path);
                }
            }
            // These two results carry details behind the text, so the line itself is kept for the
            // client. Other results are passed on through ret_val alone.
            if (code == CLM_RET_CME || code == CLM_RET_CMS)
                report_append(msg, line);
            result = 0;
            // Bytes behind the final result stay in the ring for the next call.
            break;
        } else {
            int index = -1, rcode = 0;
            // An unsolicited report can arrive between the lines of an answer and must be kept out
            // of it. A line that is neither report, match nor result is taken as part of the
            // answer.
            if (Is_report_msg(line, &index, &rcode) == 0) {
                CLM_LOG(1, "=return from Is_report_msg=rep_index=%d=\n", index);
                if (index != -1)
                    update_report_msg(line, index, &rcode);
            } else {
                save_line(line, false);
            }
        }
    }
    if (fd >= 0)
        close(fd);
    return result;
}

// A return of 0 means the exchange ended, not that the modem agreed; the caller has to look at
// ret_val. An ACTIVE_REPORT call makes one read and at most one parse, while other requests go on
// until a final result. If the port is gone, *retcode is set but ret_val is not.
int read_from_usb(at_msg *msg, int *retcode)
{
    if (!msg || !retcode) {
        CLM_LOG(4, "error,msg  or retcodeis null!\n");
        return -1;
    }
    at_rmsg &r = msg->snd_rcv_msg.rmsg;
    g_tick_count = 0;
    int time_out = msg->time_out == 0 ? 30 : msg->time_out;
    r.at_match_str[sizeof r.at_match_str - 1] = 0;
    // strstr finds an empty text in every line, which would make even the final "OK" look like
    // data and let the wait run into the time-out. The placeholder prevents that.
    if (!r.at_match_str[0]) {
        CLM_LOG(1, "msg->snd_rcv_msg.rmsg.at_match_str is empty!!\n");
        strcpy(r.at_match_str, "REP_CMD");
    }
    // In the union this field also covers at_match_ok_str and the command text from byte 104 on,
    // so both must have been used or copied by now.
    memset(r.at_report_str, 0, sizeof r.at_report_str);
    CLM_LOG(1, "==msg->req_type=%d==\n", msg->req_type);
    bool active = msg->req_type == ACTIVE_REPORT;
    // Otherwise an active read could start by parsing an empty ring and return without having
    // touched the port.
    if (active)
        read_cur_state = READ_USB;
    for (;;) {
        if (g_tick_count > time_out) {
            CLM_LOG(4, "timeout and msg.time_out = %d \n", time_out);
            r.ret_val = CLM_RET_TIMEOUT;
            *retcode = CLM_ETIMEOUT;
            return -1;
        }
        // The state outlives the call. A normal return leaves it at PARSE_REC_DATA, so the next
        // command first parses what is still buffered; a lost port leaves it at READ_USB.
        switch (read_cur_state) {
        case READ_USB:
            switch (rec_to_stream(g_pcui_fd, &g_st_tty_report_stream)) {
            case clm_read::appended:
            case clm_read::parse_first:
                read_cur_state = PARSE_REC_DATA;
                break;
            case clm_read::none:
                if (active)
                    read_cur_state = FIND_RESULT;
                break;
            case clm_read::gone:
                CLM_LOG(1, "==ENODEV errno=\n");
                *retcode = ENODEV;
                return -1;
            }
            break;
        case PARSE_REC_DATA:
            if (at_sm_is_rcv_buf_empty(&g_st_tty_report_stream) == 0)
                read_cur_state = active ? FIND_RESULT : READ_USB;
            else if (praser_exc_result(msg) == 0)
                read_cur_state = FIND_RESULT;
            else
                read_cur_state = active ? FIND_RESULT : READ_USB;
            break;
        case FIND_RESULT:
            CLM_LOG(1, "==change find_result to parse_recData==\n");
            read_cur_state = PARSE_REC_DATA;
            return 0;
        default:
            CLM_LOG(1, "==default==\n");
            read_cur_state = PARSE_REC_DATA;
            break;
        }
    }
}

int at_send_normal_cmd_msg(at_msg *msg, int *retcode)
{
    if (!msg) {
        CLM_LOG(4, "at_send_normal_cmd_msg: the msg is null and return\n");
        return -1;
    }
    at_rmsg &r = msg->snd_rcv_msg.rmsg;
    msg->snd_rcv_msg.smsg.at_cmd_str[511] = 0;
    if (strstr(msg->snd_rcv_msg.smsg.at_cmd_str, "+CMGL")) {
        CLM_LOG(4, "at_send_normal_cmd_msg: don't support '+CMGL' command!\n");
        r.ret_val = CLM_RET_NOT_SUPPORT;
        r.reserved = 0;
        return -1;
    }
    // The command goes out before the match text is stored, because at_match_str overlays bytes 4
    // to 103 of the command in the union.
    int ret = write_to_usb(msg->snd_rcv_msg.smsg.at_cmd_str, retcode);
    CLM_LOG(1, "==retval=%d,retcode=%d==\n", ret, *retcode);
    if (ret != 0) {
        CLM_LOG(4, "write_to_usb error and the errcode = %d\n", *retcode);
        // Wipes the request so that its command text is not taken for answer fields. A lost port
        // then gives ret_val 0, any other write failure 8.
        memset(&msg->snd_rcv_msg, 0, sizeof msg->snd_rcv_msg);
        r.ret_val = *retcode == ENODEV ? CLM_RET_CLEARED : CLM_RET_NOT_SUPPORT;
        r.reserved = 0;
        return -1;
    }
    char match[100];
    // at_match_ok_str lies in the area that read_from_usb clears as report text. The local copy
    // also makes sure of a terminator within the 100 bytes.
    snprintf(match, sizeof match, "%s", msg->snd_rcv_msg.smsg.at_match_ok_str);
    memcpy(r.at_match_str, match, sizeof match);
    *retcode = 0;
    ret = read_from_usb(msg, retcode);
    CLM_LOG(1, "==retval=%d,retcode=%d==\n", ret, *retcode);
    // The decision rests on ret_val, since read_from_usb returns 0 for an error answer as well.
    if (r.ret_val == CLM_RET_OK)
        return 0;
    CLM_LOG(4, "rsp_msg.snd_rcv_msg.rmsg.ret_val = %d\n", r.ret_val);
    return -1;
}

// Sends a command in two parts, split at the first CR: "AT+CMGS=20\rBODY" goes out as
// "AT+CMGS=20", and "BODY" follows once the prompt has been seen.
int at_send_or_save_msg(at_msg *msg, int *retcode)
{
    if (!msg || !retcode) {
        CLM_LOG(1, "at_send_or_save_msg: the msg is null and return\n");
        return -1;
    }
    char cmd[512];
    memcpy(cmd, msg->snd_rcv_msg.smsg.at_cmd_str, sizeof cmd);
    cmd[511] = 0;
    char match[100];
    snprintf(match, sizeof match, "%s", msg->snd_rcv_msg.smsg.at_match_ok_str);

    // The answer is built in a copy that keeps the client's header fields, while msg still holds
    // the request and its time-out. Each path after the CR check assigns the copy back to msg.
    at_msg copy = *msg;
    memset(&copy.snd_rcv_msg, 0, sizeof copy.snd_rcv_msg);
    memcpy(copy.snd_rcv_msg.rmsg.at_match_str, match, sizeof match);

    char *cr = strchr(cmd, '\r');
    if (!cr) {
        CLM_LOG(4, "the cmd str have not '\\r',and the str is %s\n", cmd);
        // The client gets a clear answer instead of its own request back.
        memset(&msg->snd_rcv_msg, 0, sizeof msg->snd_rcv_msg);
        msg->snd_rcv_msg.rmsg.ret_val = CLM_RET_NOT_SUPPORT;
        return -1;
    }
    *cr = 0;
    auto write_failed = [&]() {
        CLM_LOG_FN("at_send_or_save_msg", 4, "write_to_usb error and the errcode = %d\n",
                   *retcode);
        copy.snd_rcv_msg.rmsg.ret_val =
            *retcode == ENODEV ? CLM_RET_CLEARED : CLM_RET_NOT_SUPPORT;
        copy.snd_rcv_msg.rmsg.reserved = 0;
        *msg = copy;
        return -1;
    };
    if (write_to_usb(cmd, retcode) != 0)
        return write_failed();
    int time_out = msg->time_out == 0 ? 30 : msg->time_out;
    int prompt = wait_sms_prompt(time_out, retcode);
    if (prompt < 0) {
        copy.snd_rcv_msg.rmsg.ret_val = *retcode == ENODEV ? CLM_RET_CLEARED : CLM_RET_TIMEOUT;
        *msg = copy;
        return -1;
    }
    // With prompt 1 the body is not sent; read_from_usb then finds the error text still in the
    // ring and turns it into ret_val.
    if (prompt == 0 && write_to_usb(cr + 1, retcode) != 0)
        return write_failed();
    int ret = read_from_usb(&copy, retcode);
    *msg = copy;
    if (ret != 0) {
        CLM_LOG(4, "read_from_usb error and the errcode = %d\n", *retcode);
        return -1;
    }
    if (copy.snd_rcv_msg.rmsg.ret_val != CLM_RET_OK) {
        CLM_LOG(4, "rsp_msg.snd_rcv_msg.rmsg.ret_val = %d\n", copy.snd_rcv_msg.rmsg.ret_val);
        return -1;
    }
    return 0;
}

void clm_make_cmd(at_msg *msg, const char *cmd, const char *match, int time_out)
{
    // Zeroing also sets save_to_file to 0, so the answers to internal commands go into the report
    // field.
    memset(msg, 0, sizeof *msg);
    msg->client_id = MSG_CLIENT_TYPE;
    msg->req_type = AT_REQ;
    msg->seq = get_clm_report_seq();
    msg->time_out = time_out;
    snprintf(msg->snd_rcv_msg.smsg.at_cmd_str, sizeof msg->snd_rcv_msg.smsg.at_cmd_str, "%s",
             cmd);
    // A null match text becomes an empty one, which read_from_usb later replaces by its
    // placeholder.
    snprintf(msg->snd_rcv_msg.smsg.at_match_ok_str,
             sizeof msg->snd_rcv_msg.smsg.at_match_ok_str, "%s", match ? match : "");
}

// Afterwards msg holds the answer instead of the command, so the caller can read at_report_str
// from it.
int clm_run_cmd(at_msg *msg, const char *cmd, const char *match, int time_out, int *retcode)
{
    clm_make_cmd(msg, cmd, match, time_out);
    int ret = at_send_normal_cmd_msg(msg, retcode);
    return ret == 0 && msg->snd_rcv_msg.rmsg.ret_val == CLM_RET_OK ? 0 : -1;
}

void clm_report_ata_result(const char *text)
{
    const char *path = clm_path_of(clm_path::voice_result);
    // Truncating leaves just the latest result in the file. A link at this path makes the open
    // fail, and the result is then not written.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        clm_dprintf(2, "[%16s: %4d]:Open %s file fail\n", __func__, __LINE__, path);
        return;
    }
    if (write(fd, text, strlen(text)) < 0)
        CLM_LOG(4, "write %s failed, errno=%d\n", path, errno);
    close(fd);
}

int clm_set_ata(int *retcode)
{
    at_msg msg;
    clm_make_cmd(&msg, "ATA", "ATA", 30);
    int ret = at_send_normal_cmd_msg(&msg, retcode);
    if (ret == 0 && msg.snd_rcv_msg.rmsg.ret_val == CLM_RET_OK) {
        clm_report_ata_result("OK");
        return 0;
    }
    clm_report_ata_result("ERROR");
    // A time-out, a lost port or a failed write sets *retcode, so the first message stands for an
    // exchange that broke down and the second for a modem that answered with something other than
    // OK.
    if (ret != 0 && msg.snd_rcv_msg.rmsg.ret_val != CLM_RET_OK && *retcode != 0)
        clm_dprintf(2, "[%16s: %4d]:clm_set_ata send msg fail\n", __func__, __LINE__);
    else
        clm_dprintf(2, "[%16s: %4d]:clm_set_ata ata fail\n", __func__, __LINE__);
    return -1;
}

int at_ata_handle()
{
    int retcode = 0;
    if (clm_set_ata(&retcode) != 0) {
        clm_dprintf(2, "[%16s: %4d]:at_ata_handle clm_set_ata fail\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

// Only sets the flag that idle_pass looks at, because sending ATA from a handler could cut into a
// running transaction. Other signals are just logged, and errno is put back for the interrupted
// code.
void at_signal_exception(int sig)
{
    int saved = errno;
    CLM_LOG(4, "Receive signal = [%d]\n", sig);
    if (sig == CLM_SIG_ANSWER)
        g_ata_pending = 1;
    errno = saved;
}

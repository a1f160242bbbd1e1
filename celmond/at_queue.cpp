// The client side: the queues, serving one request, the stored report
// images, the virtual-command deposit and the notifications.
#include "celmond.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

// Serves clients over System V message queues: requests arrive on rcv_mq_id, replies leave on
// snd_mq_id and notices go to g_lVoiceMsgId. at_create_message_queue has to run first, since it
// sets these ids. A signal reaches at_client_handle, which only raises an event; process_msg_queue
// then serves one message per call, dispatches on its type, queues the reply and signals the
// client. at_report_store keeps report images by type, which get_report copies into replies.
at_rmsg at_report_store[CLM_REPORT_STORES];
at_to_other_msg g_stAtToOther;
int g_lVoiceMsgId = -1;

namespace {

// The position in this table is the command's index, and at_vir_cmd_handle accepts only index 0. A
// new entry needs handling there too.
constexpr const char *at_virCmd_table[] = {"^PPPD"};
static_assert(std::size(at_virCmd_table) == 1);

int g_report_seq;

// ftok fails while /bin can't be examined, so this waits without limit and returns only a valid
// key.
key_t key_for(int id)
{
    key_t k;
    while ((k = ftok("/bin", id)) < 0)
        __msleep(200);
    return k;
}

// Retries without limit. what is a format string that takes a function name, a line number and the
// failed id; null means no log line.
int open_queue_retrying(key_t key, const char *what)
{
    int id;
    while ((id = clm_open_queue(key)) < 0) {
        __msleep(200);
        if (what)
            clm_log(1, what, "at_create_message_queue", __LINE__, id);
    }
    return id;
}

}  // namespace

// Both sides find a queue through the same path and letter, so a changed letter would cut clients
// off.
void at_create_message_queue()
{
    key_t kt;
    while ((kt = ftok("/bin", 't')) < 0)
        __msleep(200);
    key_t kr = key_for('r');
    key_t ks = key_for('s');
    key_t kv = key_for('v');
    CLM_LOG(1, "key1: %d, key2: %d,key3:%d\n", kr, ks, kv);
    clm_open_queue(kt);
    rcv_mq_id = open_queue_retrying(kr, "[%16s: %4d]:CLM rcv mq id: %d \n");
    snd_mq_id = open_queue_retrying(ks, "[%16s: %4d]:CLM snd mq id: %d \n");
    g_lVoiceMsgId = open_queue_retrying(kv, nullptr);
    CLM_LOG(1, "CLM rcv mq id: %d, snd mq id: %d  voice mq id: %d\n", rcv_mq_id, snd_mq_id,
            g_lVoiceMsgId);
    // System V queues outlive their processes. Requests and replies left from an earlier run are
    // dropped so they are not taken for current ones.
    clear_msg_from_queue(snd_mq_id, 0);
    clear_msg_from_queue(rcv_mq_id, 0);
}

// Starts with 1, counts up to 256 and then goes on with 0, so there are 257 different values.
int get_clm_report_seq()
{
    g_report_seq = g_report_seq < 256 ? g_report_seq + 1 : 0;
    return g_report_seq;
}

// The size covers the payload alone, because System V message sizes leave out the leading type
// field.
void clm_send_to_other()
{
    clm_msgsnd_record(g_lVoiceMsgId, &g_stAtToOther, sizeof g_stAtToOther.payload, 0);
}

void clm_send_usb_state(int present)
{
    memset(&g_stAtToOther, 0, sizeof g_stAtToOther);
    g_stAtToOther.msg_type = CLM_OTHER_USB;
    g_stAtToOther.payload[0] = 1;
    g_stAtToOther.payload[1] = 0;
    g_stAtToOther.payload[2] = static_cast<uint8_t>(present ? 1 : 0);
    clm_send_to_other();
}

// Returns 0 for a match and -1 otherwise, null included. These two commands need a second step, in
// which the message text follows the modem's prompt.
int at_cmd_is_smssw(const char *cmd)
{
    if (!cmd) {
        CLM_LOG(4, "at_cmd_is_smssw: cmd is null\n");
        return -1;
    }
    return strstr(cmd, "+CMGS") || strstr(cmd, "+CMGW") ? 0 : -1;
}

// A stored report is handed out once: it is cleared after the copy, and the next request gets
// CLM_RET_ERROR until a new one is stored. The return value is 0 either way; the result is in
// ret_val.
int get_cmti_report(at_msg *msg, int *)
{
    at_rmsg &list = at_report_store[CLM_STORE_CMTI];
    at_rmsg &r = msg->snd_rcv_msg.rmsg;
    if (!list.at_report_str[0]) {
        r.ret_val = CLM_RET_ERROR;
        return 0;
    }
    r.ret_val = CLM_RET_OK;
    snprintf(r.at_report_str, sizeof r.at_report_str, "%s", list.at_report_str);
    memset(&list, 0, sizeof list);
    return 0;
}

int get_report(at_msg *msg, int *retcode)
{
    CLM_LOG(1, "pmsg->rep_type = %d!\n", msg->rep_type);
    // Wipes the request's part of the message, so no client text is sent back in the reply.
    memset(&msg->snd_rcv_msg, 0, sizeof msg->snd_rcv_msg);
    at_rmsg &r = msg->snd_rcv_msg.rmsg;
    int t = msg->rep_type;
    if (t == CLM_STORE_CMTI)
        return get_cmti_report(msg, retcode);
    if (t == 1)
        return 0;
    if (t == CLM_STORE_RSSI) {
        r = at_report_store[CLM_STORE_RSSI];
        // Works on the copy in the reply, not on the stored image.
        at_sm_report_handler_csq(&r);
        return 0;
    }
    // Updates the stored image first; the general copy below then puts it into the reply.
    if (t == CLM_STORE_SMMEMFULL)
        get_sms_mem(&at_report_store[CLM_STORE_SMMEMFULL]);
    // The type comes from the client and is used as an array index, so it must be checked against
    // both ends. Types not served set *retcode to 1 and return -1.
    if (t >= 3 && t < CLM_REPORT_STORES) {
        r = at_report_store[t];
        return 0;
    }
    if (retcode)
        *retcode = 1;
    return -1;
}

int get_vircmd_index(const char *text, int *index)
{
    for (std::size_t i = 0; i < std::size(at_virCmd_table); i++) {
        if (strstr(text, at_virCmd_table[i])) {
            *index = static_cast<int>(i);
            CLM_LOG(1, "found the vir cmd index = %d.\n", *index);
            return 0;
        }
    }
    CLM_LOG(1, "don't found the vir cmd index!\n");
    return -1;
}

int at_vir_cmd_handle(at_msg *msg, int *)
{
    if (msg->req_type != AT_VIR_QEQ) {
        CLM_LOG(1, "the type of msg is not AT_VIR_QEQ! and the type =%d \n", msg->req_type);
        return -1;
    }
    char text[101];
    // The client's text may lack a terminator, so 100 bytes are copied and closed before strstr
    // searches them.
    memcpy(text, msg->snd_rcv_msg.rmsg.at_match_str, 100);
    text[100] = 0;
    int index = -1;
    if (get_vircmd_index(text, &index) != 0) {
        CLM_LOG(1, "get_vircmd_index error!\n");
        return -1;
    }
    if (index != 0) {
        CLM_LOG(1, "the vircmd is not supported,and the vircmd_index =%d\n", index);
        return -1;
    }
    at_rmsg &s = at_report_store[CLM_STORE_VIRCMD];
    // The new image replaces the previous one as a whole. Both texts are then terminated at their
    // last byte, since later readers take them as strings.
    s = msg->snd_rcv_msg.rmsg;
    s.at_match_str[sizeof s.at_match_str - 1] = 0;
    s.at_report_str[sizeof s.at_report_str - 1] = 0;
    return 0;
}

// Returns 0 when the message was served, even if the command itself failed, which the client
// learns from ret_val. -1 means the queue could not be read or written, or the client id was too
// large.
int process_msg_queue(int *retcode)
{
    CLM_LOG(1, "==process_msg_queue start==\n");
    at_msg msg;
    memset(&msg, 0, sizeof msg);
    check_server_ready(retcode);
    if (read_from_msgqueue(rcv_mq_id, &msg, 0, retcode) == -1) {
        CLM_LOG(4, "read message from rec_q fail!\n");
        return -1;
    }
    if (msg.client_id >= CLM_MAX_CLIENT) {
        CLM_LOG(1, "process_msg_queue:msg.client_id is wrong!\n");
        return -1;
    }
    at_smsg &rq = msg.snd_rcv_msg.smsg;
    at_rmsg &r = msg.snd_rcv_msg.rmsg;
    {
        // The client's texts, bounded, for the log line.
        char cmd[512], match[100];
        memcpy(cmd, rq.at_cmd_str, sizeof cmd);
        cmd[sizeof cmd - 1] = 0;
        memcpy(match, rq.at_match_ok_str, sizeof match);
        match[sizeof match - 1] = 0;
        CLM_LOG(1,
                "client_id = %d ,req_type = %d,rep_type= %d,at_match_ok_str = %s ,at_cmd_str = "
                "%s .\n",
                msg.client_id, msg.req_type, msg.rep_type, match, cmd);
    }
    switch (msg.req_type) {
    case AT_REQ: {
        CLM_LOG(1, "==AT_REQ ==\n");
        // Client strings end at their fields' ends.
        rq.at_cmd_str[sizeof rq.at_cmd_str - 1] = 0;
        rq.at_match_ok_str[sizeof rq.at_match_ok_str - 1] = 0;
        // Decided before the command runs, because the send functions get the whole message and
        // the answer is needed again below.
        bool two_phase = at_cmd_is_smssw(rq.at_cmd_str) == 0;
        if (two_phase) {
            CLM_LOG(1, "==at_send_or_save_msg ==\n");
            at_send_or_save_msg(&msg, retcode);
        } else {
            CLM_LOG(1, "==at_send_normal_cmd_msg ==\n");
            if (at_send_normal_cmd_msg(&msg, retcode) != 0)
                r.ret_val = CLM_RET_ERROR;
        }
        // This client gets its result as a notice: payload[1] is 1 only for CLM_RET_OK. Two-phase
        // commands send no notice here.
        if (msg.client_id == CLM_VOICE_CLIENT && !two_phase) {
            memset(&g_stAtToOther, 0, sizeof g_stAtToOther);
            g_stAtToOther.msg_type = CLM_OTHER_AT_RESULT;
            g_stAtToOther.payload[0] = 1;
            g_stAtToOther.payload[1] = r.ret_val == CLM_RET_OK ? 1 : 0;
            g_stAtToOther.payload[2] = 0;
            clm_send_to_other();
            clm_dprintf(2, "\r\n[%s:L%d]report. ret:%d,MatchStr[%s]", "celmond", __LINE__,
                        g_stAtToOther.payload[1], r.at_match_str);
        }
        break;
    }
    case ACTIVE_REPORT: {
        CLM_LOG(1, "==ACTIVE_REPORT ==\n");
        // read_from_usb gets a copy, so msg keeps the type and client id tested below. The match
        // text goes through a local buffer, which stays right even if the request and reply fields
        // overlap.
        at_msg copy = msg;
        char match[100];
        memcpy(match, rq.at_match_ok_str, sizeof match);
        match[sizeof match - 1] = 0;
        memcpy(copy.snd_rcv_msg.rmsg.at_match_str, match, sizeof match);
        read_from_usb(&copy, retcode);
        break;
    }
    case GET_REPORT_REQ:
        CLM_LOG(1, "==GET_REPORT_REQ ==\n");
        get_report(&msg, retcode);
        break;
    case AT_VIR_QEQ:
        CLM_LOG(1, "==AT_VIR_QEQ ==\n");
        at_vir_cmd_handle(&msg, retcode);
        break;
    default:
        CLM_LOG(1, "==default ==\n");
        // An unknown type still gets a reply, with the request wiped and CLM_RET_NOT_SUPPORT as
        // its code.
        memset(&msg.snd_rcv_msg, 0, sizeof msg.snd_rcv_msg);
        r.ret_val = CLM_RET_NOT_SUPPORT;
        r.reserved = 0;
        break;
    }
    CLM_LOG(1, "==msg.req_type=%d ==\n", msg.req_type);
    // These messages end without a reply or signal.
    if (msg.req_type == ACTIVE_REPORT || msg.req_type == AT_VIR_QEQ ||
        msg.client_id == CLM_VOICE_CLIENT)
        return 0;

    check_server_ready(retcode);
    CLM_LOG(1, "==send msg to snd_mq_id ==\n");
    int ret = send_to_msgqueue(snd_mq_id, &msg, retcode);
    CLM_LOG(1, "=return from send result msg=retval=%d,retcode=%d==\n", ret, *retcode);
    if (ret == -1) {
        CLM_LOG(4, "send_to_msgqueue the cmd rsp error ,retcode = < %d>!\n", *retcode);
        return -1;
    }
    // The reply is queued before the signal, so a client woken by it finds the message there. A
    // pid of 0 means no signal, and a failed kill is only logged.
    if (msg.pid != 0) {
        CLM_LOG(1, "==send signal to client.pid=%d,errno=%d,retval=%d=\n", msg.pid, errno, ret);
        // Never a process group, init or the server itself.
        int sent = -1;
        if (msg.pid > 1 && msg.pid != getpid())
            sent = kill(msg.pid, SIGUSR2);
        CLM_LOG(1, "==send signal to client 222.pid=%d,retval=%d,errno=%d=\n", msg.pid, sent,
                errno);
    }
    return 0;
}

// Leaves the request in the queue and at most writes AT_REQ_E, so the handler stays short. errno
// is restored for the code it interrupted.
void at_client_handle(int)
{
    int saved = errno;
    CLM_LOG(1, "==recevie a signal==\n");
    if (is_in_at_event(AT_REQ_E) != 0) {
        CLM_LOG(1, "==write AT_REQ_E event==\n");
        at_event_write(AT_REQ_E);
    }
    errno = saved;
}

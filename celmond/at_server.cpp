// The server's pieces around its state machine: the event ring, the
// one-second timer, the modem start, the status poll and the clean-up.
#include "celmond.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <unistd.h>

// Stays -1 until at_once_query has succeeded, then 0. at_handshake repeats the one-time queries as
// long as it is -1.
int clm_once_query_flag = -1;
int clm_once_cmd_flag;
// This flag and the next become 1 once the modem has accepted AT+CLIP or AT+CLVL. A change of SIM
// state clears both, so the next poll sends the commands again.
int m_clip_flag;
int m_clvl_flag;
// Volatile because the SIGALRM handler changes it behind the back of the normal flow.
volatile int g_handshake_ticks;

// ---- Event ring -------------------------------------------------------------------

namespace {

// w is the next slot to fill and r the next to read. Equal values mean empty, so one slot stays
// unused and the ring holds CLM_EVENT_SLOTS - 1 events.
struct at_event_ring_t {
    int slot[CLM_EVENT_SLOTS];
    int w;
    int r;
};
at_event_ring_t at_event_ring;

}  // namespace

void at_event_init()
{
    memset(&at_event_ring, 0, sizeof at_event_ring);
}

// Returns 1 and drops the new event when the ring is full; events already queued are not
// overwritten.
int at_event_write(int ev)
{
    int next = (at_event_ring.w + 1) % CLM_EVENT_SLOTS;
    if (next == at_event_ring.r)
        return 1;
    at_event_ring.slot[at_event_ring.w] = ev;
    at_event_ring.w = next;
    return 0;
}

int at_event_read()
{
    if (at_event_ring.r == at_event_ring.w)
        return AT_NO_E;
    int ev = at_event_ring.slot[at_event_ring.r];
    at_event_ring.r = (at_event_ring.r + 1) % CLM_EVENT_SLOTS;
    return ev;
}

// Returns 0 when the event is queued and -1 when it is not, so the result must not be used as a
// truth value.
int is_in_at_event(int ev)
{
    for (int i = at_event_ring.r; i != at_event_ring.w; i = (i + 1) % CLM_EVENT_SLOTS)
        if (at_event_ring.slot[i] == ev)
            return 0;
    return -1;
}

// Takes the oldest matching event out of turn and keeps the order of the others: removing B from
// A, B, C leaves A, C. Later copies of the same event stay queued.
int at_event_read_out(int ev)
{
    for (int i = at_event_ring.r; i != at_event_ring.w; i = (i + 1) % CLM_EVENT_SLOTS) {
        if (at_event_ring.slot[i] != ev)
            continue;
        // Close the gap: later events move one slot up.
        for (int j = i;;) {
            int next = (j + 1) % CLM_EVENT_SLOTS;
            if (next == at_event_ring.w)
                break;
            at_event_ring.slot[j] = at_event_ring.slot[next];
            j = next;
        }
        // Steps w back by one. Adding CLM_EVENT_SLOTS first keeps the value from going negative
        // when w is 0.
        at_event_ring.w = (at_event_ring.w + CLM_EVENT_SLOTS - 1) % CLM_EVENT_SLOTS;
        return 0;
    }
    return -1;
}

// The SIGALRM handler writes to the event ring, which has no lock of its own. Normal code that
// changes the ring needs these signals held back meanwhile, or a tick could add an event halfway
// through.
void clm_block_event_signals(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, CLM_SIG_REQUEST);
    sigaddset(&set, CLM_SIG_TIMER);
    sigprocmask(SIG_BLOCK, &set, old);
}

// Puts back the saved mask rather than unblocking, so signals that were already blocked before the
// pair stay blocked.
void clm_restore_signals(const sigset_t *old) { sigprocmask(SIG_SETMASK, old, nullptr); }

// ---- Timer --------------------------------------------------------------------------

namespace {

struct clm_timer {
    struct sigaction act;
    struct sigaction old_act;
    struct itimerval val;
    struct itimerval old_val;
    int running;
};
clm_timer g_handshake_timer;

// Installs the handler and starts a periodic timer, saving the previous handler and timer for
// __stop_timer. Returns 1 without any change if it is already running.
int __start_timer(clm_timer *t, int ms, void (*handler)(int))
{
    if (t->running)
        return 1;
    memset(&t->act, 0, sizeof t->act);
    t->act.sa_handler = handler;
    t->act.sa_flags = 0;  // no SA_RESTART: each tick ends blocking waits
    sigemptyset(&t->act.sa_mask);
    // These signals wait until the tick is over, so their handlers cannot cut into a ring update
    // made by the timer handler.
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, CLM_SIG_REQUEST, CLM_SIG_TIMER})
        sigaddset(&t->act.sa_mask, s);
    if (sigaction(SIGALRM, &t->act, &t->old_act) < 0)
        return -1;
    t->val.it_value.tv_sec = ms / 1000;
    // The rest below one second becomes microseconds: 1500 ms gives 1 s and 500000 us.
    t->val.it_value.tv_usec = (ms % 1000) * 1000;
    t->val.it_interval = t->val.it_value;
    if (setitimer(ITIMER_REAL, &t->val, &t->old_val) < 0) {
        // Without a timer the handler has no use, so the old one is put back and the call leaves
        // nothing behind.
        sigaction(SIGALRM, &t->old_act, nullptr);
        return -1;
    }
    t->running = 1;
    return 0;
}

int __stop_timer(clm_timer *t)
{
    if (!t->running)
        return 1;
    // The timer goes before the handler. In the reverse order a late tick could meet the default
    // action of SIGALRM, which ends the process.
    setitimer(ITIMER_REAL, &t->old_val, nullptr);
    sigaction(SIGALRM, &t->old_act, nullptr);
    t->running = 0;
    return 0;
}

}  // namespace

// Runs once a second as the SIGALRM handler and queues AT_TIMER_E on every tenth tick. If one is
// still waiting, no second is added, so a slow main loop does not fill the ring with timer events.
// The count restarts either way.
void at_timer_callback(int)
{
    // The handler can interrupt code between a failed call and its look at errno, so the value is
    // kept and restored.
    int saved = errno;
    g_tick_count = g_tick_count + 1;
    g_handshake_ticks = g_handshake_ticks + 1;
    if (g_handshake_ticks >= 10) {
        if (is_in_at_event(AT_TIMER_E) != 0)
            at_event_write(AT_TIMER_E);
        g_handshake_ticks = 0;
    }
    errno = saved;
}

// Queues the timer event at once, without waiting for ten ticks, under the same rule of one
// pending event.
void at_time_handle(int)
{
    int saved = errno;
    if (is_in_at_event(AT_TIMER_E) != 0)
        at_event_write(AT_TIMER_E);
    errno = saved;
}

// An already running timer gives 1 from __start_timer and counts as success here.
int at_timer_start() { return __start_timer(&g_handshake_timer, 1000, at_timer_callback) < 0 ? -1 : 0; }

void at_timer_stop() { __stop_timer(&g_handshake_timer); }

// ---- Modem start and status poll ------------------------------------------------------

void init_global_parameters()
{
    // Stores 0 to 2 are left as they are.
    for (int i = 3; i < CLM_REPORT_STORES; i++)
        memset(&at_report_store[i], 0, sizeof at_report_store[i]);
    memset(&g_wm_sysinfo, 0, sizeof g_wm_sysinfo);
    clm_once_query_flag = -1;
    clm_stream_reset(&g_st_tty_report_stream);
    clm_pin_reset();
}

namespace {

// Callers check that g_iSimstate is 0 first, so this runs once per change and not on every poll.
void sim_ready_transition()
{
    g_iSimstate = 1;
    clm_dprintf(1, "\n SIM card ready. \n");
    clm_write_umts_state(1);
    BSP_SYS_WakeupMonitorTask();
    m_clip_flag = 0;
    m_clvl_flag = 0;
}

// Runs an internal command and keeps its reply image in a store.
int run_into_store(const char *cmd, const char *match, int store, int *retcode)
{
    at_msg msg;
    int ret = clm_run_cmd(&msg, cmd, match, 30, retcode);
    if (ret == 0)
        at_report_store[store] = msg.snd_rcv_msg.rmsg;
    return ret;
}

// Status poll for vendor 1, judged by text found in the reply. It returns 0 for any reply,
// including "NO SERVICE" and "ERROR", and -1 only when the command itself fails.
int at_query_nonqv_hspa_srvstate(int *retcode)
{
    at_msg msg;
    if (clm_run_cmd(&msg, "AT$SYSMODE", "$SYSMODE", 30, retcode) != 0) {
        CLM_LOG(1, "==at_query_nonqv_hspa_srvstate send cmd errno==\n");
        return -1;
    }
    const char *rep = msg.snd_rcv_msg.rmsg.at_report_str;
    CLM_LOG(1, "==at_query_nonqv_hspa_srvstate=msg.snd_rcv_msg.rmsg.at_report_str=%s ==\n", rep);
    if (strstr(rep, "NO SERVICE")) {
        CLM_LOG(1, "==at_query_nonqv_hspa_srvstate sim state invalid==\n");
        clm_write_umts_state(0);
    } else if (strstr(rep, "ERROR")) {
        CLM_LOG(1, "==at_query_nonqv_hspa_srvstate no hspa card==\n");
        clm_write_umts_state(2);
    } else {
        CLM_LOG(1, "==at_query_nonqv_hspa_srvstate sim state valid==\n");
        CLM_LOG(1, "==at_repetition_query=g_iSimstate=%d==\n", g_iSimstate);
        if (g_iSimstate == 0)
            sim_ready_transition();
    }
    CLM_LOG(1, "==return from stc hspa===\n");
    return 0;
}

}  // namespace

// Reads the reply kept in the SYSINFO store, so the query must have been stored before. Fields
// absent from the reply keep the caller's values, which is why at_repetition_query passes a zeroed
// struct. It also drives the SIM state changes.
int parse_sysinfo(clm_sysinfo *out)
{
    CLM_LOG(1, "== parse_sysinfo start==\n");
    at_field *list = nullptr;
    int ret = at_cmd_parse(&list, "^SYSINFO", at_report_store[CLM_STORE_SYSINFO].at_report_str, 9,
                           0);
    if (ret != 0) {
        CLM_LOG(4, "get_wm_sysinfo at_cmd_parse error ,and the return = %d\n", ret);
        free_at_cmd(list);
        return -1;
    }
    struct {
        const char *name;
        int32_t *field;
    } const fields[] = {
        {"srv_status", &out->srv_status}, {"srv_domain", &out->srv_domain},
        {"roam_status", &out->roam_status}, {"sys_mode", &out->sys_mode},
        {"sim_state", &out->sim_state},   {"lock_state", &out->lock_state},
        {"sys_submode", &out->sys_submode},
    };
    for (at_field *f = list; f; f = f->next) {
        bool known = false;
        for (const auto &fd : fields) {
            if (safe_strcmp(f->AtFieldName, fd.name) == 0) {
                *fd.field = f->AtFieldValue ? atoi(f->AtFieldValue) : 0;
                known = true;
                break;
            }
        }
        if (!known)
            CLM_LOG(4,
                    "get_wm_sysinfo  at_cmd_parse the sysinfo_rep->AtFieldName = %s, "
                    "sysinfo_rep->AtFieldValue =%s\n",
                    f->AtFieldName, f->AtFieldValue ? f->AtFieldValue : "");
    }
    free_at_cmd(list);
    CLM_LOG(1, "==sysinfo->srv_status=%d==\n", out->srv_status);
    if (out->srv_status == 2 && g_iSimstate == 0)
        sim_ready_transition();
    // Only 0 and 255 count as a lost SIM; other values leave g_iSimstate alone. The check on 1
    // limits the clean-up to the moment of change.
    if ((out->sim_state == 0 || out->sim_state == 255) && g_iSimstate == 1) {
        g_iSimstate = 0;
        clm_dprintf(1, "\n SIM card down. \n");
        clm_write_umts_state(0);
        m_clip_flag = 0;
        m_clvl_flag = 0;
        BSP_SYS_WakeupMonitorTask();
    }
    return 0;
}

// Turns the echo off and, for vendor 0, stores the hardware and software versions. The flag
// changes at the very end, so a failure at any step makes the next handshake start over.
int at_once_query(int *retcode)
{
    at_msg msg;
    if (clm_run_cmd(&msg, "ATE0", "ATE0", 30, retcode) != 0) {
        CLM_LOG(1, "at_once_query: clm_set_ate error! and retcode =%d\n", *retcode);
        return -1;
    }
    if (g_ulHspaVendor == 0) {
        if (run_into_store("AT^HWVER", "^HWVER", CLM_STORE_HWVER, retcode) != 0) {
            CLM_LOG(1, "at_once_query: clm_query_hardware error! and retcode =%d\n", *retcode);
            return -1;
        }
        if (run_into_store("AT+CGMR", "+CGMR", CLM_STORE_CGMR, retcode) != 0) {
            CLM_LOG(1, "at_once_query: clm_query_software error! and retcode =%d\n", *retcode);
            return -1;
        }
    }
    clm_once_query_flag = 0;
    return 0;
}

// One status poll: PIN check, pending CLIP and CLVL settings, system info, notification, operator
// name. Vendor 1 takes the short path and does none of this.
int at_repetition_query(int *retcode)
{
    CLM_LOG(1, "==at_repetition_query start==\n");
    if (g_ulHspaVendor == 1) {
        if (at_query_nonqv_hspa_srvstate(retcode) != 0) {
            CLM_LOG(1,
                    "at_repetition_query at_query_nonqv_hspa_srvstate error and the retcode "
                    "=%d\n",
                    *retcode);
            return -1;
        }
        return 0;
    }
    validate_pin_set_profile();
    at_msg msg;
    CLM_LOG(1, "==m_clip_flag=%d==\n", m_clip_flag);
    // A failed command leaves the flag at 0 and does not stop the poll; the next one tries again.
    if (m_clip_flag != 1)
        m_clip_flag = clm_run_cmd(&msg, "AT+CLIP=1", "+CLIP", 30, retcode) == 0 ? 1 : 0;
    if (m_clvl_flag != 1) {
        char cmd[32];
        clm_fmt(cmd, sizeof cmd, "AT+CLVL=%d", 4);
        m_clvl_flag = clm_run_cmd(&msg, cmd, "+CLVL", 30, retcode) == 0 ? 1 : 0;
    }
    CLM_LOG(1, "==start to clm_query_sysinfo==\n");
    if (run_into_store("AT^SYSINFO", "^SYSINFO", CLM_STORE_SYSINFO, retcode) != 0) {
        CLM_LOG(4, "at_repetition_query clm_query_sysinfo error and the retcode =%d\n", *retcode);
        return -1;
    }
    clm_sysinfo info = {};
    // An unreadable reply skips the notification and the operator query but does not count as a
    // failed poll.
    if (parse_sysinfo(&info) != 0)
        return 0;
    memset(&g_stAtToOther, 0, sizeof g_stAtToOther);
    g_stAtToOther.msg_type = CLM_OTHER_SYSINFO;
    uint8_t *p = g_stAtToOther.payload;
    p[0] = 0;
    // Status 2 together with domain 2 is sent as 1; status 2 with any other domain stays 2.
    p[1] = 0;
    p[2] = static_cast<uint8_t>(info.srv_status == 2 && info.srv_domain == 2 ? 1
                                                                              : info.srv_status);
    p[3] = static_cast<uint8_t>(info.srv_domain);
    p[4] = static_cast<uint8_t>(info.roam_status);
    p[5] = static_cast<uint8_t>(info.sys_mode);
    p[6] = static_cast<uint8_t>(info.sim_state);
    p[7] = static_cast<uint8_t>(info.lock_state);
    p[8] = static_cast<uint8_t>(info.sys_mode);
    if (g_lVoiceMsgId < 0)
        CLM_LOG(4, "g_lVoiceMsgId is invalid!\n");
    clm_send_to_other();
    // Without a valid SIM the poll ends here, so g_wm_sysinfo keeps its last valid contents and
    // the operator is not queried.
    if (info.sim_state != 1)
        return 0;
    g_wm_sysinfo = info;
    // Sets the operator format to numeric, which must come before AT+COPS? because that reply uses
    // the format in force.
    int r1 = clm_run_cmd(&msg, "AT+COPS=3,2,,", "+COPS", 30, retcode);
    if (r1 != 0) {
        if (msg.snd_rcv_msg.rmsg.ret_val == CLM_RET_TIMEOUT || *retcode != 0)
            CLM_LOG(1, "AT+COPS=3,2 send cmd error!\n");
        else
            CLM_LOG(1, "AT+COPS=3,2 set cmd error!\n");
    } else {
        r1 = run_into_store("AT+COPS?", "+COPS", CLM_STORE_COPS, retcode);
        if (r1 == 0)
            CLM_LOG(1, "AT+COPS=?set success!\n");
        else if (*retcode != 0)
            CLM_LOG(1, "AT+COPS=? send cmd error!\n");
        else
            CLM_LOG(1, "AT+COPS?  cmd error!\n");
    }
    if (r1 != 0) {
        CLM_LOG(4, "check the current operater name is failed and the retcode =%d\n", *retcode);
        return -1;
    }
    return 0;
}

// Decides which failures matter. The one-time queries fail it only with ENODEV; the poll only with
// a timeout, EIO, ENODEV or EIDRM. A refused operator query with retcode 0, for example, still
// returns 0.
int at_handshake(int *retcode)
{
    CLM_LOG(1, "==at_handshake start=clm_once_query_flag=%d=\n", clm_once_query_flag);
    if (clm_once_query_flag == -1 && at_once_query(retcode) != 0 && *retcode == ENODEV) {
        CLM_LOG(4, "at_handshake at_once_query error ,error code is ENODEV \n");
        return -1;
    }
    if (at_repetition_query(retcode) != 0) {
        CLM_LOG(4, "at_repetition_query error and the retcode =%d\n", *retcode);
        int rc = *retcode;
        if (rc == CLM_ETIMEOUT || rc == EIO || rc == ENODEV || rc == EIDRM)
            return -1;
    }
    CLM_LOG(1, "==success return from at_handshake==\n");
    return 0;
}

// First setup of the modem. A failed AT^SYSCFG is logged and tolerated, while a failed ATI ends
// the setup, because the model name and the PIN step both need its reply.
int at_active_pin_handle(int *retcode)
{
    if (!retcode) {
        CLM_LOG(1, "at_active_pin_handle: retcode is NULL!\n");
        return -1;
    }
    at_msg msg;
    clm_make_cmd(&msg, "AT^SYSCFG=2,2,3FFFFFFF,1,2", "", 30);
    int ret = at_send_normal_cmd_msg(&msg, retcode);
    bool completed = msg.snd_rcv_msg.rmsg.ret_val != CLM_RET_TIMEOUT && *retcode == 0;
    if (completed)
        CLM_LOG(1, "==at_active_pin_handle=msg.snd_rcv_msg.rmsg.at_report_str=%s ==\n",
                msg.snd_rcv_msg.rmsg.at_report_str);
    if (ret != 0 || strstr(msg.snd_rcv_msg.rmsg.at_report_str, "ERROR"))
        CLM_LOG(1, "==at_active_pin_handle set 3G first mode fail==\n");

    if (clm_run_cmd(&msg, "ATI", "IMEI", 30, retcode) != 0) {
        CLM_LOG(1, "==at_active_pin_handle send cmd errno==\n");
        return -1;
    }
    const char *rep = msg.snd_rcv_msg.rmsg.at_report_str;
    CLM_LOG(1, "==at_active_pin_handle=msg.snd_rcv_msg.rmsg.at_report_str=%s ==\n", rep);
    char acModel[256] = "";
    const char *m = strstr(rep, "Model:");
    // The search for "Revision:" starts at "Model:", so the end cannot lie before the start.
    const char *rv = m ? strstr(m, "Revision:") : nullptr;
    if (m && rv) {
        m += 6;
        // With m moved past the six characters of "Model:", the difference is the length of the
        // text in between, cut to 255 below.
        std::size_t len = static_cast<std::size_t>(rv - m);
        if (len > sizeof acModel - 1)
            len = sizeof acModel - 1;
        memcpy(acModel, m, len);
        acModel[len] = 0;
        XEM_UTIL_StrTrim(acModel);
        XEM_LOG_Printf(2, 64, 0, "USB-Ger\xe4t '%s' angesteckt. (UM101)", acModel);
    }
    CLM_LOG(1, "==at_active_pin_handle=acModel=%s ==\n", acModel);
    XEM_MSG_Init(0);
    XEM_LOG_Printf(2, 64, 0, "UMTS-Modem wurde initialisiert. (UM102)");
    // rep points into msg, so msg must not be used for another command before this call.
    clm_flash_pin_handle(rep);
    return 0;
}

// Removes the pid file and both message queues and stops the timer. The rm is run only if
// clm_shell_word could append the path to the command.
void free_resouce()
{
    char cmd[CLM_PATH_MAX * 2] = "rm -f ";
    if (clm_shell_word(cmd, sizeof cmd, clm_path_of(clm_path::clmsv_pid)) && system(cmd) < 0)
        CLM_LOG(4, "system(%s) failed\n", cmd);
    remove_msg_queue(rcv_mq_id);
    remove_msg_queue(snd_mq_id);
    at_timer_stop();
    counts_wm_reset++;
    CLM_LOG(1, "AT Server exit!\n\n");
}

// ---- The recovery point ------------------------------------------------------------

sigjmp_buf g_main_env;
// May be set only after sigsetjmp has filled g_main_env, since clm_jump_to_main relies on it to
// know that a jump is possible.
volatile sig_atomic_t g_sigjmp_ready;

namespace {

// A terminating signal before the recovery point is armed: the same
// clean-up, with system calls only.
[[noreturn]] void leave_unarmed()
{
    // unlink stands in for the rm that free_resouce starts through system, which must not be
    // called from a signal handler.
    unlink(clm_path_of(clm_path::clmsv_pid));
    if (rcv_mq_id >= 0)
        msgctl(rcv_mq_id, IPC_RMID, nullptr);
    if (snd_mq_id >= 0)
        msgctl(snd_mq_id, IPC_RMID, nullptr);
    // _exit skips the atexit handlers and the flushing of stdio buffers, which might be in use at
    // the moment of the signal.
    _exit(0);
}

}  // namespace

// Leaves the current flow for the recovery point, where code becomes the return value of
// sigsetjmp; a 0 would arrive as 1. Does not return in either case.
void clm_jump_to_main(int code)
{
    if (!g_sigjmp_ready)
        leave_unarmed();
    // Disarmed before the jump, so a further signal during recovery takes the direct exit instead
    // of jumping again. The recovery point has to be armed anew afterwards.
    g_sigjmp_ready = 0;
    siglongjmp(g_main_env, code);
}

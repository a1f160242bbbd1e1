// celmond: the modem AT server. Owns the 3G stick's command port, serves
// the gateway daemons' AT requests from System V queues, turns the modem's
// reports into stored images and notifications and polls its state.
#include "celmond.h"
#include "platform.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// Starts the modem server as a daemon and drives it as a state machine: initialise the modem,
// idle, serve a request, poll the state, reset or exit. main prepares paths, events, pid files,
// queues, signal handlers and the timer in that order before it enters the loop. Signals reach the
// loop either as recorded work that idle_pass picks up, or as a jump back to the sigsetjmp point,
// where the code decides between restart and exit. A lost port leads to a reset and a new
// initialisation, a removed queue to the exit.
constexpr const char k_version[] = "KPX418ZN_VarB_1.01.022 CELMOND <celmond> V1.02";

// One flag per kind, so a bus error during the clean-up after a segmentation fault still gets its
// own jump to the clean-up.
volatile sig_atomic_t g_once_bad, g_once_sgv, g_once_bus;

// SIGHUP ends the server like SIGTERM; it does not reload anything. Code 1 makes main free its
// resources and exit.
void celmond_hup(int sig)
{
    CLM_LOG(1, "SIGHUP : main thread(sig = %d)\n", sig);
    clm_jump_to_main(1);
}

void celmond_term(int sig)
{
    CLM_LOG(1, "SIGTERM : main thread(sig = %d)\n", sig);
    clm_jump_to_main(1);
}

// The fatal signals: the first one of a kind leaves through the clean-up,
// a second one while cleaning up ends the process at once.
void fatal_signal(volatile sig_atomic_t *once, const char *func, const char *name, int sig)
{
    // _exit skips the exit handlers and stdio flushing, which could fault again.
    if (*once)
        _exit(127);
    *once = 1;
    CLM_LOG_FN(func, 1, "%s : main thread(sig = %d)\n", name, sig);
    clm_jump_to_main(1);
}

void celmond_bad_signal(int sig) { fatal_signal(&g_once_bad, __func__, "SIGBAD", sig); }
void celmond_sgv_signal(int sig) { fatal_signal(&g_once_sgv, __func__, "SIGSEGV", sig); }
void celmond_bus_signal(int sig) { fatal_signal(&g_once_bus, __func__, "SIGBUS", sig); }

struct sig_entry {
    int sig;
    void (*handler)(int);
};

void install(int sig, void (*handler)(int), const sigset_t &mask)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_mask = mask;
    sa.sa_flags = 0;  // never SA_RESTART: the tick must end blocking waits
    if (sigaction(sig, &sa, nullptr) < 0)
        dprintf(1, "Couldn't establish signal handler (%d): %m", sig);
}

void at_setup_sig()
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1})
        sigaddset(&mask, s);
    // The request and timer handlers both touch the event ring, so each runs with the other's
    // signal blocked as well.
    sigset_t event_mask = mask;
    sigaddset(&event_mask, SIGALRM);
    sigaddset(&event_mask, CLM_SIG_REQUEST);
    sigaddset(&event_mask, CLM_SIG_TIMER);

    // SIGCHLD stays at its default because system() has to collect its child's status. With
    // SIGPIPE ignored, a write to a closed pipe returns an error instead of ending the process.
    const sig_entry table[] = {
        {SIGHUP, celmond_hup},
        {SIGINT, celmond_term},
        {SIGTERM, celmond_term},
        {SIGCHLD, SIG_DFL},
        {SIGUSR1, celmond_debug},
        {SIGUSR2, celmond_parse_unknow_pid_probe},
        {SIGABRT, celmond_bad_signal},
        {SIGFPE, celmond_bad_signal},
        {SIGILL, celmond_bad_signal},
        {SIGQUIT, celmond_bad_signal},
#ifdef SIGEMT
        {SIGEMT, celmond_bad_signal},
#endif
        {SIGIO, celmond_bad_signal},
        {SIGPROF, celmond_bad_signal},
        {SIGSYS, celmond_bad_signal},
        {SIGTRAP, celmond_bad_signal},
        {SIGVTALRM, celmond_bad_signal},
        {SIGXCPU, celmond_bad_signal},
        {SIGXFSZ, celmond_bad_signal},
        {SIGSEGV, celmond_sgv_signal},
        {SIGBUS, celmond_bus_signal},
        {SIGPIPE, SIG_IGN},
        {SIGALRM, SIG_DFL},
    };
    for (const auto &e : table)
        install(e.sig, e.handler, mask);
    install(CLM_SIG_REQUEST, at_client_handle, event_mask);
    install(CLM_SIG_TIMER, at_time_handle, event_mask);
    // Starts right after CLM_SIG_TIMER (42) and stops before SIGRTMAX. Where that is 64, signals
    // 43 to 63 are covered, which includes the answer signal 62.
    for (int s = 43; s < SIGRTMAX; s++)
        install(s, at_signal_exception, mask);
}

void run_shell_mkdir()
{
    char cmd[CLM_PATH_MAX * 2] = "mkdir ";
    // system() returns a negative value when the shell could not be started or waited for. A mkdir
    // that fails because the directory exists is therefore not logged.
    if (clm_shell_word(cmd, sizeof cmd, clm_path_of(clm_path::var_at)) && system(cmd) < 0)
        CLM_LOG(4, "system(%s) failed\n", cmd);
}

// A macro, so that __LINE__ and __func__ name the place of use.
#define STATE_LOG() \
    CLM_LOG(1, "=line:%d,func:%s=. g_ulHspaVendor= %d=\n", __LINE__, __func__, \
            static_cast<int>(g_ulHspaVendor))

// The idle state's wait: the queue, the events, a pending call answer,
// then the command port. Returns the next state.
at_state idle_pass()
{
    sigset_t old;
    // From here to pselect the event signals stay blocked, so none can slip in between a check and
    // the wait. Each return path has to restore the old mask.
    clm_block_event_signals(&old);
    struct msqid_ds ds;
    if (msgctl(rcv_mq_id, IPC_STAT, &ds) == 0) {
        // The queue length decides, not the event, so a message is served even if its event is
        // missing. Messages left over are found on the next idle pass.
        if (ds.msg_qnum != 0) {
            CLM_LOG(1, "=myqueue_ds.msg_qnum=%d=read an AT_REQ_E message when AT_IDLE_S state==\n",
                    static_cast<int>(ds.msg_qnum));
            // Takes the matching request event out of the ring, since the queue itself has already
            // shown the work.
            at_event_read_out(AT_REQ_E);
            clm_restore_signals(&old);
            return at_state::AT_PROCESS_S;
        }
    } else if (errno == EINVAL || errno == EIDRM) {
        clm_restore_signals(&old);
        CLM_LOG(4, "the receive queue was removed\n");
        return at_state::AT_EXIT_S;
    }
    int ev = at_event_read();
    if (ev != AT_NO_E)
        CLM_LOG(1, "===event=%d=\n", ev);
    if (ev == AT_TIMER_E) {
        clm_restore_signals(&old);
        return at_state::AT_HANDSHAKE_S;
    }
    // The flag is cleared before the call, so an answer signal arriving during the ATA command is
    // kept for another pass.
    if (g_ata_pending) {
        g_ata_pending = 0;
        clm_restore_signals(&old);
        at_ata_handle();
        return at_state::AT_IDLE_S;
    }
    // FD_SET with a negative descriptor is undefined, so a closed port has to leave before the
    // wait.
    if (g_pcui_fd < 0) {
        clm_restore_signals(&old);
        return at_state::AT_RESET_S;
    }
    // pselect opens the signal mask only for the wait itself: a request
    // signal that came after the checks above ends the wait at once.
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(g_pcui_fd, &rfds);
    // There is no time limit: the wait ends when the port has data or a signal arrives.
    int n = pselect(g_pcui_fd + 1, &rfds, nullptr, nullptr, nullptr, &old);
    // Saved at once, because restoring the mask may change errno.
    int e = errno;
    clm_restore_signals(&old);
    // Going back to idle repeats the checks above, which then find what the signal handler
    // recorded.
    if (n < 0) {
        if (e == EINTR)
            CLM_LOG(1, "==read active report interrupted by signal=\n");
        return at_state::AT_IDLE_S;
    }
    at_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.client_id = MSG_CLIENT_TYPE;
    msg.req_type = ACTIVE_REPORT;
    msg.rep_type = -1;
    // A short limit is enough, as an active read ends after one pass. Its return value is ignored
    // below; just a lost port matters.
    msg.time_out = 1;
    msg.seq = get_clm_report_seq();
    strcpy(msg.snd_rcv_msg.rmsg.at_match_str, "REP_CMD");
    int retcode = 0;
    read_from_usb(&msg, &retcode);
    CLM_LOG(1, "==return from read active report=\n");
    // The stick went away while idle: reset instead of spinning on it.
    return retcode == ENODEV ? at_state::AT_RESET_S : at_state::AT_IDLE_S;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "xemv") == 0) {
        printf("\r\n%s.\n", k_version);
        printf("\r\n%s.\n", XEM_ATSHARED_GetVersion());
        return 0;
    }
    // Comes first because the steps below ask clm_path_of for their paths.
    clm_paths_init();
    run_shell_mkdir();
    // Keeps the working directory and the standard streams. The fork changes the process id, so
    // this has to come before the pid files are written.
    if (daemon(1, 1) < 0)
        CLM_LOG(4, "daemon failed, errno=%d\n", errno);
    at_event_init();
    // The pid file first: a second instance must leave the first one's
    // queues alone.
    if (create_pid_file(clm_path_of(clm_path::clmsv_pid), 1) == -1) {
        CLM_LOG(4, "Create CLM pid file error,exit!\n");
        return 0;
    }
    create_pid_file(clm_path_of(clm_path::proc_celmond_pid), 0);
    at_create_message_queue();
    at_setup_sig();
    if (at_timer_start() == -1) {
        CLM_LOG(4, "at_timer_start error,exit!\n");
        free_resouce();
        return 0;
    }

    // Locals changed after sigsetjmp have no defined value after a jump back unless they are
    // volatile. `turned_away` is not set again below and so keeps its value over a restart.
    volatile at_state state = at_state::AT_INIT_S;
    volatile int root_hub_logged = 0;
    volatile int turned_away = 0;
    // The second argument saves the signal mask. Without it, a jump out of a handler would leave
    // that handler's signals blocked.
    int jump_code = sigsetjmp(g_main_env, 1);
    CLM_LOG(4, "==file:%s,line:%d,func:%s=sigjumpretcode=%d=\n", "celmond", __LINE__, __func__,
            jump_code);
    // 0 is the first pass and 100 asks for a restart of the state machine; any other code, such as
    // the 1 from the signal handlers above, means exit.
    if (jump_code != 0 && jump_code != 100) {
        CLM_LOG(4, "main thread exited sigjmp\n");
        free_resouce();
        exit(0);
    }
    if (jump_code == 100) {
        // A jump out of system() may have left SIGINT and SIGQUIT ignored:
        // install everything again, the tick last.
        at_setup_sig();
        at_timer_stop();
        at_timer_start();
    }
    // Set after sigsetjmp has filled g_main_env, since a jump before that would have no valid
    // target.
    g_sigjmp_ready = 1;
    clm_write_umts_state(2);
    g_iUsbstate = 0;
    root_hub_logged = 0;
    g_iSimstate = 0;
    state = at_state::AT_INIT_S;

    for (;;) {
        int retcode = 0;
        switch (state) {
        case at_state::AT_INIT_S: {
            STATE_LOG();
            if (wait_wm_ready() == -1) {
                CLM_LOG(4, "wait_wm_ready error,and clm state machine go to AT_RESET_S!\n");
                state = at_state::AT_RESET_S;
                break;
            }
            init_global_parameters();
            at_msg msg;
            // Asks the modem for numeric +CME ERROR results in place of a bare ERROR, which lets
            // later commands tell the causes apart.
            if (clm_run_cmd(&msg, "AT+CMEE=1", "+CMEE", 30, &retcode) != 0) {
                CLM_LOG(4, "clm_cmee is failed.\n");
                // The state stays AT_INIT_S on failure, so the start is tried again. The flag
                // keeps this line from being logged on each try until a handshake succeeds or the
                // loop restarts.
                if (!root_hub_logged) {
                    CLM_LOG(4, "=line=%d=reset root hub\n", __LINE__);
                    root_hub_logged = 1;
                }
                break;
            }
            CLM_LOG(4, "clm_cmee is OK\n");
            at_active_pin_handle(&retcode);
            CLM_LOG(1, "==return from active pin success===\n");
            state = at_state::AT_IDLE_S;
            break;
        }
        case at_state::AT_IDLE_S:
            CLM_LOG(1, "==AT_IDLE_S start==\n");
            STATE_LOG();
            state = idle_pass();
            break;
        case at_state::AT_PROCESS_S:
            CLM_LOG(1, "==AT_PROCESS_S start=clm_once_query_flag=%d=\n", clm_once_query_flag);
            STATE_LOG();
            // A pending once query goes first, but a waiting request is
            // turned away to it only once, so a failing query cannot
            // starve the clients.
            if (clm_once_query_flag == -1 && !turned_away) {
                CLM_LOG(1, "==change AT_PROCESS_S to AT_HANDSHAKE_S  state==\n");
                turned_away = 1;
                state = at_state::AT_HANDSHAKE_S;
                break;
            }
            turned_away = 0;
            process_msg_queue(&retcode);
            CLM_LOG(1, "==retcode=%d==\n", retcode);
            if (retcode == ENODEV) {
                CLM_LOG(4, "clm state machine is AT_PROCESS_S but append error ,next state is "
                           "AT_RESET_S !\n");
                state = at_state::AT_RESET_S;
            } else if (retcode == EIDRM) {
                CLM_LOG(4, "clm state machine is AT_PROCESS_S but append error ,next state is "
                           "AT_EXIT_S !\n");
                state = at_state::AT_EXIT_S;
            } else {
                CLM_LOG(1, "==change AT_PROCESS_S to AT_IDLE_S  state==\n");
                state = at_state::AT_IDLE_S;
            }
            break;
        case at_state::AT_HANDSHAKE_S:
            CLM_LOG(1, "==AT_HANDSHAKE_S start==\n");
            STATE_LOG();
            if (at_handshake(&retcode) == 0) {
                CLM_LOG(1, "==change AT_HANDSHAKE_S to AT_IDLE_S state==\n");
                root_hub_logged = 0;
                state = at_state::AT_IDLE_S;
                break;
            }
            CLM_LOG(1, "==retcode=%d==\n", retcode);
            if (retcode == ENODEV) {
                CLM_LOG(4, "at_handshake error,and clm state machine go to AT_RESET_S!\n");
                state = at_state::AT_RESET_S;
            } else if (retcode == EIO) {
                CLM_LOG(4, "at_handshake EIO error,and clm state machine go to AT_RESET_S!\n");
                state = at_state::AT_RESET_S;
            } else if (retcode == CLM_ETIMEOUT) {
                // CLM_ETIMEOUT is 1, the same number as EPERM on Linux, so this branch is the
                // transaction time-out.
                CLM_LOG(4, "at_handshake EPERM error,and clm state machine go to AT_RESET_S!\n");
                state = at_state::AT_RESET_S;
            } else if (retcode == EIDRM) {
                state = at_state::AT_EXIT_S;
            } else {
                // Other failures, such as an error answer from the modem, do not cost a reset; the
                // poll is repeated at a later timer event.
                state = at_state::AT_IDLE_S;
            }
            break;
        case at_state::AT_RESET_S:
            CLM_LOG(1, "==AT_RESET_S start==\n");
            STATE_LOG();
            // After a reset the once query counts as pending again, so AT_PROCESS_S lets it run
            // ahead of the next client request.
            clm_once_cmd_flag = 0;
            clm_once_query_flag = -1;
            at_wm_reset();
            state = at_state::AT_INIT_S;
            break;
        case at_state::AT_EXIT_S:
            CLM_LOG(4, "clm state machine go to exit!\n");
            free_resouce();
            exit(0);
        }
    }
}

// Jobs, signals and traps: the job table, forking with the right signal
// set-up, waiting and reaping, status texts, job specs, signal
// dispositions, the catching handler and the trap actions.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libvx.h"
#include "shell/shell.h"
#include "utils/kill.h"

namespace ash {

// Finished jobs nobody waited for that the shell keeps at most (without job
// control) before it forgets the oldest.
constexpr int KEEP_DONE_JOBS = 1024;

// What signal_modes records per signal. S_HARD_IGN is final: set_signal() never changes it.
// S_RESET equals none of the modes set_signal() can want, so the first change is always carried
// out.
enum : int { S_DFL = 1, S_CATCH = 2, S_IGN = 3, S_HARD_IGN = 4, S_RESET = 5 };

// make_job() may move this array, so a job pointer held across that call can go stale. A job's
// number is its index plus one.
static job *job_table;
static int njobs;
// Head of a list linked through prev_job, which gives the current job, then the previous one, then
// the rest.
static job *current_job;
int job_control;
pid_t back_pid;
// Children forked without a job entry; reap_children() counts them down as they end.
static int nojob_children;
static char empty_text[] = "";
// Null means the default action, an empty string means ignore, and other text is a command to run.
// Index 0 holds the action for shell exit.
char *trap_actions[NSIG];
volatile sig_atomic_t sig_received[NSIG];
// Zero means that the disposition inherited at start has not been looked up yet.
static char signal_modes[NSIG];
// Raised by wait_cmd(). While it is non-zero, a caught signal also sets intr_pending, and
// reap_children() gives up a blocking wait for it.
int wait_interruptible;
static int tty_fd = -1;        // the controlling terminal while job control is on
static pid_t initial_pgrp;     // the terminal's group when job control came on

// Hands the terminal to a process group; a failure is a shell error.
static void give_terminal(pid_t pgrp)
{
    if (tcsetpgrp(tty_fd, pgrp) < 0)
        sh_error("cannot set tty process group (%s)", strerror(errno));
}

enum : int { CUR_DELETE, CUR_RUNNING, CUR_STOPPED };

// Unlinks the job if it is listed, then puts it back where mode says. A running job goes behind
// the stopped ones at the front: with stopped A and running B, a new C gives A, C, B. A stopped
// job goes to the very front.
static void set_current_job(job *jp, int mode)
{
    job **pp = &current_job;
    while (*pp && *pp != jp)
        pp = &(*pp)->prev_job;
    if (*pp)
        *pp = jp->prev_job;
    if (mode == CUR_DELETE)
        return;
    pp = &current_job;
    if (mode == CUR_RUNNING)
        while (*pp && (*pp)->state == JOB_STOPPED)
            pp = &(*pp)->prev_job;
    jp->prev_job = *pp;
    *pp = jp;
}

// Releases the texts and marks the slot unused. The slot stays in the table, so other jobs keep
// their numbers.
void free_job(job *jp)
{
    intr_off();
    for (int i = 0; i < jp->nprocs; i++)
        if (jp->ps[i].cmd != empty_text)
            free(jp->ps[i].cmd);
    if (jp->ps != &jp->ps0)
        free(jp->ps);
    jp->used = 0;
    set_current_job(jp, CUR_DELETE);
    intr_on();
}

static int reap_children(int block, job *waited);

// Finds a slot by reusing an unused or already waited-for one, then by forgetting a finished job,
// and last by growing the table by four. count is the number of processes the job will have and
// fixes the size of ps for good.
job *make_job(node *n, int count)
{
    (void)n;
    intr_off();
    if (!job_control) {
        // Collect what has finished so that zombies do not pile up.
        while (reap_children(0, nullptr) > 0) {
        }
    }
    job *jp = nullptr;
    int used = 0;
    for (int i = 0; i < njobs; i++) {
        job *j = &job_table[i];
        if (!j->used) {
            if (!jp)
                jp = j;
            continue;
        }
        used++;
        // With job control on, finished jobs are kept here, since show_job() frees them once they
        // have been shown.
        if (j->state == JOB_DONE && j->waited && !job_control) {
            free_job(j);
            if (!jp)
                jp = j;
        }
    }
    if (!jp && !job_control && used >= KEEP_DONE_JOBS) {
        // Forget the oldest finished job whose status nobody asked for.
        job *victim = nullptr;
        // The walk runs from the newest job to the oldest, so the last match wins. The job of
        // back_pid is spared because a script can still wait for that process by its number.
        for (job *j = current_job; j; j = j->prev_job)
            if (j->state == JOB_DONE && j->ps[j->nprocs ? j->nprocs - 1 : 0].pid != back_pid)
                victim = j;
        if (victim) {
            free_job(victim);
            jp = victim;
        }
    }
    if (!jp) {
        int old = njobs;
        job *old_table = job_table;
        auto *t = static_cast<job *>(sh_realloc(job_table, (size_t)(njobs + 4) * sizeof(job)));
        // ps may point into its own job, and prev_job into the table, so both must follow a move.
        // If the table goes from 1000 to 5000, delta is 4000, and a ps of 1016 is recognised as
        // the new ps0 address 5016 minus 4000.
        ptrdiff_t delta = reinterpret_cast<char *>(t) - reinterpret_cast<char *>(old_table);
        if (old_table && delta) {
            for (int i = 0; i < old; i++) {
                job *j = &t[i];
                if (j->ps == reinterpret_cast<proc_rec *>(reinterpret_cast<char *>(&j->ps0) - delta))
                    j->ps = &j->ps0;
                if (j->prev_job)
                    j->prev_job = reinterpret_cast<job *>(reinterpret_cast<char *>(j->prev_job) + delta);
            }
            if (current_job)
                current_job = reinterpret_cast<job *>(reinterpret_cast<char *>(current_job) + delta);
        }
        job_table = t;
        njobs += 4;
        memset(&job_table[old], 0, 4 * sizeof(job));
        jp = &job_table[old];
    }
    memset(jp, 0, sizeof(*jp));
    jp->used = 1;
    jp->jobctl = job_control;
    jp->ps = &jp->ps0;
    if (count > 1)
        jp->ps = static_cast<proc_rec *>(sh_malloc((size_t)count * sizeof(proc_rec)));
    jp->prev_job = current_job;
    current_job = jp;
    intr_on();
    return jp;
}

// Returns 0 in the child and the process number in the parent. jp may be null for a child that
// belongs to no job; such children are only counted.
pid_t fork_shell(job *jp, node *n, int mode)
{
    // Text still buffered at the fork would exist in both processes and could be written twice.
    flush_all();
    // Taken before the child raises shell_level, since the child needs to know whether its parent
    // was the top shell.
    int parent_top = shell_level == 0;
    // Signals wait until the child has set its own dispositions: a
    // "kill %1" right after the fork would otherwise meet the SIGTERM the
    // interactive shell ignores and be lost.
    sigset_t all, saved_mask;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved_mask);
    pid_t pid = fork();
    if (pid < 0) {
        // sh_error() does not return, so the mask must be restored and the job freed first.
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        if (jp)
            free_job(jp);
        sh_error("cannot fork");
    }
    if (pid == 0) {
        // Must come before clear_traps() and the set_signal() calls below, which apply the top
        // shell's special dispositions only at level 0.
        shell_level++;
        close_script_input();
        clear_traps();
        int controlled = job_control;
        // The child does not manage jobs itself; the old value is kept for the decision that
        // follows.
        job_control = 0;
        if (mode != FORK_NOJOB && jp && jp->jobctl && controlled && parent_top) {
            // Join the job's process group (the first process leads it).
            pid_t pgrp = jp->nprocs ? jp->ps[0].pid : getpid();
            setpgid(0, pgrp);
            // All signals are still blocked here, so SIGTTOU cannot stop the child for changing
            // the terminal's group from the background.
            if (mode == FORK_FG)
                give_terminal(pgrp);
            // The top shell ignores these two; at the raised level the default comes back, so the
            // job can be stopped from the keyboard.
            set_signal(SIGTSTP);
            set_signal(SIGTTOU);
        } else if (mode == FORK_BG) {
            // Without a process group of its own, a background command would be hit by the
            // keyboard signals meant for the foreground.
            ignore_signal_hard(SIGINT);
            ignore_signal_hard(SIGQUIT);
            // Only the first process loses its input; later ones in a pipeline read from the pipe.
            // Closing 0 first makes it the lowest free descriptor, so open() is expected to return
            // exactly 0.
            if (jp && jp->nprocs == 0) {
                close(0);
                if (open(vx_dev_null, O_RDONLY) != 0) {
                    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
                    sh_error("can't open %s", vx_dev_null);
                }
            }
        }
        // Undoes what the interactive shell set for itself. Signals ignored hard just above are
        // left alone by set_signal().
        if (parent_top && iflag) {
            set_signal(SIGINT);
            set_signal(SIGQUIT);
            set_signal(SIGTERM);
        }
        // These jobs are children of the parent, not of this process, so it could never wait for
        // them. The child's own entry goes last, after its fields have been used.
        for (int i = 0; i < njobs; i++)
            if (job_table[i].used && &job_table[i] != jp)
                free_job(&job_table[i]);
        if (jp)
            free_job(jp);
        nojob_children = 0;
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        return 0;
    }
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    if (!jp) {
        while (nojob_children && reap_children(0, nullptr) > 0) {
        }
        nojob_children++;
        return pid;
    }
    if (jp->jobctl && job_control && mode != FORK_NOJOB) {
        // Also set here: whichever of parent and child runs first wins.
        setpgid(pid, jp->nprocs ? jp->ps[0].pid : pid);
    }
    // Each process of a pipeline overwrites back_pid, so it ends up naming the last one, which is
    // the one wait_cmd() compares with.
    if (mode == FORK_BG) {
        back_pid = pid;
        set_current_job(jp, CUR_RUNNING);
    }
    // Nothing reaps between the fork and this entry, so a child that has already ended is still
    // found by its number later. A status of -1 means it has not been reported yet.
    proc_rec *ps = &jp->ps[jp->nprocs++];
    ps->pid = pid;
    ps->status = -1;
    ps->cmd = (job_control && n) ? command_text(n) : empty_text;
    return pid;
}

// Writes a description into buf and returns it. With signal_only set, the text stays empty for
// normal exits, stops, SIGINT and SIGPIPE, which need no message. buf must hold at least 32 bytes.
// Exit code 3 gives "Done(3)", code 0 just "Done".
static const char *status_text(int status, int signal_only, char *buf, size_t size)
{
    buf[0] = '\0';
    if (WIFSTOPPED(status) || WIFSIGNALED(status)) {
        int sig = WIFSTOPPED(status) ? WSTOPSIG(status) : WTERMSIG(status);
        if (signal_only && (sig == SIGINT || sig == SIGPIPE || WIFSTOPPED(status)))
            return buf;
        snprintf(buf, 32, "%s", strsignal(sig));
        if (WIFSIGNALED(status) && WCOREDUMP(status))
            snprintf(buf + strlen(buf), size - strlen(buf), " (core dumped)");
    } else if (!signal_only) {
        int code = WEXITSTATUS(status);
        if (code)
            snprintf(buf, size, "Done(%d)", code);
        else
            snprintf(buf, size, "Done");
    }
    return buf;
}

// Collects one child and updates its job. Returns its number, 0 if nothing has changed and block
// is off, or a negative value with errno set. waited is the job the caller is waiting for, or
// null.
static int reap_children(int block, job *waited)
{
    int status;
    // Stopped children are reported only under job control; without it a stopped child simply
    // counts as running.
    int flags = (job_control ? WUNTRACED : 0) | (block ? 0 : WNOHANG);
    pid_t pid;
    for (;;) {
        pid = wait3(&status, flags, nullptr);
        if (pid < 0 && errno == EINTR) {
            if (intr_pending && suppress_int == 0)
                raise_interrupt();
            // Lets a trapped signal end the wait builtin at once, instead of after the next child.
            if (block && wait_interruptible && pending_sig)
                raise_exception(EXC_SIG);
            continue;
        }
        break;
    }
    if (pid <= 0)
        return pid;
    intr_off();
    job *found = nullptr;
    for (int i = 0; i < njobs && !found; i++) {
        job *jp = &job_table[i];
        // Finished jobs are passed over because the system may have given one of their process
        // numbers to a new child.
        if (!jp->used || jp->state == JOB_DONE)
            continue;
        for (int k = 0; k < jp->nprocs; k++) {
            if (jp->ps[k].pid == pid) {
                jp->ps[k].status = status;
                found = jp;
                break;
            }
        }
    }
    if (found) {
        // One process without a report keeps the whole job running. Otherwise one stopped process
        // makes it stopped: statuses of stopped and exit 0 give JOB_STOPPED, stopped and -1 give
        // JOB_RUNNING.
        int state = JOB_DONE;
        for (int k = 0; k < found->nprocs; k++) {
            int st = found->ps[k].status;
            if (st == -1) {
                state = JOB_RUNNING;
                break;
            }
            if (WIFSTOPPED(st)) {
                found->stop_status = st;
                state = JOB_STOPPED;
            }
        }
        if (state != JOB_RUNNING) {
            found->changed = 1;
            // Moved to the front only on the change to stopped, so repeated reports do not reorder
            // the list.
            if (state == JOB_STOPPED && found->state != JOB_STOPPED)
                set_current_job(found, CUR_STOPPED);
        }
        found->state = (uint8_t)state;
        // A death by signal is announced at once only for the job being waited for; for others
        // changed is set, and show_jobs() can tell later.
        if (found == waited) {
            char buf[64];
            const char *t = status_text(status, 1, buf, sizeof(buf));
            if (*t) {
                size_t l = strlen(t);
                // The newline replaces the terminating NUL, which is fine because the length is
                // passed on.
                buf[l] = '\n';
                full_write(2, buf, l + 1);
            }
        }
    } else if (!WIFSTOPPED(status) && nojob_children) {
        nojob_children--;
    }
    intr_on();
    return pid;
}

// The last process decides the result, or the recorded stop if the job is stopped. A signal gives
// 128 plus its number, so SIGINT gives 130. Also sets sigint, which wait_for_job() reads
// afterwards. nprocs must not be zero.
static int job_status(job *jp)
{
    int st = jp->ps[jp->nprocs - 1].status;
    if (jp->state == JOB_STOPPED)
        st = jp->stop_status;
    if (WIFSTOPPED(st))
        return 128 + WSTOPSIG(st);
    if (WIFSIGNALED(st)) {
        if (WTERMSIG(st) == SIGINT)
            jp->sigint = 1;
        return 128 + WTERMSIG(st);
    }
    return WEXITSTATUS(st);
}

// Blocks until the job is done or stopped and returns its status. A finished job is freed, so the
// caller must not use jp afterwards; a stopped one stays in the table for fg or bg.
int wait_for_job(job *jp)
{
    while (jp->state == JOB_RUNNING) {
        if (reap_children(1, jp) < 0 && errno == ECHILD) {
            // Nothing left to wait for: treat the missing ones as done.
            for (int k = 0; k < jp->nprocs; k++)
                if (jp->ps[k].status == -1)
                    jp->ps[k].status = 0;
            jp->state = JOB_DONE;
        }
    }
    int st = jp->nprocs ? job_status(jp) : 0;
    if (jp->jobctl && job_control) {
        // The job's group had the terminal; the shell takes it back before it reads or prints
        // again.
        give_terminal(root_pid);
        if (jp->sigint) {
            // The job died of the terminal's interrupt, which only its own
            // process group saw: pass it on so that the rest of the command
            // line is abandoned as well.
            exit_status = st;
            raise(SIGINT);
        }
    }
    if (jp->state == JOB_DONE)
        free_job(jp);
    return st;
}

// ---- Listing and specs ----------------------------------------------------------------

static void show_job(FILE *out, job *jp, int flags)
{
    char line[128];
    if (flags & SHOW_PGID) {
        fprintf(out, "%d\n", (int)jp->ps[0].pid);
        return;
    }
    // For job 1 this gives "[1]   " with n at 6, so the mark goes to index 3, right behind the
    // bracket. Counting from the end keeps that true for longer numbers.
    int n = snprintf(line, sizeof(line), "[%d]   ", (int)(jp - job_table) + 1);
    int prefix = n;
    if (jp == current_job)
        line[n - 3] = '+';
    else if (current_job && jp == current_job->prev_job)
        line[n - 3] = '-';
    if (flags & SHOW_PIDS)
        n += snprintf(line + n, sizeof(line) - (size_t)n, "%d ", (int)jp->ps[0].pid);
    char buf[64];
    const char *st;
    if (jp->state == JOB_RUNNING)
        st = "Running";
    else if (jp->state == JOB_STOPPED)
        st = status_text(jp->stop_status, 0, buf, sizeof(buf));
    else
        st = status_text(jp->ps[jp->nprocs - 1].status, 0, buf, sizeof(buf));
    n += snprintf(line + n, sizeof(line) - (size_t)n, "%s", st);
    // Commands line up at column 33: "[1]+  Running" takes 13 characters and gets 20 spaces. A
    // longer status still gets one.
    int pad = 33 - n;
    if (pad < 1)
        pad = 1;
    fprintf(out, "%s%*s%s", line, pad, "", jp->ps[0].cmd);
    for (int k = 1; k < jp->nprocs; k++) {
        if (!(flags & SHOW_PIDS)) {
            fprintf(out, " | %s", jp->ps[k].cmd);
        } else {
            int l = snprintf(line, sizeof(line), "%*s%d ", prefix, "", (int)jp->ps[k].pid);
            int p2 = 33 - l;
            if (p2 < 1)
                p2 = 1;
            fprintf(out, " |\n%s%*s%s", line, p2, "", jp->ps[k].cmd);
        }
    }
    fputc('\n', out);
    jp->changed = 0;
    // A finished job is shown once and then forgotten, so the caller must not touch jp after this.
    if (jp->state == JOB_DONE)
        free_job(jp);
}

void show_jobs(FILE *out, int flags)
{
    // Brings the states up to date first, without blocking.
    while (reap_children(0, nullptr) > 0) {
    }
    // Walk a snapshot: showing a done job frees it.
    int count = 0;
    for (job *j = current_job; j; j = j->prev_job)
        count++;
    job **list = static_cast<job **>(stk_alloc((size_t)(count + 1) * sizeof(job *)));
    int i = 0;
    for (job *j = current_job; j; j = j->prev_job)
        list[i++] = j;
    for (int k = 0; k < i; k++) {
        if ((flags & SHOW_CHANGED) && !list[k]->changed)
            continue;
        show_job(out, list[k], flags);
    }
}

// Turns a job spec into a job; null stands for the current one. It never returns null, because
// each failure goes through sh_error(), which does not come back.
static job *find_job(const char *spec, int need_control)
{
    job *jp = nullptr;
    if (!spec) {
        jp = current_job;
        if (!jp)
            sh_error("No current job");
        goto check;
    }
    if (spec[0] != '%')
        sh_error("No such job: %s", spec);
    {
        const char *p = spec + 1;
        if (*p == '\0' || ((*p == '%' || *p == '+') && p[1] == '\0')) {
            jp = current_job;
            if (!jp)
                sh_error("No current job");
            goto check;
        }
        if (*p == '-' && p[1] == '\0') {
            jp = current_job ? current_job->prev_job : nullptr;
            if (!jp)
                sh_error("No previous job");
            goto check;
        }
        // A number in range must name a used slot. One out of range falls through to the text
        // search, so "%99" can still match a command beginning with 99.
        if (*p >= '0' && *p <= '9' && p[strspn(p, "0123456789")] == '\0') {
            long num = strtol(p, nullptr, 10);
            if (num >= 1 && num <= njobs) {
                jp = &job_table[num - 1];
                if (!jp->used)
                    sh_error("No such job: %s", spec);
                goto check;
            }
        }
        bool contains = *p == '?';
        if (contains)
            p++;
        job *found = nullptr;
        for (job *j = current_job; j; j = j->prev_job) {
            const char *text = j->ps[0].cmd;
            bool m = contains ? strstr(text, p) != nullptr : strncmp(text, p, strlen(p)) == 0;
            if (m) {
                // The search goes on after the first match so that a second one is noticed.
                if (found)
                    sh_error("%s: ambiguous", spec);
                found = j;
            }
        }
        if (!found)
            sh_error("No such job: %s", spec);
        jp = found;
    }
check:
    // A job started without job control has no process group of its own that could be put in front
    // or continued.
    if (need_control && !jp->jobctl)
        sh_error("job %s not created under job control", spec ? spec : "%%");
    return jp;
}

bool current_job_stopped()
{
    return current_job && current_job->state == JOB_STOPPED;
}

// Acts only in the top shell and only on a change. Without a usable terminal it clears mflag and
// leaves job control off. mflag must already hold the new setting, because set_signal() consults
// it.
void set_job_control(int on)
{
    if (on == job_control || shell_level != 0)
        return;
    if (on) {
        int fd = open("/dev/tty", O_RDWR);
        int opened = fd >= 0;
        if (fd < 0) {
            for (int k = 2; k >= 0; k--)
                if (isatty(k)) {
                    fd = k;
                    break;
                }
        }
        if (fd >= 0) {
            // Keeps the terminal clear of descriptors that redirections use. The original is
            // closed only if it was opened here, since otherwise it is one of the shell's own
            // standard descriptors.
            int high = fcntl(fd, F_DUPFD, 10);
            if (opened)
                close(fd);
            fd = high;
        }
        if (fd < 0) {
            mflag = 0;
            return;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        pid_t pgrp;
        for (;;) {
            pgrp = tcgetpgrp(fd);
            if (pgrp < 0) {
                // No terminal to control: job control stays off, silently.
                close(fd);
                mflag = 0;
                return;
            }
            if (pgrp == getpgrp())
                break;
            // Started in the background: wait until we are put in front.
            killpg(0, SIGTTIN);
        }
        initial_pgrp = pgrp;
        tty_fd = fd;
        // SIGTTOU must be ignored before the shell enters its own group: it is then in the
        // background until give_terminal() succeeds, and the signal would stop it.
        set_signal(SIGTSTP);
        set_signal(SIGTTOU);
        set_signal(SIGTTIN);
        setpgid(0, root_pid);
        job_control = 1;
        give_terminal(root_pid);
        return;
    }
    job_control = 0;
    // The terminal goes back to the old group while SIGTTOU is still ignored; the dispositions are
    // reset afterwards.
    tcsetpgrp(tty_fd, initial_pgrp);
    setpgid(0, initial_pgrp);
    set_signal(SIGTSTP);
    set_signal(SIGTTOU);
    set_signal(SIGTTIN);
    close(tty_fd);
    tty_fd = -1;
}

// ---- Signals -----------------------------------------------------------------------------

static void signal_handler(int signo)
{
    // The handler just sets flags, as little else may be done at an arbitrary moment;
    // run_pending_traps() and the interrupted calls act on them later.
    sig_received[signo] = 1;
    pending_sig = signo;
    if (wait_interruptible || (signo == SIGINT && !trap_actions[SIGINT]))
        intr_pending = 1;
}

// Works out the disposition from the trap action, the shell level and the option flags, and
// installs it if it differs. Call it again whenever one of these has changed.
void set_signal(int signo)
{
    const char *t = trap_actions[signo];
    int want = !t ? S_DFL : *t ? S_CATCH : S_IGN;
    if (shell_level == 0 && want == S_DFL) {
        // The top shell's exceptions when no trap is set: an interactive shell catches SIGINT to
        // return to its prompt, and is not ended by SIGQUIT or SIGTERM.
        switch (signo) {
        case SIGINT:
            if (iflag || minusc || !sflag)
                want = S_CATCH;
            break;
        case SIGQUIT:
        case SIGTERM:
            if (iflag)
                want = S_IGN;
            break;
        case SIGTSTP:
        case SIGTTOU:
            if (mflag)
                want = S_IGN;
            break;
        }
    }
    int mode = signal_modes[signo];
    if (mode == 0) {
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) < 0)
            return;
        // A signal ignored when the shell started stays ignored for good. The job signals are
        // exempt under mflag, so that children can get their defaults back.
        if (old.sa_handler == SIG_IGN) {
            if (mflag && (signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU))
                mode = S_IGN;
            else
                mode = S_HARD_IGN;
        } else {
            mode = S_RESET;
        }
        signal_modes[signo] = (char)mode;
    }
    if (mode == S_HARD_IGN || mode == want)
        return;
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = want == S_CATCH ? signal_handler : want == S_IGN ? SIG_IGN : SIG_DFL;
    // Blocks other signals while the handler runs. With no restart flag below, an interrupted read
    // or wait fails with EINTR, which read_buffer() and reap_children() depend on to notice a
    // signal.
    sigfillset(&act.sa_mask);
    act.sa_flags = 0;
    sigaction(signo, &act, nullptr);
    signal_modes[signo] = (char)want;
}

// Ignores the signal and locks that in: set_signal() returns early from now on, so a later trap in
// this process has no effect on it.
void ignore_signal_hard(int signo)
{
    if (signal_modes[signo] != S_IGN && signal_modes[signo] != S_HARD_IGN)
        signal(signo, SIG_IGN);
    signal_modes[signo] = S_HARD_IGN;
}

void clear_traps()
{
    intr_off();
    for (int i = 0; i < NSIG; i++) {
        // Empty actions are kept, since a signal ignored by the parent stays ignored in a
        // subshell. The entry must be null before set_signal() looks at it.
        if (trap_actions[i] && *trap_actions[i]) {
            free(trap_actions[i]);
            trap_actions[i] = nullptr;
            if (i)
                set_signal(i);
        }
    }
    intr_on();
}

void init_signals()
{
    // If SIGCHLD were inherited as ignored, the system would discard the children's statuses and
    // waiting would fail with ECHILD.
    signal(SIGCHLD, SIG_DFL);
}

// Runs the actions of the signals noted by signal_handler(), in order of signal number. A non-zero
// result from an action, such as a request to leave a loop, ends the scan and goes to the caller.
int run_pending_traps()
{
    int saved = exit_status;
    // Cleared before the scan, so that a signal arriving during it is noted again and not lost.
    pending_sig = 0;
    for (int i = 1; i < NSIG; i++) {
        if (!sig_received[i])
            continue;
        sig_received[i] = 0;
        if (!trap_actions[i] || !*trap_actions[i])
            continue;
        stack_mark m;
        stk_mark_push(&m);
        // The action may replace or remove its own trap, which frees the stored text, so a copy is
        // run.
        char *action = stk_strdup(trap_actions[i]);
        int skip = eval_string(action, SKIP_EVAL);
        stk_mark_pop(&m);
        // The command interrupted by the trap keeps its exit status.
        exit_status = saved;
        if (skip)
            return skip;
    }
    return 0;
}

// ---- Builtins ---------------------------------------------------------------------------

static bool signal_exists(int n)
{
    if (n == 0)
        return true;
    if (n < 0 || n >= NSIG)
        return false;
    struct sigaction old;
    // With no new action given, this only asks the system whether it accepts the number.
    return sigaction(n, nullptr, &old) == 0;
}

int trap_cmd(int, char **)
{
    char **ap = builtin_args;
    if (*ap && strcmp(*ap, "--") == 0)
        ap++;
    else if (*ap && (*ap)[0] == '-' && (*ap)[1])
        sh_error("illegal option -%c", (*ap)[1]);
    if (!*ap) {
        for (int i = 0; i < NSIG; i++) {
            if (!trap_actions[i])
                continue;
            intr_off();
            printf("trap -- %s %s\n", single_quote(trap_actions[i]), get_signame(i));
            intr_on();
        }
        return 0;
    }
    const char *action = nullptr;
    // A single operand is a signal to reset, as in "trap INT". With two or more the first is the
    // action: "-" also resets, and an empty string ignores.
    if (ap[1])
        action = *ap++;
    for (; *ap; ap++) {
        int signo = get_signum(*ap);
        if (!signal_exists(signo))
            sh_error("%s: bad trap", *ap);
        intr_off();
        char *copy = nullptr;
        if (action && strcmp(action, "-") != 0)
            copy = sh_strdup(action);
        free(trap_actions[signo]);
        // Stored before set_signal(), which derives the disposition from it. Operands are handled
        // one by one, so those before a bad one have already taken effect.
        trap_actions[signo] = copy;
        if (signo)
            set_signal(signo);
        intr_on();
    }
    return 0;
}

int jobs_cmd(int, char **)
{
    int mode = 0;
    int c;
    while ((c = next_builtin_option("lp")) != 0)
        mode = c == 'l' ? SHOW_PIDS : SHOW_PGID;
    if (*builtin_args) {
        for (char **ap = builtin_args; *ap; ap++)
            show_job(stdout, find_job(*ap, 0), mode);
    } else {
        show_jobs(stdout, mode);
    }
    return 0;
}

// Serves both fg and bg, told apart by the first letter of the command name.
int fg_cmd(int, char **argv)
{
    char **ap = builtin_args;
    if (*ap && strcmp(*ap, "--") == 0)
        ap++;
    else if (*ap && (*ap)[0] == '-' && (*ap)[1])
        sh_error("illegal option -%c", (*ap)[1]);
    bool is_fg = argv[0][0] == 'f';
    int status = 0;
    do {
        job *jp = find_job(*ap, 1);
        if (!is_fg) {
            set_current_job(jp, CUR_RUNNING);
            printf("[%d] ", (int)(jp - job_table) + 1);
        }
        printf("%s", jp->ps[0].cmd);
        for (int k = 1; k < jp->nprocs; k++)
            printf(" | %s", jp->ps[k].cmd);
        printf("\n");
        fflush(stdout);
        if (jp->state != JOB_DONE) {
            // Must be set before wait_for_job(), which waits only while the job counts as running.
            jp->state = JOB_RUNNING;
            // The terminal is handed over before the job continues, or its first read from it
            // could stop it again.
            if (is_fg)
                give_terminal(jp->ps[0].pid);
            killpg(jp->ps[0].pid, SIGCONT);
            for (int k = 0; k < jp->nprocs; k++)
                if (jp->ps[k].status != -1 && WIFSTOPPED(jp->ps[k].status))
                    jp->ps[k].status = -1;
        }
        if (is_fg)
            status = wait_for_job(jp);
    } while (*ap && *++ap);
    return status;
}

// Without operands it waits until no job is running and returns 0. With operands the result is 127
// if none of them names a known job.
int wait_cmd(int, char **)
{
    wait_interruptible++;
    // A signal that came in before the wait began must end it too, not leave it blocked.
    if (pending_sig)
        raise_exception(EXC_SIG);
    char **ap = builtin_args;
    if (!*ap) {
        for (;;) {
            bool running = false;
            for (int i = 0; i < njobs; i++) {
                job *jp = &job_table[i];
                if (!jp->used)
                    continue;
                if (jp->state == JOB_RUNNING)
                    running = true;
                else
                    jp->waited = 1;
            }
            if (!running)
                break;
            if (reap_children(1, nullptr) < 0 && errno == ECHILD)
                break;
        }
        return 0;
    }
    int status = 127;
    for (; *ap; ap++) {
        job *jp = nullptr;
        if (**ap != '%') {
            if (!is_number(*ap))
                sh_error("Illegal number: %s", *ap);
            pid_t pid = (pid_t)strtol(*ap, nullptr, 10);
            for (int i = 0; i < njobs; i++) {
                job *j = &job_table[i];
                // A job is known by the number of its last process, the same one that back_pid
                // holds.
                if (j->used && j->nprocs && j->ps[j->nprocs - 1].pid == pid) {
                    jp = j;
                    break;
                }
            }
            if (!jp)
                continue;
        } else {
            jp = find_job(*ap, 0);
        }
        while (jp->state == JOB_RUNNING)
            if (reap_children(1, nullptr) < 0 && errno == ECHILD)
                break;
        jp->waited = 1;
        status = jp->nprocs ? job_status(jp) : 0;
    }
    return status;
}

int kill_cmd(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "-l") != 0) {
        // Job specs become the job's processes: its process group when the
        // job has one, otherwise each of its processes still alive.
        int extra = 0;
        // First pass: counts how many arguments the specs can grow into, so that the new list is
        // large enough in the worst case.
        for (int i = 1; i < argc; i++)
            if (argv[i][0] == '%') {
                job *jp = find_job(argv[i], 0);
                extra += jp->nprocs;
            }
        char **nargv = static_cast<char **>(stk_alloc(((size_t)argc + (size_t)extra + 1) * sizeof(char *)));
        int n = 0;
        for (int i = 0; i < argc; i++) {
            if (i == 0 || argv[i][0] != '%') {
                nargv[n++] = argv[i];
                continue;
            }
            job *jp = find_job(argv[i], 0);
            if (jp->jobctl) {
                // A negative number addresses the whole group. The leading space keeps the
                // argument from starting with a dash, where it could be taken for an option; a
                // group led by 501 becomes " -501".
                nargv[n++] = fmt_stk(" -%u", (unsigned)jp->ps[0].pid);
                continue;
            }
            bool any = false;
            for (int k = 0; k < jp->nprocs; k++) {
                // Processes that have already been reported are left out, because their numbers
                // may belong to others by now.
                if (jp->ps[k].status == -1) {
                    nargv[n++] = fmt_stk("%u", (unsigned)jp->ps[k].pid);
                    any = true;
                }
            }
            if (!any)
                sh_error("%s: No such process", argv[i]);
        }
        nargv[n] = nullptr;
        flush_all();
        return kill_main_inprocess(n, nargv);
    }
    flush_all();
    return kill_main_inprocess(argc, argv);
}

}  // namespace ash

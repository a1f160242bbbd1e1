// init: process 1. Runs the start-up actions of /etc/inittab (or the
// built-in set), keeps consoles and daemons running, and halts, powers off
// or reboots the system on request.
//
// Signal handlers only record what arrived; the main loop (and every wait
// for a child) acts on it. Only the stop/continue pair works inside the
// handler: a stopped init sleeps there until it is continued.
#include "libvx.h"

#include <csignal>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <termios.h>

namespace {

// Each kind is a bit of its own, so run_actions can take a set of kinds: RESPAWN | ASKFIRST is 0x6
// and matches either.
enum : int {
    SYSINIT = 0x1,
    RESPAWN = 0x2,
    ASKFIRST = 0x4,
    WAIT = 0x8,
    ONCE = 0x10,
    CTRLALTDEL = 0x20,
    SHUTDOWN = 0x40,
    RESTART = 0x80,
};

struct action_name {
    const char *name;
    int kind;
};
constexpr action_name action_names[] = {
    {"sysinit", SYSINIT}, {"respawn", RESPAWN},       {"askfirst", ASKFIRST}, {"wait", WAIT},
    {"once", ONCE},       {"ctrlaltdel", CTRLALTDEL}, {"shutdown", SHUTDOWN}, {"restart", RESTART},
};

// The fields command and terminal together identify an entry. An empty terminal means the child
// keeps init's own descriptors 0 to 2.
struct init_action {
    init_action *next;
    // 0 while no process of this action is known to run; run_actions starts a respawn or askfirst
    // entry only then.
    pid_t pid;
    int kind;
    char terminal[32];
    char command[256];
};

init_action *init_action_list;

const char INITTAB[] = "/etc/inittab";
const char LOG_DEVICE[] = "/dev/tty5";
const char DEFAULT_CONSOLE_SHELL[] = "-/bin/sh";

enum { L_LOG = 1, L_CONSOLE = 2 };

int log_fd = -1;  // -1 not opened yet, -2 not used (serial console or failed)
// Set once the sysinit, wait and once actions have been started. Until then on_hangup asks for a
// restart instead of a reload.
bool startup_done;

// Written by the handlers and consumed by check_signals. This one keeps the signal number because
// halt_reboot_pwoff picks the kernel command from it.
volatile sig_atomic_t got_halt_signal;  // the signal, or 0
volatile sig_atomic_t got_restart, got_reload, got_ctrlaltdel;
// Links on_cont to on_stop: the stop handler loops until the continue handler sets this.
volatile sig_atomic_t got_cont;

// One message: a carriage return, the text (at most 125 characters) and a
// newline, each destination written at once.
void message(int where, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void message(int where, const char *fmt, ...)
{
    char msg[128];
    msg[0] = '\r';
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the text would have had, so it must be cut to what was stored.
    // A text of 200 characters gives 200, becomes 125, puts the newline at msg[126] and makes len
    // 127, within the 128 bytes.
    int n = vsnprintf(msg + 1, 126, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if (n > 125)
        n = 125;
    msg[1 + n] = '\n';
    size_t len = n + 2;

    if (where & L_LOG) {
        if (log_fd == -1) {
            // O_NOCTTY keeps the log terminal from becoming init's controlling terminal. The
            // device is opened at the first log message; after a failure log_fd stays -2, so the
            // open is not tried again.
            log_fd = device_open(LOG_DEVICE, O_WRONLY | O_NONBLOCK | O_NOCTTY);
            if (log_fd < 0) {
                log_fd = -2;
                vx_error_msg("can't log to %s", LOG_DEVICE);
            } else {
                // Without this the commands started by run would inherit the log descriptor.
                close_on_exec_on(log_fd);
            }
        }
        if (log_fd >= 0)
            full_write(log_fd, msg, len);
        else
            where |= L_CONSOLE;  // the log goes to standard error instead
    }
    if (where & L_CONSOLE)
        full_write(STDERR_FILENO, msg, len);
}

// Works on descriptor 0 and does nothing if that is not a terminal. run calls it in the child
// after the descriptors are in place, so each command starts with the same line settings whatever
// the last one left behind.
void set_sane_term()
{
    struct termios tty;
    if (tcgetattr(0, &tty) != 0)
        return;
    tty.c_cc[VINTR] = 3;
    tty.c_cc[VQUIT] = 28;
    tty.c_cc[VERASE] = 127;
    tty.c_cc[VKILL] = 21;
    tty.c_cc[VEOF] = 4;
    tty.c_cc[VEOL] = 0;
    tty.c_cc[VSTART] = 17;
    tty.c_cc[VSTOP] = 19;
    tty.c_cc[VSUSP] = 26;
    tty.c_line = 0;
    // Keeps only the speed, character size, stop bits and parity already set on the line, so a
    // serial console stays readable. CLOCAL then makes the line ignore modem control signals.
    tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(0, TCSANOW, &tty);
}

// The kernel reboot call, from a short-lived child that shares our memory.
void kernel_reboot(int cmd)
{
    // On Linux a halt request can end the process that makes it, and process 1 must not end, so a
    // child makes the call. It shares init's memory and therefore leaves with _exit, which runs no
    // exit handlers and flushes no stdio buffers.
    pid_t pid = vfork();
    if (pid == 0) {
        reboot(cmd);
        _exit(0);
    }
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

// Adds at the tail, so actions run in file order. An entry with the same command and terminal is
// not doubled: only its kind changes and its pid stays, which lets reload_inittab keep a running
// process attached to its line.
void new_init_action(int kind, const char *command, const char *terminal)
{
    if (kind == ASKFIRST && strcmp(terminal, vx_dev_null) == 0)
        return;
    init_action **tail = &init_action_list;
    for (init_action *a = init_action_list; a; a = a->next) {
        if (strcmp(a->command, command) == 0 && strcmp(a->terminal, terminal) == 0) {
            a->kind = kind;
            return;
        }
        tail = &a->next;
    }
    init_action *a = (init_action *)xzalloc(sizeof(init_action));
    a->kind = kind;
    safe_strncpy(a->terminal, terminal, sizeof a->terminal);
    safe_strncpy(a->command, command, sizeof a->command);
    *tail = a;
}

// Searches by address through the link that points at each node, so removing the head needs no
// special case. A pointer that is not on the list changes nothing.
void delete_init_action(init_action *victim)
{
    for (init_action **pp = &init_action_list; *pp; pp = &(*pp)->next) {
        if (*pp == victim) {
            *pp = victim->next;
            free(victim);
            return;
        }
    }
}

// Reads /etc/inittab; without it, the built-in set.
void parse_inittab()
{
    FILE *f = fopen(INITTAB, "r");
    if (!f) {
        new_init_action(CTRLALTDEL, "reboot", "");
        new_init_action(SHUTDOWN, "umount -a -r", "");
        new_init_action(RESTART, "init", "");
        new_init_action(ASKFIRST, DEFAULT_CONSOLE_SHELL, "");
        new_init_action(ASKFIRST, DEFAULT_CONSOLE_SHELL, "/dev/tty2");
        new_init_action(ASKFIRST, DEFAULT_CONSOLE_SHELL, "/dev/tty3");
        new_init_action(ASKFIRST, DEFAULT_CONSOLE_SHELL, "/dev/tty4");
        new_init_action(SYSINIT, "/etc/init.d/rcS", "");
        return;
    }
    char buf[256];
    while (fgets(buf, sizeof buf, f)) {
        char *line = buf;
        while (*line == ' ' || *line == '\t')
            line++;
        if (*line == '\0' || *line == '#')
            continue;
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = '\0';
        if (*line == '\0')
            continue;

        // id:runlevels:action:process, each ":" followed by more text.
        char *c1 = strchr(line, ':');
        // For "tty2::askfirst:-/bin/sh" the colons are at 4, 5 and 14, so the action is the 8
        // characters from 6. An empty runlevels field is accepted, and the field is not used. The
        // process is all that follows the third colon, further colons included.
        char *c2 = c1 && c1[1] ? strchr(c1 + 1, ':') : nullptr;
        char *c3 = c2 && c2[1] ? strchr(c2 + 1, ':') : nullptr;
        int kind = 0;
        if (c3 && c3[1]) {
            size_t alen = c3 - (c2 + 1);
            for (const action_name &an : action_names)
                if (strlen(an.name) == alen && strncmp(c2 + 1, an.name, alen) == 0)
                    kind = an.kind;
        }
        char terminal[32] = "";
        bool ok = kind != 0;
        // An id names a terminal, with or without the prefix: "tty2" and "/dev/tty2" both give
        // "/dev/tty2". An empty id leaves terminal empty.
        if (ok && c1 != line) {
            const char *id = line;
            size_t idlen = c1 - line;
            if (idlen >= 5 && strncmp(id, "/dev/", 5) == 0) {
                id += 5;
                idlen -= 5;
            }
            // "/dev/" takes 5 bytes and the terminating null 1, so 26 characters fill the 32 bytes
            // of terminal exactly.
            if (idlen > 26)
                ok = false;
            else
                snprintf(terminal, sizeof terminal, "/dev/%.*s", (int)idlen, id);
        }
        if (!ok) {
            message(L_LOG | L_CONSOLE, "Bad inittab entry: %s", line);
            continue;
        }
        new_init_action(kind, c3 + 1, terminal);
    }
    fclose(f);
}

// Characters that make a command a shell command line.
const char SHELL_CHARS[] = "~`!$^&*()=|\\{}[];\"'<>?";

// Returns the child's pid to init, or -1 if fork failed; the child never returns from here. It
// ends in execvp or _exit, so it can't fall back into init's main loop.
pid_t run(const init_action *a)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid < 0)
        message(L_LOG | L_CONSOLE, "Can't fork");
    if (pid != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return pid;
    }

    // The child.
    static const int reset[] = {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCONT, SIGSTOP, SIGTSTP};
    // Until execvp the child still has init's handlers, which would merely set flags in its own
    // copy of memory. With the defaults back, a SIGTERM ends a child that is waiting for Enter.
    for (int sig : reset)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A new session has no controlling terminal, which the TIOCSCTTY request below requires of its
    // caller.
    setsid();

    if (a->terminal[0]) {
        int fd = device_open(a->terminal, O_RDWR);
        if (fd < 0) {
            message(L_LOG | L_CONSOLE, "Can't open %s: %s", a->terminal, strerror(errno));
            _exit(1);
        }
        for (int i = 0; i < 3; i++)
            if (fd != i)
                dup2(fd, i);
        if (fd > 2)
            close(fd);
    }
    ioctl(0, TIOCSCTTY, 0);  // the terminal becomes the session's own
    set_sane_term();

    char *words[128];
    char cmdbuf[256 + 8];
    int n = 0;
    // A command with shell characters goes to the shell, where "exec" makes the command take over
    // the shell's process, so the pid init recorded stays right. Others are split at blanks:
    // "umount -a -r" becomes three words. The limit of 127 leaves room for the null that ends
    // words.
    if (strpbrk(a->command, SHELL_CHARS)) {
        snprintf(cmdbuf, sizeof cmdbuf, "exec %s", a->command);
        words[n++] = (char *)"/bin/sh";
        words[n++] = (char *)"-c";
        words[n++] = cmdbuf;
    } else {
        safe_strncpy(cmdbuf, a->command, sizeof cmdbuf);
        for (char *w = strtok(cmdbuf, " \t"); w && n < 127; w = strtok(nullptr, " \t"))
            words[n++] = w;
    }
    words[n] = nullptr;
    if (n == 0)
        _exit(255);

    // Reads a byte at a time, so nothing typed after the newline is taken from the command. End of
    // input or a read error also ends the wait, and the command then runs.
    if (a->kind == ASKFIRST) {
        static const char ask[] = "\nPlease press Enter to activate this console. ";
        full_write(STDOUT_FILENO, ask, sizeof ask - 1);
        char c;
        while (safe_read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
    }

    // A leading "-" is the usual mark of a login shell: "-/bin/sh" runs /bin/sh but passes
    // "-/bin/sh" as its argv[0].
    const char *prog = words[0][0] == '-' ? words[0] + 1 : words[0];
    execvp(prog, words);
    message(L_LOG | L_CONSOLE, "Cannot run '%s': %s", prog, strerror(errno));
    _exit(255);
}

void check_signals();

// Waits for one child while still serving signals: the handlers interrupt waitpid, and
// check_signals acts before the wait resumes. A pid of 0 or less, as after a failed fork, returns
// at once; waitpid would take it to mean a group or any child.
void waitfor(pid_t pid)
{
    if (pid <= 0)
        return;
    for (;;) {
        pid_t r = waitpid(pid, nullptr, 0);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        check_signals();
    }
}

// Runs the actions of the kinds given, in list order.
void run_actions(int kinds)
{
    init_action *next;
    for (init_action *a = init_action_list; a; a = next) {
        // Taken first because the action may be freed below.
        next = a->next;
        if (!(a->kind & kinds))
            continue;
        // These kinds run one at a time, each finished before the next starts, and are then
        // dropped from the list. ONCE is dropped without waiting, while respawn and askfirst
        // entries stay so that they can be started again.
        if (a->kind & (SYSINIT | WAIT | CTRLALTDEL | SHUTDOWN | RESTART)) {
            waitfor(run(a));
            delete_init_action(a);
        } else if (a->kind & ONCE) {
            run(a);
            delete_init_action(a);
        } else if (a->pid == 0) {  // respawn, askfirst
            a->pid = run(a);
        }
    }
}

void block_stop_signals(int how)
{
    static const int sigs[] = {SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGCONT, SIGSTOP, SIGTSTP};
    sigset_t set;
    sigemptyset(&set);
    for (int s : sigs)
        sigaddset(&set, s);
    sigprocmask(how, &set, nullptr);
}

// Steps shared by halting and restarting: shutdown actions, then every
// process is asked to end and then killed.
void shutdown_system()
{
    run_actions(SHUTDOWN);
    block_stop_signals(SIG_BLOCK);
    message(L_LOG | L_CONSOLE, "The system is going down NOW!");
    // From here Ctrl-Alt-Del makes the kernel reboot at once, a way out if the shutdown hangs
    // while init's own signals are blocked.
    kernel_reboot(RB_ENABLE_CAD);

    message(L_LOG, "Sending SIG%s to all processes", "TERM");
    // On Linux a pid of -1 reaches all processes the caller may signal except process 1 and the
    // caller, so init survives both rounds. The second between them lets processes end by
    // themselves before SIGKILL.
    kill(-1, SIGTERM);
    sync();
    sleep(1);

    message(L_LOG, "Sending SIG%s to all processes", "KILL");
    kill(-1, SIGKILL);
    sync();
    sleep(1);
}

// The signal numbers match those halt_main sends: SIGUSR1 halts, SIGUSR2 powers off, and SIGTERM,
// the remaining case, reboots. It pauses forever after the request because the kernel panics if
// process 1 exits.
VX_NORETURN void halt_reboot_pwoff(int sig)
{
    shutdown_system();
    const char *what = "reboot";
    int cmd = RB_AUTOBOOT;
    if (sig == SIGUSR1) {
        what = "halt";
        cmd = RB_HALT_SYSTEM;
    } else if (sig == SIGUSR2) {
        what = "poweroff";
        cmd = RB_POWER_OFF;
    }
    message(L_LOG, "Requesting system %s", what);
    sleep(2);
    kernel_reboot(cmd);
    for (;;)
        pause();
}

// Replaces init by the restart command under the same process id. Without such an action it
// returns before anything is shut down; once the shutdown is done, a failure halts the system, as
// nothing is left to go back to.
void exec_restart_action()
{
    init_action *a = init_action_list;
    while (a && a->kind != RESTART)
        a = a->next;
    if (!a)
        return;
    shutdown_system();
    // The signal mask survives execvp, so the new program would otherwise start with these signals
    // blocked.
    block_stop_signals(SIG_UNBLOCK);
    if (a->terminal[0]) {
        int fd = device_open(a->terminal, O_RDWR);
        if (fd < 0) {
            kernel_reboot(RB_HALT_SYSTEM);
            for (;;)
                pause();
        }
        for (int i = 0; i < 3; i++)
            if (fd != i)
                dup2(fd, i);
        if (fd > 2)
            close(fd);
    }
    set_sane_term();
    char *args[] = {a->command, nullptr};
    execvp(a->command, args);
    message(L_LOG | L_CONSOLE, "Cannot run '%s': %s", a->command, strerror(errno));
    sleep(2);
    kernel_reboot(RB_HALT_SYSTEM);
    for (;;)
        pause();
}

void reload_inittab()
{
    message(L_LOG, "reloading %s", INITTAB);
    // Marks every entry as ONCE; parsing then restores the kind of those still in the file. A
    // respawn entry that was removed while its process runs stays as ONCE: the process is left
    // alone, but the main loop does not start it again.
    for (init_action *a = init_action_list; a; a = a->next)
        a->kind = ONCE;
    parse_inittab();
    init_action *next;
    for (init_action *a = init_action_list; a; a = next) {
        next = a->next;
        // Also drops the once, wait and sysinit lines just read, so a reload does not repeat
        // start-up work. New askfirst entries wait for the main loop.
        if ((a->kind & (ONCE | WAIT | SYSINIT)) && a->pid == 0)
            delete_init_action(a);
    }
    run_actions(RESPAWN);
}

// Acts on the signals that arrived.
void check_signals()
{
    if (got_halt_signal)
        halt_reboot_pwoff(got_halt_signal);
    if (got_restart) {
        // Cleared before the work, so that a signal arriving meanwhile is kept for the next check.
        got_restart = 0;
        exec_restart_action();
    }
    if (got_ctrlaltdel) {
        got_ctrlaltdel = 0;
        run_actions(CTRLALTDEL);
    }
    if (got_reload) {
        got_reload = 0;
        reload_inittab();
    }
}

void on_halt_signal(int sig)
{
    got_halt_signal = sig;
}

void on_hangup(int)
{
    if (startup_done)
        got_reload = 1;
    else
        got_restart = 1;
}

void on_quit(int)
{
    got_restart = 1;
}

void on_interrupt(int)
{
    got_ctrlaltdel = 1;
}

void on_cont(int)
{
    got_cont = 1;
}

// Stop and terminal stop: wait here, keeping init's state, until continued.
void on_stop(int)
{
    int saved = errno;
    got_cont = 0;
    // The one-second sleep bounds the delay if SIGCONT arrives between the test and the sleep.
    while (!got_cont)
        sleep(1);
    got_cont = 0;
    errno = saved;
}

void install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    // The empty mask lets on_cont run inside on_stop; with SIGCONT blocked there, the loop would
    // not end.
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);  // no automatic restart: waits return
}

void console_init()
{
    const char *console = getenv("CONSOLE");
    if (!console)
        console = getenv("console");
    if (console) {
        int fd = open(console, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            // Children read the console: blocking reads from here on.
            fcntl(fd, F_SETFL, O_RDWR);
            for (int i = 0; i < 3; i++)
                dup2(fd, i);
            // Closes the opened descriptor and whatever lies between: for fd 5 that is 3, 4 and 5,
            // and for fd 2 or less nothing.
            for (int i = 3; i <= fd; i++)
                close(i);
        }
    }
    struct serial_struct sr;
    // This request succeeds only on a serial line. There "linux", the type of the kernel's own
    // console, is replaced by vt102, while another TERM is kept.
    if (ioctl(0, TIOCGSERIAL, &sr) == 0) {
        const char *term = getenv("TERM");
        if (!term || strcmp(term, "linux") == 0)
            putenv((char *)"TERM=vt102");
        log_fd = -2;  // log to standard error only
    } else if (!getenv("TERM")) {
        putenv((char *)"TERM=linux");
    }
}

}  // namespace

int init_main(int argc, char **argv)
{
    (void)argc;
    // Process 1 takes the hangup as a request to reread its table, or to restart if it is still
    // starting up.
    if (argv[1] && strcmp(argv[1], "-q") == 0)
        return kill(1, SIGHUP);
    if (getpid() != 1 && !strstr(applet_name, "linuxrc"))
        vx_show_usage();

    die_sleep = 30 * 24 * 60 * 60;
    install(SIGHUP, on_hangup);
    install(SIGQUIT, on_quit);
    install(SIGUSR1, on_halt_signal);
    install(SIGUSR2, on_halt_signal);
    install(SIGTERM, on_halt_signal);
    install(SIGINT, on_interrupt);
    install(SIGCONT, on_cont);
    install(SIGSTOP, on_stop);
    install(SIGTSTP, on_stop);

    // The kernel now sends SIGINT to process 1 on Ctrl-Alt-Del instead of rebooting, which lets
    // on_interrupt request the ctrlaltdel actions.
    kernel_reboot(RB_DISABLE_CAD);
    console_init();
    set_sane_term();
    xchdir("/");
    setsid();
    putenv((char *)"HOME=/");
    putenv((char *)vx_PATH_root_path);
    putenv((char *)"SHELL=/bin/sh");
    putenv((char *)"USER=root");

    if (argv[1]) {
        // setenv copies the value, which matters because argv[1] is overwritten with zeros below.
        setenv("RUNLEVEL", argv[1], 1);
    }
    if (argv[1] && (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0 || strcmp(argv[1], "1") == 0))
        new_init_action(ASKFIRST, DEFAULT_CONSOLE_SHELL, "");
    else
        parse_inittab();

    // Process listings show "init".
    size_t len = strlen(argv[0]);
    // Writes exactly len bytes, so it stays within the old name: "/sbin/init" becomes "init" and
    // six zeros. The arguments are wiped only now, after their last use.
    strncpy(argv[0], "init", len);
    for (int i = 1; argv[i]; i++)
        memset(argv[i], 0, strlen(argv[i]));

    run_actions(SYSINIT);
    check_signals();
    run_actions(WAIT);
    check_signals();
    run_actions(ONCE);
    startup_done = true;
    check_signals();

    for (;;) {
        run_actions(RESPAWN | ASKFIRST);
        // Limits a command that fails at once to about one restart a second.
        sleep(1);
        check_signals();
        bool first = true;
        for (;;) {
            // The first wait blocks until a child ends; later ones only collect those already
            // dead, so that all are restarted in one round. Process 1 also inherits orphans, which
            // match no action and are simply reaped.
            pid_t pid = waitpid(-1, nullptr, first ? 0 : WNOHANG);
            if (pid < 0 && errno == EINTR) {
                check_signals();
                continue;
            }
            if (pid <= 0)
                break;
            first = false;
            for (init_action *a = init_action_list; a; a = a->next) {
                if (a->pid == pid) {
                    a->pid = 0;
                    message(L_LOG, "process '%s' (pid %d) exited. Scheduling it for restart.", a->command, pid);
                }
            }
        }
        check_signals();
    }
}

// kill [-l] [-signal] process-id...  /  killall [-l] [-q] [-signal] name...
// One handler; only the first argument (after -q for killall) may be an
// option. See kill.h for the contract of the in-process entry.
#include "libvx.h"
#include "kill.h"

#include <csignal>
#include <cctype>

namespace {

constexpr int MAX_STATUS = 255;   // failure counts beyond this stay 255

// An exit status has eight bits: 256 failures would otherwise come out as 0, which means success.
int count_status(unsigned errors)
{
    return errors > MAX_STATUS ? MAX_STATUS : int(errors);
}

// kill -l [signal...]: names for numbers, numbers for names.
int list_signals(char **args)
{
    if (!*args) {
        print_signames();
        return 0;
    }
    for (; *args; args++) {
        const char *arg = *args;
        if (isdigit((unsigned char)arg[0])) {
            unsigned long n = vx_strtoul(arg, nullptr, 10);
            if (errno != 0) {
                vx_error_msg("unknown signal '%s'", arg);
                return 1;
            }
            // Keeping the low seven bits also accepts the status a shell reports for a killed
            // process: 143 & 127 is 15, the number of SIGTERM.
            puts(get_signame(int(n & 127)));
        } else {
            int signo = get_signum(arg);
            if (signo < 0) {
                vx_error_msg("unknown signal '%s'", arg);
                return 1;
            }
            printf("%d\n", signo);
        }
    }
    return 0;
}

// Returns the number of operands that failed; a bad one does not stop the rest.
unsigned kill_pids(char **args, int signo)
{
    unsigned errors = 0;
    for (; *args; args++) {
        const char *arg = *args;
        // The shell turns a job into " -PGID": the blank keeps it an operand.
        if (*arg == ' ')
            arg++;
        // Signed, because a negative number names a process group: " -57" loses its blank and
        // signals group 57.
        long pid = vx_strtol(arg, nullptr, 10);
        if (errno != 0) {
            vx_error_msg("bad pid '%s'", arg);
            errors++;
            continue;
        }
        if (kill(pid_t(pid), signo) != 0) {
            vx_perror_msg("cannot kill pid %d", int(pid));
            errors++;
        }
    }
    return errors;
}

// The pid list ends with 0, so a 0 in front means no match and counts as one failure. quiet
// silences the messages but not the count.
unsigned kill_names(char **args, int signo, bool quiet)
{
    unsigned errors = 0;
    pid_t self = getpid();
    for (; *args; args++) {
        pid_t *pids = find_pid_by_name(*args);
        if (pids[0] == 0) {
            errors++;
            if (!quiet)
                vx_error_msg("%s: no process killed", *args);
        }
        for (pid_t *p = pids; *p; p++) {
            // Keeps the command from ending itself before it has reached the remaining processes.
            if (*p == self)
                continue;
            if (kill(*p, signo) != 0) {
                errors++;
                if (!quiet)
                    vx_perror_msg("cannot kill pid %u", unsigned(*p));
            }
        }
        free(pids);
    }
    return errors;
}

int kill_run(char **argv, bool inprocess)
{
    const char *name = argv[0] ? argv[0] : "";
    size_t len = strlen(name);
    // In "killall" the third character from the end is 'a'; in "kill" it is 'i'. The length test
    // keeps the index inside shorter names.
    bool killall = len >= 3 && name[len - 3] == 'a';
    bool quiet = false;
    int signo = SIGTERM;

    char **args = argv + 1;
    if (!*args) {
        vx_error_msg("you need to specify whom to kill");
        return 1;
    }
    if (strcmp(*args, "-l") == 0) {
        int status = list_signals(args + 1);
        fflush(stdout);
        return status;
    }
    if (killall && strcmp(*args, "-q") == 0) {
        quiet = true;
        args++;
        if (!*args) {
            if (!inprocess)
                vx_show_usage();
            vx_error_msg("you need to specify whom to kill");
            return 1;
        }
    }
    // Only one word is taken as the signal, so in "kill -TERM -57" the second is an operand and
    // means group 57. The signal is resolved before anything is sent, so a bad name leaves all
    // processes untouched.
    if (**args == '-') {
        const char *signame = *args + 1;
        signo = get_signum(signame);
        if (signo < 0) {
            vx_error_msg("bad signal name '%s'", signame);
            return 1;
        }
        args++;
        if (!*args) {
            vx_error_msg("you need to specify whom to kill");
            return 1;
        }
    }
    unsigned errors = killall ? kill_names(args, signo, quiet) : kill_pids(args, signo);
    return count_status(errors);
}

}  // namespace

int kill_main(int, char **argv)
{
    return kill_run(argv, false);
}

int kill_main_inprocess(int, char **argv)
{
    return kill_run(argv, true);
}

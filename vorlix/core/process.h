// Process-level services: signal names, a microsecond clock, a poll that
// survives signals, starting a child program and collecting its status,
// and the two steps of detaching that zcip takes.
#pragma once

#include <cstdint>

#include <poll.h>
#include <sys/types.h>

// ---- Signal names ----------------------------------------------------------

// "15", "TERM", "term", "SIGTERM" and "sigterm" all give SIGTERM; "EXIT" and
// "0" give 0. A decimal number is returned as it is, unchecked. -1 if the
// name is unknown.
int get_signum(const char *name);
// The name ("TERM", no "SIG") of signals 0..31 that have one; otherwise the
// number in decimal, in the static buffer of itoa().
const char *get_signame(int number);
// The names of signals 1..31, one per line, on standard output.
void print_signames();

// ---- Time and polling ------------------------------------------------------

// Microseconds of the monotonic clock: for intervals only, unaffected by
// changes of the system time.
uint64_t monotonic_us();
// poll() repeated while interrupted (EINTR) or short of memory (ENOMEM),
// the time-out lowered by 1 ms per retry; other failures print "poll" with
// the error text and return the failure.
int safe_poll(struct pollfd *fds, nfds_t count, int timeout_ms);

// ---- Child processes -------------------------------------------------------

// Runs argv[0] (searched in PATH) with argv in a child. Returns its pid;
// -1 with errno set from the child if the program could not be started (the
// child is reaped); the negative fork result if the fork fails.
pid_t spawn(char **argv);
// Waits for `pid`: its exit status, 1000 + the signal number if a signal
// killed it, 0 otherwise; -1 for pid <= 0 or a failed wait.
int wait4pid(pid_t pid);

// Flags of vx_daemonize_or_rexec.
enum : int {
    DAEMON_CHDIR_ROOT = 1,   // change to "/" (fatal on failure)
    DAEMON_CLOSE_STDIO = 2,  // close descriptors 0, 1 and 2
};
// Only the steps the flags name: no fork, no new session.
void vx_daemonize_or_rexec(int flags);

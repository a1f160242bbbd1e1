// Time, polling and child processes.
#include "libvx.h"

#include <ctime>
#include <sys/wait.h>

uint64_t monotonic_us()
{
    // The monotonic clock, not the time of day: round-trip times and
    // time-outs must not jump when the system clock is set.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int safe_poll(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    for (;;) {
        int n = poll(fds, count, timeout_ms);
        if (n >= 0)
            return n;
        if (errno != EINTR && errno != ENOMEM) {
            vx_simple_perror_msg("poll");
            return n;
        }
        if (timeout_ms > 0)
            timeout_ms--;
    }
}

namespace {

// Written by a vfork child (which shares our memory) when its exec fails.
volatile int spawn_child_errno;

}  // namespace

pid_t spawn(char **argv)
{
    spawn_child_errno = 0;
    pid_t pid = vfork();
    if (pid < 0)
        return pid;
    if (pid == 0) {
        execvp(argv[0], argv);
        spawn_child_errno = errno;
        _exit(111);
    }
    // The child has exec'd or exited by now.
    if (spawn_child_errno != 0) {
        const int child_errno = spawn_child_errno;
        // Reap the failed child instead of leaving a zombie behind.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = child_errno;
        return -1;
    }
    return pid;
}

int wait4pid(pid_t pid)
{
    if (pid <= 0)
        return -1;
    int status;
    if (waitpid(pid, &status, 0) == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 1000 + WTERMSIG(status);
    return 0;
}

void vx_daemonize_or_rexec(int flags)
{
    if (flags & DAEMON_CHDIR_ROOT)
        xchdir("/");
    if (flags & DAEMON_CLOSE_STDIO) {
        close(0);
        close(1);
        close(2);
    }
}

// A small in-process kill used by the shell's kill builtin until the kill
// applet provides its own in-process entry: kill [-s SIG | -SIG] PID...,
// kill -l [N]. A pid argument may start with one space (" -PGID").
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

int kill_in_shell(int argc, char **argv)
{
    int sig = SIGTERM;
    int i = 1;
    if (i < argc && strcmp(argv[i], "-l") == 0) {
        if (i + 1 < argc) {
            int n = atoi(argv[i + 1]);
            if (n > 128)
                n -= 128;
            printf("%s\n", get_signame(n));
        } else {
            print_signames();
        }
        return 0;
    }
    if (i < argc && strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
        sig = get_signum(argv[i + 1]);
        i += 2;
    } else if (i < argc && argv[i][0] == '-' && argv[i][1] && !(argv[i][1] >= '0' && argv[i][1] <= '9' && 0)) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
        } else {
            sig = get_signum(argv[i] + 1);
            i++;
        }
    }
    if (sig < 0 || sig >= NSIG) {
        fprintf(stderr, "%s: bad signal name '%s'\n", "kill", argv[i - 1]);
        return 1;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: kill [-s SIG] PID...\n");
        return 1;
    }
    int status = 0;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (*a == ' ')
            a++;
        char *end;
        long pid = strtol(a, &end, 10);
        if (*a == '\0' || *end != '\0') {
            fprintf(stderr, "%s: bad pid '%s'\n", "kill", argv[i]);
            status = 1;
            continue;
        }
        if (kill((pid_t)pid, sig) < 0) {
            fprintf(stderr, "%s: can't kill pid %ld: %s\n", "kill", pid, strerror(errno));
            status = 1;
        }
    }
    fflush(stdout);
    return status;
}

}  // namespace ash

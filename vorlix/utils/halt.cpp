// halt, poweroff, reboot: ask init to stop the system, or with -f tell the
// kernel directly. The applet is chosen by the first letter of its name.
#include "libvx.h"

#include <csignal>
#include <sys/reboot.h>

int halt_main(int argc, char **argv)
{
    (void)argc;
    static const int signals[] = {SIGUSR1, SIGUSR2, SIGTERM};
    static const int kernel_cmds[] = {(int)RB_HALT_SYSTEM, (int)RB_POWER_OFF, (int)RB_AUTOBOOT};
    int which = applet_name[0] == 'h' ? 0 : applet_name[0] == 'p' ? 1 : 2;

    const char *delay;
    unsigned opt = getopt32(argv, "d:nf", &delay);
    if (opt & 1)
        sleep(xatoul(delay));
    if (!(opt & 2))
        sync();

    int rc;
    if (opt & 4) {
        rc = reboot(kernel_cmds[which]);
    } else {
        // A "linuxrc" stands in for init while the system starts, but only
        // one owned by root: anyone can name a process so.
        rc = -1;
        pid_t *pids = find_pid_by_name("linuxrc");
        if (pids[0] > 0) {
            char path[32];
            snprintf(path, sizeof path, "/proc/%u", (unsigned)pids[0]);
            struct stat st;
            if (stat(path, &st) == 0 && st.st_uid == 0)
                rc = kill(pids[0], signals[which]);
        }
        free(pids);
        if (rc != 0)
            rc = kill(1, signals[which]);
    }
    if (rc != 0)
        vx_error_msg("no");
    return rc;
}

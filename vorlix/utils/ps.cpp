// ps: one line per process: pid, user, virtual size, state, command line.
#include "libvx.h"

namespace {

constexpr unsigned PS_SCAN = SCAN_PID | SCAN_UIDGID | SCAN_COMM | SCAN_STATE | SCAN_VSZ;
static_assert(PS_SCAN == 0x631, "the facts ps shows");
constexpr int PS_LINE_WIDTH = 79;

}  // namespace

int ps_main(int, char **)
{
    puts("  PID  Uid        VSZ Stat Command");
    proc_entry *p = nullptr;
    while ((p = procps_scan(p, PS_SCAN))) {
        const char *user = get_cached_username(p->uid);
        int len;
        if (p->vsz)
            len = printf("%5u %-8s %6lu %s ", p->pid, user, p->vsz, p->state);
        else
            len = printf("%5u %-8s        %s ", p->pid, user, p->state);
        // The command line takes what is left of the line (and its NUL).
        char cmdline[PS_LINE_WIDTH + 1];
        int room = PS_LINE_WIDTH - len;
        if (room > 0) {
            read_cmdline(cmdline, room + 1, p->pid, p->comm);
            fputs(cmdline, stdout);
        }
        putchar('\n');
    }
    clear_username_cache();
    return 0;
}

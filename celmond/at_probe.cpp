// Port layout probe for data cards whose layout the USB driver does not
// know: runs inside the SIGUSR2 handler.
#include "celmond.h"
#include "platform.h"

#include <cerrno>

void celmond_parse_unknow_pid_probe(int)
{
    int saved = errno;
    CLM_LOG(1, "=celmond receive the siguser2 signal==\n");
    clm_dprintf(1, "\nfile:%s,celmond receive the siguser signal\n", "celmond");
    if (!g_sigjmp_ready)
        CLM_LOG(4, "==sigsetjmp not ready=\n");
    errno = saved;
}

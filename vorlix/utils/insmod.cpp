// insmod: load one kernel module from a file, with its parameters.
#include "libvx.h"

#include <sys/syscall.h>

int insmod_main(int argc, char **argv)
{
    (void)argc;
    if (!argv[1])
        vx_show_usage();
    const char *module = argv[1];

    // Each parameter followed by a blank; one with a blank in double quotes.
    size_t len = 1;
    for (char **a = argv + 2; *a; a++)
        len += strlen(*a) + 3;
    char *params = (char *)xmalloc(len);
    char *p = params;
    for (char **a = argv + 2; *a; a++)
        p += sprintf(p, strchr(*a, ' ') ? "\"%s\" " : "%s ", *a);
    *p = '\0';

    size_t size = 0x7fffffff;
    char *image = xmalloc_open_read_close(module, &size);
    if (syscall(SYS_init_module, image, (unsigned long)size, params) != 0) {
        const char *why;
        switch (errno) {
        case ENOENT: why = "unknown symbol in module"; break;
        case ESRCH: why = "module has wrong symbol version"; break;
        case ENOEXEC: why = "invalid module format"; break;
        case EINVAL: why = "invalid parameters"; break;
        default: why = strerror(errno);
        }
        vx_error_msg_and_die("cannot insert '%s': %s", module, why);
    }
    return 0;
}

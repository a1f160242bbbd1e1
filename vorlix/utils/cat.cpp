// cat: copies files (or standard input, "-") to standard output.
#include "fstree.h"
#include "libvx.h"

int cat_main(int, char **argv)
{
    getopt32(argv, "u");  // -u: output is unbuffered anyway
    argv += optind;
    static char dash[] = "-";
    static char *stdin_only[] = {dash, nullptr};
    if (!*argv)
        argv = stdin_only;

    int status = 0;
    for (; *argv; ++argv) {
        int fd = STDIN_FILENO;
        if (strcmp(*argv, "-") != 0) {
            fd = open_or_warn(*argv, O_RDONLY);
            if (fd < 0) {
                status = 1;
                continue;
            }
        }
        if (vx_copyfd_eof(fd, STDOUT_FILENO) < 0)
            status = 1;
        if (fd != STDIN_FILENO)
            close(fd);
    }
    return status;
}

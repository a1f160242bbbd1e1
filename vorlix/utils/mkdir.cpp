// mkdir: creates directories, with -p their parents too.
#include "fstree.h"
#include "libvx.h"

// Settles the mode once, before any directory is made, then creates the operands in turn; one that
// fails sets exit status 1 but doesn't stop the rest.
int mkdir_main(int, char **argv)
{
    enum { OPT_m = 1, OPT_p = 2 };
    const char *mode_text = nullptr;
    uint32_t opt = getopt32(argv, "m:p", &mode_text);
    argv += optind;

    // -1 means that no -m was given, a value no parsed mode has.
    long mode = -1;
    if (opt & OPT_m) {
        mode_t m = 0777;
        if (!vx_parse_mode(mode_text, &m))
            vx_error_msg_and_die("invalid mode '%s'", mode_text);
        mode = m;
    }
    int flags = (opt & OPT_p) ? FT_RECURSE : 0;

    if (!*argv)
        vx_show_usage();
    int status = 0;
    for (; *argv; ++argv)
        if (vx_make_directory(*argv, mode, flags) < 0)
            status = 1;
    return status;
}

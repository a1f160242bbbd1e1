// rm: removes files and, with -r, trees.
#include "fstree.h"
#include "libvx.h"

// Turns the option letters into FT_ flags and passes each operand to remove_file; one that is
// refused or fails sets exit status 1 and the loop goes on. Having no operands is a success with
// -f and a usage error without it.
int rm_main(int, char **argv)
{
    enum { OPT_f = 1, OPT_i = 2, OPT_R = 4, OPT_r = 8 };
    opt_complementary = "f-i:i-f";
    uint32_t opt = getopt32(argv, "fiRr");
    argv += optind;

    int flags = 0;
    if (opt & OPT_f)
        flags |= FT_FORCE;
    if (opt & OPT_i)
        flags |= FT_INTERACTIVE;
    if (opt & (OPT_R | OPT_r))
        flags |= FT_RECURSE;

    if (!*argv) {
        if (opt & OPT_f)
            return 0;
        vx_show_usage();
    }

    int status = 0;
    for (; *argv; ++argv) {
        char *copy = xstrdup(*argv);
        const char *base = vx_get_last_path_component_strip(copy);
        // Tests the last component, so a/.. is refused just like .. itself.
        bool dots = base[0] == '.' && (base[1] == '\0' || (base[1] == '.' && base[2] == '\0'));
        free(copy);
        if (dots) {
            vx_error_msg("cannot remove '.' or '..'");
            status = 1;
        } else if (remove_file(*argv, flags) < 0) {
            status = 1;
        }
    }
    return status;
}

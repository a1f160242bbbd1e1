// cp: copies files and trees. Unless -f is given an existing destination is
// replaced only after the user answered the question with yes.
#include "fstree.h"
#include "libvx.h"

int cp_main(int argc, char **argv)
{
    // Bits in option order; the first seven are copy_file's flags.
    constexpr int OPT_p = 1, OPT_d = 2, OPT_R = 4, OPT_f = 8, OPT_i = 0x10, OPT_l = 0x20,
                  OPT_s = 0x40;
    static_assert(OPT_p == FT_PRESERVE_STATUS && OPT_d == FT_DEREFERENCE && OPT_R == FT_RECURSE &&
                  OPT_f == FT_FORCE && OPT_i == FT_INTERACTIVE && OPT_l == FT_HARDLINK &&
                  OPT_s == FT_SOFTLINK, "cp's option bits are copy_file's flags");

    opt_complementary = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
    uint32_t opt = getopt32(argv, "pdRfilsarPHL");
    // Sources are followed through symbolic links unless -d (or an option
    // implying it) asks for links to be copied as links.
    int flags = (int)((opt ^ OPT_d) & 0x7f);
    if (!(flags & FT_FORCE))
        flags |= FT_INTERACTIVE;

    argc -= optind;
    argv += optind;
    const char *dest = argv[argc - 1];

    if (argc == 2) {
        struct stat st;
        int s_flags = cp_mv_stat2(argv[0], &st, (flags & FT_DEREFERENCE) ? stat : lstat);
        if (s_flags < 0)
            return 1;
        int d_flags = cp_mv_stat(dest, &st);
        if (d_flags < 0)
            return 1;
        if (!((s_flags | d_flags) & 2) ||
            ((flags & FT_RECURSE) && (s_flags & 2) && d_flags == 0))
            return copy_file(argv[0], dest, flags) < 0 ? 1 : 0;
    }

    int status = 0;
    for (int i = 0; i < argc - 1; i++) {
        char *src = xstrdup(argv[i]);
        char *target = concat_path_file(dest, vx_get_last_path_component_strip(src));
        free(src);
        if (copy_file(argv[i], target, flags) < 0)
            status = 1;
        free(target);
    }
    return status;
}

// mv: renames files, or copies and removes them across file systems.
// Unless -f is given an existing target is replaced only after a yes.
#include "fstree.h"
#include "libvx.h"

namespace {

// Passes each source to move_one, which asks about an existing target, tries rename, and only when
// the two paths lie on different file systems copies the source and then removes it. mv_main
// chooses the target: the last operand itself, or a path inside it when it is a directory or there
// are several sources. A failure sets the exit status while the remaining sources are still tried.
enum { OPT_f = 1, OPT_i = 2 };

// 0 moved or skipped on purpose, 1 failed.
int move_one(const char *source, const char *target, uint32_t opt)
{
    struct stat st;
    int d_flags = cp_mv_stat2(target, &st, lstat);
    if (d_flags < 0)
        return 1;

    if (d_flags && !(opt & OPT_f) &&
        ((access(target, W_OK) < 0 && isatty(STDIN_FILENO)) || (opt & OPT_i))) {
        char *q = xasprintf("mv: overwrite '%s'? ", target);
        ssize_t w = full_write(STDERR_FILENO, q, strlen(q));
        bool wrote = w == (ssize_t)strlen(q);
        free(q);
        if (!wrote)
            return 1;
        if (!vx_ask_confirmation())
            return 0;
    }

    if (rename(source, target) == 0)
        return 0;
    // EXDEV, two different file systems, is the one failure that copying can get round; other
    // errors are final.
    if (errno != EXDEV) {
        vx_perror_msg("cannot rename '%s'", source);
        return 1;
    }

    int s_flags = cp_mv_stat2(source, &st, lstat);
    if (s_flags <= 0) {
        if (s_flags == 0) {
            errno = ENOENT;
            vx_perror_msg("cannot rename '%s'", source);
        }
        return 1;
    }
    // Within one file system rename checks these type rules itself; the copy path must do it
    // before the target is removed.
    if (d_flags) {
        if ((d_flags & 2) && !(s_flags & 2)) {
            vx_error_msg("cannot overwrite %sdirectory with %sdirectory", "", "non-");
            return 1;
        }
        if (!(d_flags & 2) && (s_flags & 2)) {
            vx_error_msg("cannot overwrite %sdirectory with %sdirectory", "non-", "");
            return 1;
        }
        if (unlink(target) < 0) {
            vx_perror_msg("cannot remove '%s'", target);
            return 1;
        }
    }
    // The source goes only once its copy is complete.
    if (copy_file(source, target, FT_PRESERVE_STATUS | FT_RECURSE) < 0)
        return 1;
    if (remove_file(source, FT_RECURSE | FT_FORCE) < 0)
        return 1;
    return 0;
}

} // namespace

int mv_main(int argc, char **argv)
{
    opt_complementary = "-2:f-i:i-f";
    uint32_t opt = getopt32(argv, "fi");
    // Asking is the default, so leaving out -f acts like giving -i.
    if (!(opt & OPT_f))
        opt |= OPT_i;
    argc -= optind;
    argv += optind;
    const char *dest = argv[argc - 1];

    struct stat st;
    // 3 stands for an existing directory, 2 being the directory bit; with any other result the
    // operand is itself the new name.
    if (argc == 2 && cp_mv_stat(dest, &st) != 3)
        return move_one(argv[0], dest, opt);

    int status = 0;
    for (int i = 0; i < argc - 1; i++) {
        // The last component is taken from a copy, so move_one gets the operand as typed.
        char *src = xstrdup(argv[i]);
        char *target = concat_path_file(dest, vx_get_last_path_component_strip(src));
        free(src);
        status |= move_one(argv[i], target, opt);
        free(target);
    }
    return status;
}

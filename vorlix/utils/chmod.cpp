// chmod: changes permission bits, with -R through whole trees (symbolic
// links inside a tree are left alone).
#include "fstree.h"
#include "libvx.h"

namespace {

int change_mode(const char *path, struct stat *st, void *mode_text, int depth)
{
    if (S_ISLNK(st->st_mode)) {
        if (depth > 0)
            return 1;
    }
    struct stat target;
    if (depth == 0) {
        if (stat(path, &target) < 0) {
            vx_simple_perror_msg(path);
            return 0;
        }
        st = &target;
    }
    mode_t mode = st->st_mode;
    if (!vx_parse_mode((const char *)mode_text, &mode))
        vx_error_msg_and_die("invalid mode: %s", (const char *)mode_text);
    if (chmod(path, mode & 07777) < 0) {
        vx_simple_perror_msg(path);
        return 0;
    }
    return 1;
}

} // namespace

int chmod_main(int, char **argv)
{
    // A mode such as "-w" would look like an option: hide its "-" from the
    // parser for the time being.
    char *mode_arg = nullptr;
    for (char **a = argv + 1; *a; ++a) {
        char *s = *a;
        if (s[0] != '-')
            break;
        if (s[1] == '\0' || s[1] == '-' || s[1] == 'R')
            continue;
        mode_arg = s;
        s[0] = 'a';
        break;
    }
    opt_complementary = "-2";
    uint32_t opt = getopt32(argv, "R");
    if (mode_arg)
        mode_arg[0] = '-';
    argv += optind;

    const char *mode_text = *argv++;
    unsigned walk = (opt & 1) ? WALK_RECURSE : 0;
    int status = 0;
    for (; *argv; ++argv)
        if (!recursive_action(*argv, walk, change_mode, change_mode, (void *)mode_text, 0))
            status = 1;
    return status;
}

// ln: makes hard or symbolic links, optionally replacing or backing up what
// is in the way.
#include "fstree.h"
#include "libvx.h"

int ln_main(int argc, char **argv)
{
    enum { OPT_s = 1, OPT_f = 2, OPT_n = 4, OPT_b = 8, OPT_S = 0x10 };
    const char *suffix = "~";
    uint32_t opt = getopt32(argv, "sfnbS:", &suffix);
    argc -= optind;
    argv += optind;
    if (argc == 0)
        vx_show_usage();

    char *last = argv[argc - 1];
    bool own_last = argc == 1;
    // A single operand is linked under its own last component in the current directory: "ln -s
    // /usr/bin/vi" makes "vi". Setting argc to 2 gives the loop one round, which reads only
    // argv[0].
    if (own_last) {
        char *copy = xstrdup(last);
        last = xstrdup(vx_get_last_path_component_strip(copy));
        free(copy);
        argc = 2;
    }

    int status = 0;
    for (int i = 0; i < argc - 1; i++) {
        const char *target = argv[i];
        char *link_name = last;
        // Inside a directory the link takes the target's last component: "ln a/b dir" makes
        // "dir/b".
        if (is_directory(last, !(opt & OPT_n), nullptr)) {
            char *copy = xstrdup(target);
            link_name = concat_path_file(last, vx_get_last_path_component_strip(copy));
            free(copy);
        }

        struct stat st;
        // A symbolic link may point at nothing, but a hard link needs an existing target. lstat
        // also accepts a dangling symbolic link as that target.
        if (!(opt & OPT_s) && stat(target, &st) < 0 && lstat(target, &st) < 0) {
            vx_simple_perror_msg(target);
            status = 1;
            goto next;
        }

        if (opt & OPT_b) {
            char *backup = xasprintf("%s%s", link_name, suffix);
            int r = rename(link_name, backup);
            free(backup);
            if (r < 0 && errno != ENOENT) {
                // Without its backup the old file is kept in place.
                vx_simple_perror_msg(link_name);
                status = 1;
                goto next;
            }
            // rename does nothing, yet succeeds, when both names are already links to the same
            // file; the old name must then be removed here.
            unlink(link_name);
        } else if (opt & OPT_f) {
            unlink(link_name);
        }

        if (((opt & OPT_s) ? symlink(target, link_name) : link(target, link_name)) < 0) {
            vx_simple_perror_msg(link_name);
            status = 1;
        }
    next:
        // Frees only the path built in this round, since last serves every target.
        if (link_name != last)
            free(link_name);
    }
    if (own_last)
        free(last);
    return status;
}

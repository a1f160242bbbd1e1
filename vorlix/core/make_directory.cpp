// vx_make_directory: creates a directory, and on request its parents.
#include "fstree.h"

#include "libvx.h"

int vx_make_directory(char *path, long mode, int flags)
{
    mode_t mask = umask(0);
    // Parents made on the way must stay usable by their owner.
    umask(mode == -1 ? mask : (mask & ~(mode_t)0300));

    char *s = path;
    for (;;) {
        char saved = '\0';
        if (flags & FT_RECURSE) {
            // Cut after the next run of "/" characters (the leading one too).
            while (*s == '/')
                ++s;
            while (*s && *s != '/')
                ++s;
            char *end = s;
            while (*end == '/')
                ++end;
            // A run of slashes at the very end belongs to the last component.
            if (*end == '\0')
                s = end;
            saved = *s;
            *s = '\0';
        }

        if (mkdir(path, 0777) < 0) {
            int err = errno;
            struct stat st;
            if (err != EEXIST || !(flags & FT_RECURSE) || stat(path, &st) < 0 ||
                !S_ISDIR(st.st_mode)) {
                umask(mask);
                errno = err;
                vx_perror_msg("cannot %s directory '%s'", "create", path);
                if (saved)
                    *s = saved;
                return -1;
            }
            if (!saved) {
                // An existing final directory keeps its permissions.
                umask(mask);
                return 0;
            }
        }
        if (!saved)
            break;
        *s = saved;
    }

    umask(mask);
    mode_t perms = mode == -1 ? (0777 & ~mask) : (mode_t)mode;
    if (chmod(path, perms) < 0) {
        vx_perror_msg("cannot %s directory '%s'", "set permissions of", path);
        return -1;
    }
    return 0;
}

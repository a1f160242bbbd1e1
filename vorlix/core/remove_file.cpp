// remove_file: removes a file or, recursively, a tree, asking first where
// the flags or a write-protected file on an interactive run say so.
#include "fstree.h"

#include "libvx.h"

namespace {

// The question "APPLET: WHAT 'PATH'? " on standard error; true for yes.
bool ask(const char *what, const char *path)
{
    char *q = xasprintf("%s: %s '%s'? ", applet_name, what, path);
    full_write(STDERR_FILENO, q, strlen(q));
    free(q);
    return vx_ask_confirmation() != 0;
}

// Interactive mode is tested first and therefore wins over FT_FORCE. Otherwise a question needs
// all of: no force, not a link, no write access, and a terminal on standard input, so scripts are
// not held up. Links are exempt because access() would judge the target, not the link.
bool must_ask(const char *path, int flags, bool is_link)
{
    if (flags & FT_INTERACTIVE)
        return true;
    return !(flags & FT_FORCE) && !is_link && access(path, W_OK) < 0 && isatty(STDIN_FILENO);
}

} // namespace

int remove_file(const char *path, int flags)
{
    struct stat st;
    // lstat, so that a link to a directory is unlinked itself and its target is not descended
    // into.
    if (lstat(path, &st) < 0) {
        if (errno != ENOENT) {
            vx_perror_msg("cannot stat '%s'", path);
            return -1;
        }
        if (flags & FT_FORCE)
            return 0;
        vx_perror_msg("cannot remove '%s'", path);
        return -1;
    }

    if (S_ISDIR(st.st_mode)) {
        if (!(flags & FT_RECURSE)) {
            vx_error_msg("%s: is a directory", path);
            return -1;
        }
        // Declining returns 0, not an error. The parent then carries on, and its own rmdir fails
        // because this directory is still there.
        if (must_ask(path, flags, false) && !ask("descend into directory", path))
            return 0;
        DIR *dir = opendir(path);
        if (!dir)
            return -1;
        int status = 0;
        while (struct dirent *d = readdir(dir)) {
            char *sub = concat_subpath_file(path, d->d_name);
            if (!sub)
                continue;
            // One failure is remembered in status while the remaining entries are still removed.
            if (remove_file(sub, flags) < 0)
                status = -1;
            free(sub);
        }
        if (closedir(dir) < 0) {
            vx_perror_msg("cannot close '%s'", path);
            return -1;
        }
        // Only FT_INTERACTIVE asks this second time; a write-protected directory without it was
        // asked about once, before the descent.
        if ((flags & FT_INTERACTIVE) && !ask("remove directory", path))
            return status;
        if (rmdir(path) < 0) {
            vx_perror_msg("cannot remove '%s'", path);
            return -1;
        }
        return status;
    }

    if (must_ask(path, flags, S_ISLNK(st.st_mode)) && !ask("remove", path))
        return 0;
    if (unlink(path) < 0) {
        vx_perror_msg("cannot remove '%s'", path);
        return -1;
    }
    return 0;
}

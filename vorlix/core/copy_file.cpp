// copy_file: copies one file or a whole tree, with links, special files and
// (on request) times, owner and permissions.
#include "fstree.h"

#include "libvx.h"

namespace {

// The prompt "APPLET: overwrite 'PATH'? " on standard error, then the
// answer. false if the answer is no.
bool ask_overwrite(const char *path)
{
    char *q = xasprintf("%s: overwrite '%s'? ", applet_name, path);
    full_write(STDERR_FILENO, q, strlen(q));
    free(q);
    return vx_ask_confirmation() != 0;
}

// Makes room for a new dest after a failed creation: asks first with
// FT_INTERACTIVE, then unlinks. 1: try again; 0: the user said no; -1:
// failure reported. -2: there is nothing to remove (dest does not exist),
// so the caller reports the failure of its own creation.
int ask_and_unlink(const char *dest, int flags)
{
    int saved = errno;
    struct stat st;
    if (lstat(dest, &st) < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        errno = saved;
        return -2;
    }
    if ((flags & FT_INTERACTIVE) && !ask_overwrite(dest))
        return 0;
    if (unlink(dest) < 0) {
        vx_perror_msg("cannot remove '%s'", dest);
        return -1;
    }
    return 1;
}

void cannot_preserve(const char *what, const char *dest)
{
    vx_perror_msg("cannot preserve %s of '%s'", what, dest);
}

// Times, then owner and group, then the permission bits (set-id bits are
// dropped if the owner could not be set).
void preserve_status(const char *dest, const struct stat *src)
{
    struct timespec times[2] = {src->st_atim, src->st_mtim};
    if (utimensat(AT_FDCWD, dest, times, 0) < 0)
        cannot_preserve("times", dest);
    mode_t mode = src->st_mode & 07777;
    if (lchown(dest, src->st_uid, src->st_gid) < 0) {
        cannot_preserve("ownership", dest);
        mode &= ~(S_ISUID | S_ISGID);
    }
    if (chmod(dest, mode) < 0)
        cannot_preserve("permissions", dest);
}

// *walked is set once the directory exists and its contents were tried:
// from then on the status is preserved whatever the result.
int copy_directory(const char *source, const char *dest, int flags, const struct stat *src,
                   bool dest_exists, const struct stat *dst, bool *walked)
{
    if (!(flags & FT_RECURSE)) {
        vx_error_msg("omitting directory '%s'", source);
        return -1;
    }
    if (is_in_ino_dev_hashtable(src)) {
        vx_error_msg("recursion detected, omitting directory '%s'", source);
        return -1;
    }

    struct stat made;
    mode_t saved_mask = umask(0);
    if (dest_exists) {
        umask(saved_mask);
        if (!S_ISDIR(dst->st_mode)) {
            vx_error_msg("target '%s' is not a directory", dest);
            return -1;
        }
        made = *dst;
    } else {
        // Only the permission bits at first; the special bits follow the
        // owner when status is preserved.
        mode_t mode = src->st_mode & 0777;
        if (!(flags & FT_PRESERVE_STATUS))
            mode &= ~saved_mask;
        int r = mkdir(dest, mode | S_IRWXU);
        umask(saved_mask);
        if (r < 0) {
            vx_perror_msg("cannot create directory '%s'", dest);
            return -1;
        }
        if (lstat(dest, &made) < 0) {
            vx_perror_msg("cannot stat '%s'", dest);
            return -1;
        }
    }
    add_to_ino_dev_hashtable(&made, dest);

    *walked = true;
    int status = 0;
    DIR *dir = opendir(source);
    if (!dir)
        return -1;
    while (struct dirent *d = readdir(dir)) {
        char *sub_src = concat_subpath_file(source, d->d_name);
        if (!sub_src)
            continue;
        char *sub_dst = concat_path_file(dest, d->d_name);
        if (copy_file(sub_src, sub_dst, flags) < 0)
            status = -1;
        free(sub_src);
        free(sub_dst);
    }
    closedir(dir);

    if (!dest_exists && chmod(dest, src->st_mode & 0777 & ~saved_mask) < 0)
        cannot_preserve("permissions", dest);
    return status;
}

int make_link(const char *source, const char *dest, int flags)
{
    auto link_once = [&] {
        return (flags & FT_SOFTLINK) ? symlink(source, dest) : link(source, dest);
    };
    if (link_once() == 0)
        return 0;
    int r = ask_and_unlink(dest, flags);
    if (r == 0 || r == -1)
        return r;
    if (r == 1 && link_once() == 0)
        return 0;
    vx_perror_msg("cannot create link '%s'", dest);
    return -1;
}

int copy_regular(const char *source, const char *dest, int flags, const struct stat *src,
                 bool dest_exists, const struct stat *dst)
{
    int src_fd = open_or_warn(source, O_RDONLY);
    if (src_fd < 0)
        return -1;

    // O_NOFOLLOW: a symbolic link put in place of dest after the status
    // check is not followed; the open then fails and the link is replaced.
    mode_t perms = src->st_mode & 0777;
    int oflags = O_WRONLY | O_CREAT | O_NOFOLLOW;
    if (!dest_exists || (flags & (FT_INTERACTIVE | FT_RECURSE)) || S_ISLNK(dst->st_mode))
        oflags |= O_EXCL;
    else
        oflags |= O_TRUNC;
    int dst_fd = open(dest, oflags, perms);
    if (dst_fd < 0) {
        int r = ask_and_unlink(dest, flags);
        if (r == 0 || r == -1) {
            close(src_fd);
            return r;
        }
        if (r == -2) {
            vx_perror_msg("can't open '%s'", dest);
            close(src_fd);
            return -1;
        }
        dst_fd = open3_or_warn(dest, O_WRONLY | O_CREAT | O_EXCL, perms);
        if (dst_fd < 0) {
            close(src_fd);
            return -1;
        }
    }

    int status = 0;
    if (vx_copyfd_eof(src_fd, dst_fd) < 0)
        status = -1;
    if (close(dst_fd) < 0) {
        vx_perror_msg("cannot close '%s'", dest);
        status = -1;
    }
    close(src_fd);
    return status;
}

} // namespace

int copy_file(const char *source, const char *dest, int flags)
{
    struct stat src, dst;
    int status = 0;

    int r = (flags & FT_DEREFERENCE) ? stat(source, &src) : lstat(source, &src);
    if (r < 0) {
        if (flags & (FT_HARDLINK | FT_SOFTLINK))
            return make_link(source, dest, flags);
        vx_perror_msg("cannot stat '%s'", source);
        return -1;
    }

    bool dest_exists = true;
    if (lstat(dest, &dst) < 0) {
        if (errno != ENOENT) {
            vx_perror_msg("cannot stat '%s'", dest);
            return -1;
        }
        dest_exists = false;
    } else if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        vx_error_msg("'%s' and '%s' are the same file", source, dest);
        return -1;
    }

    if (S_ISDIR(src.st_mode)) {
        bool walked = false;
        status = copy_directory(source, dest, flags, &src, dest_exists, &dst, &walked);
        if (!walked)
            return status;
    } else if (flags & (FT_HARDLINK | FT_SOFTLINK)) {
        return make_link(source, dest, flags);
    } else if (S_ISREG(src.st_mode)) {
        status = copy_regular(source, dest, flags, &src, dest_exists, &dst);
    } else {
        if (dest_exists) {
            errno = EEXIST;
            r = ask_and_unlink(dest, flags);
            if (r == 0 || r == -1)
                return r;
        }
        if (S_ISCHR(src.st_mode) || S_ISBLK(src.st_mode) || S_ISFIFO(src.st_mode) ||
            S_ISSOCK(src.st_mode)) {
            if (mknod(dest, (src.st_mode & S_IFMT) | (src.st_mode & 0777), src.st_rdev) < 0) {
                vx_perror_msg("cannot create '%s'", dest);
                return -1;
            }
        } else if (S_ISLNK(src.st_mode)) {
            char *target = xmalloc_readlink_or_warn(source);
            if (!target)
                return -1;
            r = symlink(target, dest);
            free(target);
            if (r < 0) {
                vx_perror_msg("cannot create symlink '%s'", dest);
                return -1;
            }
            if ((flags & FT_PRESERVE_STATUS) && lchown(dest, src.st_uid, src.st_gid) < 0)
                cannot_preserve("ownership", dest);
            return 0;
        } else {
            vx_error_msg("unrecognized file '%s' with mode %x", source, (unsigned)src.st_mode);
            return -1;
        }
    }

    if (flags & FT_PRESERVE_STATUS)
        preserve_status(dest, &src);
    return status;
}

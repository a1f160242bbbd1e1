// recursive_action: calls a file action and a directory action for a path
// and, on request, for everything below it.
#include "fstree.h"

#include "libvx.h"

// Walks a tree depth-first by calling itself with depth + 1 for each entry and handing each path
// to one of the two actions. A failure below makes the result 0 but does not stop the siblings
// from being visited.
int recursive_action(const char *path, unsigned flags, walk_action file_action,
                     walk_action dir_action, void *user_data, int depth)
{
    struct stat st;
    // With WALK_FOLLOW_TOP_LINKS alone, links met at depth 1 and below are seen by lstat as links,
    // so they go to file_action and are not descended into.
    bool follow = (flags & WALK_FOLLOW_LINKS) || (depth == 0 && (flags & WALK_FOLLOW_TOP_LINKS));
    if ((follow ? stat(path, &st) : lstat(path, &st)) < 0) {
        vx_simple_perror_msg(path);
        return 0;
    }

    if (!S_ISDIR(st.st_mode))
        return file_action ? file_action(path, &st, user_data, depth) : 1;
    if (!(flags & WALK_RECURSE))
        return dir_action ? dir_action(path, &st, user_data, depth) : 1;

    if (!(flags & WALK_DIRS_LAST) && dir_action) {
        int r = dir_action(path, &st, user_data, depth);
        if (r == WALK_FAIL) {
            vx_simple_perror_msg(path);
            return 0;
        }
        // A skipped directory counts as success and is never opened.
        if (r == WALK_SKIP)
            return 1;
    }

    DIR *dir = opendir(path);
    if (!dir) {
        vx_simple_perror_msg(path);
        return 0;
    }
    int status = 1;
    while (struct dirent *d = readdir(dir)) {
        char *sub = concat_subpath_file(path, d->d_name);
        if (!sub)
            continue;
        if (!recursive_action(sub, flags, file_action, dir_action, user_data, depth + 1))
            status = 0;
        // The path is freed here, so an action that wants to keep it must copy it.
        free(sub);
    }
    closedir(dir);

    if ((flags & WALK_DIRS_LAST) && dir_action) {
        if (!dir_action(path, &st, user_data, depth)) {
            vx_simple_perror_msg(path);
            return 0;
        }
    }
    return status;
}

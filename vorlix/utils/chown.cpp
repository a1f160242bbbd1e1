// chown: changes the owner and group of files, with -R through whole trees
// (symbolic links inside a tree are changed themselves, never followed).
#include "fstree.h"
#include "libvx.h"

#include <grp.h>
#include <pwd.h>

namespace {

enum { OPT_R = 1, OPT_h = 2 };

struct chown_ids {
    long uid;  // -1: unchanged
    long gid;
    uint32_t opt;
};

// A clean decimal number, or -1.
long decimal_id(const char *s)
{
    char *end;
    unsigned long v = vx_strtoul(s, &end, 10);
    if (errno != 0 || *end != '\0' || end == s)
        return -1;
    return (long)v;
}

long xuname2uid(const char *name)
{
    struct passwd *pw = getpwnam(name);
    if (!pw)
        vx_error_msg_and_die("unknown user name: %s", name);
    return (long)pw->pw_uid;
}

long xgroup2gid(const char *name)
{
    struct group *gr = getgrnam(name);
    if (!gr)
        vx_error_msg_and_die("unknown group name: %s", name);
    return (long)gr->gr_gid;
}

void parse_chown_usergroup_or_die(chown_ids *ids, char *text)
{
    ids->uid = ids->gid = -1;
    if (char *dot = strchr(text, '.'))
        *dot = ':';  // the old "user.group" form

    char *colon = strchr(text, ':');
    if (!colon) {
        ids->uid = decimal_id(text);
        if (ids->uid < 0)
            ids->uid = xuname2uid(text);
        return;
    }
    if (colon == text) {
        ids->gid = decimal_id(text + 1);
        if (ids->gid < 0)
            ids->gid = xgroup2gid(text + 1);
        return;
    }

    // "user:" means the user and the user's login group.
    if (colon[1] == '\0')
        *colon = '\0';
    char *user = xstrdup(text);
    char *group = nullptr;
    if (char *c = strchr(user, ':')) {
        *c = '\0';
        group = c + 1;
    }

    bool known = true;
    long uid = decimal_id(user);
    if (uid >= 0) {
        struct passwd *pw = getpwuid((uid_t)uid);
        ids->uid = uid;
        ids->gid = pw ? (long)pw->pw_gid : uid;
    } else if (struct passwd *pw = getpwnam(user)) {
        ids->uid = (long)pw->pw_uid;
        ids->gid = (long)pw->pw_gid;
    } else {
        known = false;
    }
    if (known && group) {
        ids->gid = decimal_id(group);
        if (ids->gid < 0) {
            if (struct group *gr = getgrnam(group))
                ids->gid = (long)gr->gr_gid;
            else
                known = false;
        }
    }
    if (!known)
        vx_error_msg_and_die("unknown user/group %s", text);
    free(user);
}

int change_owner(const char *path, struct stat *st, void *data, int depth)
{
    const auto *ids = (const chown_ids *)data;
    bool is_link = S_ISLNK(st->st_mode);
    // The walk never follows links below the top, and -h never at all.
    bool own_link = is_link && ((ids->opt & OPT_h) || depth > 0);
    uid_t uid = ids->uid >= 0 ? (uid_t)ids->uid : st->st_uid;
    gid_t gid = ids->gid >= 0 ? (gid_t)ids->gid : st->st_gid;
    if (is_link && !own_link) {
        // st describes the link, not the file it points to: leave alone
        // what was not asked for.
        if (ids->uid < 0)
            uid = (uid_t)-1;
        if (ids->gid < 0)
            gid = (gid_t)-1;
    }
    if ((own_link ? lchown(path, uid, gid) : chown(path, uid, gid)) < 0) {
        vx_simple_perror_msg(path);
        return 0;
    }
    return 1;
}

} // namespace

int chown_main(int, char **argv)
{
    opt_complementary = "-2";
    chown_ids ids;
    ids.opt = getopt32(argv, "Rh");
    argv += optind;
    parse_chown_usergroup_or_die(&ids, *argv++);

    unsigned walk = (ids.opt & OPT_R) ? (WALK_RECURSE | WALK_DIRS_LAST) : 0;
    int status = 0;
    for (; *argv; ++argv)
        if (!recursive_action(*argv, walk, change_owner, change_owner, &ids, 0))
            status = 1;
    return status;
}

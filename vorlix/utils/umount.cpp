// umount: detach file systems by directory or device, or all of them.
#include "libvx.h"
#include "utils/mount.h"

#include <climits>
#include <sys/mount.h>

namespace {

struct mount_item {
    mount_item *next;
    char *device;
    char *dir;
};

}  // namespace

int umount_main(int argc, char **argv)
{
    (void)argc;
    const char *types = nullptr;
    // Bits follow the letters' positions, from f = 1 to t = 0x100. D, n, v, d and i are accepted
    // but not acted on.
    unsigned opt = getopt32(argv, "flDnravdt:i", &types);
    const bool opt_force = opt & 1, opt_lazy = opt & 2, opt_remount = opt & 0x10, opt_all = opt & 0x20,
               opt_types = opt & 0x100;
    argv += optind;

    // The mounts, newest first, limited to the asked types.
    mount_item *list = nullptr;
    FILE *f = setmntent(vx_path_mtab_file, "r");
    // Without the table, operands can still be unmounted by the name given; only -a depends on the
    // list.
    if (!f) {
        if (opt_all)
            vx_perror_msg_and_die("cannot open %s", vx_path_mtab_file);
    } else {
        while (struct mntent *mt = getmntent(f)) {
            if (match_fstype(mt, types) != 0)
                continue;
            mount_item *m = (mount_item *)xmalloc(sizeof(mount_item));
            // Copied because getmntent reuses its buffer on the next call.
            m->device = xstrdup(mt->mnt_fsname);
            m->dir = xstrdup(mt->mnt_dir);
            // Prepending reverses the table, so a file system mounted later at /mnt/a is detached
            // before /mnt, which it would keep busy.
            m->next = list;
            list = m;
        }
        endmntent(f);
    }

    bool walk_all = opt_all || (opt_types && !argv[0]);
    if (!walk_all && !argv[0])
        vx_show_usage();

    int status = 0;
    mount_item *m = walk_all ? list : nullptr;
    char resolved[PATH_MAX];
    const char *name = nullptr;  // the operand, resolved
    for (;;) {
        const char *point;
        // A set m is a mount still to be handled; null means taking the next operand, or stopping
        // when there is none.
        if (m) {
            point = m->dir;
        } else {
            if (walk_all || !*argv)
                break;
            const char *operand = *argv++;
            // Resolving lets relative paths and symbolic links match the table; if that fails, the
            // operand is used as typed.
            name = realpath(operand, resolved) ? resolved : operand;
            for (m = list; m; m = m->next)
                if (strcmp(m->dir, name) == 0 || strcmp(m->device, name) == 0)
                    break;
            point = m ? m->dir : name;
        }

        int rc = umount(point);
        if (rc != 0 && (opt_force || opt_lazy)) {
            rc = umount2(point, opt_lazy ? MNT_DETACH : MNT_FORCE);
            if (rc != 0) {
                // Printing may change errno, which the EBUSY test and the final message still
                // need.
                int saved = errno;
                vx_error_msg("forced umount of %s failed!", point);
                errno = saved;
            }
        }
        // Needs a table entry for the device name. A successful remount clears rc, so it does not
        // count as a failure.
        if (rc != 0 && opt_remount && errno == EBUSY && m) {
            rc = mount(m->device, m->dir, "", MS_REMOUNT | MS_RDONLY, nullptr);
            if (rc != 0) {
                int saved = errno;
                vx_error_msg("cannot remount %s read-only", m->device);
                errno = saved;
            } else
                vx_error_msg("%s busy - remounted read-only", m->device);
        }
        if (rc != 0) {
            vx_perror_msg("cannot umount %s", point);
            status = 1;
        }

        if (walk_all) {
            m = m->next;
        } else if (m) {
            // Every further mount of the same device.
            mount_item *next = m->next;
            // With /dev/sdb1 mounted on /a and then /b, that device as operand detaches /b, then
            // /a. A directory operand normally equals no device name, so the search ends there.
            while (next && strcmp(next->device, name) != 0)
                next = next->next;
            m = next;
        }
    }
    return status;
}

// mknod: creates a named pipe or a character or block device node.
#include "fstree.h"
#include "libvx.h"

int mknod_main(int, char **argv)
{
    const char *mode_text = nullptr;
    mode_t mode = 0666;
    if (getopt32(argv, "m:", &mode_text) & 1) {
        mode_t m = 0666;
        if (vx_parse_mode(mode_text, &m)) {
            mode = m;
            umask(0);
        }
    }
    argv += optind;
    int argc = 0;
    while (argv[argc])
        argc++;
    if (argc < 2)
        vx_show_usage();

    // The first letter of TYPE; "u" is an old name for a character device.
    static constexpr struct {
        char letter;
        mode_t type;
    } types[] = {{'p', S_IFIFO}, {'c', S_IFCHR}, {'u', S_IFCHR}, {'b', S_IFBLK}};
    mode_t type = 0;
    for (const auto &t : types)
        if (argv[1][0] == t.letter)
            type = t.type;
    if (type == 0)
        vx_show_usage();

    dev_t dev = 0;
    if (type == S_IFIFO) {
        if (argc != 2)
            vx_show_usage();
    } else {
        if (argc != 4)
            vx_show_usage();
        unsigned long major = xatoul_range(argv[2], 0, 4095);
        unsigned long minor = xatoul_range(argv[3], 0, 1048575);
        dev = (dev_t)vx_makedev((uint32_t)major, (uint32_t)minor);
    }
    if (mknod(argv[0], mode | type, dev) < 0)
        vx_simple_perror_msg_and_die(argv[0]);
    return 0;
}

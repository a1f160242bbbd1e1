// smuxctl: create and remove the platform's overlay devices (PPPoE, IPoE
// or bridged services over one lower interface), one request each.
#include "libvx.h"
#include "net/vdev_req.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <strings.h>

namespace {

struct smux_cmd {
    const char *name;
    int32_t code;
    int argc;   // including the program name
};

constexpr smux_cmd commands[] = {
    {"add", SMUX_ADD_CMD, 5},
    {"rem", SMUX_REM_CMD, 3},
};

struct smux_service {
    const char *name;
    int32_t code;
};

constexpr smux_service services[] = {
    {"pppoe", SMUX_SRV_PPPOE}, {"ipoe", SMUX_SRV_IPOE}, {"bridge", SMUX_SRV_BRIDGE},
};

// An interface name into a 16-byte field; a name that does not fit is
// refused rather than cut to another interface's name.
void copy_ifname(char (&field)[16], const char *name)
{
    if (strlen(name) >= sizeof(field))
        vx_error_msg_and_die("if_name >= %d chars", static_cast<int>(sizeof(field)));
    strcpy(field, name);
}

}  // namespace

const char *smuxctl_build_request(int argc, char **argv, smux_request *req)
{
    memset(req, 0, sizeof(*req));
    const smux_cmd *cmd = nullptr;
    for (const smux_cmd &c : commands)
        if (strcasecmp(c.name, argv[1]) == 0)
            cmd = &c;
    if (!cmd || argc != cmd->argc)
        vx_show_usage();
    req->cmd = cmd->code;
    if (cmd->code == SMUX_REM_CMD) {
        copy_ifname(req->overlay, argv[2]);
        return argv[1];
    }
    const smux_service *srv = nullptr;
    for (const smux_service &s : services)
        if (strcasecmp(s.name, argv[2]) == 0)
            srv = &s;
    if (!srv)
        vx_show_usage();
    req->service = srv->code;
    copy_ifname(req->lower, argv[3]);
    copy_ifname(req->overlay, argv[4]);
    return argv[2];
}

int smuxctl_main(int argc, char **argv)
{
    if (argc < 3)
        vx_show_usage();
    smux_request req;
    const char *word = smuxctl_build_request(argc, argv, &req);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ioctl(fd, SIOCSMUX, &req) < 0)
        vx_perror_msg_and_die("socket or ioctl error for %s", word);
    return 0;
}

// vconfig: create and remove 802.1Q VLAN devices and set their mappings,
// one kernel request per command.
#include "libvx.h"
#include "net/vdev_req.h"

#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <strings.h>

#include <iterator>

namespace {

enum class arg_kind : uint8_t { none, value, qos };

struct num_arg {
    arg_kind kind;
    unsigned long lo, hi;
};

struct vconfig_cmd {
    const char *name;
    int32_t code;
    int argc;        // including the program name
    bool has_device; // the first argument names a device
    num_arg a2, a3;  // the second and third arguments
};

constexpr num_arg no_arg = {arg_kind::none, 0, 0};

constexpr vconfig_cmd commands[] = {
    {"add", VLAN_ADD_CMD, 4, true, {arg_kind::value, 0, 4095}, no_arg},
    {"rem", VLAN_DEL_CMD, 3, true, no_arg, no_arg},
    {"set_ingress_map", VLAN_SET_INGRESS_CMD, 5, true, {arg_kind::value, 0, VX_ULONG_MAX},
     {arg_kind::qos, 0, 7}},
    {"set_egress_map", VLAN_SET_EGRESS_CMD, 5, true, {arg_kind::value, 0, VX_ULONG_MAX},
     {arg_kind::qos, 0, 7}},
    {"set_name_type", VLAN_SET_NAME_TYPE_CMD, 3, false, no_arg, no_arg},
    {"set_flag", VLAN_SET_FLAG_CMD, 5, true, {arg_kind::value, 0, 1}, {arg_kind::qos, 0, 7}},
    {"nfmark_to_priority", VLAN_NFMARK_TO_PRIO_CMD, 4, true, {arg_kind::value, 0, 29}, no_arg},
};

// Names of the kernel's VLAN device naming schemes, by their number.
constexpr const char *name_types[] = {
    "VLAN_PLUS_VID", "DEV_PLUS_VID", "VLAN_PLUS_VID_NO_PAD", "DEV_PLUS_VID_NO_PAD",
};

void set_num(vlan_request *req, const num_arg &a, const char *text)
{
    if (a.kind == arg_kind::none)
        return;
    unsigned long n = xatoul_range(text, a.lo, a.hi);
    if (a.kind == arg_kind::value)
        req->u.value = static_cast<uint32_t>(n);
    else
        req->vlan_qos = static_cast<int16_t>(n);
}

}  // namespace

const char *vconfig_build_request(int argc, char **argv, vlan_request *req)
{
    memset(req, 0, sizeof(*req));
    const vconfig_cmd *cmd = nullptr;
    for (const vconfig_cmd &c : commands)
        if (strcasecmp(c.name, argv[1]) == 0)
            cmd = &c;
    if (!cmd || argc != cmd->argc)
        vx_show_usage();
    req->cmd = cmd->code;
    if (!cmd->has_device) {
        int type = -1;
        for (unsigned i = 0; i < std::size(name_types); i++)
            if (strcasecmp(name_types[i], argv[2]) == 0)
                type = static_cast<int>(i);
        if (type < 0)
            vx_show_usage();
        req->u.value = static_cast<uint32_t>(type);
        return argv[1];
    }
    if (strlen(argv[2]) > sizeof(req->device1) - 1 || strlen(argv[2]) >= IFNAMSIZ)
        vx_error_msg_and_die("if_name >= %d chars", IFNAMSIZ);
    strcpy(req->device1, argv[2]);
    if (cmd->argc > 3)
        set_num(req, cmd->a2, argv[3]);
    if (cmd->argc > 4)
        set_num(req, cmd->a3, argv[4]);
    return argv[1];
}

int vconfig_main(int argc, char **argv)
{
    if (argc < 3)
        vx_show_usage();
    // Without 802.1Q support in the kernel there is nothing to configure;
    // the descriptor stays open for the life of the command.
    xopen("/proc/net/vlan/config", O_RDONLY);
    vlan_request req;
    const char *word = vconfig_build_request(argc, argv, &req);
    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    if (ioctl(fd, SIOCSIFVLAN, &req) < 0)
        vx_perror_msg_and_die("ioctl error for %s", word);
    return 0;
}

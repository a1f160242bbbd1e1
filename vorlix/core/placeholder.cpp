// Placeholder handlers for applets that are not built yet. Each is weak, so
// the applet's own definition, once it exists, takes its place.
#include "libvx.h"

// Gives the handlers below one shared body: each forwards its arguments here, and this ignores
// them, prints the message and returns 1, so running an applet with no definition of its own ends
// in a reported failure.
int vx_applet_not_built(int, char **)
{
    vx_error_msg("applet not built");
    return 1;
}

// A strong definition of the same symbol wins at link time without a duplicate-definition error,
// so an applet can be added while its entry stays in the list below.
#define VX_PLACEHOLDER(h) \
    __attribute__((weak)) int h(int argc, char **argv) { return vx_applet_not_built(argc, argv); }

VX_PLACEHOLDER(test_main)
VX_PLACEHOLDER(arp_main)
VX_PLACEHOLDER(ash_main)
VX_PLACEHOLDER(cat_main)
VX_PLACEHOLDER(chmod_main)
VX_PLACEHOLDER(chown_main)
VX_PLACEHOLDER(cp_main)
VX_PLACEHOLDER(date_main)
VX_PLACEHOLDER(echo_main)
VX_PLACEHOLDER(ftpget_main)
VX_PLACEHOLDER(halt_main)
VX_PLACEHOLDER(ifconfig_main)
VX_PLACEHOLDER(init_main)
VX_PLACEHOLDER(insmod_main)
VX_PLACEHOLDER(kill_main)
VX_PLACEHOLDER(ln_main)
VX_PLACEHOLDER(ls_main)
VX_PLACEHOLDER(mkdir_main)
VX_PLACEHOLDER(mknod_main)
VX_PLACEHOLDER(mount_main)
VX_PLACEHOLDER(mv_main)
VX_PLACEHOLDER(netstat_main)
VX_PLACEHOLDER(ping_main)
VX_PLACEHOLDER(ping6_main)
VX_PLACEHOLDER(ps_main)
VX_PLACEHOLDER(rm_main)
VX_PLACEHOLDER(route_main)
VX_PLACEHOLDER(smuxctl_main)
VX_PLACEHOLDER(tftp_main)
VX_PLACEHOLDER(top_main)
VX_PLACEHOLDER(traceroute_main)
VX_PLACEHOLDER(traceroute6_main)
VX_PLACEHOLDER(umount_main)
VX_PLACEHOLDER(vconfig_main)
VX_PLACEHOLDER(wget_main)
VX_PLACEHOLDER(zcip_main)

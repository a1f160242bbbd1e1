// The applet table and the dispatcher.
#pragma once

#include <cstdint>

using applet_handler = int (*)(int argc, char **argv);

// Every applet: name, handler, install directory (0 "/", 1 "/bin",
// 2 "/sbin", 3 "/usr/bin", 4 "/usr/sbin"). Strictly sorted by strcmp.
#define VX_APPLET_LIST(X) \
    X("[", test_main, 3) \
    X("[[", test_main, 3) \
    X("arp", arp_main, 2) \
    X("ash", ash_main, 1) \
    X("cat", cat_main, 1) \
    X("chmod", chmod_main, 1) \
    X("chown", chown_main, 1) \
    X("cp", cp_main, 1) \
    X("date", date_main, 1) \
    X("echo", echo_main, 1) \
    X("ftpget", ftpget_main, 3) \
    X("ftpput", ftpget_main, 3) \
    X("halt", halt_main, 2) \
    X("ifconfig", ifconfig_main, 2) \
    X("init", init_main, 2) \
    X("insmod", insmod_main, 2) \
    X("kill", kill_main, 1) \
    X("killall", kill_main, 3) \
    X("linuxrc", init_main, 0) \
    X("ln", ln_main, 1) \
    X("ls", ls_main, 1) \
    X("mkdir", mkdir_main, 1) \
    X("mknod", mknod_main, 1) \
    X("mount", mount_main, 1) \
    X("mv", mv_main, 1) \
    X("netstat", netstat_main, 1) \
    X("ping", ping_main, 1) \
    X("ping6", ping6_main, 1) \
    X("poweroff", halt_main, 2) \
    X("ps", ps_main, 1) \
    X("reboot", halt_main, 2) \
    X("rm", rm_main, 1) \
    X("route", route_main, 2) \
    X("sh", ash_main, 1) \
    X("smuxctl", smuxctl_main, 2) \
    X("test", test_main, 3) \
    X("tftp", tftp_main, 3) \
    X("top", top_main, 3) \
    X("traceroute", traceroute_main, 3) \
    X("traceroute6", traceroute6_main, 1) \
    X("umount", umount_main, 1) \
    X("vconfig", vconfig_main, 2) \
    X("wget", wget_main, 3) \
    X("zcip", zcip_main, 2)

// Handlers, one file each in the applet's subsystem folder.
int test_main(int argc, char **argv);
int arp_main(int argc, char **argv);
// Serves both "ash" and "sh".
int ash_main(int argc, char **argv);
int cat_main(int argc, char **argv);
int chmod_main(int argc, char **argv);
int chown_main(int argc, char **argv);
int cp_main(int argc, char **argv);
int date_main(int argc, char **argv);
int echo_main(int argc, char **argv);
// Serves both "ftpget" and "ftpput"; applet_name, set before the call, holds the table name that
// was used.
int ftpget_main(int argc, char **argv);
// Shared by "halt", "poweroff" and "reboot".
int halt_main(int argc, char **argv);
int ifconfig_main(int argc, char **argv);
// Also runs as "linuxrc", the one entry with install code 0.
int init_main(int argc, char **argv);
int insmod_main(int argc, char **argv);
// Shared by "kill" and "killall", which install into different directories.
int kill_main(int argc, char **argv);
int ln_main(int argc, char **argv);
int ls_main(int argc, char **argv);
int mkdir_main(int argc, char **argv);
int mknod_main(int argc, char **argv);
int mount_main(int argc, char **argv);
int mv_main(int argc, char **argv);
int netstat_main(int argc, char **argv);
int ping_main(int argc, char **argv);
int ping6_main(int argc, char **argv);
int ps_main(int argc, char **argv);
int rm_main(int argc, char **argv);
int route_main(int argc, char **argv);
int smuxctl_main(int argc, char **argv);
int tftp_main(int argc, char **argv);
int top_main(int argc, char **argv);
int traceroute_main(int argc, char **argv);
int traceroute6_main(int argc, char **argv);
int umount_main(int argc, char **argv);
int vconfig_main(int argc, char **argv);
int wget_main(int argc, char **argv);
int zcip_main(int argc, char **argv);

// Must equal the number of entries in VX_APPLET_LIST; a static_assert in applets.cpp checks it.
// When it changes, the written-out offset and directory initializers there need extending as well.
constexpr int VX_NUM_APPLETS = 44;

extern const char applet_name_list[];
// Byte positions in applet_name_list, in the same order as the handlers.
extern const uint16_t applet_name_offsets[VX_NUM_APPLETS];
extern const applet_handler applet_handlers[VX_NUM_APPLETS];
// Two four-bit codes per byte, hence the rounding up for an odd count.
extern const uint8_t applet_install_dirs[(VX_NUM_APPLETS + 1) / 2];

// No range check: index must be from 0 to VX_NUM_APPLETS - 1, so a -1 from find_applet_index has
// to be caught first.
inline const char *applet_name_at(int index) { return applet_name_list + applet_name_offsets[index]; }
// Odd indexes use the high half of the byte. For ash, index 3, byte 1 is shifted right by 4,
// giving code 1, "/bin".
inline int applet_install_dir(int index) {
    return (applet_install_dirs[index / 2] >> ((index & 1) * 4)) & 0xf;
}

// Exact, case-sensitive match; returns -1 if the name is not in the table.
int find_applet_index(const char *name);
[[noreturn]] void run_applet_by_index(int index, char **argv);
// Unlike the call by index, this one can return, which means that nothing was run.
void run_applet_by_name(const char *name, char **argv);
// Prints the usage of the applet named by applet_name to standard error, then ends the process.
[[noreturn]] void vx_show_usage();

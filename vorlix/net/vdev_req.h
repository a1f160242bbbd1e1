// Requests for the virtual device ioctls: the kernel's 802.1Q VLAN request
// (SIOCSIFVLAN) and the platform's overlay device request (0x89C2). Both
// are read by the kernel as laid out here, on the target as on this host.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- VLAN --------------------------------------------------------------------

// Command codes of the kernel's VLAN request.
enum : int32_t {
    VLAN_ADD_CMD = 0,
    VLAN_DEL_CMD = 1,
    VLAN_SET_INGRESS_CMD = 2,
    VLAN_SET_EGRESS_CMD = 3,
    VLAN_SET_NAME_TYPE_CMD = 6,
    VLAN_SET_FLAG_CMD = 7,
    VLAN_NFMARK_TO_PRIO_CMD = 10,   // the platform's firewall-mark mapping
};

// The kernel's vlan_ioctl_args: 56 bytes, the QoS at offset 52.
struct vlan_request {
    int32_t cmd;
    char device1[24];
    union {
        char device2[24];
        uint32_t value;   // VLAN id, skb priority, name type, flag or mark
    } u;
    int16_t vlan_qos;
    uint8_t fill[2];
};
static_assert(sizeof(vlan_request) == 56);
static_assert(offsetof(vlan_request, cmd) == 0);
static_assert(offsetof(vlan_request, device1) == 4);
static_assert(offsetof(vlan_request, u) == 28);
static_assert(offsetof(vlan_request, vlan_qos) == 52);

// Fills *req from a vconfig command line (argv[0] the program); shows the
// usage or dies on a bad one. Returns the command word.
const char *vconfig_build_request(int argc, char **argv, vlan_request *req);

// ---- Overlay devices -------------------------------------------------------

constexpr unsigned long SIOCSMUX = 0x89C2;

enum : int32_t { SMUX_ADD_CMD = 0, SMUX_REM_CMD = 1 };
enum : int32_t { SMUX_SRV_PPPOE = 0, SMUX_SRV_IPOE = 1, SMUX_SRV_BRIDGE = 2 };

// 40 bytes: command, service type, lower and overlay interface names.
struct smux_request {
    int32_t cmd;
    int32_t service;
    char lower[16];
    char overlay[16];
};
static_assert(sizeof(smux_request) == 40);
static_assert(offsetof(smux_request, service) == 4);
static_assert(offsetof(smux_request, lower) == 8);
static_assert(offsetof(smux_request, overlay) == 24);

// Fills *req from a smuxctl command line; shows the usage or dies on a bad
// one. Returns the word that names a failure (service type or command).
const char *smuxctl_build_request(int argc, char **argv, smux_request *req);

// Shared by the interface, route and ARP tools: the tables of address
// families and hardware types, the interface listing, and the IPv4 routing
// table display that route and netstat both print.
#pragma once

#include <cstdint>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

// ---- Address families ----------------------------------------------------

struct vx_aftype {
    const char *name;    // "inet"
    const char *title;   // "DARPA Internet"
    int af;              // platform AF_* value
    int alen;            // address length in bytes
    // Address to text (a new heap string, or a constant for "[NONE SET]");
    // `numeric` as for INET_rresolve.
    const char *(*sprint)(const struct sockaddr *sa, int numeric);
    // Text to address; 0 or 1 on success (1: "default"), -1 on failure.
    int (*input)(const char *text, struct sockaddr *sa);
};

const vx_aftype *get_aftype(const char *name);
const vx_aftype *get_afntype(int af);

// ---- Hardware types ------------------------------------------------------

struct vx_hwtype {
    const char *name;    // "ether"
    const char *title;   // "Ethernet"
    int type;            // ARPHRD_* value, -1 for "unspec"
    int alen;            // address length; 0: no address, no ARP support
    // Address bytes to text in `buf` (at least 64 bytes); null if the type
    // has no printer. The result points to `buf`.
    const char *(*print)(const unsigned char *addr, char *buf);
    // Text to address bytes; 0 on success, -1 on a malformed address.
    int (*input)(const char *text, unsigned char *addr);
    // An all-zero address is not shown.
    bool hide_zero;
};

const vx_hwtype *get_hwtype(const char *name);
// By number; unlisted numbers give the "unspec" entry.
const vx_hwtype *get_hwntype(int type);

// "%02X:%02X:..." of six bytes into buf; returns buf.
const char *vx_ether_print(const unsigned char *addr, char *buf);
// Six hexadecimal bytes of one or two digits, ':' between them optional;
// nothing may follow the sixth. 0 on success, -1 otherwise.
int vx_ether_input(const char *text, unsigned char *addr);

// ---- Listing ---------------------------------------------------------------

extern uint8_t interface_opt_a;   // -a: list interfaces that are down too

// Lists the interface `name`, or all (name null). 0, or 1 when fetching
// the named interface failed.
int display_interfaces(const char *name);

// "%llu.%u %sB" of a byte count scaled by 1024 (at most four times) into
// buf (at least 32 bytes); returns buf.
const char *vx_scale_bytes(unsigned long long count, char *buf);

// The counter layout of /proc/net/dev from its second header line: 2 with
// "compressed", 1 with "bytes", else 0.
int procnetdev_version(const char *header);

// Counters of one /proc/net/dev line, in the order of the newest layout.
struct iface_stats {
    unsigned long long rx_bytes, rx_packets;
    unsigned long rx_errors, rx_dropped, rx_fifo, rx_frame, rx_compressed, rx_multicast;
    unsigned long long tx_bytes, tx_packets;
    unsigned long tx_errors, tx_dropped, tx_fifo, tx_colls, tx_carrier, tx_compressed;
};
// Parses the counters after the name's ':' in the given layout; returns the
// number of fields read.
int parse_iface_stats(const char *text, int version, iface_stats *st);

// ---- ARP frames ------------------------------------------------------------

// An Ethernet frame holding an ARP packet for IPv4 over Ethernet: 42
// bytes, every field in network byte order.
struct vx_arp_frame {
    uint8_t eth_dst[6];
    uint8_t eth_src[6];
    uint16_t eth_type;    // 0x0806
    uint16_t hw_type;     // 1
    uint16_t proto_type;  // 0x0800
    uint8_t hw_len;       // 6
    uint8_t proto_len;    // 4
    uint16_t op;
    uint8_t sha[6];
    uint8_t spa[4];
    uint8_t tha[6];
    uint8_t tpa[4];
} __attribute__((packed));
static_assert(sizeof(vx_arp_frame) == 42);
static_assert(__builtin_offsetof(vx_arp_frame, op) == 20 && __builtin_offsetof(vx_arp_frame, sha) == 22
              && __builtin_offsetof(vx_arp_frame, spa) == 28 && __builtin_offsetof(vx_arp_frame, tha) == 32
              && __builtin_offsetof(vx_arp_frame, tpa) == 38);

// A broadcast ARP request from hardware address `sha` (also the Ethernet
// source); the IPv4 addresses are in network order.
void vx_arp_request(vx_arp_frame *f, const uint8_t *sha, uint32_t spa, const uint8_t *tha,
                    uint32_t tpa);

// What a received frame means for a link-local candidate (network order)
// held by the host with hardware address `own`: 0 for anything but an
// ARP request or reply, else ARP_SEEN plus the conflicts found.
enum : int { ARP_SEEN = 1, ARP_SOURCE_CONFLICT = 2, ARP_TARGET_CONFLICT = 4 };
int vx_arp_conflict(const vx_arp_frame *f, uint32_t candidate, const uint8_t *own);

// ---- Routing table -----------------------------------------------------

// Prints the IPv4 routing table. `numeric` is the flag set handed to
// INET_rresolve; `extended` selects the MSS/Window/irtt columns (else
// Metric/Ref/Use).
void vx_displayroutes(int numeric, int extended);
// The flag letters "U..." of a route (family AF_INET or AF_INET6) into buf
// (at least 16 bytes); returns buf.
const char *vx_route_flags(unsigned flags, int family, char *buf);

// The Internet checksum (RFC 1071) of len bytes, continuing a partial sum
// (0 to start): the ones' complement, in host order; the caller stores it
// in network order.
uint16_t vx_inet_checksum(const uint8_t *data, size_t len, uint32_t sum);

// traceroute: the route to a host, found with probes of increasing time to
// live. The program builds whole IPv4 packets itself (UDP, or ICMP echo
// with -I) on a raw socket and reads the routers' ICMP errors.
#include "libvx.h"
#include "net/iface.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

// Traces an IPv4 path by sending hand-built probes and matching the ICMP answers to them.
// traceroute_main parses the options, opens both raw sockets, drops its privileges and fills the
// constant header fields once in a shared buffer. For each probe, send_probe patches the fields
// that change, and packet_ok decides whether a received datagram answers that sequence number.
// They share the block behind G, so it must be allocated first, and the buffer, addresses and
// probe_transport must be set before the first send.
constexpr int MAX_GATEWAYS = 8;

struct tr_globals {
    uint8_t *probe_buf;
    // Not a separate allocation: it lies 20 + route_opt_len bytes into probe_buf.
    uint8_t *probe_transport;  // the UDP or ICMP header inside probe_buf
    int recv_socket;
    int send_socket;
    // Length of the whole IPv4 packet, header and options included, not just the payload.
    int probe_len;
    int probe_len_min;
    int probe_len_max;
    int next_mtu;
    char *target_name;
    // Serves as UDP source port or ICMP identifier, and packet_ok uses it to tell our probes from
    // those of other processes.
    uint16_t probe_ident;
    unsigned base_port;
    unsigned reply_wait;
    bool do_checksums;
    int route_opt_len;
    struct sockaddr_in target_addr;
    struct sockaddr_in source_addr;
    struct sockaddr_in first_hop_addr;  // where probes go: the target or the first gateway
    // Holds the latest datagram, starting with its IPv4 header. packet_ok, print_hop and the main
    // loop all read it, so a hop must be printed before the next recvfrom. Longer datagrams are
    // cut to this size.
    uint8_t reply_buf[512];
    uint32_t route_hops[MAX_GATEWAYS + 1];
    int gateways;
    unsigned seq;
    bool verbose, opt_icmp;
};
#define G (*(tr_globals *)ptr_to_globals)

struct iface_addr {
    char name[IFNAMSIZ + 1];
    uint32_t addr;
};

// Stores in network byte order one byte at a time, so p needs no alignment.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// A dotted address as is, else the plain resolver.
uint32_t resolve_host(const char *name, char **canonical)
{
    struct in_addr a;
    // A numeric address does not reach the resolver. The result is in network byte order either
    // way, and a non-null canonical receives a heap copy that the caller owns.
    if (inet_aton(name, &a)) {
        if (canonical)
            *canonical = xstrdup(name);
        return a.s_addr;
    }
    struct hostent *h = xgethostbyname(name);
    if (h->h_addrtype != AF_INET || h->h_length != 4)
        vx_error_msg_and_die("bad host %s", name);
    if (h->h_addr_list[1])
        vx_error_msg("warning: %s has multiple addresses; using %s", name,
                     inet_ntoa(*(struct in_addr *)h->h_addr_list[0]));
    if (canonical)
        *canonical = xstrdup(h->h_name);
    uint32_t addr;
    memcpy(&addr, h->h_addr_list[0], 4);
    return addr;
}

// Collects the interfaces that are up, with their IPv4 addresses, into a heap array the caller
// owns. The returned count is at least 1, because finding none ends the program.
int list_interfaces(iface_addr **out)
{
    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    constexpr unsigned bufsize = 32768;
    struct ifconf ifc;
    ifc.ifc_len = bufsize;
    ifc.ifc_buf = (char *)xzalloc(bufsize);
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
        if (errno == EINVAL)
            vx_error_msg_and_die("SIOCGIFCONF: ifreq struct too small (%u bytes)", bufsize);
        vx_perror_msg_and_die("SIOCGIFCONF");
    }
    if (ifc.ifc_len < (int)sizeof(struct ifreq))
        vx_error_msg_and_die("SIOCGIFCONF");
    int count = ifc.ifc_len / sizeof(struct ifreq);
    iface_addr *list = (iface_addr *)xzalloc(count * sizeof(iface_addr));
    // Advances only for kept entries, so the array has no gaps although it is sized for the full
    // list.
    int n = 0;
    for (int i = 0; i < count; i++) {
        // Each ioctl below writes its result into the same union inside this copy, over the
        // previous one, while the name stays in place for the next request.
        struct ifreq ifr = ifc.ifc_req[i];
        if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
            if (errno == ENXIO)
                continue;
            vx_perror_msg_and_die("SIOCGIFFLAGS: %.*s", (int)sizeof(ifr.ifr_name), ifr.ifr_name);
        }
        if (!(ifr.ifr_flags & IFF_UP))
            continue;
        safe_strncpy(list[n].name, ifr.ifr_name, sizeof list[n].name);
        if (ioctl(fd, SIOCGIFADDR, &ifr) < 0)
            vx_perror_msg_and_die("SIOCGIFADDR: %s", list[n].name);
        list[n].addr = ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr.s_addr;
        n++;
    }
    close(fd);
    free(ifc.ifc_buf);
    if (n == 0)
        vx_error_msg_and_die("can't find any network interfaces");
    *out = list;
    return n;
}

const iface_addr *find_iface(const iface_addr *list, int n, const char *name)
{
    for (int i = 0; i < n; i++)
        if (strcmp(list[i].name, name) == 0)
            return &list[i];
    return nullptr;
}

// The interface of the most specific route to the target that is up.
const iface_addr *best_route_iface(const iface_addr *list, int n)
{
    FILE *f = xfopen("/proc/net/route", "r");
    char line[512], name[256], best[256] = "";
    uint32_t best_mask = 0;
    bool found = false, first = true;
    uint32_t target = G.target_addr.sin_addr.s_addr;
    while (fgets(line, sizeof line, f)) {
        if (first) {
            first = false;
            if (strncmp(line, "Iface", 5) == 0)
                continue;
        }
        unsigned dest, flags, mask;
        // The columns used are interface, destination, flags and mask. The kernel prints the
        // addresses as raw network-order words in hex, so they compare directly with s_addr.
        if (sscanf(line, "%255s %x %*s %x %*s %*s %*s %x", name, &dest, &flags, &mask) < 4)
            vx_error_msg_and_die("junk in buffer");
        if ((target & mask) != dest || !(flags & 1))
            continue;
        // In host order a longer prefix is a larger number: /24 is 0xffffff00 and beats /16,
        // 0xffff0000. The !found test lets a default route with mask 0 be taken, and since the
        // comparison is strict, the earlier of two equal masks stays.
        if (!found || ntohl(mask) > ntohl(best_mask)) {
            found = true;
            best_mask = mask;
            safe_strncpy(best, name, sizeof best);
        }
    }
    fclose(f);
    if (!found)
        vx_error_msg_and_die("can't find interface");
    const iface_addr *ia = find_iface(list, n, best);
    if (!ia)
        vx_error_msg_and_die("can't find interface %s", best);
    return ia;
}

void dump_packet(const uint8_t *p, int len)
{
    printf("[ %d bytes", len);
    int i;
    // Prints 16-bit words, eight to a row. The bound leaves the last byte of an odd length to the
    // code after the loop: 39 bytes give 19 words and one two-digit byte.
    for (i = 0; i + 1 < len; i += 2) {
        if (i % 16 == 0)
            printf("\n\t");
        printf(" %04x", get16(p + i));
    }
    if (len & 1)
        printf(" %02x", p[len - 1]);
    printf("]\n");
}

// Finishes the packet prepared by traceroute_main and sends it. The buffer is reused, so the
// fields that vary are rewritten here and the others must stay untouched between calls.
void send_probe(int seq, int ttl)
{
    uint8_t *ip = G.probe_buf;
    int hlen = 20 + G.route_opt_len;
    ip[8] = uint8_t(ttl);
    put16(ip + 4, uint16_t(G.probe_ident + seq));
    if (G.do_checksums) {
        // The field still holds the previous probe's checksum and has to be zero while the new one
        // is computed. The TTL and identification above are covered, so they are set first.
        put16(ip + 10, 0);
        uint16_t sum = vx_inet_checksum(ip, hlen, 0);
        put16(ip + 10, sum ? sum : 0xffff);
    }
    uint8_t *t = G.probe_transport;
    uint8_t *data = t + 8;
    data[0] = uint8_t(seq);
    data[1] = uint8_t(ttl);
    int tlen = G.probe_len - hlen;
    if (G.opt_icmp) {
        // packet_ok finds the sequence number here, in an echo reply or in a quoted probe. The
        // checksum comes last because it covers header and data.
        put16(t + 6, uint16_t(seq));
        put16(t + 2, 0);
        put16(t + 2, vx_inet_checksum(t, tlen, 0));
    } else {
        // The destination port carries the sequence number: with base 33434, probe 4 goes to port
        // 33438.
        put16(t + 2, uint16_t(G.base_port + seq));
        // Zero is needed while summing. In UDP over IPv4 it also means that no checksum was
        // computed, which is what -x leaves in place.
        put16(t + 6, 0);
        if (G.do_checksums) {
            // Pseudo-header: source, final destination, protocol, length.
            uint8_t pseudo[12];
            memcpy(pseudo, &G.source_addr.sin_addr, 4);
            memcpy(pseudo + 4, &G.target_addr.sin_addr, 4);
            pseudo[8] = 0;
            pseudo[9] = IPPROTO_UDP;
            put16(pseudo + 10, uint16_t(tlen));
            // The helper returns a complemented sum, so it is inverted again before it seeds the
            // sum over the UDP header and data.
            uint32_t partial = uint16_t(~vx_inet_checksum(pseudo, sizeof pseudo, 0));
            uint16_t sum = vx_inet_checksum(t, tlen, partial);
            // A computed 0 is sent as 0xffff, its equal in ones' complement, because 0 would say
            // that there is no checksum.
            put16(t + 6, sum ? sum : 0xffff);
        }
    }
    if (G.verbose)
        dump_packet(G.probe_buf, G.probe_len);
    ssize_t r = xsendto(G.send_socket, G.probe_buf, G.probe_len, (struct sockaddr *)&G.first_hop_addr,
                        sizeof G.first_hop_addr);
    if (r != G.probe_len)
        vx_info_msg("wrote %s %d chars, ret=%d", G.target_name, G.probe_len, (int)r);
}

const char *icmp_type_name(int type)
{
    static const char *const names[] = {
        "Echo Reply",   "ICMP 1",        "ICMP 2",        "Dest Unreachable", "Source Quench",
        "Redirect",     "ICMP 6",        "ICMP 7",        "Echo",             "Router Advert",
        "Router Solicit", "Time Exceeded", "Param Problem", "Timestamp",       "Timestamp Reply",
        "Info Request", "Info Reply",    "Mask Request",  "Mask Reply",
    };
    static_assert(sizeof names / sizeof names[0] == 19, "19 type names");
    return type >= 0 && type <= 18 ? names[type] : "OUT-OF-RANGE";
}

// 0: not an answer; -1 time exceeded; -2 echo reply; else ICMP code + 1.
int packet_ok(int len, const struct sockaddr_in *from, int seq)
{
    const uint8_t *buf = G.reply_buf;
    // A raw IPv4 ICMP socket delivers the IP header too. Its length is in the low four bits, in
    // 32-bit words: 5 gives 20 bytes.
    int hlen = (buf[0] & 0x0f) * 4;
    if (len < hlen + 8) {
        if (G.verbose)
            printf("packet too short (%d bytes) from %s\n", len, inet_ntoa(from->sin_addr));
        return 0;
    }
    const uint8_t *icmp = buf + hlen;
    int icmp_len = len - hlen;
    int type = icmp[0], code = icmp[1];
    // In a "fragmentation needed" message, bytes 6 and 7 hold the next hop's MTU. It is kept for
    // the !F mark that traceroute_main prints; any other code clears it.
    G.next_mtu = code == 4 ? get16(icmp + 6) : 0;

    if ((type == ICMP_TIMXCEED && code == 0) || type == ICMP_UNREACH || type == ICMP_ECHOREPLY) {
        // Echo replies count only in ICMP mode and carry identifier and sequence directly. Errors
        // quote the probe instead and are matched below. A late answer to probe 7 while probe 8 is
        // awaited ends up as 0.
        if (G.opt_icmp && type == ICMP_ECHOREPLY) {
            if (get16(icmp + 4) == G.probe_ident && get16(icmp + 6) == seq)
                return -2;
        } else if (type != ICMP_ECHOREPLY) {
            const uint8_t *quoted = icmp + 8;
            int qlen = icmp_len - 8;
            // The quoted header has its own length, more than 20 bytes when the probe carries a
            // source route, so the transport header is not at a fixed offset.
            int qhlen = qlen >= 1 ? (quoted[0] & 0x0f) * 4 : 0;
            const uint8_t *qt = quoted + qhlen;
            if (G.opt_icmp) {
                if (qlen >= qhlen + 8 && quoted[9] == IPPROTO_ICMP && get16(qt + 4) == G.probe_ident &&
                    get16(qt + 6) == seq)
                    return type == ICMP_TIMXCEED ? -1 : code + 1;
            } else {
                // Adding 1 to the code keeps code 0, network unreachable, distinct from "not an
                // answer"; port unreachable, code 3, comes back as 4.
                if (qlen >= qhlen + 12 && quoted[9] == IPPROTO_UDP && get16(qt) == G.probe_ident &&
                    get16(qt + 2) == G.base_port + seq)
                    return type == ICMP_TIMXCEED ? -1 : code + 1;
            }
        }
    }
    if (G.verbose) {
        struct in_addr dst;
        memcpy(&dst, buf + 16, 4);
        char dsttext[INET_ADDRSTRLEN];
        // inet_ntoa reuses one static buffer, and the printf below already calls it for the
        // sender, so the destination gets a buffer of its own.
        inet_ntop(AF_INET, &dst, dsttext, sizeof dsttext);
        printf("\n%d bytes from %s to %s: icmp type %d (%s) code %d\n", icmp_len, inet_ntoa(from->sin_addr),
               dsttext, type, icmp_type_name(type), code);
        for (int i = 4; i + 4 <= icmp_len; i += 4) {
            uint32_t w;
            memcpy(&w, icmp + i, 4);
            printf("%2d: x%8.8x\n", i, ntohl(w));
        }
    }
    return 0;
}

void print_hop(const struct sockaddr_in *from, int icmp_len, bool numeric)
{
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, addr, sizeof addr);
    if (numeric) {
        printf(" %s", addr);
    } else {
        char *name = nullptr;
        // The zero address is not looked up. Without a name, the address is printed in both
        // places.
        if (from->sin_addr.s_addr != 0)
            name = INET_rresolve((struct sockaddr_in *)from, VX_RESOLVE_HOST, 0xffffffff);
        printf(" %s (%s)", name ? name : addr, addr);
        free(name);
    }
    if (G.verbose) {
        struct in_addr dst;
        memcpy(&dst, G.reply_buf + 16, 4);
        printf(" %d bytes to %s", icmp_len, inet_ntoa(dst));
    }
}

}  // namespace

int traceroute_main(int argc, char **argv)
{
    (void)argc;
    // G dereferences this pointer, so it must be set before any use of G. The zeroed memory also
    // supplies the defaults that are not assigned below.
    ptr_to_globals = xzalloc(sizeof(tr_globals));
    G.probe_len_max = 32768;
    G.base_port = 33434;
    G.reply_wait = 5;
    G.do_checksums = true;
    // The top bit keeps the value within 32768 to 65535: process 1234 becomes 34002.
    G.probe_ident = uint16_t(getpid() | 0x8000);

    const char *tos_str, *device, *max_ttl_str, *port_str, *nprobes_str, *source, *wait_str, *pause_str,
        *first_ttl_str;
    llist_node *gateways = nullptr;
    opt_complementary = "x-x:g::";
    unsigned opt = getopt32(argv, "FIlnrdvxt:i:m:p:q:s:w:z:f:g:", &tos_str, &device, &max_ttl_str, &port_str,
                            &nprobes_str, &source, &wait_str, &pause_str, &first_ttl_str, &gateways);
    // Each value is the bit for that letter's position in the getopt32 string: F is bit 0, f is
    // bit 16. A letter inserted in the middle shifts all later ones. Bit 0x20, for -d, has no name
    // because nothing here tests it.
    enum : unsigned {
        OPT_F = 1, OPT_I = 2, OPT_l = 4, OPT_n = 8, OPT_r = 0x10, OPT_v = 0x40, OPT_x = 0x80,
        OPT_t = 0x100, OPT_i = 0x200, OPT_m = 0x400, OPT_p = 0x800, OPT_q = 0x1000, OPT_s = 0x2000,
        OPT_w = 0x4000, OPT_z = 0x8000, OPT_f = 0x10000,
    };
    G.verbose = opt & OPT_v;
    G.opt_icmp = opt & OPT_I;
    if (opt & OPT_x) {
        G.do_checksums = false;
        vx_error_msg("warning: ip checksums disabled");
    }
    unsigned tos = opt & OPT_t ? xatoul_range(tos_str, 0, 255) : 0;
    unsigned last_hop = opt & OPT_m ? xatoul_range(max_ttl_str, 1, 255) : 30;
    if (opt & OPT_p)
        G.base_port = xatou16(port_str);
    unsigned probes_per_hop = opt & OPT_q ? xatoul_range(nprobes_str, 1, 2147483647) : 3;
    // The real user id is tested, so running set-uid root does not let an ordinary user pick the
    // source address.
    if (opt & OPT_s && getuid() != 0)
        vx_error_msg_and_die("-s %s: permission denied", source);
    if (opt & OPT_w)
        G.reply_wait = xatoul_range(wait_str, 2, 86400);
    // The maximum becomes 3600000000 when multiplied for usleep, which still fits in 32 unsigned
    // bits.
    unsigned pause_ms = opt & OPT_z ? xatoul_range(pause_str, 0, 3600000) : 0;
    unsigned first_hop = opt & OPT_f ? xatoul_range(first_ttl_str, 1, 255) : 1;

    for (llist_node *g = gateways; g; g = g->link) {
        if (G.gateways >= MAX_GATEWAYS)
            vx_error_msg_and_die("no more than %d gateways", MAX_GATEWAYS);
        G.route_hops[G.gateways++] = resolve_host(g->data, nullptr);
    }
    // Two gateways need 12 bytes: one of padding, three of option header and two addresses. The
    // limit of 8 gives 36, within the 40 bytes IPv4 allows for options.
    if (G.gateways)
        G.route_opt_len = 4 * (G.gateways + 1);
    if (first_hop > last_hop)
        vx_error_msg_and_die("first ttl (%d) may not be greater than max ttl (%d)", first_hop, last_hop);

    argv += optind;
    int nargs = 0;
    while (argv[nargs])
        nargs++;
    if (nargs < 1 || nargs > 2)
        vx_show_usage();
    // 20 bytes of IP header, 8 of UDP or ICMP header and 10 of data, of which send_probe writes
    // the first two.
    G.probe_len_min = 38 + G.route_opt_len;
    G.probe_len = nargs == 2 ? (int)xatoul_range(argv[1], G.probe_len_min, G.probe_len_max) : G.probe_len_min;

    G.target_addr.sin_family = AF_INET;
    G.target_addr.sin_addr.s_addr = resolve_host(argv[0], &G.target_name);
    G.first_hop_addr = G.target_addr;
    if (G.gateways)
        G.first_hop_addr.sin_addr.s_addr = G.route_hops[0];

    G.recv_socket = xsocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int on = 1;
    if (opt & OPT_r)
        setsockopt(G.recv_socket, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
    // On Linux an IPPROTO_RAW socket only sends, hence the separate ICMP socket for the answers.
    G.send_socket = xsocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (setsockopt(G.send_socket, SOL_SOCKET, SO_SNDBUF, &G.probe_len, sizeof G.probe_len) != 0)
        vx_perror_msg_and_die("SO_SNDBUF");
    if (setsockopt(G.send_socket, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0 && errno != ENOPROTOOPT)
        vx_perror_msg_and_die("IP_HDRINCL");
    if (opt & OPT_r)
        setsockopt(G.send_socket, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
    // The open raw sockets stay usable after this. The group goes first, because without root's
    // user id the process could no longer change it freely.
    xsetgid(getgid());
    xsetuid(getuid());

    // The fixed parts of the probe. With gateways the loose source route
    // goes into the header we build: the kernel takes no IP_OPTIONS on a
    // socket that supplies its own header. The first gateway is the
    // packet's destination; the option lists the others and the target.
    G.probe_buf = (uint8_t *)xzalloc(G.probe_len);
    uint8_t *ip = G.probe_buf;
    int hlen = 20 + G.route_opt_len;
    // Version 4, then the header length in 32-bit words: 0x45 for 20 bytes, 0x48 for the 32 bytes
    // that two gateways make.
    ip[0] = uint8_t(0x40 | (hlen / 4));
    if (opt & OPT_t)
        ip[1] = uint8_t(tos);
    put16(ip + 2, uint16_t(G.probe_len));
    put16(ip + 6, opt & OPT_F ? 0x4000 : 0);
    ip[9] = G.opt_icmp ? IPPROTO_ICMP : IPPROTO_UDP;
    memcpy(ip + 16, &G.first_hop_addr.sin_addr, 4);
    if (G.gateways) {
        uint8_t *o = ip + 20;
        o[0] = IPOPT_NOP;
        o[1] = IPOPT_LSRR;
        // The length leaves out the NOP, which only pads the option to a multiple of four. The
        // pointer that follows counts from 1 at the type byte, so 4 names the first address slot.
        o[2] = uint8_t(3 + 4 * G.gateways);
        o[3] = 4;
        // With two gateways, route_hops[1] lands at bytes 4 to 7 and the target at 8 to 11, which
        // fills the 12 bytes reserved.
        int k = 4;
        for (int g = 1; g < G.gateways; g++, k += 4)
            memcpy(o + k, &G.route_hops[g], 4);
        memcpy(o + k, &G.target_addr.sin_addr, 4);
    }
    G.probe_transport = G.probe_buf + hlen;
    if (G.opt_icmp) {
        G.probe_transport[0] = ICMP_ECHO;
        put16(G.probe_transport + 4, G.probe_ident);
    } else {
        put16(G.probe_transport, G.probe_ident);
        // The UDP length covers header and data: 38 - 20 = 18 at the default size.
        put16(G.probe_transport + 4, uint16_t(G.probe_len - hlen));
    }

    iface_addr *ifaces;
    int nifaces = list_interfaces(&ifaces);
    const iface_addr *dev = nullptr;
    if (opt & OPT_i) {
        dev = find_iface(ifaces, nifaces, device);
        if (!dev)
            vx_error_msg_and_die("can't find interface %s", device);
    }
    G.source_addr.sin_family = AF_INET;
    if (opt & OPT_s) {
        // The source like a host; with -i it must be one of its addresses.
        uint32_t addrs[16];
        int naddrs = 0;
        struct in_addr a;
        if (inet_aton(source, &a)) {
            addrs[naddrs++] = a.s_addr;
        } else {
            struct hostent *h = xgethostbyname(source);
            if (h->h_addrtype != AF_INET || h->h_length != 4)
                vx_error_msg_and_die("bad host %s", source);
            for (char **p = h->h_addr_list; *p && naddrs < 16; p++)
                memcpy(&addrs[naddrs++], *p, 4);
        }
        uint32_t addr = addrs[0];
        if (dev) {
            // With -i, any address of the source host may match the device. Without it the first
            // address is used.
            bool on_dev = false;
            for (int k = 0; k < naddrs; k++)
                on_dev |= addrs[k] == dev->addr;
            if (!on_dev)
                vx_error_msg_and_die("%s is not on interface %s", source, device);
            addr = dev->addr;
        } else if (naddrs > 1) {
            vx_error_msg("warning: %s has multiple addresses; using %s", source,
                         inet_ntoa(*(struct in_addr *)&addrs[0]));
        }
        G.source_addr.sin_addr.s_addr = addr;
    } else if (dev) {
        G.source_addr.sin_addr.s_addr = dev->addr;
    } else {
        G.source_addr.sin_addr.s_addr = best_route_iface(ifaces, nifaces)->addr;
    }
    // The IP checksum covers this field, so it has to be in place before the first send_probe.
    memcpy(ip + 12, &G.source_addr.sin_addr, 4);

    printf("traceroute to %s (%s)", G.target_name, inet_ntoa(G.target_addr.sin_addr));
    if (opt & OPT_s)
        printf(" from %s", source);
    printf(", %d hops max, %d byte packets\n", last_hop, G.probe_len);
    fflush(stdout);

    bool numeric = opt & OPT_n;
    for (unsigned ttl = first_hop; ttl <= last_hop; ttl++) {
        printf("%2d ", ttl);
        uint32_t last_addr = 0;
        bool printed_addr = false;
        unsigned got_there = 0, unreachable = 0;
        for (unsigned probe = 0; probe < probes_per_hop; probe++) {
            if (probe > 0 && pause_ms)
                usleep(pause_ms * 1000);
            // Numbers run on across hops: with three probes each, hop 1 uses 1 to 3 and hop 2 uses
            // 4 to 6, so a late answer from the previous hop does not match.
            int seq = int(++G.seq);
            uint64_t t1 = monotonic_us();
            send_probe(seq, int(ttl));
            for (;;) {
                struct pollfd pfd = {G.recv_socket, POLLIN, 0};
                int r = safe_poll(&pfd, 1, int(G.reply_wait * 1000));
                struct sockaddr_in from;
                socklen_t fromlen = sizeof from;
                int len = 0;
                if (r > 0)
                    len = recvfrom(G.recv_socket, G.reply_buf, sizeof G.reply_buf, 0, (struct sockaddr *)&from,
                                   &fromlen);
                if (r <= 0 || len <= 0) {
                    printf(" *");
                    break;
                }
                // Taken before matching and name lookup, so that their time does not count in the
                // round trip.
                uint64_t t2 = monotonic_us();
                int code = packet_ok(len, &from, seq);
                if (code == 0)
                    continue;  // not ours: wait again, the whole time
                int icmp_len = len - (G.reply_buf[0] & 0x0f) * 4;
                // Probes of one hop can be answered by different routers, so the address is
                // printed again whenever it differs from the previous answer's.
                if (!printed_addr || from.sin_addr.s_addr != last_addr) {
                    print_hop(&from, icmp_len, numeric);
                    last_addr = from.sin_addr.s_addr;
                    printed_addr = true;
                }
                uint32_t us = uint32_t(t2 - t1);
                printf("  %u.%03u ms", us / 1000, us % 1000);
                int reply_ttl = G.reply_buf[8];
                if (opt & OPT_l)
                    printf(" (%d)", reply_ttl);
                if (code == -1)
                    break;
                int icmp_code = code - 1;
                if (code == -2 || icmp_code == ICMP_UNREACH_PORT) {
                    if (reply_ttl <= 1)
                        printf(" !");
                    got_there++;
                    break;
                }
                // Indexed by unreachable code. The null entry 3 is not reached, because port
                // unreachable has already left the loop above.
                static const char *const marks[16] = {
                    " !N", " !H", " !P", nullptr, " !F", " !S", " !U", " !U",
                    " !I", " !A", " !C", " !T", " !T", " !A", " !V", " !C",
                };
                // The destination host itself reports a missing protocol, so this counts as
                // arrival.
                if (icmp_code == ICMP_UNREACH_PROTOCOL) {
                    printf(" !P");
                    got_there++;
                } else if (icmp_code == ICMP_UNREACH_NEEDFRAG) {
                    printf(" !F-%d", G.next_mtu);
                    unreachable++;
                } else if (icmp_code >= 0 && icmp_code < 16) {
                    printf("%s", marks[icmp_code]);
                    unreachable++;
                } else {
                    printf(" !<%d>", icmp_code);
                    unreachable++;
                }
                break;
            }
            fflush(stdout);
        }
        printf("\n");
        // Stops once a probe has arrived, or when all but one of the hop's probes came back
        // unreachable: 2 of 3 are enough. The separate nonzero test matters with one probe per
        // hop, where the threshold is 0.
        if (got_there || (unreachable && unreachable >= probes_per_hop - 1))
            break;
    }
    fflush_stdout_and_exit(0);
}

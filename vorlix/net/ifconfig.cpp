// ifconfig: show interfaces, or change an interface's addresses, flags and
// parameters, one ioctl per keyword, left to right.
#include "libvx.h"
#include "net/iface.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

#include <iterator>

namespace {

// What a keyword does.
enum class kw_op : uint8_t {
    number,     // an int into the request (metric, mtu, txqueuelen)
    data,       // a number as the request's data pointer (keepalive, outfill)
    address,    // an IPv4 address into the request
    broadcast,  // address, "+" computed from address and netmask
    hw,         // hardware class and address
    map,        // one field of the device map
    add_del,    // IPv4, or IPv6 with a prefix length
    flags,      // flag changes only
    set_addr,   // any other word: the interface address
};

enum : uint8_t {
    KW_ARG = 1,     // the positive form takes the next word
    KW_NEG = 2,     // a '-' form exists
    KW_ONCE = 4,    // at most once per command line
    KW_PREFIX = 8,  // an address may carry "/PREFIX"
};

// Selects which member of the device map a kw_op::map keyword changes; rows with another op carry
// none.
enum class map_field : uint8_t { none, mem_start, base_addr, irq };

// One row of the keyword table. A new keyword with an existing kw_op needs only a row here,
// because ifconfig_main takes the request, the failure name and the flag changes from it.
struct ifc_keyword {
    const char *name;
    kw_op op;
    uint8_t opts;
    unsigned long request;   // ioctl of the setting, 0 for flags only
    const char *io_name;     // "SIOC" + this names a failure
    short set_flags, clear_flags;          // after the positive form
    short neg_set_flags, neg_clear_flags;  // the '-' form
    map_field field;
};

// The kernel's address-selection flag; glibc's net/if.h has it as IFF_DYNAMIC.
constexpr short DYNAMIC_FLAG = static_cast<short>(0x8000);
// The value has bit 15 set, so as a short it is negative. change_flags still works with it, since
// the cast back to short drops the sign-extended upper bits.
static_assert(IFF_DYNAMIC == 0x8000);

// Private device requests of line disciplines such as SLIP.
constexpr unsigned long VX_SIOCSKEEPALIVE = SIOCDEVPRIVATE;
constexpr unsigned long VX_SIOCSOUTFILL = SIOCDEVPRIVATE + 2;

// The nameless row must stay last, as default_keyword takes it by position. The four flag columns
// read in pairs: "arp" clears IFF_NOARP and "-arp" sets it, while "promisc" sets IFF_PROMISC and
// "-promisc" clears it.
constexpr ifc_keyword keywords[] = {
    {"metric", kw_op::number, KW_ARG, SIOCSIFMETRIC, "SIFMETRIC", 0, 0, 0, 0, map_field::none},
    {"mtu", kw_op::number, KW_ARG, SIOCSIFMTU, "SIFMTU", 0, 0, 0, 0, map_field::none},
    {"txqueuelen", kw_op::number, KW_ARG, SIOCSIFTXQLEN, "SIFTXQLEN", 0, 0, 0, 0, map_field::none},
    {"dstaddr", kw_op::address, KW_ARG, SIOCSIFDSTADDR, "SIFDSTADDR", 0, 0, 0, 0, map_field::none},
    {"netmask", kw_op::address, KW_ARG | KW_ONCE, SIOCSIFNETMASK, "SIFNETMASK", 0, 0, 0, 0,
     map_field::none},
    {"broadcast", kw_op::broadcast, KW_ARG | KW_NEG, SIOCSIFBRDADDR, "SIFBRDADDR", IFF_BROADCAST,
     0, 0, IFF_BROADCAST, map_field::none},
    {"hw", kw_op::hw, KW_ARG, SIOCSIFHWADDR, "SIFHWADDR", 0, 0, 0, 0, map_field::none},
    {"pointopoint", kw_op::address, KW_ARG | KW_NEG, SIOCSIFDSTADDR, "SIFDSTADDR",
     IFF_POINTOPOINT, 0, 0, IFF_POINTOPOINT, map_field::none},
    {"keepalive", kw_op::data, KW_ARG, VX_SIOCSKEEPALIVE, "SKEEPALIVE", 0, 0, 0, 0,
     map_field::none},
    {"outfill", kw_op::data, KW_ARG, VX_SIOCSOUTFILL, "SOUTFILL", 0, 0, 0, 0, map_field::none},
    {"mem_start", kw_op::map, KW_ARG, SIOCSIFMAP, "SIFMAP", 0, 0, 0, 0, map_field::mem_start},
    {"io_addr", kw_op::map, KW_ARG, SIOCSIFMAP, "SIFMAP", 0, 0, 0, 0, map_field::base_addr},
    {"irq", kw_op::map, KW_ARG, SIOCSIFMAP, "SIFMAP", 0, 0, 0, 0, map_field::irq},
    {"add", kw_op::add_del, KW_ARG | KW_PREFIX, SIOCSIFADDR, "SIFADDR", 0, 0, 0, 0,
     map_field::none},
    {"del", kw_op::add_del, KW_ARG | KW_PREFIX, SIOCDIFADDR, "DIFADDR", 0, 0, 0, 0,
     map_field::none},
    {"arp", kw_op::flags, KW_NEG, 0, nullptr, 0, IFF_NOARP, IFF_NOARP, 0, map_field::none},
    {"trailers", kw_op::flags, KW_NEG, 0, nullptr, 0, IFF_NOTRAILERS, IFF_NOTRAILERS, 0,
     map_field::none},
    {"promisc", kw_op::flags, KW_NEG, 0, nullptr, IFF_PROMISC, 0, 0, IFF_PROMISC,
     map_field::none},
    {"multicast", kw_op::flags, KW_NEG, 0, nullptr, IFF_MULTICAST, 0, 0, IFF_MULTICAST,
     map_field::none},
    {"allmulti", kw_op::flags, KW_NEG, 0, nullptr, IFF_ALLMULTI, 0, 0, IFF_ALLMULTI,
     map_field::none},
    {"dynamic", kw_op::flags, KW_NEG, 0, nullptr, DYNAMIC_FLAG, 0, 0, DYNAMIC_FLAG,
     map_field::none},
    {"up", kw_op::flags, 0, 0, nullptr, IFF_UP | IFF_RUNNING, 0, 0, 0, map_field::none},
    {"down", kw_op::flags, 0, 0, nullptr, 0, IFF_UP, 0, 0, map_field::none},
    // Any other word: an address for the interface.
    {nullptr, kw_op::set_addr, KW_PREFIX, SIOCSIFADDR, "SIFADDR", IFF_UP | IFF_RUNNING, 0, 0, 0,
     map_field::none},
};
constexpr const ifc_keyword &default_keyword = keywords[std::size(keywords) - 1];
static_assert(keywords[std::size(keywords) - 1].name == nullptr);

// The kernel's IPv6 address request (linux/ipv6.h).
struct vx_in6_ifreq {
    struct in6_addr ifr6_addr;
    uint32_t ifr6_prefixlen;
    int ifr6_ifindex;
};
// The struct goes to the kernel as raw bytes, so its size must match: 16 for the address, 4 for
// the prefix length and 4 for the index.
static_assert(sizeof(vx_in6_ifreq) == 24);

// Does an exact match on each named row and otherwise falls back to the address row, so the result
// always refers to a row. A misspelled keyword is therefore taken as an address, and "-foo" is
// refused by the caller because the address row lacks KW_NEG.
const ifc_keyword *find_keyword(const char *word)
{
    for (const ifc_keyword &k : keywords)
        if (k.name && strcmp(k.name, word) == 0)
            return &k;
    return &default_keyword;
}

// Only for rows that have an io_name; the flags-only rows hold a null pointer there.
VX_NORETURN void die_ioctl(const ifc_keyword *kw)
{
    vx_perror_msg_and_die("SIOC%s", kw->io_name);
}

// Reads the current flags, changes the given bits and writes all of them back, so the other flags
// and the effect of earlier keywords survive. Clearing comes first, so a bit in both masks would
// end up set.
void change_flags(int fd, const char *ifname, short set, short clear)
{
    // Most settings, such as "mtu", change no flags; they return here without an ioctl.
    if (!set && !clear)
        return;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, ifname, IFNAMSIZ);
    vx_xioctl(fd, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>((ifr.ifr_flags & ~clear) | set);
    vx_xioctl(fd, SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS");
}

// An address word: "default", or a name or number through the resolver.
// Returns a heap address (IPv4 or IPv6); *prefix gets "/N" if allowed.
sized_sockaddr *parse_address(char *text, bool allow_prefix, unsigned *prefix)
{
    *prefix = 0;
    // The word is cut at the slash in place, so both the comparison with "default" and the
    // resolver see the bare address. "fe80::1/64" becomes "fe80::1" with *prefix 64; a word
    // without a slash leaves *prefix at 0.
    if (allow_prefix) {
        if (char *slash = strchr(text, '/')) {
            *slash = '\0';
            *prefix = static_cast<unsigned>(xatoul_range(slash + 1, 0, 128));
        }
    }
    if (strcmp(text, vx_str_default) == 0) {
        // Allocated on the heap like the resolver's result, so the caller can free either one the
        // same way.
        auto *lsa = static_cast<sized_sockaddr *>(xzalloc(sizeof(sized_sockaddr)));
        lsa->len = sizeof(struct sockaddr_in);
        lsa->u.sin.sin_family = AF_INET;
        lsa->u.sin.sin_addr.s_addr = htonl(INADDR_ANY);
        return lsa;
    }
    return xhost2sockaddr(text, 0);
}

// IPv6 add or delete on an IPv6 socket, with the interface's index.
void set_inet6(int fd, const char *ifname, const sized_sockaddr *lsa, unsigned prefix,
               unsigned long request, const char *io_name)
{
    // The kernel identifies the interface by index in the IPv6 request, not by name, so the name
    // is translated first. The IPv4 socket is enough for that lookup.
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, ifname, IFNAMSIZ);
    vx_xioctl(fd, SIOCGIFINDEX, &ifr, "SIOGIFINDEX");
    vx_in6_ifreq ifr6 = {};
    ifr6.ifr6_addr = lsa->u.sin6.sin6_addr;
    ifr6.ifr6_prefixlen = prefix;
    ifr6.ifr6_ifindex = ifr.ifr_ifindex;
    // The same request number is handled according to the socket's family, so the IPv4 socket held
    // by the caller can't be used for this call.
    int fd6 = xsocket(AF_INET6, SOCK_DGRAM, 0);
    if (ioctl(fd6, request, &ifr6) < 0)
        vx_perror_msg_and_die("SIOC%s", io_name);
    close(fd6);
}

}  // namespace

// Without settings this lists interfaces; otherwise it applies the words after the name in order.
// An ioctl failure ends the program at that word, and the settings made before it stay in effect.
int ifconfig_main(int argc, char **argv)
{
    (void)argc;
    ++argv;
    // "-a" counts only as the first word, and the interface name may still follow it.
    if (*argv && strcmp(*argv, "-a") == 0) {
        interface_opt_a = 1;
        ++argv;
    }
    if (!*argv)
        return display_interfaces(nullptr);
    if (!argv[1])
        return display_interfaces(*argv);

    // The socket carries no traffic; it is only a handle for the interface ioctls.
    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    // Holds just the interface name, with the rest zeroed. Each keyword starts from a copy, so
    // data left in the request's union by one ioctl can't reach the next.
    struct ifreq base;
    memset(&base, 0, sizeof(base));
    safe_strncpy(base.ifr_name, *argv, IFNAMSIZ);
    const char *ifname = base.ifr_name;
    const size_t namelen = strlen(ifname);
    // An alias name "eth0:1-" is only given its address, not brought up.
    const bool alias_minus = strchr(ifname, ':') && namelen && ifname[namelen - 1] == '-';

    // These remember the address and netmask set on this command line, for "broadcast +". Values
    // the interface had before are not read.
    bool have_addr = false, have_mask = false;
    struct in_addr addr = {}, mask = {};

    while (*++argv) {
        char *word = *argv;
        const bool neg = word[0] == '-';
        const ifc_keyword *kw = find_keyword(neg ? word + 1 : word);
        if (neg && !(kw->opts & KW_NEG))
            vx_error_msg_and_die("bad: '%s'", word);

        // A '-' form only changes flags: it takes no argument and issues no setting ioctl, so
        // "-broadcast" merely clears IFF_BROADCAST.
        if (neg) {
            change_flags(fd, ifname, kw->neg_set_flags, kw->neg_clear_flags);
            continue;
        }

        // For the address row the word is its own argument; only KW_ARG rows move on to the next
        // word.
        char *arg = word;
        if (kw->opts & KW_ARG) {
            arg = *++argv;
            if (!arg)
                vx_show_usage();
        }
        // "netmask" is the only KW_ONCE row, which is why have_mask can stand for "already used".
        // Another KW_ONCE keyword would need its own record.
        if (kw->opts & KW_ONCE) {
            if (have_mask)
                vx_show_usage();
        }

        struct ifreq ifr = base;
        switch (kw->op) {
        case kw_op::flags:
            break;
        case kw_op::number:
            // Base 0 lets the prefix choose the notation: "1500" and "0x5dc" give the same MTU.
            ifr.ifr_ifru.ifru_ivalue = static_cast<int>(strtoul(arg, nullptr, 0));
            if (ioctl(fd, kw->request, &ifr) < 0)
                die_ioctl(kw);
            break;
        case kw_op::data:
            // The number itself travels in the pointer field; it is not the address of a variable
            // holding it.
            ifr.ifr_data = reinterpret_cast<char *>(static_cast<uintptr_t>(strtoul(arg, nullptr, 0)));
            if (ioctl(fd, kw->request, &ifr) < 0)
                die_ioctl(kw);
            break;
        case kw_op::map: {
            // SIOCSIFMAP writes the whole map, so the current one is fetched first. "irq 5" then
            // leaves mem_start and base_addr as they were.
            vx_xioctl(fd, SIOCGIFMAP, &ifr, "SIOCGIFMAP");
            unsigned long n = strtoul(arg, nullptr, 0);
            if (kw->field == map_field::mem_start)
                ifr.ifr_map.mem_start = static_cast<uint32_t>(n);
            else if (kw->field == map_field::base_addr)
                ifr.ifr_map.base_addr = static_cast<uint16_t>(n);
            else
                ifr.ifr_map.irq = static_cast<uint8_t>(n);
            if (ioctl(fd, SIOCSIFMAP, &ifr) < 0)
                die_ioctl(kw);
            break;
        }
        case kw_op::hw: {
            if (strcmp(arg, "ether") != 0)
                vx_show_usage();
            // This keyword uses two words, the class and then the address, so argv advances a
            // second time here.
            const char *mac = *++argv;
            if (!mac)
                vx_show_usage();
            unsigned char hw[6];
            if (vx_ether_input(mac, hw) < 0)
                vx_error_msg_and_die("invalid hw-addr %s", mac);
            ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
            memcpy(ifr.ifr_hwaddr.sa_data, hw, sizeof(hw));
            if (ioctl(fd, kw->request, &ifr) < 0)
                die_ioctl(kw);
            break;
        }
        case kw_op::address:
        case kw_op::broadcast:
        case kw_op::add_del:
        case kw_op::set_addr: {
            // The continue goes on with the while loop, so the next word is looked up afresh.
            if (kw->op == kw_op::set_addr && strcmp(arg, "inet") == 0)
                continue;  // "ifconfig eth0 inet 10.0.0.1"
            struct sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            if (kw->op == kw_op::broadcast && strcmp(arg, "+") == 0 && have_addr && have_mask) {
                sin.sin_addr.s_addr = addr.s_addr | ~mask.s_addr;
            } else {
                unsigned prefix;
                sized_sockaddr *lsa = parse_address(arg, kw->opts & KW_PREFIX, &prefix);
                // Only "add", "del" and the plain address carry KW_PREFIX and so accept IPv6;
                // "netmask", for instance, stops with an error.
                if (lsa->u.sa.sa_family == AF_INET6) {
                    if (!(kw->opts & KW_PREFIX))
                        vx_error_msg_and_die("bad address '%s'", arg);
                    set_inet6(fd, ifname, lsa, prefix, kw->request, kw->io_name);
                    free(lsa);
                    // The continue below skips the common flag change at the end of the loop, so a
                    // plain IPv6 address brings the interface up here.
                    if (kw->op == kw_op::set_addr && !alias_minus)
                        change_flags(fd, ifname, kw->set_flags, kw->clear_flags);
                    continue;
                }
                sin.sin_addr = lsa->u.sin.sin_addr;
                free(lsa);
            }
            // The address members of ifreq share one union, so this copy serves the address,
            // netmask, broadcast and destination requests alike.
            memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
            if (ioctl(fd, kw->request, &ifr) < 0)
                die_ioctl(kw);
            if (kw->request == SIOCSIFNETMASK) {
                have_mask = true;
                mask = sin.sin_addr;
            }
            // Tests the request rather than the op, so an IPv4 "add" also supplies the address for
            // a later "broadcast +".
            if (kw->request == SIOCSIFADDR) {
                have_addr = true;
                addr = sin.sin_addr;
            }
            if (kw->op == kw_op::set_addr && alias_minus)
                continue;
            break;
        }
        }
        // Flags change only after the ioctl has succeeded, so an interface is not brought up with
        // an address the kernel refused.
        change_flags(fd, ifname, kw->set_flags, kw->clear_flags);
    }
    return 0;
}

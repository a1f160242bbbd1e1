// arp: list, add and delete entries of the kernel's ARP cache, and announce
// an interface's address out of another interface with gratuitous ARP.
#include "libvx.h"
#include "net/iface.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

namespace {

// Reads or changes the kernel's ARP cache, or broadcasts a gratuitous request. arp_main parses the
// options, lets announce run first if asked, then picks the address family and hardware type,
// opens the control socket and hands over to delete, set or show. Those three share the file-level
// ap, hw, hw_set, device and sockfd, which must be set before they run. Delete and set build an
// arpreq from the host and the trailing keywords and pass it to an ioctl; show filters the lines
// of /proc/net/arp.
enum : uint32_t {
    ARP_OPT_A = 1 << 0, ARP_OPT_c = 1 << 1, ARP_OPT_H = 1 << 2, ARP_OPT_t = 1 << 3,
    ARP_OPT_i = 1 << 4, ARP_OPT_a = 1 << 5, ARP_OPT_d = 1 << 6, ARP_OPT_n = 1 << 7,
    ARP_OPT_D = 1 << 8, ARP_OPT_s = 1 << 9, ARP_OPT_v = 1 << 10,
};

// Entry keywords after the host name.
constexpr char entry_keywords[] = "pub\0" "priv\0" "temp\0" "trail\0" "dontpub\0" "auto\0"
                                  "dev\0" "netmask\0";
// The order must match entry_keywords, since the index found there is used as the case label:
// "temp" is the third string and so gives 2, KW_TEMP.
enum : int { KW_PUB, KW_PRIV, KW_TEMP, KW_TRAIL, KW_DONTPUB, KW_AUTO, KW_DEV, KW_NETMASK };

static_assert(ATF_COM == 0x2 && ATF_PERM == 0x4 && ATF_PUBL == 0x8 && ATF_USETRAILERS == 0x10
              && ATF_NETMASK == 0x20);

// Null until arp_main looks them up, which happens after announce has had its turn.
const vx_aftype *ap;
const vx_hwtype *hw;
// True only when the user named a type. The default "ether" leaves it false, so show does not
// filter by type and delete sends no hardware family.
bool hw_set;
// Empty means no interface was chosen. The -i option sets it, and a later "dev" keyword replaces
// it.
const char *device = "";
int sockfd;

// ---- Gratuitous announcement -------------------------------------------

// The 60-byte frame: the ARP request and zero fill to the Ethernet minimum.
struct garp_frame {
    vx_arp_frame arp;
    uint8_t fill[18];
} __attribute__((packed));
// 42 bytes of Ethernet header and ARP body plus 18 of fill make 60, the minimum without the frame
// check sequence.
static_assert(sizeof(garp_frame) == 60);

// Announces SRC's address out of OUT (three frames) and exits; returns
// (after the message) when any step fails.
void announce(const char *src, const char *out)
{
    // Serves only as a handle for the interface ioctls; nothing is sent on it.
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        vx_error_msg("xem,arp ,socket failed\n");
        return;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, src, IFNAMSIZ);
    if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
        vx_error_msg("xem,arp ,SIOCGIFADDR failed\n");
        close(fd);
        return;
    }
    // The ifreq results share a union, so the address must be copied out before SIOCGIFHWADDR
    // overwrites it.
    struct in_addr ip = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) {
        vx_error_msg("xem,arp ,SIOCGIFHWADDR failed\n");
        close(fd);
        return;
    }
    uint8_t mac[6];
    memcpy(mac, ifr.ifr_hwaddr.sa_data, sizeof(mac));
    close(fd);

    // With no output interface nothing is sent, and control goes back to arp_main.
    if (!out)
        return;

    fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        vx_error_msg("socket failed\n");
        return;
    }
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, out, IFNAMSIZ);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        vx_error_msg("SIOCGIFINDEX failed\n");
        close(fd);
        return;
    }
    const int ifindex = ifr.ifr_ifindex;
    close(fd);

    garp_frame frame = {};
    static constexpr uint8_t no_mac[6] = {};
    // Using the same address as sender and target is what makes the request gratuitous; the target
    // hardware address stays zero.
    vx_arp_request(&frame.arp, mac, ip.s_addr, no_mac, ip.s_addr);

    fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
    if (fd < 0) {
        vx_error_msg("Could not open raw socket");
        return;
    }
    if (setsockopt_broadcast(fd) < 0) {
        vx_error_msg("Could not setsocketopt on raw socket");
        vx_error_msg("Could not open raw socket");
        close(fd);
        return;
    }
    // One address serves both the bind and the sends: it names the output interface and the
    // broadcast hardware address.
    struct sockaddr_ll ll = {};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ARP);
    ll.sll_ifindex = ifindex;
    ll.sll_halen = 6;
    memset(ll.sll_addr, 0xff, 6);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&ll), sizeof(ll)) < 0) {
        vx_error_msg("Could not setsocketopt on raw socket<pacDstDev>");
        close(fd);
        return;
    }
    // A full transmit queue then makes sendto fail at once instead of holding up the program.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < 3; i++) {
        if (sendto(fd, &frame, sizeof(frame), 0, reinterpret_cast<struct sockaddr *>(&ll),
                   sizeof(ll)) < 0) {
            // Best effort: neighbours that miss one frame get the next.
        }
    }
    close(fd);
    exit(0);
}

// ---- Cache functions ------------------------------------------------------

void resolve_or_die(const char *host, struct sockaddr *sa)
{
    if (ap->input(host, sa) < 0)
        vx_herror_msg_and_die("%s", host);
}

// The hardware address of interface `ifname` into *sa.
void getdevhw(const char *ifname, struct sockaddr *sa)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, ifname, IFNAMSIZ);
    if (ioctl(sockfd, SIOCGIFHWADDR, &ifr) < 0)
        vx_perror_msg_and_die("cant get HW-Address for '%s'", ifname);
    // For SIOCGIFHWADDR the family field holds the hardware type, so an explicit -H ether is
    // refused for an interface of another type.
    if (hw_set && ifr.ifr_hwaddr.sa_family != hw->type)
        vx_error_msg_and_die("protocol type mismatch");
    // Copies type and address together, so arp_set need not fill in the family on this path.
    memcpy(sa, &ifr.ifr_hwaddr, sizeof(*sa));
}

// The entry keywords of set and delete. *selector collects 1 "pub" and
// 2 "priv" for delete; for set, "pub"/"priv" change the published flag.
void parse_entry_keywords(char **args, struct arpreq *req, int *selector, bool for_set)
{
    // Relies on the null that ends the argument list. "dev" and "netmask" also consume the word
    // after them.
    while (*args) {
        switch (index_in_strings(entry_keywords, *args)) {
        case KW_PUB:
            if (for_set)
                req->arp_flags |= ATF_PUBL;
            else
                *selector |= 1;
            break;
        case KW_PRIV:
            if (for_set)
                req->arp_flags &= ~ATF_PUBL;
            else
                *selector |= 2;
            break;
        case KW_TEMP:
            req->arp_flags &= ~ATF_PERM;
            break;
        case KW_TRAIL:
            req->arp_flags |= ATF_USETRAILERS;
            break;
        case KW_DONTPUB:
            vx_error_msg("feature ATF_DONTPUB is not supported");
            break;
        case KW_AUTO:
            vx_error_msg("feature ATF_MAGIC is not supported");
            break;
        case KW_DEV:
            // Steps on to the value; reaching the final null means that it was left out.
            if (!*++args)
                vx_show_usage();
            device = *args;
            break;
        case KW_NETMASK:
            if (!*++args)
                vx_show_usage();
            // A mask of all ones is a plain host entry, so both the netmask field and its flag
            // stay unset.
            if (strcmp(*args, "255.255.255.255") != 0) {
                struct sockaddr sa;
                resolve_or_die(*args, &sa);
                memcpy(&req->arp_netmask, &sa, sizeof(sa));
                req->arp_flags |= ATF_NETMASK;
            }
            break;
        default:
            vx_show_usage();
        }
        args++;
    }
}

bool no_entry(int err)
{
    // The kernel says ENXIO for a missing entry, ENOENT for a missing
    // published one.
    return err == ENXIO || err == ENOENT;
}

// A cleared request for the protocol address of `host` (named first on
// the command line).
void start_request(const char *host, struct arpreq *req)
{
    if (!host)
        vx_error_msg_and_die("need host name");
    memset(req, 0, sizeof(*req));
    struct sockaddr sa;
    resolve_or_die(host, &sa);
    memcpy(&req->arp_pa, &sa, sizeof(sa));
}

int arp_del(char **args)
{
    const char *host = *args;
    struct arpreq req;
    start_request(host, &req);
    if (hw_set)
        req.arp_ha.sa_family = static_cast<sa_family_t>(hw->type);
    // Set before the keywords are parsed so that "temp" can clear it.
    req.arp_flags = ATF_PERM;
    int selector = 0;
    parse_entry_keywords(args + 1, &req, &selector, false);
    // Neither keyword means both kinds. "pub" alone gives 1 and skips the first attempt, "priv"
    // alone gives 2 and stops after it, and 3 tries the private entry first and the published one
    // only if that is missing.
    if (selector == 0)
        selector = 3;
    // Copied after parsing, because a "dev" keyword may just have changed device.
    safe_strncpy(req.arp_dev, device, sizeof(req.arp_dev));

    if (selector & 2) {
        if (ioctl(sockfd, SIOCDARP, &req) == 0)
            return 0;
        if (!no_entry(errno))
            vx_perror_msg_and_die("SIOCDARP(priv)");
        if (!(selector & 1)) {
            printf("No ARP entry for %s\n", host);
            return -1;
        }
    }
    // The same request is used again, now aimed at the published entry.
    req.arp_flags |= ATF_PUBL;
    if (ioctl(sockfd, SIOCDARP, &req) == 0)
        return 0;
    if (!no_entry(errno))
        vx_perror_msg_and_die("SIOCDARP(pub)");
    printf("No ARP entry for %s\n", host);
    return -1;
}

int arp_set(char **args)
{
    const char *host = *args++;
    struct arpreq req;
    start_request(host, &req);
    if (!*args)
        vx_error_msg_and_die("need hardware address");
    // With -D the operand is the name of an interface whose hardware address is borrowed, not an
    // address in text form.
    if (option_mask32 & ARP_OPT_D) {
        getdevhw(*args++, &req.arp_ha);
    } else {
        req.arp_ha.sa_family = static_cast<sa_family_t>(hw->type);
        if (!hw->input || hw->input(*args++, reinterpret_cast<unsigned char *>(req.arp_ha.sa_data)) < 0)
            vx_error_msg_and_die("invalid hardware address");
    }
    // Entries are complete and permanent by default; the keywords parsed next can still clear or
    // add flags.
    req.arp_flags = ATF_PERM | ATF_COM;
    int selector = 0;
    parse_entry_keywords(args, &req, &selector, true);
    safe_strncpy(req.arp_dev, device, sizeof(req.arp_dev));
    vx_xioctl(sockfd, SIOCSARP, &req, "SIOCSARP");
    return 0;
}

void arp_disp(const char *name, const char *ip, int type, int arp_flags, const char *hwa,
              const char *mask, const char *dev)
{
    printf("%s (%s) at ", name, ip);
    // A completed entry shows its hardware address even when it is also published; "*" stands for
    // a published entry without one.
    if (arp_flags & ATF_COM)
        printf("%s [%s] ", hwa, get_hwntype(type)->name);
    else if (arp_flags & ATF_PUBL)
        printf("* ");
    else
        printf("<incomplete> ");
    if (arp_flags & ATF_NETMASK)
        printf("netmask %s ", mask);
    if (arp_flags & ATF_PERM)
        printf("PERM ");
    if (arp_flags & ATF_PUBL)
        printf("PUP ");
    if (arp_flags & ATF_USETRAILERS)
        printf("TRAIL ");
    printf("on %s\n", dev);
}

int arp_show(const char *name)
{
    char *host = nullptr;
    if (name) {
        struct sockaddr sa;
        resolve_or_die(name, &sa);
        host = xstrdup(ap->sprint(&sa, 1));
    }
    FILE *fp = xfopen("/proc/net/arp", "r");
    char line[256];
    if (!fgets(line, sizeof(line), fp)) {
        fclose(fp);
        line[0] = '\0';
    }
    int entries = 0, shown = 0;
    while (fgets(line, sizeof(line), fp)) {
        char ip[100], hwa[100], mask[100] = "-", dev[100] = "-";
        unsigned type, flags;
        // The widths of 99 leave room for the NUL in the 100-byte arrays. Four fields are
        // required; mask and dev keep their "-" when the line ends early.
        int num = sscanf(line, "%99s 0x%x 0x%x %99s %99s %99s\n", ip, &type, &flags, hwa, mask, dev);
        if (num < 4)
            break;
        // Counted before the filters, so the closing message gives the number of entries examined,
        // not matched.
        entries++;
        if (hw_set && static_cast<int>(type) != hw->type)
            continue;
        if (host && strcmp(ip, host) != 0)
            continue;
        if (device[0] && strcmp(dev, device) != 0)
            continue;
        shown++;
        const char *hostname = "?";
        // Without -n the address is turned back into a sockaddr and looked up by name. A result
        // equal to the address itself says nothing new and is shown as "?".
        if (!(option_mask32 & ARP_OPT_n)) {
            struct sockaddr sa;
            if (ap->input(ip, &sa) < 0)
                hostname = ip;
            else
                hostname = ap->sprint(&sa, VX_RESOLVE_HOST);
            if (strcmp(hostname, ip) == 0)
                hostname = "?";
        }
        arp_disp(hostname, ip, static_cast<int>(type), static_cast<int>(flags), hwa, mask, dev);
    }
    fclose(fp);
    // Printed only when a filter was given; an unfiltered listing of an empty cache prints
    // nothing.
    if (!shown && (hw_set || host || device[0]))
        printf("No match found in %d entries\n", entries);
    return 0;
}

}  // namespace

int arp_main(int argc, char **argv)
{
    (void)argc;
    const char *protocol = nullptr;
    const char *hw_type = nullptr;
    const char *out = nullptr;
    // Each option's place in the string is its ARP_OPT bit, so both must change together. -A and
    // -c store into the same variable, as do -H and -t, so using both of a pair keeps one value.
    uint32_t opts = getopt32(argv, "A:c:H:t:i:adnDsv", &protocol, &protocol, &hw_type, &hw_type,
                             &out);
    argv += optind;

    // Comes before the family lookup because -c puts an interface name in protocol. A successful
    // announcement exits inside the call.
    if (opts & ARP_OPT_c)
        announce(protocol, (opts & ARP_OPT_i) ? out : nullptr);

    if (opts & ARP_OPT_i)
        device = out;

    ap = get_aftype(protocol ? protocol : "inet");
    if (!ap)
        vx_error_msg_and_die("%s: unknown %s", protocol, "address family");
    if (ap->af != AF_INET)
        vx_error_msg_and_die("%s: kernel only supports 'inet'", ap->name);

    if (hw_type) {
        hw = get_hwtype(hw_type);
        if (!hw)
            vx_error_msg_and_die("%s: unknown %s", hw_type, "hardware type");
        hw_set = true;
    } else {
        hw = get_hwtype("ether");
        if (!hw)
            vx_error_msg_and_die("%s: %s not supported", "ether", "hardware type");
    }
    // Types with a zero address length in the table, such as "loop" and "ppp", are refused here.
    if (hw->alen <= 0)
        vx_error_msg_and_die("%s: %s without ARP support", hw->name, "hardware type");

    sockfd = xsocket(AF_INET, SOCK_DGRAM, 0);
    // Delete wins if both -d and -s are given. With neither, the first operand is an optional host
    // to show, and null lists the whole cache.
    if (opts & ARP_OPT_d)
        return arp_del(argv);
    if (opts & ARP_OPT_s)
        return arp_set(argv);
    return arp_show(argv[0]);
}

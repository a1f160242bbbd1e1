// Address family and hardware type tables, and the interface listing that
// ifconfig prints: names and counters from /proc/net/dev (or the kernel's
// interface list when that file is missing), details by ioctl, IPv6
// addresses from /proc/net/if_inet6.
#include "libvx.h"
#include "net/iface.h"

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

#include <iterator>

// Maps address families and hardware types to their print and parse functions, and gathers and
// prints the state of network interfaces. display_interfaces drives the listing: if_readlist fills
// the sorted int_list with names and counters, if_fetch adds the ioctl details to a record, and
// print_interface writes it out through the two tables. The list outlives a call, and
// add_interface returns the existing record for a known name. The remaining functions build ARP
// frames, format route flags and compute Internet checksums without touching that state. This
// variable makes a full listing include interfaces that are down.
uint8_t interface_opt_a;

// ---- Address families ----------------------------------------------------

namespace {

const char *inet_sprint(const struct sockaddr *sa, int numeric)
{
    // An unset family is answered here, before the resolver sees an address that holds nothing.
    if (sa->sa_family == 0xFFFF || sa->sa_family == 0)
        return "[NONE SET]";
    const char *s = INET_rresolve(reinterpret_cast<const sockaddr_in *>(sa), numeric, 0xffffff00);
    return s ? s : "[NONE SET]";
}

int inet_input(const char *text, struct sockaddr *sa)
{
    return INET_resolve(text, reinterpret_cast<sockaddr_in *>(sa));
}

const char *inet6_sprint(const struct sockaddr *sa, int numeric)
{
    if (sa->sa_family == 0xFFFF || sa->sa_family == 0)
        return "[NONE SET]";
    const char *s = INET6_rresolve(reinterpret_cast<const sockaddr_in6 *>(sa), numeric);
    return s ? s : "[NONE SET]";
}

int inet6_input(const char *text, struct sockaddr *sa)
{
    return INET6_resolve(text, reinterpret_cast<sockaddr_in6 *>(sa));
}

// `n` bytes as "%02X" joined by dashes, into buf.
const char *hex_dashes(const unsigned char *d, int n, char *buf)
{
    // Three characters are written per byte, then a NUL, so buf needs 3 * n + 1 bytes: 49 for the
    // 16 bytes of unspec_print. n must be at least 1, because the last dash is removed by writing
    // before p.
    char *p = buf;
    for (int i = 0; i < n; i++)
        p += sprintf(p, "%02X-", d[i]);
    p[-1] = '\0';
    return buf;
}

const char *unspec_sprint(const struct sockaddr *sa, int /*numeric*/)
{
    // Shared by all calls, so a result must be used or copied before the next one.
    static char buf[64];
    return hex_dashes(reinterpret_cast<const unsigned char *>(sa->sa_data), 14, buf);
}

// "unspec" has no input function, so code that parses addresses must test for null or rule that
// family out first.
constexpr vx_aftype aftypes[] = {
    {"inet", "DARPA Internet", AF_INET, 4, inet_sprint, inet_input},
    {"inet6", "IPv6", AF_INET6, 16, inet6_sprint, inet6_input},
    {"unspec", "UNSPEC", AF_UNSPEC, 0, unspec_sprint, nullptr},
};

}  // namespace

const vx_aftype *get_aftype(const char *name)
{
    for (const vx_aftype &a : aftypes)
        if (strcmp(a.name, name) == 0)
            return &a;
    return nullptr;
}

// Gives null for a family outside the table, unlike get_hwntype, which falls back to an entry.
const vx_aftype *get_afntype(int af)
{
    for (const vx_aftype &a : aftypes)
        if (a.af == af)
            return &a;
    return nullptr;
}

// ---- Hardware types ------------------------------------------------------

const char *vx_ether_print(const unsigned char *a, char *buf)
{
    sprintf(buf, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}

namespace {

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 folds upper case to lower: 'A' is 0x41 and becomes 0x61, 'a'. The digits
    // were handled before this. A NUL becomes a space and gives -1, which stops the parser at the
    // end of the text.
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

// Reads six groups of one or two hex digits with an optional colon between them, so "0:1:2:a:b:c"
// and "0001020A0B0C" give the same address. Returns 0, or -1 for a missing digit or trailing text.
// On failure addr may already be partly written.
int vx_ether_input(const char *text, unsigned char *addr)
{
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        int v = hexval(*p);
        if (v < 0)
            return -1;
        p++;
        int w = hexval(*p);
        // The second digit is optional: "a:" gives 0x0A, while "a1" gives 10 * 16 + 1 = 0xA1.
        if (w >= 0) {
            v = v * 16 + w;
            p++;
        }
        addr[i] = static_cast<unsigned char>(v);
        // No colon is skipped after the sixth group, so a trailing one fails the end test below.
        if (*p == ':' && i < 5)
            p++;
    }
    return *p == '\0' ? 0 : -1;
}

namespace {

// Sixteen bytes "%02X-" joined, the last dash dropped.
const char *unspec_print(const unsigned char *a, char *buf)
{
    return hex_dashes(a, 16, buf);
}

int ether_input(const char *text, unsigned char *addr)
{
    return vx_ether_input(text, addr);
}

// A null print function hides the hardware address, and a zero length keeps arp from accepting the
// type. The last field suppresses an address that is all zero.
constexpr vx_hwtype hwtypes[] = {
    {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, nullptr, nullptr, false},
    {"ether", "Ethernet", ARPHRD_ETHER, 6, vx_ether_print, ether_input, false},
    {"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, nullptr, nullptr, false},
    {"unspec", "UNSPEC", -1, 0, unspec_print, nullptr, false},
    {"sit", "IPv6-in-IPv4", ARPHRD_SIT, 0, unspec_print, nullptr, true},
};
// Refers to the entry by position, so the assertion below stops the build if the table is
// reordered and another type lands there.
constexpr const vx_hwtype &hw_unspec = hwtypes[3];
static_assert(hwtypes[3].type == -1);

}  // namespace

const vx_hwtype *get_hwtype(const char *name)
{
    for (const vx_hwtype &h : hwtypes)
        if (strcmp(h.name, name) == 0)
            return &h;
    return nullptr;
}

// Never returns null: an unlisted type gives the "unspec" entry, so print_interface can use the
// result directly. The value -1 that if_fetch stores for an unreadable type matches that entry
// itself.
const vx_hwtype *get_hwntype(int type)
{
    for (const vx_hwtype &h : hwtypes)
        if (h.type == type)
            return &h;
    return &hw_unspec;
}

// ---- Counters ----------------------------------------------------------------

const char *vx_scale_bytes(unsigned long long count, char *buf)
{
    // Four divisions at most, so values beyond the last unit simply grow in front of "TiB".
    static const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
    unsigned long long whole = count;
    unsigned frac = 0;
    int i = 0;
    while (whole >= 1024 && i < 4) {
        // The remainder becomes one decimal digit, cut off rather than rounded. 1536 leaves 512,
        // and 512 * 10 / 1024 is 5, giving "1.5 KiB"; 1048575 gives "1023.9 KiB". Each pass
        // replaces the digit, so only the last division counts.
        frac = static_cast<unsigned>(((whole & 1023) * 10) / 1024);
        whole /= 1024;
        i++;
    }
    sprintf(buf, "%llu.%u %sB", whole, frac, units[i]);
    return buf;
}

int procnetdev_version(const char *header)
{
    // Tested first, because a header with the compressed columns also contains "bytes" and would
    // otherwise be taken for version 1.
    if (strstr(header, "compressed"))
        return 2;
    if (strstr(header, "bytes"))
        return 1;
    return 0;
}

// Reads the counters that follow the interface name, in the column layout that procnetdev_version
// found. Returns the sscanf count: 16, 13 or 11 when versions 2, 1 or 0 are read in full. The
// record is cleared first, so columns a layout lacks, or a short line leaves out, read as zero.
int parse_iface_stats(const char *text, int version, iface_stats *st)
{
    *st = iface_stats{};
    switch (version) {
    case 2:
        return sscanf(text, "%llu%llu%lu%lu%lu%lu%lu%lu%llu%llu%lu%lu%lu%lu%lu%lu",
                      &st->rx_bytes, &st->rx_packets, &st->rx_errors, &st->rx_dropped,
                      &st->rx_fifo, &st->rx_frame, &st->rx_compressed, &st->rx_multicast,
                      &st->tx_bytes, &st->tx_packets, &st->tx_errors, &st->tx_dropped,
                      &st->tx_fifo, &st->tx_colls, &st->tx_carrier, &st->tx_compressed);
    case 1:
        return sscanf(text, "%llu%llu%lu%lu%lu%lu%llu%llu%lu%lu%lu%lu%lu",
                      &st->rx_bytes, &st->rx_packets, &st->rx_errors, &st->rx_dropped,
                      &st->rx_fifo, &st->rx_frame,
                      &st->tx_bytes, &st->tx_packets, &st->tx_errors, &st->tx_dropped,
                      &st->tx_fifo, &st->tx_colls, &st->tx_carrier);
    // This layout has no byte counts, so rx_bytes and tx_bytes stay zero.
    default:
        return sscanf(text, "%llu%lu%lu%lu%lu%llu%lu%lu%lu%lu%lu",
                      &st->rx_packets, &st->rx_errors, &st->rx_dropped, &st->rx_fifo,
                      &st->rx_frame,
                      &st->tx_packets, &st->tx_errors, &st->tx_dropped, &st->tx_fifo,
                      &st->tx_colls, &st->tx_carrier);
    }
}

// ---- The interface list ------------------------------------------------------

namespace {

struct iface_map {
    unsigned long mem_start, mem_end;
    unsigned short base_addr;
    unsigned char irq, dma, port;
};

// One interface in the doubly linked list. The counters come from /proc/net/dev and mean something
// only with statistics_valid set; the other details come from if_fetch, and the four addresses
// only count when has_ip is true.
struct iface_info {
    iface_info *prev, *next;
    char name[IFNAMSIZ];
    short flags;
    int type;
    int metric, mtu, tx_queue_len;
    // Larger than the 14 bytes the ioctl delivers. if_fetch clears the rest, because the "unspec"
    // printer reads 16.
    unsigned char hwaddr[32];
    iface_map map;
    struct sockaddr addr, dstaddr, broadaddr, netmask;
    bool has_ip;
    bool statistics_valid;
    iface_stats stats;
};

// Head of the list. It changes only in add_interface, when a new name sorts before all the others
// or the list is empty.
iface_info *int_list;

// Kept in descending strcmp order: a new name goes before the first entry
// that compares lower. An existing name gives its record.
iface_info *add_interface(const char *name)
{
    iface_info *prev = nullptr, *cur = int_list;
    for (; cur; prev = cur, cur = cur->next) {
        int n = strcmp(cur->name, name);
        if (n == 0)
            return cur;
        if (n < 0)
            break;
    }
    // Zeroed memory leaves statistics_valid and has_ip false until a reader sets them.
    auto *ife = static_cast<iface_info *>(xzalloc(sizeof(iface_info)));
    safe_strncpy(ife->name, name, IFNAMSIZ);
    ife->prev = prev;
    ife->next = cur;
    // Both neighbours may be missing: no cur means the new record is last, no prev means it
    // becomes the head. With "eth0" in the list, "lo" goes in front of it.
    if (cur)
        cur->prev = ife;
    if (prev)
        prev->next = ife;
    else
        int_list = ife;
    return ife;
}

// The interface name of a /proc/net/dev line into name (empty if longer
// than 15 characters); returns the text after its ':'.
const char *get_name(char *name, const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    const char *colon = strchr(p, ':');
    // Counters may follow the colon without a space, so the colon ends the name. A line without
    // one ends it at whitespace and leaves no counter text.
    size_t len = colon ? static_cast<size_t>(colon - p) : strcspn(p, " \t\n");
    // Keeps the copy and its NUL within the IFNAMSIZ bytes that name must provide.
    if (len >= IFNAMSIZ)
        len = 0;
    memcpy(name, p, len);
    name[len] = '\0';
    return colon ? colon + 1 : p + strlen(p);
}

constexpr char path_procnet_dev[] = "/proc/net/dev";
constexpr char path_procnet_ifinet6[] = "/proc/net/if_inet6";

// Interfaces from SIOCGIFCONF (only those with an IPv4 address).
int if_readconf(int skfd)
{
    struct ifconf ifc = {};
    int len = 960;
    for (;;) {
        // Set again on each pass, as the ioctl replaces it with the number of bytes it filled in.
        ifc.ifc_len = len;
        ifc.ifc_buf = static_cast<char *>(xrealloc(ifc.ifc_buf, len));
        if (ioctl(skfd, SIOCGIFCONF, &ifc) < 0) {
            vx_perror_msg("SIOCGIFCONF");
            free(ifc.ifc_buf);
            return -1;
        }
        // A completely filled buffer may mean that the list was cut short, so only a result with
        // room to spare is accepted. A return of exactly 960 leads to another try with 1280.
        if (ifc.ifc_len < len)
            break;
        len += 320;
    }
    const struct ifreq *ifr = ifc.ifc_req;
    // ifc_len counts bytes, so n advances by the size of a record while ifr moves by one, and a
    // partial record at the end is ignored.
    for (int n = 0; n + static_cast<int>(sizeof(struct ifreq)) <= ifc.ifc_len;
         n += sizeof(struct ifreq), ifr++)
        add_interface(ifr->ifr_name);
    free(ifc.ifc_buf);
    return 0;
}

// Reads /proc/net/dev into the list: every interface, or only `target`
// (reading stops there). Falls back to SIOCGIFCONF without the file.
int if_readlist(int skfd, const char *target)
{
    FILE *fh = fopen(path_procnet_dev, "r");
    if (!fh) {
        vx_perror_msg("warning: cannot open %s, limiting output", path_procnet_dev);
        return if_readconf(skfd);
    }
    char buf[512];
    int version = 0;
    // Two header lines come before the interfaces. The second names the columns, so buf must hold
    // that one when the version is chosen.
    if (fgets(buf, sizeof(buf), fh) && fgets(buf, sizeof(buf), fh))
        version = procnetdev_version(buf);
    while (fgets(buf, sizeof(buf), fh)) {
        char name[IFNAMSIZ];
        const char *rest = get_name(name, buf);
        // A target that never matches leaves the list without it; display_interfaces then adds a
        // bare record, and if_fetch reports the error.
        if (target && strcmp(name, target) != 0)
            continue;
        iface_info *ife = add_interface(name);
        parse_iface_stats(rest, version, &ife->stats);
        ife->statistics_valid = true;
        if (target)
            break;
    }
    fclose(fh);
    return 0;
}

// Details of one interface by ioctl; -1 if its flags cannot be read.
int if_fetch(int skfd, iface_info *ife)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, ife->name, IFNAMSIZ);
    // The flags are the one required detail. Returning straight away leaves errno from this ioctl
    // for fetch_and_print to report.
    if (ioctl(skfd, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    ife->flags = ifr.ifr_flags;

    memset(ife->hwaddr, 0, sizeof(ife->hwaddr));
    // The defaults set before each ioctl below are what remain if it fails: -1 selects the
    // "unspec" type and zeroes hide the map. One ifreq serves throughout, because the name stays
    // in place while its union is overwritten, so each result is saved before the next call.
    ife->type = -1;
    if (ioctl(skfd, SIOCGIFHWADDR, &ifr) >= 0) {
        memcpy(ife->hwaddr, ifr.ifr_hwaddr.sa_data, sizeof(ifr.ifr_hwaddr.sa_data));
        ife->type = ifr.ifr_hwaddr.sa_family;
    }
    ife->metric = 0;
    if (ioctl(skfd, SIOCGIFMETRIC, &ifr) >= 0)
        ife->metric = ifr.ifr_metric;
    ife->mtu = 0;
    if (ioctl(skfd, SIOCGIFMTU, &ifr) >= 0)
        ife->mtu = ifr.ifr_mtu;
    ife->map = iface_map{};
    if (ioctl(skfd, SIOCGIFMAP, &ifr) == 0) {
        ife->map.mem_start = ifr.ifr_map.mem_start;
        ife->map.mem_end = ifr.ifr_map.mem_end;
        ife->map.base_addr = ifr.ifr_map.base_addr;
        ife->map.irq = ifr.ifr_map.irq;
        ife->map.dma = ifr.ifr_map.dma;
        ife->map.port = ifr.ifr_map.port;
    }
    // -1 marks an unknown queue length, since 0 is a valid one; print_interface then leaves the
    // field out.
    ife->tx_queue_len = -1;
    if (ioctl(skfd, SIOCGIFTXQLEN, &ifr) >= 0)
        ife->tx_queue_len = ifr.ifr_qlen;

    memset(&ife->addr, 0, sizeof(ife->addr));
    // The union still holds the previous result, so the family is set before asking for an
    // address.
    ifr.ifr_addr.sa_family = AF_INET;
    ife->has_ip = false;
    // The other three addresses are fetched only if this succeeds, and print_interface reads them
    // under the same has_ip condition.
    if (ioctl(skfd, SIOCGIFADDR, &ifr) == 0) {
        ife->has_ip = true;
        ife->addr = ifr.ifr_addr;
        memset(&ife->dstaddr, 0, sizeof(ife->dstaddr));
        if (ioctl(skfd, SIOCGIFDSTADDR, &ifr) >= 0)
            ife->dstaddr = ifr.ifr_dstaddr;
        memset(&ife->broadaddr, 0, sizeof(ife->broadaddr));
        if (ioctl(skfd, SIOCGIFBRDADDR, &ifr) >= 0)
            ife->broadaddr = ifr.ifr_broadaddr;
        memset(&ife->netmask, 0, sizeof(ife->netmask));
        if (ioctl(skfd, SIOCGIFNETMASK, &ifr) >= 0)
            ife->netmask = ifr.ifr_netmask;
    }
    return 0;
}

// The index is the flag's bit number: entry 0 is bit 0x1, "UP", and entry 12 is bit 0x1000,
// "MULTICAST". The assertions below guard the count and both ends.
constexpr const char *flag_names[] = {
    "UP", "BROADCAST", "DEBUG", "LOOPBACK", "POINTOPOINT", "NOTRAILERS", "RUNNING",
    "NOARP", "PROMISC", "ALLMULTI", "SLAVE", "MASTER", "MULTICAST",
};
static_assert(std::size(flag_names) == 13);
static_assert(IFF_UP == 0x1 && IFF_MULTICAST == 0x1000);

constexpr const char *media_names[] = {
    "unknown", "10base2", "10baseT", "AUI", "100baseT", "100baseTX", "100baseFX",
};

// These two bits lie above the 13 named flags, so they show up in the media text and not in the
// flag list.
constexpr int PORTSEL_FLAG = 0x2000;
constexpr int AUTOMEDIA_FLAG = 0x4000;

const char *scope_name(unsigned scope)
{
    switch (scope & 0xF0) {
    case 0x00: return "Global";
    case 0x10: return "Host";
    case 0x20: return "Link";
    case 0x40: return "Site";
    case 0x80: return "Compat";
    default: return "Unknown";
    }
}

void print_inet6_addresses(const char *ifname)
{
    // No such file simply means there are no IPv6 lines to print.
    FILE *f = fopen(path_procnet_ifinet6, "r");
    if (!f)
        return;
    // Each array is one byte larger than its width in the fscanf format, to hold the NUL.
    char part[8][5], devname[21];
    unsigned if_idx, plen, scope, dad_status;
    // The kernel writes the address as 32 hex digits without separators, so eight %4s fields cut
    // it into groups. Eight groups and five more fields make the 13 conversions that a complete
    // line needs.
    while (fscanf(f, "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s\n",
                  part[0], part[1], part[2], part[3], part[4], part[5], part[6], part[7],
                  &if_idx, &plen, &scope, &dad_status, devname) == 13) {
        if (strcmp(devname, ifname) != 0)
            continue;
        char text[48];
        // Colons are put back for inet_pton. Eight groups of 4, seven colons and the NUL take 40
        // of the 48 bytes.
        snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s:%s:%s", part[0], part[1], part[2],
                 part[3], part[4], part[5], part[6], part[7]);
        struct sockaddr_in6 sin6 = {};
        if (inet_pton(AF_INET6, text, &sin6.sin6_addr) != 1)
            continue;
        sin6.sin6_family = AF_INET6;
        const char *shown = INET6_rresolve(&sin6, VX_RESOLVE_NUMERIC6);
        // Falls back to the uncompressed text when the resolver gives no string.
        printf("          inet6 addr: %s/%d Scope:%s\n", shown ? shown : text,
               static_cast<int>(plen), scope_name(scope));
    }
    fclose(f);
}

bool is_compressed_type(int type)
{
    return type == ARPHRD_CSLIP || type == ARPHRD_CSLIP6;
}

void print_interface(const iface_info *ptr)
{
    const vx_hwtype *hw = get_hwntype(ptr->type);
    char buf[64];

    printf("%-9.16s Link encap:%s  ", ptr->name, hw->title);
    if (hw->print) {
        // "sit" sets hide_zero, so its address is left out when all 16 bytes are zero; other types
        // with a printer show it even then.
        bool zero = true;
        for (int i = 0; i < 16; i++)
            zero = zero && ptr->hwaddr[i] == 0;
        if (!(hw->hide_zero && zero))
            printf("HWaddr %s  ", hw->print(ptr->hwaddr, buf));
    }
    if (ptr->flags & PORTSEL_FLAG) {
        unsigned port = ptr->map.port;
        // A port beyond the table is shown as entry 0, "unknown", which keeps the index in range.
        printf("Media:%s", media_names[port < std::size(media_names) ? port : 0]);
        if (ptr->flags & AUTOMEDIA_FLAG)
            printf("(auto)");
    }
    putchar('\n');

    if (ptr->has_ip) {
        const vx_aftype *af = get_afntype(AF_INET);
        printf("          %s addr:%s ", af->name, af->sprint(&ptr->addr, 1));
        if (ptr->flags & IFF_POINTOPOINT)
            printf(" P-t-P:%s ", af->sprint(&ptr->dstaddr, 1));
        if (ptr->flags & IFF_BROADCAST)
            printf(" Bcast:%s ", af->sprint(&ptr->broadaddr, 1));
        printf(" Mask:%s\n", af->sprint(&ptr->netmask, 1));
    }

    print_inet6_addresses(ptr->name);

    printf("          ");
    // 0x1FFF covers the 13 named bits, so an interface with only the media bits set still prints
    // this text.
    if (!(ptr->flags & 0x1FFF))
        printf("[NO FLAGS] ");
    for (unsigned i = 0; i < std::size(flag_names); i++)
        if (ptr->flags & (1 << i))
            printf("%s ", flag_names[i]);
    // A metric of 0, which is also the value left by a failed ioctl, is shown as 1.
    printf(" MTU:%d  Metric:%d\n", ptr->mtu, ptr->metric ? ptr->metric : 1);

    // False for records that came from SIOCGIFCONF or were created just for a name missing from
    // /proc/net/dev.
    if (ptr->statistics_valid) {
        const iface_stats &s = ptr->stats;
        const bool comp = is_compressed_type(ptr->type);
        printf("          ");
        printf("RX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n",
               s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_fifo, s.rx_frame);
        if (comp)
            printf("             compressed:%lu\n", s.rx_compressed);
        printf("          ");
        printf("TX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n",
               s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_fifo, s.tx_carrier);
        printf("          collisions:%lu ", s.tx_colls);
        if (comp)
            printf("compressed:%lu ", s.tx_compressed);
        if (ptr->tx_queue_len != -1)
            printf("txqueuelen:%d ", ptr->tx_queue_len);
        printf("\n          R");
        // The two totals use the same buf, so they need separate printf calls: within one call the
        // second scaling would overwrite the first.
        printf("X bytes:%llu (%s)%s", s.rx_bytes, vx_scale_bytes(s.rx_bytes, buf), "  T");
        printf("X bytes:%llu (%s)%s", s.tx_bytes, vx_scale_bytes(s.tx_bytes, buf), "\n");
    }

    if (ptr->map.irq || ptr->map.mem_start || ptr->map.dma || ptr->map.base_addr) {
        printf("          ");
        if (ptr->map.irq)
            printf("Interrupt:%d ", ptr->map.irq);
        if (ptr->map.base_addr >= 0x100)
            printf("Base address:0x%lx ", static_cast<unsigned long>(ptr->map.base_addr));
        if (ptr->map.mem_start)
            printf("Memory:%lx-%lx ", ptr->map.mem_start, ptr->map.mem_end);
        if (ptr->map.dma)
            printf("DMA chan:%x ", ptr->map.dma);
        putchar('\n');
    }
    putchar('\n');
}

// Fetches and prints one record; false (after the message) if its flags
// cannot be read.
bool fetch_and_print(int skfd, iface_info *ife, bool always)
{
    if (if_fetch(skfd, ife) < 0) {
        const char *err = errno == ENODEV ? "Device not found" : strerror(errno);
        vx_error_msg("%s: error fetching interface information: %s", ife->name, err);
        return false;
    }
    // A named interface is printed even when it is down. In a full listing it must be up, unless
    // interface_opt_a is set.
    if (always || (ife->flags & IFF_UP) || interface_opt_a)
        print_interface(ife);
    return true;
}

}  // namespace

// Prints one interface, or the whole list when name is null. Returns 0, or 1 if the socket, the
// list or an interface's flags could not be read.
int display_interfaces(const char *name)
{
    int skfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (skfd < 0) {
        vx_error_msg("error: no inet socket available");
        return 1;
    }
    int status = 0;
    if (if_readlist(skfd, name) < 0) {
        status = 1;
    } else if (name) {
        // Finds the record that if_readlist made, or creates an empty one, so an interface absent
        // from /proc/net/dev can still be queried by ioctl.
        iface_info *ife = add_interface(name);
        if (!fetch_and_print(skfd, ife, true))
            status = 1;
    } else {
        for (iface_info *ife = int_list; ife; ife = ife->next) {
            if (!fetch_and_print(skfd, ife, false)) {
                status = 1;
                // The first failure ends the listing, so interfaces further down the list are not
                // shown.
                break;
            }
        }
    }
    close(skfd);
    return status;
}

// ---- ARP frames --------------------------------------------------------------

void vx_arp_request(vx_arp_frame *f, const uint8_t *sha, uint32_t spa, const uint8_t *tha,
                    uint32_t tpa)
{
    // Fills in a broadcast ARP request for IPv4 over Ethernet. Both hardware addresses must have 6
    // bytes. spa and tpa are copied as they lie in memory, so they must already be in network byte
    // order, as in_addr holds them.
    memset(f, 0, sizeof(*f));
    memset(f->eth_dst, 0xff, sizeof(f->eth_dst));
    memcpy(f->eth_src, sha, 6);
    f->eth_type = htons(ETH_P_ARP);
    f->hw_type = htons(ARPHRD_ETHER);
    f->proto_type = htons(ETH_P_IP);
    f->hw_len = 6;
    f->proto_len = 4;
    f->op = htons(ARPOP_REQUEST);
    memcpy(f->sha, sha, 6);
    memcpy(f->spa, &spa, 4);
    memcpy(f->tha, tha, 6);
    memcpy(f->tpa, &tpa, 4);
}

// ---- Route flags -------------------------------------------------------------

const char *vx_route_flags(unsigned flags, int family, char *buf)
{
    // Letters of "GHRDMDAC" for the flag bits 1, 2, 3, 4, 5, 16, 18, 24.
    static constexpr char letters[] = "GHRDMDAC";
    // Entry i belongs to letters[i]. The two D's come from different bits, 4 and 16, and the masks
    // below keep them from appearing together.
    static constexpr uint8_t bits[] = {1, 2, 3, 4, 5, 16, 18, 24};
    static_assert(sizeof(letters) - 1 == std::size(bits));
    // IPv4 uses the first five, IPv6 gateway, host and the last three.
    static constexpr uint8_t v4_mask = 0x1F, v6_mask = 0xE3;
    // Both masks select five letters, so buf needs at most 7 bytes with the leading 'U' and the
    // NUL. For IPv4, flags 0x6 have bits 1 and 2 set and give "UGH". 'U' is written whatever the
    // flags hold.
    const uint8_t use = family == AF_INET6 ? v6_mask : v4_mask;
    char *p = buf;
    *p++ = 'U';
    for (unsigned i = 0; i < std::size(bits); i++)
        if ((use & (1u << i)) && (flags & (1u << bits[i])))
            *p++ = letters[i];
    *p = '\0';
    return buf;
}

// Internet checksum over big-endian 16-bit words. sum carries in the unfolded total of earlier
// data, such as a pseudo-header, or 0. The result is a host-order number, so it needs htons before
// it is stored in a packet.
uint16_t vx_inet_checksum(const uint8_t *data, size_t len, uint32_t sum)
{
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero: the bytes 45 00 01 add
    // 0x4500 and 0x0100, and the complement of 0x4600 is 0xB9FF.
    if (len & 1)
        sum += uint32_t(data[len - 1] << 8);
    // Adds the carries back into the low 16 bits, repeating because that can carry again: 0x1FFFF
    // gives 0x10000 and then 0x0001.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

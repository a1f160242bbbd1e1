// route: show the IPv4 and IPv6 routing tables, add and delete routes.
#include "libvx.h"
#include "net/iface.h"

#include <arpa/inet.h>
#include <net/route.h>
#include <sys/ioctl.h>

#include <climits>
#include <iterator>

namespace {

// Shows the kernel's routing tables or changes one route through an ioctl. route_main reads the
// options and either prints a table from /proc/net or looks up the action and calls the set
// function of the chosen family. Both set functions take the target first and then walk the
// remaining words with next_keyword, filling a request for the kernel; the IPv4 one then also
// notifies connection tracking. Action and keyword codes start at 1 because lookup returns 0 for
// an unknown word.
enum : int { RTACTION_ADD = 1, RTACTION_DEL = 2 };

// Route keywords. Codes below KW_TAKES_ARG are flags, those from it on
// take the next word.
enum : int {
    KW_FLAG_REJECT = 1,
    KW_FLAG_MOD,
    KW_FLAG_DYN,
    KW_FLAG_REINSTATE,
    // The first code with a value has this same number, so the test is k >= KW_TAKES_ARG. New flag
    // codes have to stay below 16.
    KW_TAKES_ARG = 0x10,
    KW_METRIC = KW_TAKES_ARG,
    KW_NETMASK,
    KW_GATEWAY,
    KW_MSS,
    KW_WINDOW,
    KW_IRTT,
    KW_DEVICE,
};

struct route_keyword {
    const char *name;
    int code;
};

constexpr route_keyword actions[] = {
    {"add", RTACTION_ADD}, {"del", RTACTION_DEL}, {"delete", RTACTION_DEL},
};

constexpr route_keyword keywords[] = {
    {"metric", KW_METRIC}, {"netmask", KW_NETMASK}, {"gw", KW_GATEWAY},
    {"gateway", KW_GATEWAY}, {"mss", KW_MSS}, {"window", KW_WINDOW}, {"irtt", KW_IRTT},
    {"dev", KW_DEVICE}, {"device", KW_DEVICE}, {"reject", KW_FLAG_REJECT},
    {"mod", KW_FLAG_MOD}, {"dyn", KW_FLAG_DYN}, {"reinstate", KW_FLAG_REINSTATE},
};

struct flag_of_keyword {
    int code;
    unsigned flag;
};
// Maps parser codes to the kernel's flag bits; a new flag keyword needs an entry here, or flag_of
// gives 0 and the word has no effect.
constexpr flag_of_keyword keyword_flags[] = {
    {KW_FLAG_REJECT, RTF_REJECT}, {KW_FLAG_MOD, RTF_MODIFIED},
    {KW_FLAG_DYN, RTF_DYNAMIC}, {KW_FLAG_REINSTATE, RTF_REINSTATE},
};
static_assert(RTF_REJECT == 0x200 && RTF_MODIFIED == 0x20 && RTF_DYNAMIC == 0x10
              && RTF_REINSTATE == 0x8);

// Takes the table by reference so that its length is known to the loop. Words must match in full
// and in case.
template <size_t N>
int lookup(const route_keyword (&table)[N], const char *word)
{
    for (const route_keyword &k : table)
        if (strcmp(k.name, word) == 0)
            return k.code;
    return 0;
}

unsigned flag_of(int code)
{
    for (const flag_of_keyword &f : keyword_flags)
        if (f.code == code)
            return f.flag;
    return 0;
}

// The keyword at *args (0 if none) and, for those with a value, that value
// through *value; *args moves past what was used.
int next_keyword(char ***args, const char **value)
{
    char **a = *args;
    // The word at *args must not be null; both callers test it in their loop condition.
    int k = lookup(keywords, *a);
    if (k >= KW_TAKES_ARG) {
        if (!a[1])
            vx_show_usage();
        *value = a[1];
        *args = a + 2;
    } else if (k) {
        *args = a + 1;
    }
    // For 0 the position is unchanged, so the caller can still use the word as a device name.
    // "metric 5" moves it by two words, "reject" by one.
    return k;
}

constexpr char ct_clean_path[] = "/proc/sys/net/ipv4/netfilter/ip_ct_clean_filter";

// Ask the firewall's connection tracking to drop entries that match the
// route. The text goes straight into the platform's file; when the file
// is missing (a kernel without the hook) nothing happens.
void ct_clean(struct in_addr dst, struct in_addr mask)
{
    char target[INET_ADDRSTRLEN], netmask[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &dst, target, sizeof(target));
    inet_ntop(AF_INET, &mask, netmask, sizeof(netmask));
    char cmd[128];
    int n = snprintf(cmd, sizeof(cmd), "echo %s/%s >%s", target, netmask, ct_clean_path);
    if (n < 0 || n >= static_cast<int>(sizeof(cmd)))
        return;
    // Two addresses of up to 15 characters, the slash, the newline and the closing null need 33
    // bytes; this gives 34.
    char line[2 * INET_ADDRSTRLEN + 2];
    n = snprintf(line, sizeof(line), "%s/%s\n", target, netmask);
    // There is no O_CREAT, so a missing file is not created by mistake.
    int fd = open(ct_clean_path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return;
    if (full_write(fd, line, n) < 0) {
        // The hook's result does not matter to the route change.
    }
    close(fd);
}

// The request holds generic socket addresses; the reference gives direct access to the IPv4
// address inside, for reading and for assignment.
struct in_addr &addr_of(struct sockaddr &sa)
{
    return reinterpret_cast<struct sockaddr_in &>(sa).sin_addr;
}

void inet_setroute(int action, char **args)
{
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));

    int xflag = 0;  // 1 "-net", 2 "-host"
    // route_main has turned "-net" and "-host" into these spellings.
    if (*args && strcmp(*args, "#net") == 0) {
        xflag = 1;
        args++;
    } else if (*args && strcmp(*args, "#host") == 0) {
        xflag = 2;
        args++;
    }
    char *target = *args++;
    if (!target)
        vx_show_usage();

    bool mask_given = false;
    const char *netmask_text = nullptr;
    int isnet = 0;
    if (char *slash = strchr(target, '/')) {
        unsigned n = static_cast<unsigned>(xatoul_range(slash + 1, 0, 32));
        reinterpret_cast<sockaddr_in &>(rt.rt_genmask).sin_family = AF_INET;
        // A length of 24 gives 0xffffffff << 8 = 0xffffff00, which is 255.255.255.0. Length 0 is
        // handled apart because shifting a 32-bit value by 32 is undefined.
        addr_of(rt.rt_genmask).s_addr = htonl(n ? 0xffffffffu << (32 - n) : 0);
        *slash = '\0';
        mask_given = true;
        isnet = 1;
    }
    int rc = INET_resolve(target, reinterpret_cast<sockaddr_in *>(&rt.rt_dst));
    if (rc < 0)
        vx_error_msg_and_die("resolving %s", target);
    // The resolver's 1 marks a network; a prefix length has the same effect, even /32.
    if (rc == 1)
        isnet = 1;
    // An explicit type overrides both guesses. "-host" with a shorter prefix such as /24 is then
    // refused by the mask check below.
    if (xflag)
        isnet = xflag == 1;

    rt.rt_flags = RTF_UP;
    if (!isnet)
        rt.rt_flags |= RTF_HOST;

    while (*args) {
        const char *val = nullptr;
        int k = next_keyword(&args, &val);
        // Flag keywords only add their bit; the switch below is for keywords with a value and for
        // unknown words.
        if (k && k < KW_TAKES_ARG) {
            rt.rt_flags |= flag_of(k);
            continue;
        }
        switch (k) {
        case KW_METRIC:
            // The kernel takes 0 as "not given" and subtracts 1 from other values, so metric 5 is
            // stored as 6 and metric 0 as 1.
            rt.rt_metric = static_cast<short>(xatoul(val) + 1);
            continue;
        case KW_NETMASK:
            // A mask may come from the prefix length or from this keyword, but not from both, and
            // the keyword may appear only once.
            if (mask_given)
                vx_show_usage();
            if (INET_resolve(val, reinterpret_cast<sockaddr_in *>(&rt.rt_genmask)) < 0)
                vx_error_msg_and_die("resolving %s", val);
            mask_given = true;
            netmask_text = val;
            continue;
        case KW_GATEWAY: {
            if (rt.rt_flags & RTF_GATEWAY)
                vx_show_usage();
            int g = INET_resolve(val, reinterpret_cast<sockaddr_in *>(&rt.rt_gateway));
            rt.rt_flags |= RTF_GATEWAY;
            if (g < 0)
                vx_error_msg_and_die("resolving %s", val);
            // A gateway has to be a single host, so a result that marks a network is refused.
            if (g > 0)
                vx_error_msg_and_die("gateway %s is a NETWORK", val);
            continue;
        }
        case KW_MSS:
            rt.rt_flags |= RTF_MSS;
            rt.rt_mss = xatoul_range(val, 64, 32768);
            continue;
        case KW_WINDOW:
            rt.rt_flags |= RTF_WINDOW;
            rt.rt_window = xatoul_range(val, 128, INT_MAX);
            continue;
        case KW_IRTT:
            rt.rt_flags |= RTF_IRTT;
            // With the usual 100 clock ticks a second the factor is 1 and the number goes in as
            // given.
            rt.rt_irtt = static_cast<unsigned short>(xatoul(val) * (sysconf(_SC_CLK_TCK) / 100));
            continue;
        case KW_DEVICE:
            if (rt.rt_dev)
                vx_show_usage();
            rt.rt_dev = const_cast<char *>(val);
            continue;
        // Unknown words leave the switch here; the other cases continue with the next word.
        default:
            break;
        }
        // A last bare word names the device.
        if (!args[1] && !rt.rt_dev) {
            // The device keyword and the bare word share rt_dev, so a name given both ways ends in
            // the usage text.
            rt.rt_dev = *args++;
            continue;
        }
        vx_show_usage();
    }

    // A reject route sends nothing out, but still gets an interface: loopback, unless one was
    // named.
    if ((rt.rt_flags & RTF_REJECT) && !rt.rt_dev)
        rt.rt_dev = const_cast<char *>("lo");

    if (mask_given) {
        const uint32_t mask = ntohl(addr_of(rt.rt_genmask).s_addr);
        if ((rt.rt_flags & RTF_HOST) && mask != 0xffffffffu)
            vx_error_msg_and_die("netmask %.8x and host route conflict", mask);
        const uint32_t inv = ~mask;
        if (inv & (inv + 1))
            vx_error_msg_and_die("bogus netmask %s", netmask_text ? netmask_text : target);
        if (ntohl(addr_of(rt.rt_dst).s_addr) & inv)
            vx_error_msg_and_die("netmask and route address conflict");
    }

    if (action == RTACTION_ADD && (rt.rt_flags & RTF_HOST)) {
        reinterpret_cast<sockaddr_in &>(rt.rt_genmask).sin_family = AF_INET;
        addr_of(rt.rt_genmask).s_addr = htonl(0xffffffffu);
    }

    // The socket carries no data; it only gives the ioctl a descriptor of the right family.
    int fd = xsocket(AF_INET, SOCK_DGRAM, 0);
    if (action == RTACTION_ADD)
        vx_xioctl(fd, SIOCADDRT, &rt, "SIOCADDRT");
    else
        vx_xioctl(fd, SIOCDELRT, &rt, "SIOCDELRT");
    close(fd);

    // Comes after the table change, since entries dropped earlier could be created again by
    // traffic still using the old route.
    ct_clean(addr_of(rt.rt_dst), addr_of(rt.rt_genmask));
}

void inet6_setroute(int action, char **args)
{
    struct in6_rtmsg rt;
    memset(&rt, 0, sizeof(rt));
    char *target = *args++;
    if (!target)
        vx_show_usage();

    struct sockaddr_in6 sa6;
    // For the default target nothing is resolved, so these zeros become the destination ::, with
    // prefix length 0.
    memset(&sa6, 0, sizeof(sa6));
    unsigned prefix_len;
    if (strcmp(target, vx_str_default) == 0) {
        prefix_len = 0;
    } else {
        // An address without a length is a single host, and the full 128 bits set RTF_HOST below.
        prefix_len = 128;
        if (char *slash = strchr(target, '/')) {
            prefix_len = static_cast<unsigned>(xatoul_range(slash + 1, 0, 128));
            *slash = '\0';
        }
        if (INET6_resolve(target, &sa6) < 0)
            vx_error_msg_and_die("resolving %s", target);
    }
    rt.rtmsg_dst = sa6.sin6_addr;
    rt.rtmsg_dst_len = static_cast<unsigned short>(prefix_len);
    rt.rtmsg_flags = RTF_UP | (prefix_len == 128 ? RTF_HOST : 0);
    rt.rtmsg_metric = 1;

    const char *devname = nullptr;
    while (*args) {
        const char *val = nullptr;
        int k = next_keyword(&args, &val);
        // Of the flag words only these two are accepted for IPv6; "reject" and "reinstate" reach
        // the usage text at the end of the loop.
        if (k == KW_FLAG_MOD || k == KW_FLAG_DYN) {
            rt.rtmsg_flags |= flag_of(k);
            continue;
        }
        if (k == KW_METRIC) {
            // Stored as given, unlike the IPv4 metric, which is shifted by one.
            rt.rtmsg_metric = static_cast<uint32_t>(xatoul(val));
            continue;
        }
        if (k == KW_GATEWAY) {
            if (rt.rtmsg_flags & RTF_GATEWAY)
                vx_show_usage();
            // Reuses sa6, which is possible because the destination has already been copied into
            // the request.
            if (INET6_resolve(val, &sa6) < 0)
                vx_error_msg_and_die("resolving %s", val);
            rt.rtmsg_gateway = sa6.sin6_addr;
            rt.rtmsg_flags |= RTF_GATEWAY;
            continue;
        }
        if (k == KW_DEVICE) {
            if (devname)
                vx_show_usage();
            devname = val;
            continue;
        }
        if (k == 0 && !args[1] && !devname) {
            devname = *args++;
            continue;
        }
        vx_show_usage();
    }

    int fd = xsocket(AF_INET6, SOCK_DGRAM, 0);
    // The IPv6 request names the interface by index, so the kernel is asked to translate the name.
    // Without a device the index stays 0.
    if (devname) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        safe_strncpy(ifr.ifr_name, devname, IFNAMSIZ);
        vx_xioctl(fd, SIOCGIFINDEX, &ifr, "SIOGIFINDEX");
        rt.rtmsg_ifindex = ifr.ifr_ifindex;
    }
    if (action == RTACTION_ADD)
        vx_xioctl(fd, SIOCADDRT, &rt, "SIOCADDRT");
    else
        vx_xioctl(fd, SIOCDELRT, &rt, "SIOCDELRT");
    close(fd);
}

void inet6_displayroutes()
{
    FILE *fp = xfopen("/proc/net/ipv6_route", "r");
    printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n",
           "Destination", "Next Hop");
    char addr6x[40], naddr6x[40], iface[16];
    int prefix_len, slen;
    unsigned metric, refcnt, use, flags;
    for (;;) {
        // The starred field, the source address, is read but neither stored nor counted, so a full
        // line gives 9. The widths 32 and 15 keep the text within its buffers.
        int r = fscanf(fp, "%32s%x%*s%x%32s%x%x%x%x%15s\n", addr6x, &prefix_len, &slen,
                       naddr6x, &metric, &refcnt, &use, &flags, iface);
        if (r != 9) {
            // Only a clean end of file ends the loop; a line that breaks off or doesn't parse is
            // an error.
            if (r < 0 && feof(fp))
                break;
            vx_error_msg_and_die("fscanf");
        }
        if (!(flags & RTF_UP))
            continue;
        char text[2][48];
        char *src[2] = {addr6x, naddr6x};
        for (int n = 0; n < 2; n++) {
            const char *s = src[n];
            char *d = text[n];
            for (int i = 0; i < 32; i++) {
                *d++ = s[i];
                // The kernel prints 32 digits without colons, which inet_pton can't read. A colon
                // after each group of four but the last makes 32 + 7 = 39 characters, as in
                // fe80:0000 and so on.
                if ((i & 3) == 3 && i != 31)
                    *d++ = ':';
            }
            *d = '\0';
        }
        struct sockaddr_in6 snaddr6;
        memset(&snaddr6, 0, sizeof(snaddr6));
        snaddr6.sin6_family = AF_INET6;
        char dest[64], hop[64];
        inet_pton(AF_INET6, text[0], &snaddr6.sin6_addr);
        // The resolver's text is shorter than the expanded digits and has to be freed here; if it
        // returns null, the digits are shown.
        char *s = INET6_rresolve(&snaddr6, VX_RESOLVE_NUMERIC);
        snprintf(dest, sizeof(dest), "%s/%d", s ? s : text[0], prefix_len);
        free(s);
        inet_pton(AF_INET6, text[1], &snaddr6.sin6_addr);
        s = INET6_rresolve(&snaddr6, VX_RESOLVE_NUMERIC);
        snprintf(hop, sizeof(hop), "%s", s ? s : text[1]);
        free(s);
        char fl[16];
        printf("%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", dest, hop,
               vx_route_flags(flags, AF_INET6, fl), static_cast<int>(metric),
               static_cast<int>(refcnt), static_cast<int>(use), iface);
    }
    fclose(fp);
}

}  // namespace

void vx_displayroutes(int numeric, int extended)
{
    FILE *fp = xfopen("/proc/net/route", "r");
    printf("Kernel IP routing table\n"
           "Destination     Gateway         Genmask         Flags %s Iface\n",
           extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    // Skips the column titles of the kernel's file. If there is no line at all, only our heading
    // is printed.
    if (fscanf(fp, "%*[^\n]\n") < 0) {
        fclose(fp);
        return;
    }
    for (;;) {
        char devname[64];
        unsigned long d, g, m;
        unsigned flags;
        int ref, use, metric, mtu, win, irtt;
        int r = fscanf(fp, "%63s%lx%lx%X%d%d%d%lx%d%d%d\n", devname, &d, &g, &flags, &ref, &use,
                       &metric, &m, &mtu, &win, &irtt);
        if (r != 11) {
            if (r < 0 && feof(fp))
                break;
            vx_error_msg_and_die("fscanf");
        }
        if (!(flags & RTF_UP))
            continue;
        // The kernel prints each address as the number whose bytes in
        // memory are the address in network order: storing the number
        // back gives the address on either byte order.
        struct sockaddr_in s_addr = {};
        s_addr.sin_family = AF_INET;
        const uint32_t mask = static_cast<uint32_t>(m);
        // For example, 0100A8C0 on a little-endian machine lies in memory as C0 A8 00 01, which is
        // 192.168.0.1.
        s_addr.sin_addr.s_addr = static_cast<uint32_t>(d);
        char *sdest = INET_rresolve(&s_addr, numeric | VX_RESOLVE_DEFAULT, mask);
        s_addr.sin_addr.s_addr = static_cast<uint32_t>(g);
        char *sgw = INET_rresolve(&s_addr, numeric | VX_RESOLVE_HOST, mask);
        struct in_addr ma;
        ma.s_addr = mask;
        char smask[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ma, smask, sizeof(smask));
        char fl[16];
        vx_route_flags(flags, AF_INET, fl);
        // Has to follow vx_route_flags, since it replaces the first letter which that call wrote.
        if (flags & RTF_REJECT)
            fl[0] = '!';
        // The precision cuts long names to 15 characters, so that the columns stay in line.
        printf("%-15.15s %-15.15s %-16s%-6s", sdest ? sdest : "?", sgw ? sgw : "?", smask, fl);
        free(sdest);
        free(sgw);
        if (extended)
            printf("%5d %-5d %6d %s\n", mtu, win, irtt, devname);
        else
            printf("%-6d %-2d %7d %s\n", metric, ref, use, devname);
    }
    fclose(fp);
}

int route_main(int argc, char **argv)
{
    (void)argc;
    // "-net" and "-host" are route types, not options.
    for (char **p = argv + 1; *p; p++) {
        // getopt would split "-net" into the options n, e and t. With "#" in front the word passes
        // as a plain argument.
        if (strcmp(*p, "-net") == 0)
            *p = const_cast<char *>("#net");
        else if (strcmp(*p, "-host") == 0)
            *p = const_cast<char *>("#host");
    }
    const char *family = "inet";
    // The bits follow the letters: A is 1, n is 2 and e is 4.
    uint32_t opt = getopt32(argv, "A:ne", &family);
    argv += optind;

    bool inet6;
    if (strcmp(family, "inet") == 0)
        inet6 = false;
    else if (strcmp(family, "inet6") == 0)
        inet6 = true;
    else
        vx_show_usage();

    // No words after the options means show the table. The n and e options matter only for IPv4;
    // the IPv6 table is always numeric.
    if (!*argv) {
        if (inet6)
            inet6_displayroutes();
        else
            vx_displayroutes((opt & 2) ? VX_RESOLVE_NUMERIC : 0, opt & 4);
        fflush_stdout_and_exit(0);
    }

    // "del" and "delete" give the same action.
    int action = lookup(actions, *argv);
    if (!action)
        vx_show_usage();
    if (inet6)
        inet6_setroute(action, argv + 1);
    else
        inet_setroute(action, argv + 1);
    return 0;
}

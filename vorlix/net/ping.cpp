// ping, ping6: ICMP echo requests to one host, once a second, with a
// summary; with -w a process-id file and a statistics file for the
// management interface.
//
// The signal handlers only record that the alarm or an interrupt came; the
// main loop sends, prints the summary and writes the files. The signals are
// blocked outside the wait for packets, so none is missed.
#include "libvx.h"
#include "net/iface.h"
#include "transfer/xem_resolver.h"

#include <arpa/inet.h>
#include <csignal>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>

namespace {

// Sends ICMP echo requests, matches the replies to them and prints round-trip figures. ping_main
// prepares the shared state, resolves the target and opens the raw socket, then loops between
// send_ping, which arms the next alarm, and receive_one, which passes messages on to
// handle_message. The loop ends in print_summary, which does not return. The state lives in a
// scratch buffer reached through G, so ping_main clears it before the other functions use it.
constexpr char PID_FILE[] = "/var/pingPid";
constexpr char STATS_FILE[] = "/var/pingStats";
// Start value of the minimum, so that the first measured time replaces it; print_summary also
// takes it to mean that no reply was timed.
constexpr uint32_t NO_RTT = 4294967295u;

// Laid over the common scratch buffer, so no initialiser runs for it: a field that must not start
// at zero has to be set in ping_main after the memset.
struct ping_globals {
    int ping_socket;
    unsigned bind_ifindex;
    const char *bind_ifname;
    sized_sockaddr *bind_source;
    unsigned payload_len;
    // Doubles as the sequence number of the next request, so the first one is 0.
    unsigned long sent_count;
    unsigned long reply_count;
    unsigned long dup_count;
    unsigned long probe_limit;
    uint16_t echo_id;
    uint32_t rtt_min_us;
    uint32_t rtt_max_us;
    // Sums the times of first and repeated replies alike, so an average has to divide by
    // reply_count plus dup_count.
    uint64_t rtt_total_us;
    const char *target_text;
    char *target_numeric;
    sized_sockaddr target_addr;
    // One bit for each sequence number modulo 1024: 128 bytes of 8 bits.
    uint8_t seen_bitmap[128];
};
static_assert(sizeof(ping_globals) <= VX_COMMON_BUFSIZE, "ping state fits the scratch area");
#define G (*(ping_globals *)vx_common_bufsiz1)

bool keep_statistics;
unsigned long sent_at_summary;
char host_text[46];
bool verbose, quiet;
bool final_wait;  // the last request is out; the alarm ends the run
uint8_t *packet;  // the request being built
uint8_t *rcvbuf;

volatile sig_atomic_t got_alarm, got_interrupt;

void on_alarm(int)
{
    got_alarm = 1;
}

void on_interrupt(int)
{
    got_interrupt = 1;
}

// Sequence number 1030 has slot 1030 % 1024 = 6, so byte 0, bit 6. The bit can be taken from the
// full number because 1024 is a multiple of 8.
bool seen(unsigned seq)
{
    return G.seen_bitmap[(seq % 1024) / 8] & (1u << (seq % 8));
}

void set_seen(unsigned seq, bool on)
{
    uint8_t bit = uint8_t(1u << (seq % 8));
    if (on)
        G.seen_bitmap[(seq % 1024) / 8] |= bit;
    else
        G.seen_bitmap[(seq % 1024) / 8] &= uint8_t(~bit);
}

// Whole percent, rounded down: 3 sent and 2 received give 100 / 3 = 33. With nothing sent the
// result is 0, not a division by zero.
unsigned long loss_percent(unsigned long sent, unsigned long received)
{
    return sent ? (sent - received) * 100 / sent : 0;
}

// Opens a file for writing without following a symbolic link.
int open_private(const char *path, int extra)
{
    return open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra, 0644);
}

void write_pid_file()
{
    int fd = open_private(PID_FILE, O_TRUNC);
    if (fd < 0)
        return;
    char line[16];
    int n = snprintf(line, sizeof line, "%d\n", G.echo_id);
    full_write(fd, line, n);
    close(fd);
}

// The statistics file, replaced as a whole through a temporary file.
void write_statistics(int state, unsigned long sent, unsigned long lost)
{
    unsigned long replies = G.reply_count + G.dup_count;
    // Without replies the maximum and the average take the minimum's start value, and all three
    // lines read 4294967.295 ms.
    uint32_t max = replies ? G.rtt_max_us : G.rtt_min_us;
    uint32_t avg = replies ? uint32_t(G.rtt_total_us / replies) : G.rtt_min_us;
    char text[512];
    // The state is 0 from handle_message, after a reply, and 1 from print_summary. Both callers
    // pass a percentage as the lost value.
    int n = snprintf(text, sizeof text,
                     "%d\nHost = %s\nSent = %ld\nReceive = %ld\nLost = %ld\n"
                     "Min = %lu.%03lu ms\nMax = %lu.%03lu ms\nAverage = %lu.%03lu ms\n",
                     state, host_text, (long)sent, (long)G.reply_count, (long)lost,
                     (unsigned long)(G.rtt_min_us / 1000), (unsigned long)(G.rtt_min_us % 1000),
                     (unsigned long)(max / 1000), (unsigned long)(max % 1000), (unsigned long)(avg / 1000),
                     (unsigned long)(avg % 1000));
    // The temporary file is in the target's own directory because rename works only within one
    // file system.
    char tmp[] = "/var/pingStats.XXXXXX";
    int fd = mkstemp(tmp);
    if (fd < 0)
        return;
    // mkstemp creates the file for its owner alone; other users need the wider mode to read it.
    fchmod(fd, 0644);
    bool ok = full_write(fd, text, n) == n;
    close(fd);
    if (!ok || rename(tmp, STATS_FILE) != 0)
        unlink(tmp);
}

VX_NORETURN void print_summary()
{
    signal(SIGINT, SIG_IGN);
    // Keeps the real count, since G.sent_count is overwritten with the loss percentage below,
    // before the statistics file is written.
    sent_at_summary = G.sent_count;
    printf("\n--- %s ping statistics ---\n", G.target_text);
    printf("%lu packets transmitted, ", G.sent_count);
    printf("%lu packets received, ", G.reply_count);
    if (G.dup_count)
        printf("%lu duplicates, ", G.dup_count);
    G.sent_count = loss_percent(G.sent_count, G.reply_count);
    printf("%lu%% packet loss\n", G.sent_count);
    // The minimum changes only after handle_message has counted a reply, so the divisor below is
    // at least 1.
    if (G.rtt_min_us != NO_RTT) {
        uint32_t avg = uint32_t(G.rtt_total_us / (G.reply_count + G.dup_count));
        printf("round-trip min/avg/max = %u.%03u/%u.%03u/%u.%03u ms\n", G.rtt_min_us / 1000, G.rtt_min_us % 1000,
               avg / 1000, avg % 1000, G.rtt_max_us / 1000, G.rtt_max_us % 1000);
    }
    if (keep_statistics) {
        write_statistics(1, sent_at_summary, G.sent_count);
        unlink(PID_FILE);
        keep_statistics = false;
    }
    fflush_stdout_and_exit(G.reply_count ? 0 : 1);
}

void send_ping()
{
    bool v6 = G.target_addr.u.sa.sa_family == AF_INET6;
    unsigned seq = unsigned(G.sent_count);
    // After 1024 requests a slot is used again; if its bit stayed set, the reply to number 1024
    // would pass for a duplicate of number 0.
    set_seen(seq, false);
    size_t len = 8 + G.payload_len;
    // This also zeroes the checksum field, which has to be zero while the sum is computed.
    memset(packet, 0, len);
    packet[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    // Only 16 bits of the sequence number are sent. As 65536 is a multiple of 1024, the shortened
    // number still finds the same bit in seen_bitmap.
    uint16_t id = htons(G.echo_id), nseq = htons(uint16_t(seq));
    memcpy(packet + 4, &id, 2);
    memcpy(packet + 6, &nseq, 2);
    // The send time, read back only by this process; only if it fits.
    if (G.payload_len >= 4) {
        // The low 32 bits of the clock wrap after about 71 minutes; the unsigned subtraction in
        // handle_message still gives the right difference across a wrap.
        uint32_t now = uint32_t(monotonic_us());
        memcpy(packet + 8, &now, 4);
    }
    // The sum covers the id, the sequence number and the time, so it comes after them. The ICMPv6
    // sum also covers the IP addresses and is left to the kernel.
    if (!v6) {
        uint16_t sum = htons(vx_inet_checksum(packet, len, 0));
        memcpy(packet + 2, &sum, 2);
    }
    G.sent_count++;
    ssize_t r = xsendto(G.ping_socket, packet, len, &G.target_addr.u.sa, G.target_addr.len);
    if ((size_t)r != len)
        vx_error_msg_and_die("%s", vx_msg_write_error);
    // With a limit of 3, the first two requests arm a one-second alarm. The third brings the count
    // to 3 and allows ten seconds for late replies.
    if (G.probe_limit == 0 || G.sent_count < G.probe_limit) {
        alarm(1);
    } else {
        final_wait = true;
        alarm(10);
    }
}

// The same number has different meanings in the two families: 3 is an unreachable destination in
// IPv4 but an exceeded time in IPv6.
const char *icmp_type_name(int type, bool v6)
{
    struct entry {
        int type;
        const char *name;
    };
    static const entry v4[] = {
        {3, "Destination Unreachable"}, {4, "Source Quench"},        {5, "Redirect (change route)"},
        {11, "Time Exceeded"},          {12, "Parameter Problem"},   {13, "Timestamp Request"},
        {14, "Timestamp Reply"},        {15, "Information Request"}, {16, "Information Reply"},
        {17, "Address Mask Request"},   {18, "Address Mask Reply"},
    };
    static const entry v6t[] = {
        {1, "Destination Unreachable"}, {2, "Packet too big"},   {3, "Time Exceeded"},
        {4, "Parameter Problem"},       {130, "Listener Query"}, {131, "Listener Report"},
        {132, "Listener Reduction"},
    };
    if (v6) {
        for (const entry &e : v6t)
            if (e.type == type)
                return e.name;
    } else {
        for (const entry &e : v4)
            if (e.type == type)
                return e.name;
    }
    return "unknown ICMP type";
}

// One received ICMP message (its header first).
void handle_message(const uint8_t *icmp, size_t len, const char *from, int hops, bool v6)
{
    // Needs at least 8 bytes at icmp, which receive_one checks before the call.
    uint16_t id, nseq;
    memcpy(&id, icmp + 4, 2);
    memcpy(&nseq, icmp + 6, 2);
    // A raw socket also receives ICMP messages meant for other processes; the id tells our replies
    // from those to another ping.
    if (ntohs(id) != G.echo_id)
        return;
    int type = icmp[0];
    if (type == (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY)) {
        unsigned seq = ntohs(nseq);
        G.reply_count++;
        // 8 header bytes and the 4 of the send time. With a smaller payload a reply is counted but
        // not timed.
        bool timed = len >= 12;
        uint32_t rtt = 0;
        if (timed) {
            uint32_t sent;
            memcpy(&sent, icmp + 8, 4);
            rtt = uint32_t(monotonic_us()) - sent;
            G.rtt_total_us += rtt;
            if (rtt < G.rtt_min_us)
                G.rtt_min_us = rtt;
            if (rtt > G.rtt_max_us)
                G.rtt_max_us = rtt;
        }
        const char *dup = "";
        if (seen(seq)) {
            // The repeat moves from reply_count to dup_count, so neither the loss nor the limit in
            // the main loop counts it as an answer. Its time is already in the totals.
            G.dup_count++;
            G.reply_count--;
            dup = " (DUP!)";
        } else {
            set_seen(seq, true);
        }
        if (keep_statistics) {
            write_statistics(0, G.sent_count, loss_percent(G.sent_count, G.reply_count));
            usleep(1);
        }
        if (!quiet) {
            printf("%d bytes from %s: seq=%u ttl=%d", (int)len, from, seq, hops);
            if (timed)
                printf(" time=%u.%03u ms", rtt / 1000, rtt % 1000);
            printf("%s\n", dup);
            fflush(stdout);
        }
    } else if (type != (v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO)) {
        // Echo requests get no warning: when the target is this host, the raw socket sees our own
        // requests too.
        vx_error_msg("warning: got ICMP %d (%s)", type, icmp_type_name(type, v6));
    }
}

// Receives what is waiting on the socket (it is readable).
void receive_one(bool v6)
{
    // Has to equal the size ping_main allocates for rcvbuf, by default 56 + 136 = 192. The extra
    // covers the longest IPv4 header, 60 bytes, and the ICMP header, 8.
    size_t bufsize = G.payload_len + 136;
    struct sockaddr_storage from;
    struct iovec iov = {rcvbuf, bufsize};
    alignas(struct cmsghdr) char control[256];
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The signals are blocked here, so a receive that waited would hold up the alarm as well; with
    // nothing to read it fails with EAGAIN instead.
    ssize_t n = recvmsg(G.ping_socket, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            vx_perror_msg("recvfrom");
        return;
    }
    if ((size_t)n < G.payload_len + 8)
        return;
    if (!v6) {
        const uint8_t *ip = rcvbuf;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. IP options make the
        // header longer, so its length can't be fixed.
        size_t hlen = (ip[0] & 0x0f) * 4;
        if ((size_t)n < hlen + 8)
            return;
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &((struct sockaddr_in *)&from)->sin_addr, addr, sizeof addr);
        handle_message(rcvbuf + hlen, n - hlen, addr, ip[8], false);
    } else {
        // An IPv6 raw socket delivers no IP header, so the hop limit comes as ancillary data,
        // which setup_socket asks for; without it -1 is shown.
        int hops = -1;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
                memcpy(&hops, CMSG_DATA(c), sizeof(int));
        handle_message(rcvbuf, n, G.target_numeric, hops, true);
    }
}

void setup_socket(bool v6)
{
    int fd;
    int size = 49152;
    if (!v6) {
        fd = create_icmp_socket();
        if (G.bind_source) {
            if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &G.bind_source->u.sin.sin_addr,
                           sizeof(struct in_addr)) != 0)
                vx_error_msg_and_die("can't set multicast source interface");
            xbind(fd, &G.bind_source->u.sa, G.bind_source->len);
        }
    } else {
        fd = create_icmp6_socket();
        if (G.bind_source)
            xbind(fd, &G.bind_source->u.sa, G.bind_source->len);
        struct icmp6_filter filter;
        // The kernel applies this filter. Without -v only echo replies pass, so other ICMPv6 types
        // reach the warning in handle_message only with -v.
        if (verbose) {
            ICMP6_FILTER_SETPASSALL(&filter);
        } else {
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        }
        if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
            vx_perror_msg_and_die("setsockopt(ICMP6_FILTER)");
        int offset = 2;
        setsockopt(fd, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset);  // the kernel does it anyway
        int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
        // A link-local address is complete only together with its interface, which the scope id
        // supplies.
        if (G.bind_ifindex)
            G.target_addr.u.sin6.sin6_scope_id = G.bind_ifindex;
    }
    if (G.bind_ifname)
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, G.bind_ifname, strlen(G.bind_ifname) + 1);
    setsockopt_broadcast(fd);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    G.ping_socket = fd;
}

// IPv6 literal, IPv4 literal, then the gateway resolver for IPv4 and IPv6.
bool resolve_target(const char *host)
{
    memset(&G.target_addr, 0, sizeof G.target_addr);
    // Both names refer to the same union, so each branch fills one of them and sets the matching
    // length, which send_ping hands to xsendto.
    struct sockaddr_in6 &s6 = G.target_addr.u.sin6;
    struct sockaddr_in &s4 = G.target_addr.u.sin;
    struct addrinfo hints, *ai = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    // Keeps getaddrinfo from looking up names. Unlike inet_pton it also reads a scope, as in
    // fe80::1%eth0.
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(host, nullptr, &hints, &ai) == 0 && ai) {
        memcpy(&s6, ai->ai_addr, sizeof s6);
        freeaddrinfo(ai);
        G.target_addr.len = sizeof s6;
        return true;
    }
    if (inet_pton(AF_INET, host, &s4.sin_addr) == 1) {
        s4.sin_family = AF_INET;
        G.target_addr.len = sizeof s4;
        return true;
    }
    // IPv4 is asked first, so a name with addresses in both families is pinged over IPv4.
    if (struct hostent *h = XEM_GPL_Gethostbyname(host, AF_INET, nullptr)) {
        s4.sin_family = AF_INET;
        memcpy(&s4.sin_addr, h->h_addr_list[0], 4);
        G.target_addr.len = sizeof s4;
        return true;
    }
    if (struct hostent *h = XEM_GPL_Gethostbyname(host, AF_INET6, nullptr)) {
        s6.sin6_family = AF_INET6;
        memcpy(&s6.sin6_addr, h->h_addr_list[0], 16);
        G.target_addr.len = sizeof s6;
        return true;
    }
    return false;
}

}  // namespace

int ping_main(int argc, char **argv)
{
    (void)argc;
    memset(&G, 0, sizeof G);
    G.ping_socket = -1;
    G.payload_len = 56;
    G.probe_limit = 3;
    G.rtt_min_us = NO_RTT;

    const char *opt_c, *opt_s, *opt_I;
    opt_complementary = "=1:q--v:v--q";
    // The result has one bit for each option in the order of the letters: q is 1, v 2, c 4, w 8, s
    // 0x10 and I 0x20.
    unsigned opt = getopt32(argv, "qvc:ws:I:46", &opt_c, &opt_s, &opt_I);
    quiet = opt & 1;
    verbose = opt & 2;
    if (opt & 4)
        G.probe_limit = xatoul(opt_c);
    if (opt & 0x10)
        G.payload_len = xatou16(opt_s);
    if (opt & 0x20) {
        // The value of -I is tried as an interface name first; index 0 means there is none, and
        // the text is then read as a source address. So at most one of bind_ifname and bind_source
        // is set.
        G.bind_ifindex = if_nametoindex(opt_I);
        if (G.bind_ifindex)
            G.bind_ifname = opt_I;
        else
            G.bind_source = xdotted2sockaddr(opt_I, 0);
    }
    // The header has 16 bits for the id, so process 70000 uses 70000 - 65536 = 4464.
    G.echo_id = uint16_t(getpid());
    G.target_text = argv[optind];

    if (!resolve_target(G.target_text)) {
        vx_error_msg("bad address '%s'", G.target_text);
        if (opt & 8) {
            xsetuid(getuid());  // no set-user-id privileges for files
            unlink(PID_FILE);
        }
        return 0;
    }
    bool v6 = G.target_addr.u.sa.sa_family == AF_INET6;
    G.target_numeric = xmalloc_sockaddr2dotted_noport(&G.target_addr.u.sa);
    if (!G.target_numeric)
        G.target_numeric = xstrdup("?");
    safe_strncpy(host_text, G.target_numeric, sizeof host_text);
    // An address of the other family can't be bound to the socket, so it is dropped and the kernel
    // chooses the source.
    if (G.bind_source && G.bind_source->u.sa.sa_family != G.target_addr.u.sa.sa_family)
        G.bind_source = nullptr;

    // The raw socket first: it drops set-user-id privileges before any
    // file is touched.
    setup_socket(v6);
    if (opt & 8) {
        write_pid_file();
        keep_statistics = true;
    }

    printf("PING %s (%s)", G.target_text, G.target_numeric);
    if (G.bind_source) {
        char *src = xmalloc_sockaddr2dotted_noport(&G.bind_source->u.sa);
        if (src)
            printf(" from %s", src);
        free(src);
    }
    printf(": %d data bytes\n", G.payload_len);
    fflush(stdout);

    packet = (uint8_t *)xzalloc(8 + G.payload_len);
    rcvbuf = (uint8_t *)xmalloc(G.payload_len + 136);

    // The alarm and the interrupt reach us only inside ppoll.
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGINT);
    // ppoll waits without a timeout, so a signal handled between the flag tests and the wait could
    // leave it asleep. While blocked, the signal stays pending until ppoll installs wait_mask.
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    sigdelset(&wait_mask, SIGALRM);
    sigdelset(&wait_mask, SIGINT);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);

    // Arms the first alarm; without it nothing but a packet or an interrupt would wake the loop.
    send_ping();
    while (G.probe_limit == 0 || G.reply_count < G.probe_limit) {
        // When a handler has run, ppoll returns -1 and the next round finds the flag here.
        if (got_interrupt)
            print_summary();
        if (got_alarm) {
            got_alarm = 0;
            if (final_wait)
                print_summary();
            send_ping();
            continue;
        }
        struct pollfd pfd = {G.ping_socket, POLLIN, 0};
        int r = ppoll(&pfd, 1, nullptr, &wait_mask);
        if (r > 0)
            receive_one(v6);
    }
    print_summary();
}

int ping6_main(int argc, char **argv)
{
    // A new vector: the program name, "-6", then the arguments.
    char **args = (char **)xmalloc((argc + 2) * sizeof(char *));
    args[0] = argv[0];
    args[1] = (char *)"-6";
    // The bound includes argv[argc], the closing null. With one argument argc is 2, and the name,
    // "-6", the host and the null fill the argc + 2 = 4 places.
    for (int i = 1; i <= argc; i++)
        args[i + 1] = argv[i];
    return ping_main(argc + 1, args);
}

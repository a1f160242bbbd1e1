// traceroute6: the IPv6 route to a host. UDP datagrams with increasing hop
// limits go out on an ordinary UDP socket; the routers' ICMPv6 errors are
// read on a raw socket. Its own option parser, messages and exit codes.
#include "libvx.h"
#include "transfer/xem_resolver.h"

#include <arpa/inet.h>
#include <ctime>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <poll.h>

namespace {

// Finds an IPv6 path by recognising the probe's own payload in the errors that routers send back.
// send_probe writes an identifier, a sequence number and the send time into the payload; packet_ok
// checks the first two in the quoted copy and hands the time back to traceroute6_main, which works
// out the delay. The state lives in file-scope variables, so the sockets, ident, sendbuff and
// whereto must be set before the first probe. The raw socket is opened and the privileges are
// dropped before the arguments are parsed.
int icmp_sock = -1, sndsock = -1;
struct sockaddr_in6 whereto, firsthop, saddr;
// Starts at the ICMPv6 header: unlike an IPv4 raw socket, an ICMPv6 one does not deliver the IP
// header.
uint8_t packet[512];
uint8_t *sendbuff;
uint32_t ident;
const char *hostname;
int nflag, verbose, options;
// payload_len counts UDP data without headers. Its default is also the minimum, the four 32-bit
// words that send_probe writes.
int last_hop = 30, probes_per_hop = 3, reply_wait = 5, dest_port = 33434, payload_len = 16;

VX_NORETURN void usage()
{
    fputs("Usage: traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n\t[-s src_addr] [-t tos] [-w wait] "
          "host [data size]\n",
          stderr);
    exit(1);
}

VX_NORETURN void fail(const char *msg, int status)
{
    fputs(msg, stderr);
    exit(status);
}

// errno must still be that of the failed call, so nothing may come between the two.
VX_NORETURN void fail_errno(const char *what, int status)
{
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    exit(status);
}

// The probe's send time: two 32-bit words, seconds and microseconds, of the
// monotonic clock (a step of the wall clock must not distort the times).
void now_words(uint32_t *sec, uint32_t *usec)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *sec = uint32_t(ts.tv_sec);
    *usec = uint32_t(ts.tv_nsec / 1000);
}

// Identifier and sequence go out in network order. The time words keep host order, because this
// process reads them back itself and packet_ok returns them unconverted.
void send_probe(uint32_t seq, int hops)
{
    uint32_t w[4];
    w[0] = htonl(ident);
    w[1] = htonl(seq);
    now_words(&w[2], &w[3]);
    memcpy(sendbuff, w, sizeof w);
    if (setsockopt(sndsock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) < 0)
        fail_errno("setsockopt", 1);
    // ECONNREFUSED can be an ICMP error left over from an earlier datagram and not a failure of
    // this one, so the same payload is sent again, with its original time.
    ssize_t r;
    do
        r = sendto(sndsock, sendbuff, payload_len, 0, (struct sockaddr *)&whereto, sizeof whereto);
    while (r < 0 && errno == ECONNREFUSED);
    // A failed send does not end the trace. Since -1 also differs from payload_len, the message
    // below appears too.
    if (r < 0)
        fprintf(stderr, "sendto: %s\n", strerror(errno));
    if (r != payload_len) {
        char addr[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &whereto.sin6_addr, addr, sizeof addr);
        printf("traceroute: wrote %s %d chars, ret=%d\n", hostname, payload_len, (int)r);
    }
}

const char *type_name(int t)
{
    static const char *const low[] = {"Error", "Destination Unreachable", "Packet Too Big",
                                      "Time Exceeded in Transit", "Parameter Problem"};
    static const char *const high[] = {"Echo Request", "Echo Reply", "Membership Query", "Membership Report",
                                       "Membership Reduction"};
    if (t >= 0 && t <= 4)
        return low[t];
    if (t >= 128 && t <= 132)
        return high[t - 128];
    return "OUT-OF-RANGE";
}

// 0: not an answer; -1 time exceeded; else ICMPv6 code + 1. Fills *sent
// with the quoted send time.
int packet_ok(int len, uint32_t seq, const struct sockaddr_in6 *from, uint32_t sent[2])
{
    (void)from;
    if (len < (int)sizeof(struct icmp6_hdr))
        return 0;
    const uint8_t *icmp = packet;
    int type = icmp[0], code = icmp[1];
    // Other types, Packet Too Big among them, do not count as answers and go on to the verbose
    // dump.
    if ((type == ICMP6_TIME_EXCEEDED && code == ICMP6_TIME_EXCEED_TRANSIT) || type == ICMP6_DST_UNREACH) {
        // The quoted IPv6 header, maybe a fragment header, then UDP and our
        // payload; every step checked against the length received.
        int off = 8;
        if (len >= off + 40) {
            const uint8_t *ip6 = icmp + off;
            int nxt = ip6[6];
            off += 40;
            // A fragment header is 8 bytes long and its first byte names the next header. Without
            // one, our payload starts at 8 + 40 + 8 = 56 and the message must have 72 bytes; with
            // one, it needs 80.
            if (nxt == IPPROTO_FRAGMENT && len >= off + 8) {
                nxt = icmp[off];
                off += 8;
            }
            if (nxt == IPPROTO_UDP && len >= off + 8 + 16) {
                uint32_t w[4];
                memcpy(w, icmp + off + 8, sizeof w);
                // The sequence test turns away late answers to earlier probes. sent is filled only
                // on a match, so a caller must not read it after a return of 0.
                if (ntohl(w[0]) == ident && ntohl(w[1]) == seq) {
                    sent[0] = w[2];
                    sent[1] = w[3];
                    return type == ICMP6_TIME_EXCEEDED ? -1 : code + 1;
                }
            }
        }
    }
    if (verbose) {
        char src[INET6_ADDRSTRLEN] = "?", dst[INET6_ADDRSTRLEN] = "?";
        if (len >= 8 + 40) {
            inet_ntop(AF_INET6, icmp + 8 + 8, src, sizeof src);
            inet_ntop(AF_INET6, icmp + 8 + 24, dst, sizeof dst);
        }
        printf("\n%d bytes from %s to %s", len, src, dst);
        printf(": icmp type %d (%s) code %d\n", type, type_name(type), code);
        for (int i = 8; i + 4 <= len; i += 4) {
            uint32_t w;
            memcpy(&w, icmp + i, 4);
            printf("%2d: x%8.8x\n", i + 32, ntohl(w));
        }
    }
    return 0;
}

void print_from(const struct sockaddr_in6 *from)
{
    char addr[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &from->sin6_addr, addr, sizeof addr);
    if (nflag) {
        printf(" %s", addr);
        return;
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when there is no name, and the address is then printed in
    // both places.
    if (getnameinfo((const struct sockaddr *)from, sizeof *from, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        safe_strncpy(host, addr, sizeof host);
    printf(" %s (%s)", host, addr);
}

}  // namespace

int traceroute6_main(int argc, char **argv)
{
    // The raw socket first, while we may still have the privileges.
    icmp_sock = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    // Kept because later calls may change errno. A failed open is reported only after the
    // arguments are handled, so usage errors and -V work without privileges.
    int icmp_errno = errno;
    if (setuid(getuid()) != 0)
        fail_errno("setuid", 1);

    const char *source = nullptr, *device = nullptr;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "dm:np:q:rs:t:w:vi:g:V")) != -1) {
        switch (c) {
        case 'd': options |= SO_DEBUG; break;
        case 'm':
            // atoi gives 0 for text that is not a number, so the lower bound refuses that as well.
            last_hop = atoi(optarg);
            if (last_hop <= 1)
                fail("traceroute: max ttl must be >1.\n", 1);
            break;
        case 'n': nflag++; break;
        case 'p':
            dest_port = atoi(optarg);
            // Only the low 16 bits count: 65536 is refused and 65537 becomes port 1.
            if ((dest_port & 0xffff) == 0)
                fail("traceroute: port must be >0.\n", 1);
            dest_port &= 0xffff;
            break;
        case 'q':
            probes_per_hop = atoi(optarg);
            if (probes_per_hop < 1)
                fail("traceroute: nprobes must be >0.\n", 1);
            break;
        case 'r': options |= SO_DONTROUTE; break;
        case 's': source = optarg; break;
        case 't': usage();
        case 'w':
            reply_wait = atoi(optarg);
            if (reply_wait <= 1)
                fail("traceroute: wait must be >1 sec.\n", 1);
            break;
        case 'v': verbose++; break;
        case 'i': device = optarg; break;
        case 'g': fputs("Sorry, rthdr is not yet supported\n", stderr); break;
        case 'V': printf("traceroute6 utility, iputils-ss020927\n"); fflush_stdout_and_exit(0);
        default: usage();
        }
    }
    argv += optind;
    if (!argv[0])
        usage();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    memset(&whereto, 0, sizeof whereto);
    whereto.sin6_family = AF_INET6;
    whereto.sin6_port = htons(uint16_t(dest_port));
    if (inet_pton(AF_INET6, argv[0], &whereto.sin6_addr) == 1) {
        hostname = argv[0];
    } else {
        struct hostent *h = XEM_GPL_Gethostbyname(argv[0], AF_INET6, nullptr);
        if (!h) {
            fprintf(stderr, "traceroute: unknown host %s\n", argv[0]);
            exit(1);
        }
        memcpy(&whereto.sin6_addr, h->h_addr_list[0], 16);
        hostname = xstrdup(h->h_name);
    }
    // This copy gets a different port below, while whereto keeps dest_port for the probes.
    firsthop = whereto;

    if (argv[1]) {
        payload_len = atoi(argv[1]);
        if (payload_len < 16 || payload_len >= 65535) {
            fprintf(stderr, "traceroute: packet size must be %d <= s < %d.\n", 16, 65535);
            exit(1);
        }
    }
    ident = uint32_t(getpid());
    // Zeroed, so payload bytes after the first 16 go out as zeros.
    sendbuff = (uint8_t *)calloc(1, payload_len);
    if (!sendbuff)
        fail("malloc failed\n", 1);

    if (icmp_sock < 0) {
        errno = icmp_errno;
        fail_errno("traceroute6: icmp socket", 1);
    }
    int on = 1;
    if (options & SO_DEBUG)
        setsockopt(icmp_sock, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
    if (options & SO_DONTROUTE)
        setsockopt(icmp_sock, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
    // The checksum sits at byte 2 of the ICMPv6 header. EINVAL is accepted because the kernel
    // handles checksums on ICMPv6 sockets itself.
    int offset = 2;
    if (setsockopt(icmp_sock, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset) < 0 && errno != EINVAL)
        fail_errno("setsockopt(RAW_CHECKSUM)", 2);

    sndsock = socket(AF_INET6, SOCK_DGRAM, 0);
    if (sndsock < 0)
        fail_errno("traceroute: UDP socket", 5);
    if (setsockopt(sndsock, SOL_SOCKET, SO_SNDBUF, &payload_len, sizeof payload_len) < 0)
        fail_errno("traceroute: SO_SNDBUF", 6);
    if (options & SO_DEBUG)
        setsockopt(sndsock, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
    if (options & SO_DONTROUTE)
        setsockopt(sndsock, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);

    memset(&saddr, 0, sizeof saddr);
    saddr.sin6_family = AF_INET6;
    if (source) {
        if (inet_pton(AF_INET6, source, &saddr.sin6_addr) != 1) {
            printf("traceroute: unknown addr %s\n", source);
            exit(1);
        }
    } else {
        int probe = socket(AF_INET6, SOCK_DGRAM, 0);
        if (probe < 0)
            fail_errno("socket", 1);
        if (device && setsockopt(probe, SOL_SOCKET, SO_BINDTODEVICE, device, strlen(device) + 1) < 0)
            fprintf(stderr, "WARNING: interface is ignored: %s\n", strerror(errno));
        firsthop.sin6_port = htons(1025);
        // Connecting a UDP socket sends nothing. It makes the kernel choose a route and with it a
        // local address, which getsockname then reads as the source for both real sockets.
        if (connect(probe, (struct sockaddr *)&firsthop, sizeof firsthop) < 0)
            fail_errno("connect", 1);
        socklen_t alen = sizeof saddr;
        if (getsockname(probe, (struct sockaddr *)&saddr, &alen) < 0)
            fail_errno("getsockname", 1);
        // Drops the temporary socket's port, so that bind picks a free one for sndsock.
        saddr.sin6_port = 0;
        close(probe);
    }
    if (bind(sndsock, (struct sockaddr *)&saddr, sizeof saddr) < 0)
        fail_errno("traceroute: bind sending socket", 1);
    // Bound to the source address, the raw socket receives messages sent to that address, which is
    // where errors about our probes go.
    if (bind(icmp_sock, (struct sockaddr *)&saddr, sizeof saddr) < 0)
        fail_errno("traceroute: bind icmp6 socket", 1);

    char target_text[INET6_ADDRSTRLEN], source_text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &whereto.sin6_addr, target_text, sizeof target_text);
    inet_ntop(AF_INET6, &saddr.sin6_addr, source_text, sizeof source_text);
    // The heading goes to stderr, while the hop lines go to stdout.
    fprintf(stderr, "traceroute to %s (%s) from %s, %d hops max, %d byte packets\n", hostname, target_text,
            source_text, last_hop, payload_len);

    uint32_t seq = 0;
    for (int hops = 1; hops <= last_hop; hops++) {
        printf("%2d ", hops);
        struct in6_addr last_addr;
        bool printed = false;
        int got_there = 0, unreachable = 0;
        for (int probe = 0; probe < probes_per_hop; probe++) {
            ++seq;
            send_probe(seq, hops);
            // One time budget per probe: foreign packets do not extend it.
            uint64_t deadline = monotonic_us() + uint64_t(reply_wait) * 1000000;
            for (;;) {
                uint64_t now = monotonic_us();
                // Rounds up, so a remainder below a millisecond still gets a poll: 400 us gives
                // 1399 / 1000 = 1 ms. Once the deadline has passed, the value is 0 and the probe
                // ends with a star, without polling.
                int left_ms = now < deadline ? int((deadline - now + 999) / 1000) : 0;
                struct pollfd pfd = {icmp_sock, POLLIN, 0};
                int r = left_ms > 0 ? safe_poll(&pfd, 1, left_ms) : 0;
                if (r <= 0) {
                    printf(" *");
                    break;
                }
                struct sockaddr_in6 from;
                socklen_t fromlen = sizeof from;
                int len = recvfrom(icmp_sock, packet, sizeof packet, 0, (struct sockaddr *)&from, &fromlen);
                if (len <= 0) {
                    printf(" *");
                    break;
                }
                uint32_t sent[2];
                int code = packet_ok(len, seq, &from, sent);
                if (code == 0)
                    continue;
                uint32_t s, us;
                now_words(&s, &us);
                // The signed difference of the microseconds takes care of the borrow: sent at 10 s
                // 900000 us and received at 11 s 100000 us gives 1000 - 800 = 200 ms.
                double ms = (double(s) - double(sent[0])) * 1000.0 + (double(us) - double(sent[1])) / 1000.0;
                // last_addr is not set until printed is true, so the flag has to be tested first.
                if (!printed || memcmp(&from.sin6_addr, &last_addr, sizeof last_addr) != 0) {
                    print_from(&from);
                    last_addr = from.sin6_addr;
                    printed = true;
                }
                printf("  %g ms", ms);
                // Undoes the + 1 from packet_ok. Time exceeded, -1, becomes -2 and takes the
                // default, so a hop on the way gets no mark. Port unreachable is the one sign that
                // the target was reached.
                switch (code - 1) {
                case ICMP6_DST_UNREACH_NOROUTE: printf(" !N"); unreachable++; break;
                case ICMP6_DST_UNREACH_ADMIN: printf(" !S"); unreachable++; break;
                case ICMP6_DST_UNREACH_ADDR: printf(" !H"); unreachable++; break;
                case ICMP6_DST_UNREACH_NOPORT: got_there++; break;
                default: break;
                }
                break;
            }
        }
        printf("\n");
        // With three probes, one arrival or two unreachable answers end the trace. The nonzero
        // test keeps a single silent probe from ending it, since the threshold is then 0.
        if (got_there || (unreachable && unreachable >= probes_per_hop - 1))
            return 0;
    }
    return 0;
}

// zcip: claim and keep an IPv4 link-local address (169.254/16) on one
// Ethernet interface: pick a candidate, probe it with ARP, announce it,
// let a script configure it, then defend it against other hosts.
//
// The random candidates and waits come from the C library's rand(),
// seeded from the interface's hardware address, so a host draws the same
// sequence each time it starts.
#include "libvx.h"
#include "net/iface.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <syslog.h>

namespace {

// Claims a link-local address through one loop in zcip_main, where each pass either times out or
// reads an ARP frame. Timeouts move the state forward from probing through announcing to
// monitoring, while conflicting frames bring a new candidate or start a defence. Before the loop
// the order matters: the socket is moved to SOCK_FD, the script runs "init", the socket is bound,
// and the hardware address is read to seed rand() before pick() draws from it. G holds the
// interface, script and addresses that the helpers share. Candidates stay in network byte order
// throughout.
enum : uint32_t { OPT_f = 1 << 0, OPT_q = 1 << 1, OPT_r = 1 << 2, OPT_v = 1 << 3 };

constexpr uint32_t LINKLOCAL_NET = 0xA9FE0000;   // 169.254.0.0
constexpr uint32_t LINKLOCAL_FIRST = 0xA9FE0100; // 169.254.1.0

// Each probe is followed by a wait of 1000 to 1999 ms, the last one included, so a late answer can
// still stop the claim.
constexpr unsigned PROBE_NUM = 3;
constexpr int PROBE_MIN_MS = 1000, PROBE_RAND_MS = 1000;
// With the first announcement this makes three, two seconds apart, so the script gets "config" six
// seconds after the first if nothing conflicts.
constexpr unsigned ANNOUNCE_NUM = 2;   // after the first announcement
constexpr int ANNOUNCE_INTERVAL_MS = 2000;
constexpr unsigned MAX_CONFLICTS = 10;
constexpr int RATE_LIMIT_INTERVAL_MS = 60000;
constexpr int DEFEND_INTERVAL_MS = 10000;

enum class zc_state : uint8_t { probe = 0, rate_limit_probe = 1, announce = 2, monitor = 3, defend = 4 };

using arp_packet = vx_arp_frame;

constexpr int SOCK_FD = 3;

// intf and script point into argv. saddr serves twice, as the address the socket is bound to and
// as the destination in arp_send, so bind_to_interface must run before the first send.
struct zcip_globals {
    const char *intf;
    const char *script;
    uint8_t eth_addr[6];
    struct sockaddr_ll saddr;
};
zcip_globals G;

// A candidate in 169.254.1.0 .. 169.254.254.255 (network order).
uint32_t pick()
{
    // Values above 0xFDFF are drawn again rather than reduced, which keeps the choice even and
    // leaves out the first and last 256 addresses of the network. For n = 0x1234 the sum is
    // 0xA9FE1334, which is 169.254.19.52.
    unsigned n;
    do {
        n = static_cast<unsigned>(rand()) & 0xffff;
    } while (n > 0xFDFF);
    return htonl(LINKLOCAL_FIRST + n);
}

// Runs the script with `action`; the address goes into "ip" when given.
int run(const char *action, const uint32_t *ip)
{
    char *argv[3] = {const_cast<char *>(G.script), const_cast<char *>(action), nullptr};
    if (ip) {
        struct in_addr a;
        a.s_addr = *ip;
        const char *text = inet_ntoa(a);
        vx_info_msg("%s %s %s", action, G.intf, text);
        // Set before spawn so that the script inherits it. setenv copies the text, so the static
        // buffer of inet_ntoa may be reused afterwards.
        setenv("ip", text, 1);
    } else {
        vx_info_msg("%s %s", action, G.intf);
    }
    // Pending output goes out first, so it can't end up behind what the script prints.
    fflush(stdout);
    pid_t pid = spawn(argv);
    int status = pid < 0 ? -1 : wait4pid(pid);
    if (status < 0) {
        // errno is saved because the message call may change it. A start or wait failure returns
        // as a negative errno, a failing script as its positive status.
        int err = errno;
        vx_perror_msg("%s %s", action, G.intf);
        return -err;
    }
    if (status != 0) {
        vx_error_msg("script %s %s failed, exitcode=%d", G.script, action, status);
        return status;
    }
    return 0;
}

// A probe (sender 0.0.0.0, target hardware all zero) or an announcement
// (sender = candidate, target hardware = own).
void arp_send(bool announce, uint32_t candidate)
{
    static constexpr uint8_t no_mac[6] = {};
    // The zero sender address in a probe keeps other hosts from entering the unclaimed candidate
    // in their ARP caches; an announcement names it as sender so that they do.
    arp_packet p;
    if (announce)
        vx_arp_request(&p, G.eth_addr, candidate, G.eth_addr, candidate);
    else
        vx_arp_request(&p, G.eth_addr, 0, no_mac, candidate);
    xsendto(SOCK_FD, &p, sizeof(p), reinterpret_cast<const struct sockaddr *>(&G.saddr),
            sizeof(G.saddr));
}

// Binds the packet socket to the interface by its index, so that the whole
// name counts (a name cut to fit a short address field could name another
// interface).
void bind_to_interface()
{
    memset(&G.saddr, 0, sizeof(G.saddr));
    G.saddr.sll_family = AF_PACKET;
    G.saddr.sll_protocol = htons(ETH_P_ARP);
    G.saddr.sll_ifindex = static_cast<int>(if_nametoindex(G.intf));
    G.saddr.sll_halen = 6;
    memset(G.saddr.sll_addr, 0xff, 6);
    // if_nametoindex gives 0 for an unknown name, and binding to index 0 would listen on every
    // interface.
    if (G.saddr.sll_ifindex == 0)
        vx_perror_msg_and_die("bind");
    xbind(SOCK_FD, reinterpret_cast<const struct sockaddr *>(&G.saddr), sizeof(G.saddr));
}

}  // namespace

// Returns 0 for a frame that is not an ARP request or reply, otherwise ARP_SEEN plus any conflict
// bits. Both can be set: another host announcing the candidate has it as sender and as target.
// candidate must be in network order, since its bytes are compared with the frame as they lie.
int vx_arp_conflict(const vx_arp_frame *p, uint32_t candidate, const uint8_t *own)
{
    if (p->eth_type != htons(ETH_P_ARP)
        || (p->op != htons(ARPOP_REQUEST) && p->op != htons(ARPOP_REPLY)))
        return 0;
    int seen = ARP_SEEN;
    // Another host says it has the address.
    if (memcmp(p->spa, &candidate, 4) == 0 && memcmp(p->sha, own, 6) != 0)
        seen |= ARP_SOURCE_CONFLICT;
    // Another host asks for the address (and not on our behalf).
    if (p->op == htons(ARPOP_REQUEST) && memcmp(p->tpa, &candidate, 4) == 0
        && memcmp(p->tha, own, 6) != 0)
        seen |= ARP_TARGET_CONFLICT;
    return seen;
}

int zcip_main(int argc, char **argv)
{
    (void)argc;
    const char *r_opt = nullptr;
    int verbose = 0;
    opt_complementary = "=2:vv:vf";
    // The bits of opts follow the order of the letters in this string, so the OPT_ constants must
    // change along with it.
    uint32_t opts = getopt32(argv, "fqr:v", &r_opt, &verbose);
    argv += optind;
    G.intf = argv[0];
    G.script = argv[1];

    xmove_fd(xsocket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP)), SOCK_FD);

    if (!(opts & OPT_f)) {
        openlog(applet_name, 0, LOG_DAEMON);
        logmode |= LOGMODE_SYSLOG;
    }

    uint32_t candidate = 0;
    // The whole 169.254/16 range is accepted here, which is wider than what pick() yields. The
    // requested address is only the first candidate; after a conflict pick() chooses.
    if (opts & OPT_r) {
        struct in_addr a;
        if (inet_aton(r_opt, &a) == 0 || (ntohl(a.s_addr) & 0xFFFF0000) != LINKLOCAL_NET)
            vx_error_msg_and_die("invalid link address");
        candidate = a.s_addr;
    }

    setenv("interface", G.intf, 1);
    // Runs before the interface is bound and queried, so the script can prepare it, and before
    // going to the background, so a failure still shows in the exit status.
    if (run("init", nullptr) != 0)
        return EXIT_FAILURE;

    bind_to_interface();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, G.intf, IFNAMSIZ);
    vx_xioctl(SOCK_FD, SIOCGIFHWADDR, &ifr, "SIOCGIFHWADDR");
    memcpy(G.eth_addr, ifr.ifr_hwaddr.sa_data, 6);

    // Bytes 2 to 5 of the hardware address, as a number in network order.
    uint32_t seed;
    memcpy(&seed, G.eth_addr + 2, 4);
    // ntohl gives the same seed on either byte order: 02:00:5e:10:20:30 yields 0x5E102030.
    srand(ntohl(seed));

    if (!(opts & OPT_r))
        candidate = pick();

    if (!(opts & OPT_f)) {
        vx_daemonize_or_rexec(DAEMON_CHDIR_ROOT);
        vx_info_msg("start, interface %s", G.intf);
    }

    // configured records that the script has been given the address, so that leaving the loop can
    // take it back. timeout_ms is 0 for "draw a short random delay", -1 for "wait for a frame",
    // and otherwise the wait in milliseconds.
    zc_state state = zc_state::probe;
    unsigned probes = 0, announces = 0, conflicts = 0;
    bool configured = false;
    int timeout_ms = 0;

    for (;;) {
        if (timeout_ms == 0)
            timeout_ms = rand() % 1000;
        struct pollfd fds[1];
        fds[0].fd = SOCK_FD;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        const uint64_t started = monotonic_us();
        const int r = safe_poll(fds, 1, timeout_ms);

        if (r == 0) {
            switch (state) {
            case zc_state::probe:
                if (probes < PROBE_NUM) {
                    probes++;
                    arp_send(false, candidate);
                    timeout_ms = PROBE_MIN_MS + rand() % PROBE_RAND_MS;
                } else {
                    announces = 0;
                    arp_send(true, candidate);
                    state = zc_state::announce;
                    timeout_ms = ANNOUNCE_INTERVAL_MS;
                }
                break;
            // Any ARP request or reply in this state leads back to probing with a new candidate,
            // so a timeout here means the minute passed without one.
            case zc_state::rate_limit_probe:
                announces = 0;
                arp_send(true, candidate);
                state = zc_state::announce;
                timeout_ms = ANNOUNCE_INTERVAL_MS;
                break;
            case zc_state::announce:
                if (announces < ANNOUNCE_NUM) {
                    announces++;
                    arp_send(true, candidate);
                    timeout_ms = ANNOUNCE_INTERVAL_MS;
                } else {
                    // The script's result is not used: monitoring starts, or -q exits with
                    // success, even if it failed.
                    run("config", &candidate);
                    if (opts & OPT_q)
                        return EXIT_SUCCESS;
                    configured = true;
                    conflicts = 0;
                    state = zc_state::monitor;
                    timeout_ms = -1;
                }
                break;
            // Ten seconds went by without a second source conflict, so the address is kept and the
            // conflict count starts afresh.
            case zc_state::defend:
                conflicts = 0;
                state = zc_state::monitor;
                timeout_ms = -1;
                break;
            case zc_state::monitor:
                timeout_ms = -1;
                break;
            }
            continue;
        }
        if (r != 1)
            return EXIT_FAILURE;

        // A frame must not restart the wait, so the time already spent is subtracted. The "| 1"
        // keeps a running wait from becoming 0, which would ask for a random delay: 400
        // microseconds left give 1 ms, and 1500 ms become 1501.
        if (timeout_ms > 0) {
            const int64_t left = static_cast<int64_t>(started) + static_cast<int64_t>(timeout_ms) * 1000
                                 - static_cast<int64_t>(monotonic_us());
            timeout_ms = left < 0 ? 0 : static_cast<int>((left / 1000) | 1);
        }

        if (fds[0].revents & POLLIN) {
            arp_packet p;
            // After a short read the missing fields are zero instead of stale stack bytes.
            memset(&p, 0, sizeof(p));
            if (safe_read(SOCK_FD, &p, sizeof(p)) < 0)
                vx_perror_msg_and_die("read error");
            const int seen = vx_arp_conflict(&p, candidate, G.eth_addr);
            if (!(seen & ARP_SEEN))
                continue;
            const bool source_conflict = seen & ARP_SOURCE_CONFLICT;
            const bool target_conflict = seen & ARP_TARGET_CONFLICT;
            switch (state) {
            case zc_state::probe:
            case zc_state::announce:
                if (source_conflict || target_conflict) {
                    conflicts++;
                    // conflicts is cleared only by configuring or by a defence that times out.
                    // Hence the tenth conflict and each one after it waits 60 seconds, while
                    // earlier ones retry within a second.
                    if (conflicts >= MAX_CONFLICTS) {
                        state = zc_state::rate_limit_probe;
                        timeout_ms = RATE_LIMIT_INTERVAL_MS;
                    } else {
                        timeout_ms = 0;
                    }
                    candidate = pick();
                    probes = 0;
                    announces = 0;
                }
                break;
            case zc_state::monitor:
                // Only a source conflict counts once the address is in use, because requests for
                // it are then ordinary lookups by neighbours.
                if (source_conflict) {
                    arp_send(true, candidate);
                    state = zc_state::defend;
                    timeout_ms = DEFEND_INTERVAL_MS;
                }
                break;
            case zc_state::defend:
                if (source_conflict) {
                    // A second claim within the ten seconds gives the address up. "deconfig" must
                    // run before pick() overwrites candidate, as the script needs the old address.
                    configured = false;
                    run("deconfig", &candidate);
                    candidate = pick();
                    probes = 0;
                    announces = 0;
                    state = zc_state::probe;
                    timeout_ms = 0;
                }
                break;
            case zc_state::rate_limit_probe:
                candidate = pick();
                probes = 0;
                announces = 0;
                state = zc_state::probe;
                timeout_ms = 0;
                break;
            }
        } else if (fds[0].revents) {
            vx_error_msg("iface %s is down", G.intf);
            // Before "config" has run there is nothing for the script to undo.
            if (configured)
                run("deconfig", &candidate);
            return EXIT_FAILURE;
        }
    }
}

// netstat: list TCP, UDP, raw and UNIX sockets from the kernel's /proc
// tables, or show the IPv4 routing table.
#include "libvx.h"
#include "net/iface.h"

#include <arpa/inet.h>

#include <iterator>

namespace {

// The bits follow the order of the letters in the getopt32 string in netstat_main; the two must
// change together.
enum : uint32_t {
    OPT_l = 1 << 0, OPT_a = 1 << 1, OPT_e = 1 << 2, OPT_n = 1 << 3, OPT_t = 1 << 4,
    OPT_u = 1 << 5, OPT_w = 1 << 6, OPT_x = 1 << 7, OPT_r = 1 << 8, OPT_W = 1 << 9,
};

// Selection bits.
enum : unsigned {
    NETSTAT_CONNECTED = 0x01, NETSTAT_LISTENING = 0x02, NETSTAT_NUMERIC = 0x04,
    NETSTAT_TCP = 0x10, NETSTAT_UDP = 0x20, NETSTAT_RAW = 0x40, NETSTAT_UNIX = 0x80,
    NETSTAT_ALLPROTO = 0xF0,
};

// The default is 0xF0 | 0x01: all four protocols, connected sockets only. netstat_main adjusts it
// before any table is read, and the line printers filter by it.
unsigned flags = 0xF1;
// Column widths must match the header string in netstat_main; -W replaces both.
const char *net_conn_line = "%s   %6ld %6ld %-23s %-23s %-12s\n";

// Indexed by the state number in the kernel's table, so the order matters: 1 is ESTABLISHED and 10
// is LISTEN. Entry 0 only fills the place.
constexpr const char *tcp_states[] = {
    "", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING",
};
static_assert(std::size(tcp_states) == 12);

// Kernel socket states and the UNIX socket flags of /proc/net/unix.
enum : int { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING };
constexpr unsigned long UNIX_ACC = 0x10000, UNIX_WAITDATA = 0x20000, UNIX_NOSPACE = 0x40000;

// Gives the heading text for the current selection. Both bits have to be tested first, or the -a
// case would be reported as servers only.
const char *selection_text()
{
    if ((flags & (NETSTAT_LISTENING | NETSTAT_CONNECTED)) == (NETSTAT_LISTENING | NETSTAT_CONNECTED))
        return "(servers and established)";
    if (flags & NETSTAT_LISTENING)
        return "(only servers)";
    return "(w/o servers)";
}

// A /proc address of 8 hex digits (IPv4) or 32 (IPv6) into *ss.
void build_addr(const char *hex, unsigned port, struct sockaddr_in6 *ss)
{
    memset(ss, 0, sizeof(*ss));
    // The digit count alone decides the family. The sockaddr_in6 is large enough to hold either
    // kind, and readers tell them apart by the family field.
    if (strlen(hex) > 8) {
        ss->sin6_family = AF_INET6;
        // The kernel prints the address as four 32-bit words in host order, so each group of 8
        // digits is read as one number and its bytes are copied back as they lay in memory.
        uint32_t w[4] = {};
        sscanf(hex, "%08X%08X%08X%08X", &w[0], &w[1], &w[2], &w[3]);
        memcpy(&ss->sin6_addr, w, sizeof(w));
        ss->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(ss);
        // On a little-endian machine "0100007F" becomes 0x0100007F, stored as the bytes 7F 00 00
        // 01, which is 127.0.0.1.
        unsigned a = 0;
        sscanf(hex, "%X", &a);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = a;  // the kernel prints the network-order word as a number
        sin->sin_port = htons(static_cast<uint16_t>(port));
    }
}

bool addr_is_zero(const struct sockaddr_in6 *ss)
{
    if (ss->sin6_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&ss->sin6_addr);
    return reinterpret_cast<const struct sockaddr_in *>(ss)->sin_addr.s_addr == 0;
}

// Builds "host:port" as a heap string that the caller frees. Port 0 is shown as "*", and a port
// without a service name keeps its number.
char *ip_port_str(const struct sockaddr_in6 *ss, unsigned port, const char *proto)
{
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(ss);
    char *host = (flags & NETSTAT_NUMERIC) ? nullptr : xmalloc_sockaddr2host_noport(sa);
    // No answer from the resolver: the number, as for a name not found.
    if (!host)
        host = xmalloc_sockaddr2dotted_noport(sa);
    const char *port_name;
    char num[12];
    if (port == 0) {
        port_name = "*";
    } else {
        snprintf(num, sizeof(num), "%u", port);
        port_name = num;
        if (!(flags & NETSTAT_NUMERIC)) {
            if (const struct servent *se = getservbyport(htons(static_cast<uint16_t>(port)), proto))
                port_name = se->s_name;
        }
    }
    // Copies the port text, which may lie in the local buffer or in the static storage of
    // getservbyport, so the result outlives both.
    char *s = xasprintf("%s:%s", host ? host : "?", port_name);
    free(host);
    return s;
}

enum class inet_kind : uint8_t { tcp, udp, raw };

struct inet_table {
    const char *path;
    const char *label;   // "AF INET (tcp)"
    const char *proto;   // column text and service protocol
    inet_kind kind;
    unsigned selector;
};

// The IPv4 and IPv6 tables of a protocol share a selector, so -t reads both tcp and tcp6.
constexpr inet_table inet_tables[] = {
    {"/proc/net/tcp", "AF INET (tcp)", "tcp", inet_kind::tcp, NETSTAT_TCP},
    {"/proc/net/tcp6", "AF INET6 (tcp)", "tcp", inet_kind::tcp, NETSTAT_TCP},
    {"/proc/net/udp", "AF INET (udp)", "udp", inet_kind::udp, NETSTAT_UDP},
    {"/proc/net/udp6", "AF INET6 (udp)", "udp", inet_kind::udp, NETSTAT_UDP},
    {"/proc/net/raw", "AF INET (raw)", "raw", inet_kind::raw, NETSTAT_RAW},
    {"/proc/net/raw6", "AF INET6 (raw)", "raw", inet_kind::raw, NETSTAT_RAW},
};

// Parses one table line, drops it if its kind of socket is not selected, and prints the rest.
void inet_line(const inet_table &t, const char *line)
{
    char local_addr[65], rem_addr[65], more[513];
    unsigned local_port, rem_port, state, timer_run;
    unsigned long txq, rxq, time_len, retr, inode;
    int num, uid, timeout;
    int n = sscanf(line, "%d: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX %lX %d %d %ld %512s\n",
                   &num, local_addr, &local_port, rem_addr, &rem_port, &state, &txq, &rxq,
                   &timer_run, &time_len, &retr, &uid, &timeout, &inode, more);
    // Ten fields reach through time_len, which covers every value used below. The later ones are
    // parsed but not read, so a line that ends early is still accepted.
    if (n < 10) {
        vx_error_msg("warning, got bogus %s line", t.proto);
        return;
    }
    struct sockaddr_in6 local, remote;
    build_addr(local_addr, local_port, &local);
    build_addr(rem_addr, rem_port, &remote);

    // A TCP socket without a remote port counts as a server. UDP and raw sockets have no listen
    // state, so an unset remote address decides for them.
    bool listening = t.kind == inet_kind::tcp ? rem_port == 0 : addr_is_zero(&remote);
    if (!(flags & (listening ? NETSTAT_LISTENING : NETSTAT_CONNECTED)))
        return;

    const char *state_text;
    char num_state[12];
    switch (t.kind) {
    case inet_kind::tcp:
        state_text = state < std::size(tcp_states) ? tcp_states[state] : "";
        break;
    case inet_kind::udp:
        // UDP reuses the TCP numbers: 1 is a connected socket, and 7, the usual unconnected state,
        // is shown blank.
        state_text = state == 1 ? "ESTABLISHED" : state == 7 ? "" : "UNKNOWN";
        break;
    default:
        snprintf(num_state, sizeof(num_state), "%u", state);
        state_text = num_state;
        break;
    }
    char *l = ip_port_str(&local, local_port, t.proto);
    char *r = ip_port_str(&remote, rem_port, t.proto);
    // The kernel lists the send queue first but the Recv-Q column comes first, hence rxq before
    // txq.
    printf(net_conn_line, t.proto, static_cast<long>(rxq), static_cast<long>(txq), l, r, state_text);
    free(l);
    free(r);
}

// Opens a /proc table, reporting a missing one; skips its header line.
FILE *open_table(const char *path, const char *label)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        // A kernel without IPv6 has no tcp6 file, for example. That is reported, and the caller
        // simply goes on to the next table.
        if (errno == ENOENT)
            vx_error_msg("no support for '%s' on this system", label);
        else
            vx_perror_msg("%s", path);
        return nullptr;
    }
    return f;
}

void do_inet_table(const inet_table &t)
{
    FILE *f = open_table(t.path, t.label);
    if (!f)
        return;
    char *line;
    // The first line holds the column titles, so it is read and freed without being parsed.
    bool first = true;
    while ((line = xmalloc_fgets(f)) != nullptr) {
        if (!first)
            inet_line(t, line);
        first = false;
        free(line);
    }
    fclose(f);
}

void unix_line(const char *line)
{
    void *d;
    unsigned long refcnt, proto, unix_flags, inode;
    unsigned type, state;
    int path_ofs = 0;
    // %n stores the offset at which the path begins and is not counted in the result, so 7 means
    // every numeric field was read.
    int n = sscanf(line, "%p: %lX %lX %lX %X %X %lu %n", &d, &refcnt, &proto, &unix_flags, &type,
                   &state, &inode, &path_ofs);
    if (n < 7) {
        vx_error_msg("got bogus unix line '%s'", line);
        return;
    }
    const bool both = (flags & (NETSTAT_LISTENING | NETSTAT_CONNECTED))
                      == (NETSTAT_LISTENING | NETSTAT_CONNECTED);
    // With both bits set every socket is shown. Otherwise only an unconnected socket with UNIX_ACC
    // counts as listening, and all other states fall under NETSTAT_CONNECTED.
    if (!both) {
        const bool listening = state == SS_UNCONNECTED && (unix_flags & UNIX_ACC);
        if (!(flags & (listening ? NETSTAT_LISTENING : NETSTAT_CONNECTED)))
            return;
    }

    const char *ss_type;
    switch (type) {
    case SOCK_STREAM: ss_type = "STREAM"; break;
    case SOCK_DGRAM: ss_type = "DGRAM"; break;
    case SOCK_RAW: ss_type = "RAW"; break;
    case SOCK_RDM: ss_type = "RDM"; break;
    case SOCK_SEQPACKET: ss_type = "SEQPACKET"; break;
    default: ss_type = "UNKNOWN"; break;
    }
    const char *ss_state;
    switch (state) {
    case SS_FREE: ss_state = "FREE"; break;
    case SS_UNCONNECTED: ss_state = (unix_flags & UNIX_ACC) ? "LISTENING" : ""; break;
    case SS_CONNECTING: ss_state = "CONNECTING"; break;
    case SS_CONNECTED: ss_state = "CONNECTED"; break;
    case SS_DISCONNECTING: ss_state = "DISCONNECTING"; break;
    default: ss_state = "UNKNOWN"; break;
    }
    char ss_flags[32];
    // With all three flags the text is "[ ACC W N ]", 11 characters, which just fills the %-11s
    // column.
    snprintf(ss_flags, sizeof(ss_flags), "[ %s%s%s]", (unix_flags & UNIX_ACC) ? "ACC " : "",
             (unix_flags & UNIX_WAITDATA) ? "W " : "", (unix_flags & UNIX_NOSPACE) ? "N " : "");

    // Works on a copy because the line is const. The path is the rest of the line, so spaces in it
    // are kept, and an unnamed socket gives an empty string.
    char *path = xstrdup(line + path_ofs);
    size_t len = strlen(path);
    while (len && (path[len - 1] == '\n' || path[len - 1] == '\r'))
        path[--len] = '\0';
    printf("%-5s %-6ld %-11s %-10s %-13s %6lu %s\n", proto == 0 ? "unix" : "??",
           static_cast<long>(refcnt), ss_flags, ss_type, ss_state, inode, path);
    free(path);
}

void do_unix_table()
{
    FILE *f = open_table("/proc/net/unix", "AF UNIX");
    if (!f)
        return;
    char *line;
    bool first = true;
    while ((line = xmalloc_fgets(f)) != nullptr) {
        if (char *nl = strchr(line, '\n'))
            *nl = '\0';
        if (!first)
            unix_line(line);
        first = false;
        free(line);
    }
    fclose(f);
}

}  // namespace

int netstat_main(int argc, char **argv)
{
    (void)argc;
    uint32_t opt = getopt32(argv, "laentuwxrW");
    if (opt & OPT_l) {
        flags &= ~NETSTAT_CONNECTED;
        flags |= NETSTAT_LISTENING;
    }
    // Handled after -l, so "-l -a" shows both kinds whatever the order on the command line.
    if (opt & OPT_a)
        flags |= NETSTAT_LISTENING | NETSTAT_CONNECTED;
    if (opt & OPT_n)
        flags |= NETSTAT_NUMERIC;
    // The routing table replaces the socket listing; of the other options only -n and -e matter
    // here. Without -e the MSS/Window/irtt columns appear, with it Metric/Ref/Use.
    if (opt & OPT_r) {
        vx_displayroutes(flags & NETSTAT_NUMERIC, !(opt & OPT_e));
        return 0;
    }
    const char *header = "\nProto Recv-Q Send-Q %-23s %-23s State\n";
    if (opt & OPT_W) {
        net_conn_line = "%s   %6ld %6ld %-51s %-51s %-12s\n";
        header = "\nProto Recv-Q Send-Q %-51s %-51s State\n";
    }
    unsigned proto = 0;
    if (opt & OPT_t)
        proto |= NETSTAT_TCP;
    if (opt & OPT_u)
        proto |= NETSTAT_UDP;
    if (opt & OPT_w)
        proto |= NETSTAT_RAW;
    if (opt & OPT_x)
        proto |= NETSTAT_UNIX;
    // Naming any protocol replaces the default of all four. For "-t -l" the flags go from 0xF1 to
    // 0xF2 and then to 0x12: listening TCP sockets only.
    if (proto)
        flags = (flags & ~NETSTAT_ALLPROTO) | proto;

    if (flags & (NETSTAT_TCP | NETSTAT_UDP | NETSTAT_RAW)) {
        printf("Active Internet connections %s", selection_text());
        printf(header, "Local Address", "Foreign Address");
        for (const inet_table &t : inet_tables)
            if (flags & t.selector)
                do_inet_table(t);
    }
    if (flags & NETSTAT_UNIX) {
        printf("Active UNIX domain sockets %s", selection_text());
        printf("\nProto RefCnt Flags       Type       State         I-Node Path\n");
        do_unix_table();
    }
    return 0;
}

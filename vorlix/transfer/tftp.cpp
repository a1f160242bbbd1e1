// tftp: downloads (-g) or uploads (-s) one file with TFTP in "octet" mode,
// 512-byte blocks, one block in flight, always from local UDP port 37926.
// The gateway's firewall drops unsolicited UDP, so that port is opened for
// the server's address while the transfer runs and closed again on every
// way out. Time-outs are the poll waits here, not the shared watchdog.
#include "libvx.h"
#include "transfer.h"

#include <arpa/inet.h>
#include <poll.h>

#include <iterator>

namespace {

constexpr int TFTP_LOCAL_PORT = 37926;
constexpr size_t TFTP_BLOCK = 512;
constexpr size_t TFTP_PACKET = TFTP_BLOCK + 4;
constexpr int TFTP_TRIES = 12;
constexpr int TFTP_FIRST_WAIT_MS = 50;
constexpr int TFTP_MAX_WAIT_MS = 2000;

enum : uint16_t { OP_RRQ = 1, OP_WRQ = 2, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5 };

// Texts for an ERROR packet without one, by code (0 and above 8: empty).
constexpr const char *tftp_error_texts[] = {
    "", "file not found", "access violation", "disk full", "illegal TFTP operation",
    "unknown transfer id", "file already exists", "no such user", "bad option",
};
static_assert(std::size(tftp_error_texts) == 9);

// The firewall hole for the transfer: added once the socket is bound,
// removed on every exit once added.
char firewall_source[INET6_ADDRSTRLEN];
const char *firewall_tool = "iptables";
bool firewall_open;

void firewall_run(const char *table_opt, const char *action, const char *chain)
{
    char command[256];
    snprintf(command, sizeof(command), "%s %s%s %s -p udp -s %s --dport %d -j ACCEPT", firewall_tool,
             table_opt, action, chain, firewall_source, TFTP_LOCAL_PORT);
    int ignored = system(command);
    (void)ignored;
}

void firewall_add()
{
    firewall_run("-t nat ", "-A", "PRE_SERVICE");
    firewall_run("", "-A", "INPUT_SERVICE");
    firewall_open = true;
}

void firewall_remove()
{
    if (!firewall_open)
        return;
    firewall_open = false;
    firewall_run("-t nat ", "-D", "PRE_SERVICE");
    firewall_run("", "-D", "INPUT_SERVICE");
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Whether `from` is the server's address (the port is checked apart).
bool same_host(const sockaddr_storage &from, const sized_sockaddr *server)
{
    if (from.ss_family != server->u.sa.sa_family)
        return false;
    if (from.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr == server->u.sin.sin_addr.s_addr;
    if (from.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr, &server->u.sin6.sin6_addr,
                      sizeof(in6_addr)) == 0;
    return false;
}

uint16_t port_of(const sockaddr_storage &from)
{
    if (from.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(from).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(from).sin_port);
}

// One transfer over the bound socket `sock`. 0 on success, 1 on failure.
int tftp_transfer(bool upload, sized_sockaddr *server, const char *remote_name, int local, uint16_t server_port,
                  int sock)
{
    if (strlen(remote_name) >= TFTP_PACKET - 9) {
        vx_error_msg("remote filename is too long");
        return 1;
    }
    uint8_t out[TFTP_PACKET];
    uint8_t in[TFTP_PACKET];
    size_t out_len;
    put16(out, upload ? OP_WRQ : OP_RRQ);
    size_t name_len = strlen(remote_name);
    memcpy(out + 2, remote_name, name_len + 1);
    memcpy(out + 2 + name_len + 1, "octet", 6);
    out_len = 2 + name_len + 1 + 6;

    uint16_t block = 1;
    uint16_t server_tid = server_port;
    bool finished = false;

    for (;;) {
        // A round: one packet, sent again after each silent wait.
        int wait_ms = TFTP_FIRST_WAIT_MS;
        int tries = TFTP_TRIES;
        bool send_it = true;
        for (;;) {
            if (send_it) {
                xsendto(sock, out, out_len, &server->u.sa, server->len);
                if (finished && get16(out) == OP_ACK)
                    return 0;  // the last block is written and acknowledged
                send_it = false;
            }
            struct pollfd pfd = {sock, POLLIN, 0};
            int n = safe_poll(&pfd, 1, wait_ms);
            if (n < 0)
                return 1;
            if (n == 0) {
                if (--tries == 0) {
                    vx_error_msg("timeout");
                    return 1;
                }
                wait_ms += wait_ms / 2;
                if (wait_ms > TFTP_MAX_WAIT_MS)
                    wait_ms = TFTP_MAX_WAIT_MS;
                send_it = true;
                continue;
            }
            sockaddr_storage from;
            socklen_t from_len = sizeof(from);
            ssize_t len = recvfrom(sock, in, sizeof(in), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (len < 0) {
                if (errno == EINTR)
                    continue;
                vx_perror_msg("recvfrom");
                return 1;
            }
            // Only the server's address counts, and after the first reply
            // only the port that reply came from.
            if (!same_host(from, server))
                continue;
            uint16_t from_port = port_of(from);
            if (server_tid == server_port) {
                server_tid = from_port;
                set_nport(server, htons(from_port));
            } else if (from_port != server_tid) {
                continue;
            }
            if (len < 4)
                continue;
            uint16_t opcode = get16(in);
            uint16_t number = get16(in + 2);

            if (opcode == OP_ERROR) {
                size_t text_len = strnlen(reinterpret_cast<const char *>(in + 4), static_cast<size_t>(len) - 4);
                char text[TFTP_PACKET];
                memcpy(text, in + 4, text_len);
                text[text_len] = '\0';
                const char *shown = text;
                if (!text_len)
                    shown = number < std::size(tftp_error_texts) ? tftp_error_texts[number] : "";
                vx_error_msg("server error: (%u) %s", number, shown);
                return 1;
            }
            if (!upload) {
                if (opcode != OP_DATA)
                    continue;
                if (number == block) {
                    size_t data_len = static_cast<size_t>(len) - 4;
                    if (full_write(local, in + 4, data_len) != static_cast<ssize_t>(data_len)) {
                        vx_perror_msg("%s", vx_msg_write_error);
                        return 1;
                    }
                    if (data_len < TFTP_BLOCK)
                        finished = true;
                    put16(out, OP_ACK);
                    put16(out + 2, block);
                    out_len = 4;
                    block++;
                    break;
                }
                if (number == static_cast<uint16_t>(block - 1)) {
                    // A repeated block: acknowledge it again.
                    put16(out, OP_ACK);
                    put16(out + 2, number);
                    out_len = 4;
                    break;
                }
                continue;
            }
            if (opcode != OP_ACK || number != static_cast<uint16_t>(block - 1))
                continue;
            if (finished)
                return 0;  // the last block is acknowledged
            ssize_t got = full_read(local, out + 4, TFTP_BLOCK);
            if (got < 0) {
                vx_perror_msg("%s", vx_msg_read_error);
                return 1;
            }
            if (static_cast<size_t>(got) < TFTP_BLOCK)
                finished = true;
            put16(out, OP_DATA);
            put16(out + 2, block);
            out_len = 4 + static_cast<size_t>(got);
            block++;
            break;
        }
    }
}

}  // namespace

int tftp_main(int, char **argv)
{
    transfer_globals_init();
    transfer_g().compress = 0;
    char *opt_u = nullptr, *opt_p = nullptr, *opt_r = nullptr, *opt_l = nullptr, *opt_P = nullptr;
    char *opt_B = nullptr, *opt_A = nullptr;
    enum : uint32_t { OPT_g = 1 << 0, OPT_s = 1 << 1, OPT_A = 1 << 10 };
    opt_complementary = "g:s:?g--s:s--g";
    uint32_t opts = getopt32(argv, "gsvcu:p:r:l:P:B:A:", &opt_u, &opt_p, &opt_r, &opt_l, &opt_P, &opt_B, &opt_A);
    opt_p = transfer_take_secret_arg(opt_p);
    const char *host_arg = argv[optind];
    const char *local_name = opt_l ? opt_l : opt_r;
    const char *remote_name = opt_r ? opt_r : opt_l;
    if (!local_name || !host_arg)
        vx_show_usage();
    bool upload = !(opts & OPT_g);
    transfer_g().bind_addr = opt_B;

    int local;
    bool named = strcmp(local_name, "-") != 0;
    if (!named)
        local = upload ? STDIN_FILENO : STDOUT_FILENO;
    else if (upload)
        local = xopen(local_name, O_RDONLY);
    else
        local = xopen_mode(local_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);

    uint16_t port = vx_lookup_port(opt_P, "udp", 69);
    sized_sockaddr *server = xhost2sockaddr((opts & OPT_A) ? opt_A : host_arg, port);

    // The socket first: the firewall hole is only opened for a transfer
    // that can start, and only for the server's own address.
    const char *bind = opt_B;
    if (!bind || !*bind)
        bind = server->u.sa.sa_family == AF_INET6 ? "::" : "0.0.0.0";
    int sock = create_and_bind_dgram_or_die(bind, TFTP_LOCAL_PORT);
    const void *addr = server->u.sa.sa_family == AF_INET6 ? static_cast<const void *>(&server->u.sin6.sin6_addr)
                                                           : static_cast<const void *>(&server->u.sin.sin_addr);
    inet_ntop(server->u.sa.sa_family, addr, firewall_source, sizeof(firewall_source));
    if (server->u.sa.sa_family == AF_INET6)
        firewall_tool = "ip6tables";
    atexit(firewall_remove);
    firewall_add();

    int result = tftp_transfer(upload, server, remote_name, local, port, sock);
    firewall_remove();
    if (result != 0 && !upload && named)
        unlink(local_name);
    return result;
}

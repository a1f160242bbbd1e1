// The gateway's stub resolver: one question per query, sent to the DNS
// proxy on the loopback addresses, two attempts per server, and a reply
// decoder that checks every length against the bytes received.
#include "xem_resolver.h"

#include "libvx.h"
#include "transfer.h"

#include <arpa/inet.h>
#include <poll.h>

#include <span>

namespace {

constexpr int DNS_ATTEMPTS = 2;
constexpr int DNS_WAIT_MS = 2000;
constexpr int DNS_MAX_HOPS = 16;     // compression pointers followed per name
constexpr size_t DNS_NAME_MAX = 256; // a decoded name this long is refused
constexpr size_t DNS_HEADER = 12;
// How many answers may follow the first address record: what the result
// area of the host entry has room for.
constexpr int DNS_ROOM_AFTER_FIRST_A = 53;
constexpr int DNS_ROOM_AFTER_FIRST_AAAA = 22;

uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Skips a name at `pos` (labels ending in a zero byte, or in a pointer).
// Returns the position after it, or 0 when it runs past the end.
size_t skip_name(std::span<const uint8_t> msg, size_t pos)
{
    while (pos < msg.size()) {
        uint8_t len = msg[pos];
        if (len == 0)
            return pos + 1;
        if ((len & 0xc0) == 0xc0)
            return pos + 2 <= msg.size() ? pos + 2 : 0;
        if (len & 0xc0)
            return 0;
        pos += 1 + len;
    }
    return 0;
}

// Decodes the name at `pos` into dotted text, following pointers. Returns
// the position after the name in the record (not after a pointer's target),
// or 0 when it is malformed, loops, or reaches DNS_NAME_MAX bytes.
size_t decode_name(std::span<const uint8_t> msg, size_t pos, char *out)
{
    size_t out_len = 0;
    size_t end = 0;
    int hops = 0;
    for (;;) {
        if (pos >= msg.size())
            return 0;
        uint8_t len = msg[pos];
        if (len == 0) {
            if (!end)
                end = pos + 1;
            break;
        }
        if ((len & 0xc0) == 0xc0) {
            if (pos + 2 > msg.size() || ++hops > DNS_MAX_HOPS)
                return 0;
            if (!end)
                end = pos + 2;
            pos = get16(&msg[pos]) & 0x3fff;
            continue;
        }
        if (len & 0xc0)
            return 0;
        if (pos + 1 + len > msg.size())
            return 0;
        size_t need = out_len + (out_len ? 1 : 0) + len;
        if (need >= DNS_NAME_MAX)
            return 0;
        if (out_len)
            out[out_len++] = '.';
        memcpy(out + out_len, &msg[pos + 1], len);
        out_len += len;
        pos += 1 + len;
    }
    out[out_len] = '\0';
    return end;
}

// The result area of XEM_GPL_Gethostbyname.
struct host_area {
    struct hostent entry;
    char *addr_list[DNS_MAX_ADDRS + 1];
    char *aliases[1];
    uint8_t addrs[DNS_MAX_ADDRS][16];
    char name[DNS_NAME_MAX];
};
host_area result_area;

struct hostent *fill_entry(const char *name, int family, int addr_len, int count,
                           const uint8_t (*addrs)[16])
{
    host_area &a = result_area;
    memset(&a, 0, sizeof(a));
    safe_strncpy(a.name, name, sizeof(a.name));
    for (int i = 0; i < count; i++) {
        memcpy(a.addrs[i], addrs[i], addr_len);
        a.addr_list[i] = reinterpret_cast<char *>(a.addrs[i]);
    }
    a.entry.h_name = a.name;
    a.entry.h_aliases = a.aliases;
    a.entry.h_addrtype = family;
    a.entry.h_length = addr_len;
    a.entry.h_addr_list = a.addr_list;
    return &a.entry;
}

// One attempt against one server. Returns 1 with a decoded answer, 0 for a
// failed attempt, -1 when the whole lookup has failed.
int query_server(const char *server, const uint8_t *query, int query_len, uint16_t id,
                 uint16_t type, const char *bind_text, dns_answer *answer)
{
    sockaddr_in6 to6 = {};
    sockaddr_in to4 = {};
    sockaddr *to;
    socklen_t to_len;
    int family;
    if (inet_pton(AF_INET6, server, &to6.sin6_addr) == 1) {
        family = to6.sin6_family = AF_INET6;
        to6.sin6_port = htons(53);
        to = reinterpret_cast<sockaddr *>(&to6);
        to_len = sizeof(to6);
    } else {
        inet_pton(AF_INET, server, &to4.sin_addr);
        family = to4.sin_family = AF_INET;
        to4.sin_port = htons(53);
        to = reinterpret_cast<sockaddr *>(&to4);
        to_len = sizeof(to4);
    }

    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;

    // The local end: the bind address when it is one of this family, else any.
    sockaddr_in6 from6 = {};
    sockaddr_in from4 = {};
    int bound;
    if (family == AF_INET6) {
        from6.sin6_family = AF_INET6;
        if (bind_text && inet_pton(AF_INET6, bind_text, &from6.sin6_addr) != 1)
            from6.sin6_addr = in6addr_any;
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&from6), sizeof(from6));
    } else {
        from4.sin_family = AF_INET;
        if (bind_text && inet_pton(AF_INET, bind_text, &from4.sin_addr) != 1)
            from4.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&from4), sizeof(from4));
    }
    if (bound < 0) {
        close(fd);
        return -1;
    }

    int result = 0;
    if (connect(fd, to, to_len) == 0 && send(fd, query, query_len, 0) == query_len) {
        const uint64_t deadline = monotonic_us() + DNS_WAIT_MS * 1000ull;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready;
        for (;;) {
            uint64_t now = monotonic_us();
            int left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999) / 1000);
            ready = poll(&pfd, 1, left);
            if (ready >= 0 || errno != EINTR)
                break;
        }
        if (ready > 0) {
            uint8_t reply[DNS_REPLY_MAX];
            ssize_t n;
            do {
                n = recv(fd, reply, sizeof(reply), 0);
            } while (n < 0 && errno == EINTR);
            if (n > 0) {
                switch (dns_decode_reply(reply, static_cast<size_t>(n), id, type, answer)) {
                case dns_status::ok:
                    result = 1;
                    break;
                case dns_status::no_address:
                case dns_status::too_many:
                    result = -1;
                    break;
                case dns_status::bad_reply:
                case dns_status::malformed:
                    break;
                }
            }
        }
    }
    close(fd);
    return result;
}

// Asks the loopback proxy; fills `answer` and returns true on success.
bool dns_query(const char *name, uint16_t type, const char *bind_text, dns_answer *answer)
{
    uint16_t id;
    transfer_random_bytes(&id, sizeof(id));
    uint8_t query[DNS_QUERY_MAX];
    int query_len = dns_encode_query(name, type, id, query);
    if (query_len < 0)
        return false;

    const char *servers[2];
    if (bind_text) {
        in6_addr probe;
        servers[0] = servers[1] = inet_pton(AF_INET6, bind_text, &probe) == 1 ? "::1" : "127.0.0.1";
    } else if (type == DNS_TYPE_AAAA) {
        servers[0] = "::1";
        servers[1] = "127.0.0.1";
    } else {
        servers[0] = "127.0.0.1";
        servers[1] = "::1";
    }
    for (const char *server : servers) {
        for (int attempt = 0; attempt < DNS_ATTEMPTS; attempt++) {
            int r = query_server(server, query, query_len, id, type, bind_text, answer);
            if (r > 0)
                return true;
            if (r < 0)
                return false;
        }
    }
    return false;
}

// True when some line of /proc/net/if_inet6 names a PPP interface: only
// then can an IPv6 address be of use.
bool have_ppp_ipv6()
{
    FILE *f = fopen("/proc/net/if_inet6", "re");
    if (!f)
        return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f))
        found = strstr(line, "ppp") != nullptr;
    fclose(f);
    return found;
}

}  // namespace

int dns_encode_query(const char *name, uint16_t type, uint16_t id, uint8_t *buf)
{
    memset(buf, 0, DNS_HEADER);
    buf[0] = static_cast<uint8_t>(id >> 8);
    buf[1] = static_cast<uint8_t>(id);
    buf[2] = 0x01;  // recursion desired
    buf[5] = 1;     // one question
    size_t pos = DNS_HEADER;

    const char *p = name;
    while (*p) {
        const char *dot = strchr(p, '.');
        size_t len = dot ? static_cast<size_t>(dot - p) : strlen(p);
        // An empty label would end the name early; a longer one than 63
        // would be read as a compression pointer.
        if (len == 0 || len > 63)
            return -1;
        if (len >= DNS_QUERY_MAX - pos - 1)
            return -1;
        buf[pos++] = static_cast<uint8_t>(len);
        memcpy(buf + pos, p, len);
        pos += len;
        if (!dot)
            break;
        p = dot + 1;  // a final dot ends the name
    }
    if (pos + 1 + 4 > DNS_QUERY_MAX)
        return -1;
    buf[pos++] = 0;
    buf[pos++] = static_cast<uint8_t>(type >> 8);
    buf[pos++] = static_cast<uint8_t>(type);
    buf[pos++] = 0;
    buf[pos++] = 1;  // class IN
    return static_cast<int>(pos);
}

dns_status dns_decode_reply(const uint8_t *reply, size_t len, uint16_t id, uint16_t type,
                            dns_answer *out)
{
    std::span<const uint8_t> msg(reply, len);
    if (len < DNS_HEADER)
        return dns_status::bad_reply;
    uint16_t flags = get16(&msg[2]);
    int qdcount = get16(&msg[4]);
    int ancount = get16(&msg[6]);
    if (get16(&msg[0]) != id || !(flags & 0x8000) || (flags & 0x000f) != 0 || ancount == 0)
        return dns_status::bad_reply;

    size_t pos = DNS_HEADER;
    for (int i = 0; i < qdcount; i++) {
        pos = skip_name(msg, pos);
        if (!pos || pos + 4 > len)
            return dns_status::malformed;
        pos += 4;
    }

    const int want_len = type == DNS_TYPE_AAAA ? 16 : 4;
    const int room = type == DNS_TYPE_AAAA ? DNS_ROOM_AFTER_FIRST_AAAA : DNS_ROOM_AFTER_FIRST_A;
    out->count = 0;
    out->addr_len = 0;
    out->name[0] = '\0';
    for (int i = 0; i < ancount; i++) {
        char owner[DNS_NAME_MAX];
        pos = decode_name(msg, pos, owner);
        if (!pos || pos + 10 > len)
            return dns_status::malformed;
        uint16_t rtype = get16(&msg[pos]);
        uint16_t rdlen = get16(&msg[pos + 8]);
        pos += 10;
        if (pos + rdlen > len)
            return dns_status::malformed;
        const uint8_t *rdata = &msg[pos];
        pos += rdlen;
        if (rtype != type)
            continue;
        if (out->count == 0) {
            if (rdlen != want_len)
                return dns_status::malformed;
            if (ancount - i - 1 > room)
                return dns_status::too_many;
            memcpy(out->name, owner, strlen(owner) + 1);
            out->addr_len = rdlen;
        } else if (rdlen != out->addr_len) {
            return dns_status::malformed;
        } else if (out->count == DNS_MAX_ADDRS) {
            continue;
        }
        memcpy(out->addrs[out->count++], rdata, rdlen);
    }
    return out->count ? dns_status::ok : dns_status::no_address;
}

struct hostent *XEM_GPL_Gethostbyname(const char *name, int family, const char *bind)
{
    if (!name)
        return nullptr;
    uint16_t type;
    uint8_t numeric[1][16];
    if (family == AF_INET) {
        struct in_addr a;
        if (inet_aton(name, &a)) {
            memcpy(numeric[0], &a, 4);
            return fill_entry(name, AF_INET, 4, 1, numeric);
        }
        type = DNS_TYPE_A;
    } else if (family == AF_INET6) {
        if (!have_ppp_ipv6())
            return nullptr;
        if (inet_pton(AF_INET6, name, numeric[0]) == 1)
            return fill_entry(name, AF_INET6, 16, 1, numeric);
        type = DNS_TYPE_AAAA;
    } else {
        return nullptr;
    }

    dns_answer answer;
    if (!dns_query(name, type, bind, &answer))
        return nullptr;
    return fill_entry(answer.name, family, answer.addr_len, answer.count, answer.addrs);
}

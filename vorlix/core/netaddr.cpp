// Length-carrying socket addresses for the clients: parsing "host",
// "host:port" and "[v6addr]:port", turning addresses back into text, and
// port numbers.
#include "libvx.h"

#include <string_view>

namespace {

// A zeroed block that holds any IPv4 or IPv6 address, with `len` set.
sized_sockaddr *new_sized_sockaddr(socklen_t len)
{
    size_t size = offsetof(sized_sockaddr, u) + (len > sizeof(sized_sockaddr::u) ? len : sizeof(sized_sockaddr::u));
    auto *lsa = static_cast<sized_sockaddr *>(xzalloc(size));
    lsa->len = len;
    return lsa;
}

// Splits `text` into host and port, looks the host up and returns the first
// address. `ai_flags` AI_NUMERICHOST keeps the name service out of it.
sized_sockaddr *str2sockaddr(const char *text, int port, int ai_flags)
{
    std::string_view s(text);
    std::string_view host = s;

    if (s.starts_with('[')) {
        size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            vx_error_msg_and_die("bad address '%s'", text);
        host = s.substr(1, close - 1);
        port = xatou16(text + close + 2);
    } else {
        size_t colon = s.find(':');
        // Exactly one colon separates a port; more mean a bare IPv6 address.
        if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
            host = s.substr(0, colon);
            port = xatou16(text + colon + 1);
        }
    }

    char *host_copy = static_cast<char *>(xmalloc(host.size() + 1));
    memcpy(host_copy, host.data(), host.size());
    host_copy[host.size()] = '\0';

    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // each address comes back once
    hints.ai_flags = ai_flags;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(host_copy, nullptr, &hints, &result);
    free(host_copy);
    if (rc != 0 || !result) {
        if (result)
            freeaddrinfo(result);
        vx_error_msg("bad address '%s'", text);
        xfunc_die();
    }

    sized_sockaddr *lsa = new_sized_sockaddr(result->ai_addrlen);
    memcpy(&lsa->u.sa, result->ai_addr, result->ai_addrlen);
    freeaddrinfo(result);
    set_nport(lsa, htons(static_cast<uint16_t>(port)));
    return lsa;
}

// getnameinfo into "addr", "addr:port" or "[v6addr]:port"; null on failure.
char *sockaddr2str(const struct sockaddr *sa, int flags, bool with_port)
{
    char host[128];
    char serv[16];
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv), flags | NI_NUMERICSERV) != 0)
        return nullptr;
    if (!with_port)
        return xstrdup(host);
    if (sa->sa_family == AF_INET6 && strchr(host, ':'))
        return xasprintf("[%s]:%s", host, serv);
    return xasprintf("%s:%s", host, serv);
}

}  // namespace

sized_sockaddr *xhost2sockaddr(const char *text, int port)
{
    return str2sockaddr(text, port, 0);
}

sized_sockaddr *xdotted2sockaddr(const char *text, int port)
{
    return str2sockaddr(text, port, AI_NUMERICHOST);
}

char *xmalloc_sockaddr2dotted(const struct sockaddr *sa)
{
    return sockaddr2str(sa, NI_NUMERICHOST, true);
}

char *xmalloc_sockaddr2dotted_noport(const struct sockaddr *sa)
{
    return sockaddr2str(sa, NI_NUMERICHOST, false);
}

char *xmalloc_sockaddr2host_noport(const struct sockaddr *sa)
{
    // The name if the lookup finds one; any failure (also a temporary one)
    // gives the numeric address.
    char *name = sockaddr2str(sa, NI_NAMEREQD, false);
    return name ? name : sockaddr2str(sa, NI_NUMERICHOST, false);
}

// ---- Ports ---------------------------------------------------------------

uint16_t vx_lookup_port(const char *text, const char *protocol, unsigned default_port)
{
    if (!text)
        return static_cast<uint16_t>(default_port);

    const int saved_errno = errno;
    unsigned port = default_port;
    unsigned long n = vx_strtoul(text, nullptr, 10);
    if (errno == 0 && n <= 65535) {
        port = static_cast<unsigned>(n);
    } else if (const struct servent *se = getservbyname(text, protocol)) {
        port = ntohs(static_cast<uint16_t>(se->s_port));
    }
    errno = saved_errno;
    return static_cast<uint16_t>(port);
}

int get_nport(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(sa)->sin_port;
    if (sa->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port;
    return -1;
}

void set_nport(sized_sockaddr *lsa, unsigned port)
{
    if (lsa->u.sa.sa_family == AF_INET)
        lsa->u.sin.sin_port = static_cast<in_port_t>(port);
    else if (lsa->u.sa.sa_family == AF_INET6)
        lsa->u.sin6.sin6_port = static_cast<in_port_t>(port);
}

// ---- A socket with a matching empty address -------------------------------

int xsocket_any_family(sized_sockaddr **lsa_out, int family, int type)
{
    int fd = -1;
    if (family == 0) {
        fd = socket(AF_INET6, type, 0);
        family = fd >= 0 ? AF_INET6 : AF_INET;
    }
    if (fd < 0)
        fd = xsocket(family, type, 0);

    sized_sockaddr *lsa = new_sized_sockaddr(family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    lsa->u.sa.sa_family = static_cast<sa_family_t>(family);
    *lsa_out = lsa;
    return fd;
}

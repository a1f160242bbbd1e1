// Name <-> address conversion for the configuration tools (ifconfig, route,
// netstat, arp): plain sockaddr_in / sockaddr_in6, the word "default", and
// a reverse-lookup cache so that a routing table with many equal gateways
// asks the host database once per address.
#include "libvx.h"

#include <arpa/inet.h>

// Converts names to IPv4 and IPv6 socket addresses and back. INET_resolve answers 1 for the
// default word, 0 for an address and -1 on failure; xgethostbyname ends the program instead of
// returning a failure. The reverse functions return heap strings that the caller frees, or null on
// failure. IPv4 reverse lookups search a process-wide list before the host database is asked and
// add an entry on a miss; IPv6 lookups keep no list.
int INET_resolve(const char *name, struct sockaddr_in *sin, int /*hostfirst*/)
{
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;

    if (strcmp(name, vx_str_default) == 0) {
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        return 1;
    }
    if (inet_aton(name, &sin->sin_addr))
        return 0;

    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one answer per address
    struct addrinfo *result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result)
        return -1;
    // The first answer is used; the port stays 0 from the memset above.
    sin->sin_addr = reinterpret_cast<const sockaddr_in *>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return 0;
}

int INET6_resolve(const char *name, struct sockaddr_in6 *sin6)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET6;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0 || !result) {
        vx_error_msg("getaddrinfo: %s: %d", name, rc);
        return -1;
    }
    // The address belongs to the result list, so it must be copied out before the list is freed.
    memcpy(sin6, result->ai_addr, sizeof(*sin6));
    freeaddrinfo(result);
    return 0;
}

// The result lies in storage of the C library: it must not be freed, and a later lookup may
// overwrite it.
struct hostent *xgethostbyname(const char *name)
{
    struct hostent *he = gethostbyname(name);
    if (!he)
        vx_herror_msg_and_die("%s", name);
    return he;
}

// ---- IPv4 reverse lookup with cache -----------------------------------

namespace {

struct addr_cache_entry {
    addr_cache_entry *next;
    struct sockaddr_in addr;
    bool host;
    char *name;
};

// Newest first; lives as long as the process.
addr_cache_entry *addr_cache;

}  // namespace

char *INET_rresolve(const struct sockaddr_in *sin, int numeric, uint32_t netmask)
{
    if (sin->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    const uint32_t ad = sin->sin_addr.s_addr;  // network order, like netmask

    if (numeric & VX_RESOLVE_NUMERIC)
        return xstrdup(inet_ntoa(sin->sin_addr));
    if (ad == htonl(INADDR_ANY))
        return xstrdup((numeric & VX_RESOLVE_DEFAULT) ? vx_str_default : "*");

    const bool host = (ad & ~netmask) != 0 || (numeric & VX_RESOLVE_HOST);

    // The host flag is part of the key, since one address can be a host under one netmask and a
    // network under another, with different texts.
    for (const addr_cache_entry *e = addr_cache; e; e = e->next) {
        if (e->addr.sin_addr.s_addr == ad && e->host == host)
            return xstrdup(e->name);
    }

    const char *name = nullptr;
    if (host) {
        if (const struct hostent *he = gethostbyaddr(&sin->sin_addr, sizeof(sin->sin_addr), AF_INET))
            name = he->h_name;
    }
    // Reached for networks and for failed lookups; the dotted text is cached too, so a failed
    // lookup is not repeated.
    if (!name)
        name = inet_ntoa(sin->sin_addr);

    auto *e = static_cast<addr_cache_entry *>(xmalloc(sizeof(addr_cache_entry)));
    e->addr = *sin;
    e->host = host;
    e->name = xstrdup(name);
    e->next = addr_cache;
    addr_cache = e;
    return xstrdup(e->name);
}

char *INET6_rresolve(const struct sockaddr_in6 *sin6, int numeric)
{
    if (sin6->sin6_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    if (numeric & VX_RESOLVE_NUMERIC6) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text));
        return xstrdup(text);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr))
        return xstrdup((numeric & VX_RESOLVE_DEFAULT) ? vx_str_default : "*");

    char name[NI_MAXHOST];
    // With flags 0 an address without a name comes back as numeric text, not as an error.
    if (getnameinfo(reinterpret_cast<const sockaddr *>(sin6), sizeof(*sin6), name, sizeof(name),
                    nullptr, 0, 0) != 0) {
        vx_error_msg("getnameinfo failed");
        return nullptr;
    }
    return xstrdup(name);
}

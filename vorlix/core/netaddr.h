// Network address helpers: text to socket addresses and back, ports,
// connecting, binding, and raw ICMP sockets.
//
// Two families live side by side. The resolver functions of the
// configuration tools (INET_resolve, INET_rresolve and their IPv6 twins)
// work on plain sockaddr_in / sockaddr_in6 and know the word "default".
// The clients use sized_sockaddr, which carries its own length, made by
// xhost2sockaddr / xdotted2sockaddr from "host", "host:port" or
// "[v6addr]:port"; those die on bad input.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// A socket address with its length, on the heap; the caller frees it with
// free(). The port inside is in network byte order. The block is always
// large enough for an IPv6 address, whatever family it holds.
struct sized_sockaddr {
    uint32_t len;
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } u;
};

// ---- Text to address ----------------------------------------------------

// Host name or numeric address with an optional ":port" (or "[v6]:port");
// `port` (host order) is used when the text has none. Dies with
// "bad address '%s'" or the port number messages.
sized_sockaddr *xhost2sockaddr(const char *text, int port);
// The same for numeric addresses only: never asks the name service.
sized_sockaddr *xdotted2sockaddr(const char *text, int port);

// Fills *sin from a dotted address or a host name. Returns 1 for "default"
// (0.0.0.0), 0 on success, -1 if the name does not resolve; prints nothing.
// `hostfirst` is accepted for the callers' sake and changes nothing.
int INET_resolve(const char *name, struct sockaddr_in *sin, int hostfirst = 0);
// Fills *sin6 from an IPv6 address or name. 0 on success; -1 after the
// non-fatal message "getaddrinfo: NAME: CODE".
int INET6_resolve(const char *name, struct sockaddr_in6 *sin6);
// gethostbyname or die with the resolver's error text.
struct hostent *xgethostbyname(const char *name);

// ---- Address to text (new heap strings) --------------------------------
//
// Every function here may return null (a failed lookup or a family it does
// not handle). Callers must check before printing: a null is never passed
// to a "%s".

// Flags of the `numeric` argument of INET_rresolve / INET6_rresolve.
enum : int {
    VX_RESOLVE_NUMERIC = 0x0FFF,     // any of these bits: numeric text only (IPv4)
    VX_RESOLVE_NUMERIC6 = 0x7FFF,    // the same for IPv6
    VX_RESOLVE_HOST = 0x4000,        // look the address up as a host
    VX_RESOLVE_DEFAULT = 0x8000,     // show the all-zero address as "default"
};

// IPv4 address to name or dotted text. The all-zero address is "*" (or
// "default" with VX_RESOLVE_DEFAULT). `netmask` is in network byte order,
// like the address: an address with bits outside it counts as a host and is
// looked up in the host database. Results are cached for the life of the
// process. Null with errno EAFNOSUPPORT for a family other than IPv4.
char *INET_rresolve(const struct sockaddr_in *sin, int numeric, uint32_t netmask);
// IPv6 address to name or numeric text; null with errno EAFNOSUPPORT for
// another family, or null after the non-fatal "getnameinfo failed".
char *INET6_rresolve(const struct sockaddr_in6 *sin6, int numeric);

// "addr:port", or "[v6addr]:port".
char *xmalloc_sockaddr2dotted(const struct sockaddr *sa);
// Numeric address without the port.
char *xmalloc_sockaddr2dotted_noport(const struct sockaddr *sa);
// Host name from a reverse lookup (the numeric address if none), no port.
char *xmalloc_sockaddr2host_noport(const struct sockaddr *sa);

// ---- Ports ---------------------------------------------------------------

// A decimal port 0..65535, else the port of the service `text` for
// `protocol` ("tcp", "udp"), else `default_port`. Null text gives the
// default. Result in host order; errno is left untouched.
uint16_t vx_lookup_port(const char *text, const char *protocol, unsigned default_port);
// The port of an IPv4 or IPv6 address in network order; -1 otherwise.
int get_nport(const struct sockaddr *sa);
// Stores a port (network order) into an IPv4 or IPv6 address.
void set_nport(sized_sockaddr *lsa, unsigned port);

// ---- Sockets -------------------------------------------------------------

// connect() or die with "cannot connect to remote host (ADDR)" and the
// system error text.
void xconnect(int fd, const struct sockaddr *sa, socklen_t len);
// A stream socket of the address's family, connected to it.
int xconnect_stream(const sized_sockaddr *lsa);
// A socket of `type` and, through *lsa_out, a zeroed address of the same
// family. With `family` 0 tries IPv6 first and falls back to IPv4.
int xsocket_any_family(sized_sockaddr **lsa_out, int family, int type);
// A datagram / stream socket with SO_REUSEADDR bound to `bindaddr`
// (numeric, may carry ":port") or, when that is null or empty, to the
// wildcard address; `port` in host order.
int create_and_bind_dgram_or_die(const char *bindaddr, int port);
int create_and_bind_stream_or_die(const char *bindaddr, int port);
// SO_BROADCAST on; the setsockopt result.
int setsockopt_broadcast(int fd);

// Raw ICMP / ICMPv6 socket. Dies with "permission denied. (are you root?)"
// when not allowed, "can't create raw socket" otherwise. Set-user-id
// privileges are dropped as soon as the socket is open.
int create_icmp_socket();
int create_icmp6_socket();

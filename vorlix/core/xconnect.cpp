// Connecting and binding sockets, and raw ICMP sockets, for the network
// applets. Every function here either succeeds or ends the program.
#include "libvx.h"

#include <arpa/inet.h>

// Builds connected, bound and raw sockets on top of the checked wrappers. The datagram and stream
// binders share one helper that differs only in socket type, and the two ICMP functions share
// another that differs in family and protocol. setsockopt_broadcast is the exception to ending on
// failure: it returns the setsockopt result for the caller to test.
void xconnect(int fd, const struct sockaddr *sa, socklen_t len)
{
    if (connect(fd, sa, len) < 0) {
        if (sa->sa_family == AF_INET) {
            // Formatting the address might change errno, and the message must report why connect
            // failed.
            const int saved_errno = errno;
            const char *dotted = inet_ntoa(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
            errno = saved_errno;
            vx_perror_msg_and_die("%s (%s)", "cannot connect to remote host", dotted);
        }
        vx_perror_msg_and_die("cannot connect to remote host");
    }
}

int xconnect_stream(const sized_sockaddr *lsa)
{
    int fd = xsocket(lsa->u.sa.sa_family, SOCK_STREAM, 0);
    xconnect(fd, &lsa->u.sa, lsa->len);
    return fd;
}

namespace {

int create_and_bind_or_die(const char *bindaddr, int port, int type)
{
    sized_sockaddr *lsa;
    int fd;
    // A null or empty address takes the second branch, where xsocket_any_family both opens the
    // socket and supplies lsa; the port is then stored in network byte order.
    if (bindaddr && bindaddr[0]) {
        lsa = xdotted2sockaddr(bindaddr, port);
        fd = xsocket(lsa->u.sa.sa_family, type, 0);
    } else {
        fd = xsocket_any_family(&lsa, 0, type);
        set_nport(lsa, htons(static_cast<uint16_t>(port)));
    }
    const int one = 1;
    // Has to precede the bind to take effect on it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    xbind(fd, &lsa->u.sa, lsa->len);
    free(lsa);
    return fd;
}

// Opens a raw socket for `proto_name` (fallback number `proto_default`)
// and gives up set-user-id privilege right after.
int create_raw_icmp(int family, const char *proto_name, int proto_default)
{
    // Stays in use when the protocol database has no entry for the name.
    int proto = proto_default;
    if (const struct protoent *pe = getprotobyname(proto_name))
        proto = pe->p_proto;

    int fd = socket(family, SOCK_RAW, proto);
    if (fd < 0) {
        if (errno == EPERM)
            vx_error_msg_and_die("%s", vx_msg_perm_denied_are_you_root);
        vx_perror_msg_and_die("%s", vx_msg_can_not_create_raw_socket);
    }
    // Privilege is needed to create a raw socket, not to go on using it, so the descriptor still
    // works afterwards.
    xsetuid(getuid());
    return fd;
}

}  // namespace

int create_and_bind_dgram_or_die(const char *bindaddr, int port)
{
    return create_and_bind_or_die(bindaddr, port, SOCK_DGRAM);
}

int create_and_bind_stream_or_die(const char *bindaddr, int port)
{
    return create_and_bind_or_die(bindaddr, port, SOCK_STREAM);
}

int setsockopt_broadcast(int fd)
{
    const int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
}

int create_icmp_socket()
{
    return create_raw_icmp(AF_INET, "icmp", IPPROTO_ICMP);
}

int create_icmp6_socket()
{
    return create_raw_icmp(AF_INET6, "ipv6-icmp", IPPROTO_ICMPV6);
}

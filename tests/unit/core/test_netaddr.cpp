// Network address helpers: parsing host[:port] texts, reverse lookups and
// their cache, ports, connecting and binding, raw ICMP sockets.
//
// No lookup may leave this machine: the tests use numeric addresses and
// "localhost", and everything that asks the host database for other names
// runs in a child with its own network namespace and its own hosts,
// nsswitch.conf and resolv.conf bind-mounted over /etc.
#include "libvx.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>

using ::testing::Eq;
using ::testing::ExitedWithCode;

namespace {

// Fixes the globals that the expected messages and exit codes depend on. Tests may change
// applet_name freely, since TearDown puts the old pointer back.
class NetaddrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_applet_name_ = applet_name;
        applet_name = "wget";
        xfunc_error_retval = 1;
    }
    void TearDown() override { applet_name = saved_applet_name_; }

private:
    const char *saved_applet_name_ = nullptr;
};

// Takes ownership of a malloc'd string and frees it, so results can be compared inline. Null
// becomes "(null)", which makes a failed comparison readable instead of crashing.
std::string take(char *s)
{
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

// Numeric text only, so no lookup happens. The port stays 0 and the address is in network byte
// order.
sockaddr_in make_sin(const char *dotted)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin.sin_addr);
    return sin;
}

// ---- Parsing host[:port] -------------------------------------------------

struct parse_case {
    const char *text;
    int default_port;
    int family;
    const char *dotted;  // xmalloc_sockaddr2dotted of the result
};

constexpr parse_case parse_cases[] = {
    {"10.0.0.1:8080", 80, AF_INET, "10.0.0.1:8080"},
    {"10.0.0.1", 80, AF_INET, "10.0.0.1:80"},
    {"[fe80::1]:21", 80, AF_INET6, "[fe80::1]:21"},
    {"fe80::1", 69, AF_INET6, "[fe80::1]:69"},         // two colons: no port
    {"::1", 7, AF_INET6, "[::1]:7"},
    {"[::ffff:10.0.0.1]:0", 80, AF_INET6, "[::ffff:10.0.0.1]:0"},
    {"127.0.0.1:65535", 0, AF_INET, "127.0.0.1:65535"},
};

TEST_F(NetaddrTest, ParsesHostAndPort)
{
    for (const parse_case &c : parse_cases) {
        SCOPED_TRACE(c.text);
        // The two parsers share a signature and must agree on numeric text; they differ only once
        // a name is given.
        for (auto parse : {xdotted2sockaddr, xhost2sockaddr}) {
            sized_sockaddr *lsa = parse(c.text, c.default_port);
            ASSERT_NE(lsa, nullptr);
            EXPECT_EQ(lsa->u.sa.sa_family, c.family);
            // len has to match the family, since it is what bind is given as the address length.
            EXPECT_EQ(lsa->len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            EXPECT_EQ(take(xmalloc_sockaddr2dotted(&lsa->u.sa)), c.dotted);
            free(lsa);
        }
    }
}

TEST_F(NetaddrTest, ResolvesLocalhostWithPort)
{
    // The port in the text, 21, beats the default of 80 for a name as well.
    sized_sockaddr *lsa = xhost2sockaddr("localhost:21", 80);
    ASSERT_EQ(lsa->u.sa.sa_family, AF_INET);  // the hosts file lists only 127.0.0.1
    EXPECT_EQ(take(xmalloc_sockaddr2dotted(&lsa->u.sa)), "127.0.0.1:21");
    EXPECT_EQ(take(xmalloc_sockaddr2dotted_noport(&lsa->u.sa)), "127.0.0.1");
    free(lsa);
}

struct bad_parse_case {
    // Chosen per row, because xdotted2sockaddr refuses names such as "localhost" that
    // xhost2sockaddr would look up.
    sized_sockaddr *(*parse)(const char *, int);
    const char *text;
    const char *message;
};

// Brackets must be closed and followed by a colon and a port, so "[fe80::1]" alone is bad. Address
// errors quote the whole text, port included, while port errors quote just the port. "host:70000"
// must fail on its number: the message shows that the port is rejected before "host" is looked up.
const bad_parse_case bad_parse_cases[] = {
    {xhost2sockaddr, "[fe80::1", "wget: bad address '[fe80::1'\n"},
    {xhost2sockaddr, "[fe80::1]", "wget: bad address '[fe80::1]'\n"},
    {xhost2sockaddr, "[fe80::1]21", "wget: bad address '[fe80::1]21'\n"},
    {xhost2sockaddr, "host:70000", "wget: number 70000 is not in 0..65535 range\n"},
    {xhost2sockaddr, "[fe80::1]:70000", "wget: number 70000 is not in 0..65535 range\n"},
    {xhost2sockaddr, "10.0.0.1:ftp", "wget: invalid number 'ftp'\n"},
    {xdotted2sockaddr, "localhost", "wget: bad address 'localhost'\n"},
    {xdotted2sockaddr, "10.0.0.300:21", "wget: bad address '10.0.0.300:21'\n"},
    {xdotted2sockaddr, "[]:21", "wget: bad address '[]:21'\n"},
};

TEST_F(NetaddrTest, BadAddressesDie)
{
    for (const bad_parse_case &c : bad_parse_cases) {
        SCOPED_TRACE(c.text);
        // Runs in a child because the parser exits. Eq compares the complete stderr text, whereas
        // a plain string would be taken as a regular expression.
        EXPECT_EXIT(c.parse(c.text, 80), ExitedWithCode(1), Eq(std::string(c.message)));
    }
}

// ---- Address to text ---------------------------------------------------------

TEST_F(NetaddrTest, RresolveSpecialAndNumeric)
{
    const sockaddr_in any = make_sin("0.0.0.0");
    const sockaddr_in ten = make_sin("10.7.7.7");
    // For the all-zero address the flags choose the text: 0 gives "*", VX_RESOLVE_DEFAULT gives
    // "default", and adding VX_RESOLVE_HOST changes nothing. With a low bit such as 1 set, the
    // numeric form wins even over VX_RESOLVE_DEFAULT.
    EXPECT_EQ(take(INET_rresolve(&any, 0, 0)), "*");
    EXPECT_EQ(take(INET_rresolve(&any, VX_RESOLVE_DEFAULT, 0)), "default");
    EXPECT_EQ(take(INET_rresolve(&any, VX_RESOLVE_DEFAULT | VX_RESOLVE_HOST, 0)), "default");
    EXPECT_EQ(take(INET_rresolve(&any, 1, 0)), "0.0.0.0");
    EXPECT_EQ(take(INET_rresolve(&any, VX_RESOLVE_DEFAULT | 1, 0)), "0.0.0.0");
    EXPECT_EQ(take(INET_rresolve(&ten, 0x0800, 0)), "10.7.7.7");

    sockaddr_in6 any6 = {};
    // Zero initialisation leaves the address as "::", the IPv6 counterpart of 0.0.0.0.
    any6.sin6_family = AF_INET6;
    sockaddr_in6 ll6 = any6;
    inet_pton(AF_INET6, "fe80::1", &ll6.sin6_addr);
    EXPECT_EQ(take(INET6_rresolve(&any6, 0)), "*");
    EXPECT_EQ(take(INET6_rresolve(&any6, VX_RESOLVE_DEFAULT)), "default");
    EXPECT_EQ(take(INET6_rresolve(&any6, 4095)), "::");
    EXPECT_EQ(take(INET6_rresolve(&ll6, 4095)), "fe80::1");
}

TEST_F(NetaddrTest, RresolveRejectsOtherFamilies)
{
    sockaddr_in sin = make_sin("10.0.0.1");
    sin.sin_family = AF_INET6;
    // Cleared first, so that an old errno value cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(INET_rresolve(&sin, 1, 0), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET;
    errno = 0;
    EXPECT_EQ(INET6_rresolve(&sin6, 1), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    sockaddr_storage packet = {};
    // A family that is neither IPv4 nor IPv6: both converters return null rather than some text.
    packet.ss_family = AF_PACKET;
    EXPECT_EQ(xmalloc_sockaddr2dotted(reinterpret_cast<sockaddr *>(&packet)), nullptr);
    EXPECT_EQ(xmalloc_sockaddr2dotted_noport(reinterpret_cast<sockaddr *>(&packet)), nullptr);
}

TEST_F(NetaddrTest, ResolveNumericAndDefault)
{
    sockaddr_in sin;
    // Filled with junk so that the checks below prove the fields were written, rather than zero by
    // luck.
    memset(&sin, 0x55, sizeof(sin));
    // The return value tells three cases apart: 1 for "default", 0 for a resolved address and, as
    // LookupsOfUnknownNames shows, -1 for failure.
    EXPECT_EQ(INET_resolve("default", &sin, 0), 1);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_ANY));

    EXPECT_EQ(INET_resolve("10.1.2.3", &sin), 0);
    EXPECT_EQ(take(INET_rresolve(&sin, 1, 0)), "10.1.2.3");
    // The junk port 0x5555 must have been cleared by now, since callers get a complete address.
    EXPECT_EQ(sin.sin_port, 0);

    EXPECT_EQ(INET_resolve("localhost", &sin, 1), 0);
    EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    sockaddr_in6 sin6;
    EXPECT_EQ(INET6_resolve("fe80::2", &sin6), 0);
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    EXPECT_EQ(take(INET6_rresolve(&sin6, 1)), "fe80::2");

    hostent *he = xgethostbyname("localhost");
    ASSERT_EQ(he->h_addrtype, AF_INET);
    // Compared as four raw bytes in network order, because the address contains NULs and is no C
    // string.
    EXPECT_EQ(memcmp(he->h_addr_list[0], "\x7f\0\0\x01", 4), 0);
}

// A child with its own network namespace (nothing can leave it) and its
// own hosts, nsswitch.conf and resolv.conf, for lookups of made-up names.
class PrivateEtcTest : public NetaddrTest {
protected:
    void SetUp() override
    {
        NetaddrTest::SetUp();
        // The probe runs in a child because unshare would move the test process itself into the
        // new namespaces. Only the exit status comes back: 0 if they can be created.
        pid_t pid = fork();
        if (pid == 0)
            _exit(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            GTEST_SKIP() << "cannot create mount and network namespaces";

        // mkdtemp rewrites the X's in place, so the template must be a local array; dir_ keeps a
        // copy.
        char tmpl[] = "/tmp/vx-netaddr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write_file("hosts", "127.0.0.1 localhost\n10.1.2.3 alpha\n10.1.2.5 first\n");
        write_file("hosts2", "127.0.0.1 localhost\n10.1.2.3 beta\n10.1.2.5 gamma\n10.1.2.0 net\n");
        write_file("nsswitch.conf", "hosts: files\nservices: files\nprotocols: files\n");
        // Only this variant asks DNS; the default one stops at the hosts file, so an unknown name
        // fails at once.
        write_file("nsswitch-dns", "hosts: files dns\nservices: files\nprotocols: files\n");
        write_file("resolv.conf", "nameserver 127.0.0.1\n");
    }
    void TearDown() override
    {
        for (const char *name : {"hosts", "hosts2", "nsswitch.conf", "nsswitch-dns", "resolv.conf"})
            unlink((dir_ + "/" + name).c_str());
        // rmdir needs an empty directory, so a file added in SetUp must be added to the list above
        // too.
        if (!dir_.empty())
            rmdir(dir_.c_str());
        NetaddrTest::TearDown();
    }

    void write_file(const char *name, const char *text)
    {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }

    // In the death-test child: from here on the host database is ours.
    void enter() const
    {
        // The probe's namespaces ended with its child, so each death-test child makes its own.
        // Remounting "/" as private must come before any bind, or the mounts could spread back to
        // the real /etc. Status 90 here and 91 in bind are codes that no test expects, so a setup
        // failure stands out.
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(90);
        for (const char *name : {"hosts", "nsswitch.conf", "resolv.conf"})
            bind(name, name);
    }
    // Mounts the file over its counterpart in /etc. A later bind on the same target covers the
    // earlier one, which is how a test swaps in hosts2 or nsswitch-dns after enter().
    void bind(const char *ours, const char *etc_name) const
    {
        std::string target = std::string("/etc/") + etc_name;
        if (mount((dir_ + "/" + ours).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(91);
    }

    std::string dir_;
};

TEST_F(PrivateEtcTest, RresolveCachesPerHostFlag)
{
    auto statement = [this] {
        enter();
        // With an all-ones netmask no host bits remain, so each address counts as a network and is
        // looked up only if VX_RESOLVE_HOST is set.
        const uint32_t all = 0xFFFFFFFF;
        const sockaddr_in a3 = make_sin("10.1.2.3");
        const sockaddr_in a5 = make_sin("10.1.2.5");
        const sockaddr_in a0 = make_sin("10.1.2.0");
        std::string out;
        out += take(INET_rresolve(&a3, 0, all)) + " ";                // a network: no lookup
        out += take(INET_rresolve(&a3, VX_RESOLVE_HOST, all)) + " ";  // other flag: looked up
        bind("hosts2", "hosts");
        out += take(INET_rresolve(&a3, VX_RESOLVE_HOST, all)) + " ";  // cached: still alpha
        out += take(INET_rresolve(&a3, 0, all)) + " ";                // cached network entry
        // Bits outside the netmask make a host of the address.
        out += take(INET_rresolve(&a5, 0, htonl(0xFFFFFF00))) + " ";
        out += take(INET_rresolve(&a0, 0, htonl(0xFFFFFF00))) + "\n";
        fputs(out.c_str(), stderr);
        // The statement must end the child itself; EXPECT_EXIT fails if it returns.
        exit(0);
    };
    EXPECT_EXIT(statement(), ExitedWithCode(0), Eq(std::string("10.1.2.3 alpha alpha 10.1.2.3 gamma 10.1.2.0\n")));
}

TEST_F(PrivateEtcTest, LookupsOfUnknownNames)
{
    auto statement = [this] {
        enter();
        sockaddr_in sin;
        fprintf(stderr, "resolve %d\n", INET_resolve("nosuchhost.invalid", &sin));
        const sockaddr_in a3 = make_sin("10.1.2.3");
        const sockaddr_in a9 = make_sin("10.9.9.9");
        fprintf(stderr, "host %s\n", take(xmalloc_sockaddr2host_noport(reinterpret_cast<const sockaddr *>(&a3))).c_str());
        fprintf(stderr, "host %s\n", take(xmalloc_sockaddr2host_noport(reinterpret_cast<const sockaddr *>(&a9))).c_str());
        sockaddr_in6 sin6;
        // INET6_resolve writes its own getaddrinfo message while the argument is evaluated, so
        // that line comes before "resolve6 -1". INET_resolve above fails without a message.
        fprintf(stderr, "resolve6 %d\n", INET6_resolve("nosuchhost.invalid", &sin6));
        // Fatal for an unknown name, which is why the statement needs no exit of its own.
        xgethostbyname("nosuchhost.invalid");
    };
    EXPECT_EXIT(statement(), ExitedWithCode(1),
                Eq("resolve -1\nhost alpha\nhost 10.9.9.9\n"
                   "wget: getaddrinfo: nosuchhost.invalid: " + std::to_string(EAI_NONAME) + "\nresolve6 -1\n"
                   "wget: nosuchhost.invalid: Unknown host\n"));
}

TEST_F(PrivateEtcTest, HostNameFallsBackToTheNumericAddress)
{
    // A name server that cannot be reached is a temporary lookup failure:
    // the numeric address still comes back, never a null.
    auto statement = [this] {
        enter();
        bind("nsswitch-dns", "nsswitch.conf");
        const sockaddr_in a9 = make_sin("10.9.9.9");
        char *text = xmalloc_sockaddr2host_noport(reinterpret_cast<const sockaddr *>(&a9));
        fprintf(stderr, "host %s\n", text ? text : "(null)");
        exit(0);
    };
    EXPECT_EXIT(statement(), ExitedWithCode(0), Eq(std::string("host 10.9.9.9\n")));
}

// ---- Ports -----------------------------------------------------------------------

struct port_case {
    const char *text;
    const char *protocol;
    // Returned when text is null or is neither a valid port nor a known service.
    unsigned default_port;
    uint16_t expected;
};

// Most defaults differ from the right answer, so a wrong fallback shows: "0" must give 0 and not
// 1, and "ftp" must give 21 and not 5. "21x" is not cut down to 21; as a whole it is neither
// number nor service, so the default 6 applies.
constexpr port_case port_cases[] = {
    {nullptr, "tcp", 80, 80},
    {"8080", "tcp", 1, 8080},
    {"0", "tcp", 1, 0},
    {"65535", "udp", 1, 65535},
    {"ftp", "tcp", 5, 21},
    {"http", "tcp", 1, 80},
    {"tftp", "udp", 1, 69},
    {"99999", "tcp", 5, 5},         // not a port number, not a service
    {"21x", "tcp", 6, 6},
    {"nosuchservice", "tcp", 7, 7},
};

TEST_F(NetaddrTest, LookupPort)
{
    for (const port_case &c : port_cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // An arbitrary value that must survive the call, whether or not a service lookup takes
        // place.
        errno = EXDEV;
        EXPECT_EQ(vx_lookup_port(c.text, c.protocol, c.default_port), c.expected);
        EXPECT_EQ(errno, EXDEV);
    }
}

TEST_F(NetaddrTest, GetAndSetPort)
{
    for (const char *text : {"10.0.0.1", "fe80::1"}) {
        SCOPED_TRACE(text);
        sized_sockaddr *lsa = xdotted2sockaddr(text, 80);
        // Both helpers use network byte order, so callers convert with htons and ntohs.
        EXPECT_EQ(get_nport(&lsa->u.sa), htons(80));
        set_nport(lsa, htons(4242));
        EXPECT_EQ(get_nport(&lsa->u.sa), htons(4242));
        free(lsa);
    }

    sized_sockaddr *lsa = static_cast<sized_sockaddr *>(xzalloc(sizeof(sized_sockaddr)));
    // A family without a port: get_nport returns -1, which no 16-bit port can equal, and set_nport
    // must leave every byte as it was.
    lsa->u.sa.sa_family = AF_UNIX;
    const sized_sockaddr before = *lsa;
    EXPECT_EQ(get_nport(&lsa->u.sa), -1);
    set_nport(lsa, htons(4242));
    EXPECT_EQ(memcmp(&before, lsa, sizeof(before)), 0);
    free(lsa);
}

// ---- Sockets ------------------------------------------------------------------------

// A loopback port that refuses connections: bound, never listening.
int bound_port(int family, int *port)
{
    // Port 0 lets the kernel pick a free port, and getsockname below reads back its choice.
    sized_sockaddr *lsa = xdotted2sockaddr(family == AF_INET ? "127.0.0.1" : "::1", 0);
    int fd = xsocket(family, SOCK_STREAM, 0);
    xbind(fd, &lsa->u.sa, lsa->len);
    socklen_t len = lsa->len;
    getsockname(fd, &lsa->u.sa, &len);
    *port = ntohs(static_cast<uint16_t>(get_nport(&lsa->u.sa)));
    free(lsa);
    // The caller must keep this descriptor open for as long as the port should refuse connections,
    // and close it afterwards.
    return fd;
}

TEST_F(NetaddrTest, ConnectRefused)
{
    applet_name = "ftpget";
    int port;
    int fd = bound_port(AF_INET, &port);
    sized_sockaddr *lsa = xdotted2sockaddr("127.0.0.1", port);
    // The IPv4 message names the address, while the IPv6 one further down does not. The parent
    // holds fd open meanwhile, so the port stays taken while the child tries to connect.
    EXPECT_EXIT(xconnect_stream(lsa), ExitedWithCode(1),
                Eq(std::string("ftpget: cannot connect to remote host (127.0.0.1): Connection refused\n")));
    free(lsa);
    close(fd);

    fd = bound_port(AF_INET6, &port);
    lsa = xdotted2sockaddr("::1", port);
    EXPECT_EXIT(xconnect_stream(lsa), ExitedWithCode(1),
                Eq(std::string("ftpget: cannot connect to remote host: Connection refused\n")));
    free(lsa);
    close(fd);
}

TEST_F(NetaddrTest, ConnectAndBind)
{
    // Wildcard bind: IPv6 first, SO_REUSEADDR on.
    int listener = create_and_bind_stream_or_die(nullptr, 0);
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    int value = 0;
    socklen_t vlen = sizeof(value);
    getsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &value, &vlen);
    EXPECT_EQ(value, 1);
    // Once the socket listens, the kernel completes a connection before accept is called, so a
    // single thread can play both client and server.
    ASSERT_EQ(listen(listener, 1), 0);
    const int port = ntohs(static_cast<uint16_t>(get_nport(reinterpret_cast<sockaddr *>(&ss))));

    // An IPv4 client on purpose: the IPv6 wildcard listener has to accept it too. The default port
    // 1 is not used, as the text carries one.
    sized_sockaddr *lsa = xhost2sockaddr(("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    int client = xconnect_stream(lsa);
    EXPECT_GE(client, 0);
    int server = accept(listener, nullptr, nullptr);
    EXPECT_GE(server, 0);
    EXPECT_EQ(write(client, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(server, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(server);
    close(client);
    close(listener);
    free(lsa);

    // A port in the bind address wins over the port argument.
    int probe = bound_port(AF_INET, &value);
    close(probe);
    int dgram = create_and_bind_dgram_or_die(("127.0.0.1:" + std::to_string(value)).c_str(), 9);
    len = sizeof(ss);
    getsockname(dgram, reinterpret_cast<sockaddr *>(&ss), &len);
    EXPECT_EQ(take(xmalloc_sockaddr2dotted(reinterpret_cast<sockaddr *>(&ss))), "127.0.0.1:" + std::to_string(value));
    int type = 0;
    vlen = sizeof(type);
    getsockopt(dgram, SOL_SOCKET, SO_TYPE, &type, &vlen);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(setsockopt_broadcast(dgram), 0);
    vlen = sizeof(value);
    getsockopt(dgram, SOL_SOCKET, SO_BROADCAST, &value, &vlen);
    EXPECT_EQ(value, 1);
    close(dgram);

    // Bind addresses must be numeric: even "localhost" is refused rather than looked up.
    EXPECT_EXIT(create_and_bind_dgram_or_die("localhost", 0), ExitedWithCode(1),
                Eq(std::string("wget: bad address 'localhost'\n")));
}

TEST_F(NetaddrTest, SocketAnyFamily)
{
    // Family 0 means no preference and gives IPv6, as with the wildcard bind; a named family is
    // kept.
    struct {
        int family;
        int expected_family;
        uint32_t expected_len;
    } cases[] = {
        {0, AF_INET6, sizeof(sockaddr_in6)},
        {AF_INET, AF_INET, sizeof(sockaddr_in)},
        {AF_INET6, AF_INET6, sizeof(sockaddr_in6)},
    };
    for (const auto &c : cases) {
        // Filled in by the call with an allocated address that matches the new socket; the caller
        // frees it.
        sized_sockaddr *lsa = nullptr;
        int fd = xsocket_any_family(&lsa, c.family, SOCK_DGRAM);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(lsa->u.sa.sa_family, c.expected_family);
        EXPECT_EQ(lsa->len, c.expected_len);
        EXPECT_EQ(get_nport(&lsa->u.sa), 0);
        close(fd);
        free(lsa);
    }
}

// ---- Raw ICMP sockets -----------------------------------------------------------

void become_nobody()
{
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Called by root, setuid replaces the real, effective and saved ids, so there is no
    // way back.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(92);
}

TEST_F(NetaddrTest, IcmpSocketNeedsPrivilege)
{
    applet_name = "ping";
    // Both calls run in the death-test child, so the test process keeps its privileges. The extra
    // parentheses keep the comma from splitting the macro argument.
    EXPECT_EXIT((become_nobody(), create_icmp_socket()), ExitedWithCode(1),
                Eq(std::string("ping: permission denied. (are you root?)\n")));
    applet_name = "ping6";
    EXPECT_EXIT((become_nobody(), create_icmp6_socket()), ExitedWithCode(1),
                Eq(std::string("ping6: permission denied. (are you root?)\n")));
}

TEST_F(NetaddrTest, IcmpSocketOtherFailure)
{
    applet_name = "ping";
    auto statement = [] {
        // No descriptor left below the soft limit; the exit handlers get
        // theirs back.
        static struct rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        atexit([] { setrlimit(RLIMIT_NOFILE, &saved); });
        // dup returns the lowest free descriptor. If 0 to 6 are open it gives 7, and a soft limit
        // of 7 then allows 0 to 6 only, so the next socket call fails with "Too many open files".
        int lowest = dup(0);
        close(lowest);
        // The hard limit is kept, since the handler could not otherwise raise the soft limit
        // again.
        struct rlimit rl = {static_cast<rlim_t>(lowest), saved.rlim_max};
        setrlimit(RLIMIT_NOFILE, &rl);
        create_icmp_socket();
    };
    EXPECT_EXIT(statement(), ExitedWithCode(1), Eq(std::string("ping: can't create raw socket: Too many open files\n")));
}

TEST_F(NetaddrTest, IcmpSocketDropsSetuid)
{
    // As a set-user-id root program run by "nobody": the socket opens, and
    // afterwards no id is root any more.
    for (auto open_raw : {create_icmp_socket, create_icmp6_socket}) {
        auto statement = [open_raw] {
            // Real id nobody, effective and saved id root: the state in which a set-user-id root
            // program starts.
            if (setgroups(0, nullptr) != 0 || setresuid(65534, 0, 0) != 0)
                _exit(92);
            int fd = open_raw();
            int proto = 0;
            socklen_t len = sizeof(proto);
            // The socket reports its own protocol, which proves that each function opened the
            // right kind.
            getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len);
            uid_t r, e, s;
            // The saved id is checked as well, because a process that keeps root there could
            // switch back to it.
            getresuid(&r, &e, &s);
            fprintf(stderr, "proto %d ids %u %u %u\n", proto, r, e, s);
            exit(0);
        };
        // The casts give both branches the same type, as the two constants may belong to different
        // enums.
        const int proto = open_raw == create_icmp_socket ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
        EXPECT_EXIT(statement(), ExitedWithCode(0),
                    Eq("proto " + std::to_string(proto) + " ids 65534 65534 65534\n"));
    }
}

}  // namespace

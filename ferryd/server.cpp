// Process skeleton: command line, start modes, the listener with its
// access check and session cap, the set-up of a session up to the greeting,
// the command loop, signals and the exit steps.
#include "ferryd.h"

#include "xem_services.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// Zero means a super-server already put the connection on descriptor 0; 1 and 2 mean this process
// listens itself, 1 after detaching from the terminal. Sessions forked by the listener keep the
// non-zero value, and session_setup and session_exit_step branch on it.
int run_mode;
int iCheckMemCreate;
unsigned char g_ucLoginCtlEnable;
int listen_socket_v4 = -1, listen_socket_v6 = -1;
int sock = -1;
int socktype;
int g_epsv;
sockaddr_in remotename;
sockaddr_in6 remotename6;
sockaddr_in name;
sockaddr_in6 name6;
char *remotehostname;
int control_timeout, data_timeout = 100, xfer_bufsize = 64000;
char *pre_write_script, *post_write_script;
int pre_write_fd = -1, post_write_fd = -1;
int statuslog_read_fd = -1;

// The handlers do nothing but set these; handle_pending_signals does the work in normal context,
// where exit, free and file calls are allowed.
volatile sig_atomic_t sig_hup_pending, sig_term_pending, sig_alrm_pending, sig_chld_pending;

namespace {

constexpr const char *status_log_path = "/var/ferryd.status";
constexpr const char *acl_path = "/var/AclServices.conf";
constexpr int max_sessions = 12;
constexpr int login_deadline_seconds = 60;  // a client must log in within this time
constexpr int line_limit = 254;

// The listener's note of one running session. fd is the listener's own copy of the connection,
// held until reap_children closes it, so the session closing its copies does not by itself close
// the socket.
struct child_entry {
    int pid;
    int fd;
};
// The list owns its nodes but not what data points to, so whoever removes an entry must free the
// data separately.
struct list_node {
    void *data;
    list_node *next;
};
list_node *child_list;

int log_fd = -1;
bool use_syslog;
int status_log_fd = -1;
int listen_port_arg;
bool handed_over;
bool owns_shared_files;  // the listener, or the one super-server session
// Once the root has changed, the absolute paths in final_exit_step would name files inside the new
// root, so that step then does nothing.
bool root_changed;
// Absolute time, zero until the greeting has been sent; session_alarm applies no login limit while
// it is zero.
time_t login_deadline;
// Opened before any change of root so that IsAccessFromLan can still read the interface table
// afterwards.
int if_inet6_fd = -1;
char *log_path;

const char usage_text[] =
    "Usage: %s [-h] [-i|-d|-D] [-c <filename>|-n] [-p <portnum>] [-k]\n-h print this help\n"
    "-i (default) run from inetd\n-d daemon mode: fork() and run in TCP listen mode\n"
    "-D run in TCP listen mode, but don't pre-fork()\n"
    "-c read the config file named \"filename\" instead of /etc/ferryd.conf\n"
    "-n no config file, use defaults\n-p set the listened port of ftp server-k check directory.\n";
const char banner[] = "KPX418ZN_VarB_1.01.022 FERRYD <ferryd> V1.01";

void ferryd_list_add(list_node **list, void *data)
{
    auto *n = static_cast<list_node *>(calloc(1, sizeof(list_node)));
    if (!n)
        return;
    n->data = data;
    // Walking a pointer to the link rather than to the node makes an empty list and a tail append
    // the same case.
    while (*list)
        list = &(*list)->next;
    *list = n;
}

int ferryd_list_count(const list_node *list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

void *ferryd_list_get(list_node *list, int index)
{
    for (; list && index > 0; list = list->next)
        index--;
    // An index past the end gives null, which the loop in reap_children relies on to stop: with
    // two entries, index 2 returns null.
    return list ? list->data : nullptr;
}

void ferryd_list_del(list_node **list, int index)
{
    for (; *list && index > 0; list = &(*list)->next)
        index--;
    if (list_node *n = *list) {
        *list = n->next;
        // Only the node is freed. The caller needs its own pointer to the data before this call,
        // since the list no longer leads to it.
        free(n);
    }
}

// ---- signals ---------------------------------------------------------------

void on_hup(int)
{
    sig_hup_pending = 1;
}
void on_term(int)
{
    sig_term_pending = 1;
}
void on_alrm(int)
{
    sig_alrm_pending = 1;
}
void on_chld(int)
{
    sig_chld_pending = 1;
}

// Installed without automatic restart, so a signal ends the blocking wait
// of the command loop and the loop acts on the flag.
void install(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// The listener's signals whose handlers only set a flag: blocked outside
// its wait for connections, unblocked again in every session.
sigset_t listener_flagged_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGHUP);
    return set;
}

void reap_children()
{
    int st;
    pid_t pid;
    // Several exits can merge into one SIGCHLD and one flag, so this collects children until none
    // is waiting. WNOHANG keeps the listener from blocking on sessions that are still running.
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
        for (int i = 0; auto *c = static_cast<child_entry *>(ferryd_list_get(child_list, i)); i++) {
            if (c->pid == pid) {
                close(c->fd);
                ferryd_list_del(&child_list, i);
                free(c);
                break;
            }
        }
    }
}

// ---- exit steps -------------------------------------------------------------

void final_exit_step()
{
    // Registered with atexit in ferryd_main and therefore inherited by every forked process; the
    // ownership flag keeps a session's exit from deleting files the listener and other sessions
    // still use. log_path is set only in session_setup, so the listener removes just the status
    // log.
    if (!owns_shared_files || root_changed)
        return;
    if (log_path)
        unlink(log_path);
    unlink(status_log_path);
}

// The parent pid of a process from /proc, or -1.
static pid_t parent_of(int pid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    // For "812 (a) b) S 811 ..." the search from the right finds the bracket after "b", the scan
    // skips the state letter S and reads 811. Searching from the left would stop inside the name.
    const char *p = strrchr(buf, ')');  // the name may hold anything
    int ppid;
    if (!p || sscanf(p + 1, " %*c %d", &ppid) != 1)
        return -1;
    return pid_t(ppid);
}

void session_exit_step()
{
    if (passwdfile) {
        fclose(passwdfile);
        passwdfile = nullptr;
    }
    if (groupfile) {
        fclose(groupfile);
        groupfile = nullptr;
    }
    // The process just before ours, if it is still in the registry without
    // a transfer type, is ended too; but only when it is our own child:
    // session pids follow each other, so pid - 1 is usually another
    // client's session, which must never be ended by this one.
    int prev = int(getpid()) - 1;
    // These registry lookups must come before ferrydutmp_end, which closes the registry file;
    // after that ferrydutmp_pidexists would report 0 for any pid.
    if (ferrydutmp_pidexists(prev) && ferrydutmp_checkmode(prev) == 0 && ferryd_is_our_session(prev) &&
        parent_of(prev) == getpid())
        kill(prev, SIGTERM);
    // Harmless when handle_pending_signals has already called it: the registry descriptor is then
    // -1 and the call returns at once.
    ferrydutmp_end();
    if (log_fd >= 0) {
        close(log_fd);
        log_fd = -1;
    }
    if (status_log_fd >= 0) {
        close(status_log_fd);
        status_log_fd = -1;
    }
    if (use_syslog)
        closelog();
    wtmp_logout();
    wtmp_close();
    ferryd_cwd_end();
    // A process forked after login inherits g_LoginPid but has a different pid, so it does not
    // report the logout a second time.
    if (g_LoginPid && g_LoginPid == int(getpid()))
        XEM_LoginCtlLogout(user, client_address_text(), 1);
    if (run_mode != 0) {
        if (sock >= 0)
            close(sock);
        close(0);
        close(1);
        close(2);
    }
}

// ---- sockets ------------------------------------------------------------------

int open_listener_v4()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "Bind failed: %s\n", strerror(errno));
        exit(1);
    }
    int on = 1;
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int port = atoi(config_getoption("PORT"));
    // The configured port wins over the command line: PORT 2121 with -p 2100 listens on 2121, PORT
    // 0 with -p 2100 on 2100, and PORT 0 without -p on 21. Text that is not a number also reads as
    // 0.
    if (port == 0)
        port = listen_port_arg ? listen_port_arg : 21;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    const char *bind_to = config_getoption("BIND_TO_ADDR");
    if (*bind_to && strcasecmp(bind_to, "any") != 0)
        sa.sin_addr.s_addr = inet_addr(bind_to);
    else
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        fprintf(stderr, "Bind failed: %s\n", strerror(errno));
        exit(1);
    }
    if (listen(s, 5) < 0) {
        fprintf(stderr, "Listen failed: %s\n", strerror(errno));
        exit(1);
    }
    return s;
}

int open_listener_v6()
{
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Unlike the IPv4 listener, which ends the process on failure, a failure here returns -1 and
    // the server goes on with IPv4 alone.
    if (s < 0) {
        fprintf(stderr, "Creat socket failed: %s\n", strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this the IPv6 wildcard socket would also claim the port for IPv4 and its bind would
    // collide with the IPv4 listener.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    int port = atoi(config_getoption("PORT"));
    if (port == 0)
        port = listen_port_arg ? listen_port_arg : 21;
    sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(uint16_t(port));
    sa.sin6_addr = in6addr_any;
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        fprintf(stderr, "Bind failed: %s\n", strerror(errno));
        close(s);
        return -1;
    }
    if (listen(s, 5) < 0) {
        fprintf(stderr, "Listen failed: %s\n", strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

void reopen_std_on_devnull()
{
    for (int fd = 0; fd < 3; fd++) {
        close(fd);
        // open returns the lowest free number, which is normally the one just closed; dup2 covers
        // the case where a lower descriptor was free as well.
        int n = open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

[[noreturn]] void session_setup();

// The child of the listener: the accepted connection becomes standard
// input and standard error; nothing of the listener stays open in it.
[[noreturn]] void start_session_child(int fd)
{
    if (listen_socket_v4 >= 0)
        close(listen_socket_v4);
    if (listen_socket_v6 >= 0)
        close(listen_socket_v6);
    // The fork copied the listener's descriptors for all other sessions. Kept open here, they
    // would hold those clients' connections open after the listener had closed its own copies.
    while (child_list) {
        auto *c = static_cast<child_entry *>(ferryd_list_get(child_list, 0));
        close(c->fd);
        free(c);
        ferryd_list_del(&child_list, 0);
    }
    owns_shared_files = false;
    // With the listener's handler gone, sig_chld_pending is not set in a session, so reap_children
    // and its waitpid(-1) cannot collect the exit status of processes the session itself starts.
    install(SIGCHLD, SIG_DFL);
    sigset_t flagged = listener_flagged_signals();
    // The signal mask survives fork, so without this a session would never receive SIGHUP.
    sigprocmask(SIG_UNBLOCK, &flagged, nullptr);
    close(0);
    close(1);
    close(2);
    // Descriptor 1 is left free on purpose of order: the first open in session_setup takes the
    // lowest free number and so puts /dev/null there.
    dup2(fd, 0);
    dup2(fd, 2);
    close(fd);
    sock = -1;
    session_setup();
}

[[noreturn]] void listener()
{
    if (run_mode == 1) {
        pid_t p = fork();
        if (p < 0)
            exit(1);
        if (p > 0)
            exit(0);
        // setsid detaches from the terminal and makes this process a session leader; the second
        // fork leaves a process that is not a leader and so cannot acquire a controlling terminal
        // again.
        setsid();
        p = fork();
        if (p < 0)
            exit(1);
        if (p > 0)
            exit(0);
    }
    install(SIGCHLD, on_chld);
    config_init();
    if (chdir("/") < 0) {
    }
    hidegroups_init();
    // A family whose socket was handed over is not opened again.
    if (listen_socket_v4 < 0)
        listen_socket_v4 = open_listener_v4();
    if (listen_socket_v6 < 0)
        listen_socket_v6 = open_listener_v6();
    // If the IPv4 listener itself sits on descriptor 0, 1 or 2, the reopening would close it.
    // Otherwise occupying all three keeps accepted connections at 3 or above, which the dup2 calls
    // in start_session_child need.
    if (listen_socket_v4 >= 3)
        reopen_std_on_devnull();
    // Set only after the sockets are open: a second server that fails to bind exits before this
    // point and leaves the files of the running one in place.
    owns_shared_files = true;
    // The signals whose handlers only set a flag stay blocked outside the
    // wait, which unblocks them: one that comes after the flags were looked
    // at ends the wait at once instead of waiting for the next connection.
    sigset_t flagged = listener_flagged_signals(), wait_mask;
    sigprocmask(SIG_BLOCK, &flagged, &wait_mask);
    // wait_mask is the mask from before the block. The two signals are removed in case the process
    // was started with them already blocked.
    sigdelset(&wait_mask, SIGCHLD);
    sigdelset(&wait_mask, SIGHUP);
    // Acts on signals that arrived during start-up, before they were blocked; the SIGHUP handler
    // is in place from the start of ferryd_main.
    handle_pending_signals();
    for (;;) {
        pollfd p[2];
        int n = 0;
        if (listen_socket_v4 >= 0)
            p[n++] = {listen_socket_v4, POLLIN, 0};
        if (listen_socket_v6 >= 0)
            p[n++] = {listen_socket_v6, POLLIN, 0};
        const timespec handover_wait = {60, 0};
        int r = ppoll(p, nfds_t(n), handed_over ? &handover_wait : nullptr, &wait_mask);
        handle_pending_signals();
        if (r < 0)
            continue;
        // A timeout occurs only with handed-over sockets. After 60 seconds without a connection
        // the process ends if no session is left; otherwise it waits another 60.
        if (r == 0) {
            if (!child_list)
                exit(0);
            continue;
        }
        sockaddr_storage peer = {};
        socklen_t len = sizeof peer;
        int fd = -1;
        bool v4_ready = listen_socket_v4 >= 0 && (p[0].revents & POLLIN);
        // The poll array has no gaps: IPv6 is entry 1 when both sockets are open and entry 0 when
        // it is the only one.
        int v6_index = listen_socket_v4 >= 0 ? 1 : 0;
        // One connection is accepted per turn. If both sockets are ready, the IPv6 client stays
        // queued and the next ppoll reports it again. socktype and g_epsv are set before the fork
        // so that the session inherits them.
        if (v4_ready) {
            socktype = AF_INET;
            g_epsv = 0;
            fd = accept4(listen_socket_v4, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        } else if (listen_socket_v6 >= 0 && (p[v6_index].revents & POLLIN)) {
            socktype = AF_INET6;
            g_epsv = 1;
            fd = accept4(listen_socket_v6, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        }
        if (fd <= 0)
            continue;
        // Both tests run before the fork, so a refused client costs no process and is closed
        // without a reply. With 12 entries in the list the next client is turned away until
        // reap_children removes one.
        if (ferryd_list_count(child_list) >= max_sessions ||
            !IsFtpAccessAllowed(reinterpret_cast<sockaddr *>(&peer))) {
            close(fd);
            continue;
        }
        pid_t pid = fork();
        if (pid == 0)
            start_session_child(fd);
        if (pid < 0) {
            close(fd);
            continue;
        }
        auto *c = static_cast<child_entry *>(malloc(sizeof(child_entry)));
        if (c) {
            c->pid = pid;
            c->fd = fd;
            ferryd_list_add(&child_list, c);
        } else {
            close(fd);
        }
    }
}

int open_regular(const char *path, int flags, mode_t mode)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component. The type is checked with
    // fstat on the open descriptor, so the file examined is the file used even if the path changes
    // meanwhile.
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // After a successful fstat errno says nothing about the refusal, so a value is set for
        // callers that report it.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int open_program(const char *path)
{
    if (!path)
        return -1;
    // A script that cannot be opened is logged and gives -1, the same value as no script
    // configured; the session continues either way.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ferryd_log("cannot open %s: %s", path, strerror(errno));
    return fd;
}

void send_motd_lines(const char *path, int code)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n)
            line[n - 1] = 0;
        // The hyphen after the code marks a line of a multi-line FTP reply; the reply ends with
        // the "220 " line that session_setup sends later.
        control_printf(1, "%i-%s", code, line);
    }
    fclose(f);
}

void numeric_own_address(char *buf, size_t size)
{
    // Reads name or name6, so it gives a real address only after session_setup has stored the
    // result of getsockname.
    if (client_is_ipv6())
        inet_ntop(AF_INET6, &name6.sin6_addr, buf, socklen_t(size));
    else
        inet_ntop(AF_INET, &name.sin_addr, buf, socklen_t(size));
}

// Runs one whole session on descriptor 0 and does not return: it leaves through exit, which runs
// session_exit_step and then final_exit_step. Files that lie outside a possible new root must be
// opened before the chroot.
[[noreturn]] void session_setup()
{
    // In a session forked by the listener this lands on descriptor 1, so output to stdout does not
    // reach the client.
    open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (run_mode == 0) {
        config_init();
        hidegroups_init();
    } else {
        // A forked session inherits the listener's parsed configuration; these pointers are
        // cleared so that config_init starts from null, as in a fresh process.
        config_users = nullptr;
        config_groups = nullptr;
        config_init();
    }
    const char *logfile = config_getoption("LOGFILE");
    if (!strcasecmp(logfile, "syslog")) {
        openlog("ferryd", LOG_PID, LOG_DAEMON);
        use_syslog = true;
    } else if (*logfile) {
        log_path = strdup(logfile);
        log_fd = open_regular(logfile, O_WRONLY | O_APPEND | O_CREAT, 0640);
        if (log_fd < 0) {
            control_printf(2, "421-Could not open log file.\r\n421 Server disabled for security reasons.");
            exit(1);
        }
    }
    status_log_fd = open_regular(status_log_path, O_WRONLY | O_APPEND | O_CREAT, 0640);
    // Opened after the appending descriptor because that open creates the file. Failure of either
    // is not fatal, unlike failure of the configured log file.
    statuslog_read_fd = open_regular(status_log_path, O_RDONLY, 0);
    ferrydutmp_init();
    wtmp_open();
    // What the session needs from the server's own tree is opened before
    // any change of root.
    xem_services_attach();
    if_inet6_fd = open("/proc/net/if_inet6", O_RDONLY | O_CLOEXEC);
    const char *initial = config_getoption("INITIAL_CHROOT");
    if (*initial) {
        if (chroot(initial) < 0 || chdir("/") < 0) {
            control_printf(2, "421 Initial chroot failed.\r\n.");
            exit(1);
        }
        root_changed = true;
    }
    // Exit functions run in reverse order of registration, so this one closes the logs before
    // final_exit_step deletes them. The exits above, before registration, skip the session
    // clean-up.
    atexit(session_exit_step);
    install(SIGTERM, on_term);
    install(SIGALRM, on_alrm);
    // Writing to a connection the client has closed then fails with EPIPE instead of killing the
    // process, so the exit steps still run.
    signal(SIGPIPE, SIG_IGN);
    config_read_session_values();
    pre_write_fd = open_program(pre_write_script);
    post_write_fd = open_program(post_write_script);

    sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    if (getpeername(0, reinterpret_cast<sockaddr *>(&peer), &len) < 0) {
        control_printf(2, "421-Could not get peer IP address.\r\n421 %s.", strerror(errno));
        exit(0);
    }
    if (peer.ss_family == AF_INET6) {
        // client_is_ipv6 looks only at the family stored here, which stays zero for an IPv4
        // client. It must be filled before the first call of that function below.
        memcpy(&remotename6, &peer, sizeof remotename6);
        g_epsv = 1;
    } else {
        memcpy(&remotename, &peer, sizeof remotename);
    }
    int on = 1;
    // Keeps urgent data, such as the Telnet mark a client may send with ABOR, in the normal input
    // stream in its proper place.
    setsockopt(0, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    setsockopt(0, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);

    char host[NI_MAXHOST] = "";
    const sockaddr *pa = reinterpret_cast<const sockaddr *>(&peer);
    socklen_t palen = client_is_ipv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    getnameinfo(pa, palen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (config_is("RESOLVE_CLIENT_IP", "yes")) {
        char resolved[NI_MAXHOST];
        // NI_NAMEREQD makes the lookup fail when there is no name, so the numeric text obtained
        // first remains in use.
        if (getnameinfo(pa, palen, resolved, sizeof resolved, nullptr, 0, NI_NAMEREQD) == 0)
            mystrncpy(host, resolved, sizeof host - 1);
    }
    remotehostname = strdup(host);

    sockaddr_storage own = {};
    len = sizeof own;
    getsockname(0, reinterpret_cast<sockaddr *>(&own), &len);
    if (own.ss_family == AF_INET6)
        memcpy(&name6, &own, sizeof name6);
    else
        memcpy(&name, &own, sizeof name);

    send_motd_lines(config_getoption("MOTD_GLOBAL"), 220);

    char hello[513];
    mystrncpy(hello, config_getoption("HELLO_STRING"), 512);
    // The name lookup can be slow, so it is done only when the text contains %h; without a name
    // the numeric address takes its place.
    if (strstr(hello, "%h")) {
        char own_name[NI_MAXHOST];
        socklen_t olen = own.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (getnameinfo(reinterpret_cast<sockaddr *>(&own), olen, own_name, sizeof own_name, nullptr,
                        0, NI_NAMEREQD) != 0)
            numeric_own_address(own_name, sizeof own_name);
        replace(hello, "%h", own_name, 512);
    }
    char own_numeric[INET6_ADDRSTRLEN];
    numeric_own_address(own_numeric, sizeof own_numeric);
    replace(hello, "%i", own_numeric, 512);
    if (client_is_ipv6())
        control_printf(1, "220 %s", hello);
    else
        control_printf(1, "220 %s %d", hello, int(getpid()));

    // Must precede the first session_alarm call, which otherwise would not apply the login limit.
    login_deadline = time(nullptr) + login_deadline_seconds;
    session_alarm(control_timeout);
    char line[line_limit + 1];
    for (;;) {
        int n = control_read_line(line, line_limit + 1);
        // Signals are handled before the result is examined: a timeout or termination exits in
        // here, while after a mere interruption the -2 below returns to waiting.
        handle_pending_signals();
        if (n == -2)
            continue;
        if (n <= 0)
            break;
        // n includes the last character read, which becomes the terminator: with n = 9, index 8 is
        // overwritten and eight characters remain. A line of length 1 becomes empty and ends the
        // session just as end of input does.
        line[n - 1] = 0;
        if (!line[0])
            break;
        // The idle time restarts with each complete line; before login session_alarm still limits
        // it to the time left.
        session_alarm(control_timeout);
        parsecmd(line);
        handle_pending_signals();
    }
    usleep(10);
    free(remotehostname);
    // Cleared because the exit steps run after the memory has been freed.
    remotehostname = nullptr;
    exit(0);
}

}  // namespace

void session_alarm(int seconds)
{
    // While state is below 2 the alarm never outlasts the login deadline, so sending commands
    // cannot extend it. With 40 seconds left, a request for 300 sets 40, and so does 0, which
    // otherwise means no alarm.
    if (state < 2 && login_deadline) {
        long left = long(login_deadline - time(nullptr));
        // At least one second, because alarm(0) would cancel the alarm instead of firing it when
        // the deadline has passed.
        if (left < 1)
            left = 1;
        if (seconds <= 0 || seconds > left)
            seconds = int(left);
    }
    alarm(unsigned(seconds > 0 ? seconds : 0));
}

void session_exit(int status)
{
    exit(status);
}

void handle_pending_signals()
{
    // Each flag is cleared before its work, so a signal that arrives during the work sets it again
    // and is handled at the next call.
    if (sig_chld_pending) {
        sig_chld_pending = 0;
        reap_children();
    }
    if (sig_hup_pending) {
        sig_hup_pending = 0;
        Reread_Config_File();
    }
    if (sig_term_pending) {
        sig_term_pending = 0;
        ferrydutmp_end();
        exit(0);
    }
    if (sig_alrm_pending) {
        sig_alrm_pending = 0;
        // The registry slot is released before the message is sent, so a client that does not read
        // cannot keep it occupied.
        ferrydutmp_end();
        control_printf(2, "421 Kicked from the server due to control connection timeout.");
        exit(0);
    }
}

bool client_is_ipv6()
{
    return remotename6.sin6_family == AF_INET6;
}

const char *client_address_text()
{
    static char text[INET_ADDRSTRLEN];
    in_addr a = {};
    if (!client_is_ipv6())
        a = remotename.sin_addr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void ferryd_log(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the full length even when it cuts the text. A message of 600 characters is
    // stored as 510, so n becomes 510 and the newline below still fits.
    if (size_t(n) > sizeof buf - 2)
        n = sizeof buf - 2;
    if (use_syslog)
        syslog(LOG_NOTICE, "%s", buf);
    if (log_fd >= 0) {
        // The newline replaces the terminating zero, which is why syslog, needing a
        // zero-terminated string, is called first.
        buf[n++] = '\n';
        if (write(log_fd, buf, size_t(n)) < 0) {
        }
    }
}

// Returns 1 for a client in the network of br0, 0 for one outside it and -1 when this cannot be
// determined. Callers should compare with 1, since -1 also counts as true. A null client gives 1.
int IsAccessFromLan(const sockaddr *client)
{
    if (!client)
        return 1;
    if (client->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(client);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            ferryd_log("socket: %s", strerror(errno));
            return -1;
        }
        ifreq addr = {}, mask = {};
        strncpy(addr.ifr_name, "br0", IFNAMSIZ - 1);
        strncpy(mask.ifr_name, "br0", IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFADDR, &addr) < 0 || ioctl(s, SIOCGIFNETMASK, &mask) < 0) {
            ferryd_log("ioctl: %s", strerror(errno));
            close(s);
            return -1;
        }
        close(s);
        uint32_t a = reinterpret_cast<sockaddr_in *>(&addr.ifr_addr)->sin_addr.s_addr;
        uint32_t m = reinterpret_cast<sockaddr_in *>(&mask.ifr_netmask)->sin_addr.s_addr;
        return (a & m) == (sin->sin_addr.s_addr & m) ? 1 : 0;
    }
    if (client->sa_family != AF_INET6)
        return -1;
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(client);
    int fd = if_inet6_fd;
    // The descriptor is reused between calls, and its duplicate below shares the same file
    // position, so each call must rewind or it would continue where the last one stopped.
    if (fd >= 0)
        lseek(fd, 0, SEEK_SET);
    else
        fd = open("/proc/net/if_inet6", O_RDONLY | O_CLOEXEC);
    // fclose closes the descriptor beneath the stream; working on a duplicate keeps if_inet6_fd
    // open for the next call.
    FILE *f = fd >= 0 ? fdopen(fcntl(fd, F_DUPFD_CLOEXEC, 3), "r") : nullptr;
    if (fd != if_inet6_fd && fd >= 0)
        close(fd);
    if (!f)
        return -1;
    char hex[40], ifname[IFNAMSIZ + 8];
    unsigned a, b, c, d;
    int answer = 0;
    while (fscanf(f, "%39s %x %x %x %x %23s", hex, &a, &b, &c, &d, ifname) == 6) {
        if (strcmp(ifname, "br0") != 0 || strlen(hex) != 32)
            continue;
        char text[40];
        size_t k = 0;
        // The table lists an address as 32 hex digits without separators. A colon after every
        // fourth digit except the last adds 7, so 39 characters and the terminator exactly fill
        // text.
        for (int i = 0; i < 32; i++) {
            text[k++] = hex[i];
            if (i % 4 == 3 && i != 31)
                text[k++] = ':';
        }
        text[k] = 0;
        in6_addr addr6;
        // Only the first 8 bytes, the 64-bit prefix, are compared. br0 can have several addresses,
        // and one match is enough.
        if (inet_pton(AF_INET6, text, &addr6) == 1 && !memcmp(&addr6, &sin6->sin6_addr, 8)) {
            answer = 1;
            break;
        }
    }
    fclose(f);
    return answer;
}

int IsFtpAccessAllowed(const sockaddr *client)
{
    // Read anew for each connection, so changes apply without a restart. A file that cannot be
    // opened puts no restriction on clients.
    FILE *f = fopen(acl_path, "re");
    if (!f)
        return 1;
    int v[8] = {};
    int n = 0;
    while (n < 8 && fscanf(f, "%d", &v[n]) == 1)
        n++;
    fclose(f);
    // A file that does not say whether FTP is allowed allows nobody.
    if (n < 4)
        return 0;
    // The LAN test fails closed: an unknown answer counts as WAN.
    if (IsAccessFromLan(client) == 1)
        return v[2] == 1;
    // The third number decides for LAN clients and the fourth for the others: "0 0 1 0" admits the
    // LAN and refuses everyone else.
    return v[3] == 1;
}

int ferryd_main(int argc, char **argv)
{
    if (argc == 2 && !strcmp(argv[1], "xemv")) {
        printf("\r\n%s.\n", banner);
        return 0;
    }
    install(SIGHUP, on_hup);
    // Registered before anything else, so it runs last at exit, and processes forked later inherit
    // it.
    atexit(final_exit_step);
    int last_s = -1;
    int opt;
    while ((opt = getopt(argc, argv, "c:s:t:p:khdDinL")) != -1) {
        switch (opt) {
        case 'h':
            printf(usage_text, argv[0]);
            exit(0);
        case 'i':
            run_mode = 0;
            break;
        case 'd':
            run_mode = 1;
            break;
        case 'D':
            run_mode = 2;
            break;
        case 'c':
            configpath = optarg;
            break;
        case 'n':
            configpath = nullptr;
            break;
        case 'p':
            listen_port_arg = atoi(optarg);
            break;
        case 'k':
            iCheckMemCreate = 1;
            break;
        case 'L':
            if (XEM_LoginCtlInit(1) == 0)
                g_ucLoginCtlEnable = 1;
            break;
        case 's':
            last_s = atoi(optarg);
            handed_over = true;
            break;
        // Applies to the descriptor of the latest -s, so the order matters: "-s 5 -t 0 -s 6 -t 4"
        // makes 5 the IPv4 and 6 the IPv6 listener.
        case 't': {
            int kind = atoi(optarg);
            if (kind == 0)
                listen_socket_v4 = last_s;
            else if (kind == 4)
                listen_socket_v6 = last_s;
            break;
        }
        default:
            break;
        }
    }
    if (run_mode == 0) {
        // There is no listener in this mode, so the session itself removes the log files at exit.
        owns_shared_files = true;
        session_setup();
    }
    listener();
}

// The administrative session: ADMIN_LOGIN and the small command set it
// accepts afterwards (session list, kick, status log stream).
#include "ferryd.h"

#include "records.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <shadow.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr unsigned failed_admin_delay = 1;
bool streaming_log;  // the status log is being sent (ADMIN_LOG)

void admin_parse(char *line);

// The root password, checked against the account and shadow databases
// (never waived, whatever ANONYMOUS_USER says).
bool root_password_ok(const char *word)
{
    if (!userinfo_set)
        return false;
    if (crypt_matches(word, userinfo.pw_passwd))
        return true;
    const spwd *sp = getspnam("root");
    return sp && crypt_matches(word, sp->sp_pwdp);
}

void write_text(const char *s)
{
    control_write_raw(s, strlen(s));
}

void admin_getconf(const char *)
{
    control_printf(2, "500 Not implemented yet.");
}

void admin_stoplog(const char *)
{
    streaming_log = false;
    control_printf(1, "201 Stopping logfile transmission.");
}

// Reads one admin line (or ends the process at end of input) and
// dispatches it.
void admin_read_and_dispatch()
{
    char line[256];
    int n;
    do {
        n = control_read_line(line, sizeof line);
        handle_pending_signals();
    } while (n == -2);
    if (n <= 0)
        exit(0);
    admin_parse(line);
}

void admin_log(const char *)
{
    // Positioned before the reply: every line that arrives after the client
    // has seen it is sent.
    if (statuslog_read_fd >= 0)
        lseek(statuslog_read_fd, 0, SEEK_END);
    control_printf(1, "200 Starting logfile transmission.");
    streaming_log = true;
    while (streaming_log) {
        char buf[255];
        ssize_t n;
        while (statuslog_read_fd >= 0 && (n = read(statuslog_read_fd, buf, sizeof buf)) > 0)
            control_write_raw(buf, size_t(n));
        if (!control_input_pending()) {
            pollfd p = {0, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                continue;
        }
        admin_read_and_dispatch();
    }
    control_printf(1, "202 Logfile transmission stopped.");
}

void who_line(const registry_entry &e, void *)
{
    char when[64];
    time_t t = time_t(e.login_time);
    if (!ctime_r(&t, when))
        strcpy(when, "\n");
    char line[700];
    snprintf(line, sizeof line, "200-%-10i%-15s%-20s%s", int(e.pid), e.user_name, e.host_name, when);
    write_text(line);
}

void admin_who(const char *)
{
    write_text("200-User listing follows.\n");
    write_text("200-PID       User           Host                Login time\n");
    ferrydutmp_each_live(who_line, nullptr);
    write_text("200 User listing finished.\n");
}

void admin_kick(const char *arg)
{
    char *end;
    errno = 0;
    unsigned long pid = strtoul(arg, &end, 10);
    if (pid == 0 || pid > 2147483647UL || errno) {
        control_printf(2, "500 Error: Given PID is not valid.");
        return;
    }
    if (!ferrydutmp_pidexists(int(pid)) || !ferryd_is_our_session(int(pid))) {
        control_printf(2, "500 Error: The given PID does not belong to ferryd.");
        return;
    }
    if (kill(pid_t(pid), SIGTERM) < 0) {
        control_printf(2, "500 Error: %s.", strerror(errno));
        return;
    }
    control_printf(1, "200 OK");
}

void admin_quit(const char *)
{
    control_printf(1, "221 See you later...");
    exit(0);
}

struct admin_entry {
    const char *name;
    void (*handler)(const char *);
};
constexpr admin_entry admin_table[] = {
    {"ADMIN_GETCONF", admin_getconf}, {"ADMIN_LOG", admin_log}, {"ADMIN_STOPLOG", admin_stoplog},
    {"ADMIN_WHO", admin_who},         {"ADMIN_KICK", admin_kick}, {"ADMIN_QUIT", admin_quit},
};
static_assert(sizeof admin_table / sizeof admin_table[0] == 6);

void admin_parse(char *line)
{
    size_t len = strlen(line);
    line[len >= 2 ? len - 2 : 0] = 0;
    char *w = line;
    for (char *r = line; *r; r++)
        if (static_cast<unsigned char>(*r) >= 32)
            *w++ = *r;
    *w = 0;
    for (const admin_entry &e : admin_table) {
        size_t n = strlen(e.name);
        if (!strncasecmp(line, e.name, n)) {
            const char *arg = line + n;
            while (*arg == ' ' || *arg == '\t')
                arg++;
            e.handler(arg);
            return;
        }
    }
    control_printf(2, "500 Unknown command: \"%s\"", line);
}

[[noreturn]] void refuse()
{
    sleep(failed_admin_delay);
    control_printf(2, "421 Login incorrect.");
    exit(1);
}

}  // namespace

void command_admin_login(const char *arg)
{
    char admin_word[31] = "", root_word[31] = "";
    int words = sscanf(arg, "%30s %30s", admin_word, root_word);
    const char *admin_pass = config_getoption("ADMIN_PASS");
    const sockaddr *client = client_is_ipv6() ? reinterpret_cast<const sockaddr *>(&remotename6)
                                              : reinterpret_cast<const sockaddr *>(&remotename);
    // Administration is for the LAN only.
    if (IsAccessFromLan(client) != 1)
        refuse();
    if (words != 2 || !*admin_pass || !crypt_matches(admin_word, admin_pass))
        refuse();
    mystrncpy(user, "root", 256);
    init_userinfo();
    if (!root_password_ok(root_word))
        refuse();
    // The control time-out does not apply to an administrative session: a
    // time-out that ran out while the login was being checked is dropped too.
    signal(SIGALRM, SIG_IGN);
    alarm(0);
    sig_alrm_pending = 0;
    control_printf(1, "230 Administrative login successful.");
    for (;;)
        admin_read_and_dispatch();
}

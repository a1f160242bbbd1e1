// Stand-in for the gateway's login-control and message services.
//
// Directory: $XEM_STANDIN_DIR, else /var/xem. The file "policy" there holds
// lines "FUNCTION ARGUMENT RESULT": the first line whose function matches
// and whose argument is "*" or equals the call's first argument (the user
// name; for the message service the body text) gives the result; no line
// gives 0. Every call is appended to "journal" as one line: the function
// name, its arguments and "-> RESULT", separated by tabs (the message
// service's request as hex bytes up to the end of its body).
#include "xem_services.h"

#include "records.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int policy_max = 64;
struct policy_line {
    char function[40];
    char argument[256];
    int result;
};
policy_line policy[policy_max];
int policy_count = 0;
int journal_fd = -1;
bool attached = false;

const char *standin_dir()
{
    const char *d = getenv("XEM_STANDIN_DIR");
    return d && *d ? d : "/var/xem";
}

void load_policy()
{
    char path[512];
    snprintf(path, sizeof path, "%s/policy", standin_dir());
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    char line[400];
    while (policy_count < policy_max && fgets(line, sizeof line, f)) {
        policy_line &p = policy[policy_count];
        if (sscanf(line, "%39s %255s %d", p.function, p.argument, &p.result) == 3)
            policy_count++;
    }
    fclose(f);
}

int answer(const char *function, const char *argument)
{
    for (int i = 0; i < policy_count; i++)
        if (!strcmp(policy[i].function, function) &&
            (!strcmp(policy[i].argument, "*") || (argument && !strcmp(policy[i].argument, argument))))
            return policy[i].result;
    return 0;
}

void journal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void journal(const char *fmt, ...)
{
    if (journal_fd < 0)
        return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (size_t(n) > sizeof buf - 2)
        n = sizeof buf - 2;
    buf[n++] = '\n';
    // One write per line on an O_APPEND descriptor: lines of concurrent
    // sessions do not mix.
    while (write(journal_fd, buf, n) < 0 && errno == EINTR) {
    }
}

}  // namespace

void xem_services_attach()
{
    if (attached)
        return;
    attached = true;
    load_policy();
    char path[512];
    snprintf(path, sizeof path, "%s/journal", standin_dir());
    journal_fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

int XEM_LoginCtlInit(int flag)
{
    xem_services_attach();
    int r = answer("XEM_LoginCtlInit", "*");
    journal("XEM_LoginCtlInit\t%d\t-> %d", flag, r);
    return r;
}

int XEM_LoginCtlAllowWanAcc(const char *name, int flag)
{
    xem_services_attach();
    int r = answer("XEM_LoginCtlAllowWanAcc", name);
    journal("XEM_LoginCtlAllowWanAcc\t%s\t%d\t-> %d", name, flag, r);
    return r;
}

int XEM_LoginCtlCheck(const char *user, const char *address, int kind, int failed)
{
    xem_services_attach();
    int r = answer("XEM_LoginCtlCheck", user);
    journal("XEM_LoginCtlCheck\t%s\t%s\t%d\t%d\t-> %d", user, address, kind, failed, r);
    return r;
}

int XEM_LoginCtlLogout(const char *user, const char *address, int flag)
{
    xem_services_attach();
    journal("XEM_LoginCtlLogout\t%s\t%s\t%d\t-> 0", user, address, flag);
    return 0;
}

int XEM_MSG_Init(int flag)
{
    xem_services_attach();
    journal("XEM_MSG_Init\t%d\t-> 0", flag);
    return 0;
}

int XEM_MSG_SendAndRecv(const void *message, void **reply, int timeout)
{
    xem_services_attach();
    const unsigned char *m = static_cast<const unsigned char *>(message);
    uint32_t body = get_u32(m + rkv::body_len, host_order);
    if (body > rkv::body_max - 1)
        body = rkv::body_max - 1;
    size_t len = rkv::header + body + 1;
    char hex[2 * rkv::size + 1];
    for (size_t i = 0; i < len; i++)
        snprintf(hex + 2 * i, 3, "%02x", m[i]);
    const char *text = reinterpret_cast<const char *>(m + rkv::header);
    int r = answer("XEM_MSG_SendAndRecv", text);
    journal("XEM_MSG_SendAndRecv\t%s\t%d\t-> %d", hex, timeout, r);
    unsigned char *out = static_cast<unsigned char *>(calloc(1, rkv::header));
    if (!out) {
        *reply = nullptr;
        return -1;
    }
    memcpy(out, m, rkv::header);
    put_u32(out + rkv::answer, uint32_t(r), host_order);
    *reply = out;
    return 0;
}

void XEM_MSG_Free(void *reply)
{
    free(reply);
}

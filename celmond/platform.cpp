// Our own implementation of the platform libraries behind platform.h.
#include "platform.h"
#include "celmond.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- Fixed paths ------------------------------------------------------------

namespace {

// The order must follow the clm_path enumerators, because clm_path_of uses the enumerator's value
// as the index into the paths built from this table.
constexpr const char *k_fixed_paths[] = {
    "/proc/UsbModem",
    "/dev/",
    "/var/at",
    "/var/at/umts_state",
    "/var/at/simreadystatus",
    "/var/at/clmsv.pid",
    "/var/at/clmsv.log",
    "/var/at/clmsv.log.1",
    "/var/at/kirnd.pid",
    "/var/at/pppd.pid",
    "/var/run/kirnd.pid",
    "/tmp/atrsp",
    "/var/voice/cmdResult",
    "/tmp/rk220_reset",
    "/proc/proc_user_umts",
    "/proc/proc_user_celmond.pid",
    "/var/flash",
    "/var/flash/pininfo",
    "/var/flash/nvram",
    "/var/log/eventlog",
};
// This catches a missing or surplus entry, but not two entries in the wrong order.
static_assert(std::size(k_fixed_paths) == static_cast<std::size_t>(clm_path::count));

char g_root[CLM_PATH_MAX];
char g_paths[static_cast<int>(clm_path::count)][CLM_PATH_MAX];
bool g_paths_ready;

void build_paths()
{
    for (std::size_t i = 0; i < std::size(k_fixed_paths); i++)
        snprintf(g_paths[i], CLM_PATH_MAX, "%s%s", g_root, k_fixed_paths[i]);
}

}  // namespace

// The root comes from the argument, else from CELMOND_ROOT, else it is empty, which means the real
// paths. Once the paths are ready a call without a root changes nothing, while an explicit root
// rebuilds them all.
void clm_paths_init(const char *root)
{
    if (g_paths_ready && !root)
        return;
    if (!root)
        root = getenv("CELMOND_ROOT");
    if (!root)
        root = "";
    // The fixed paths begin with a slash, so trailing ones are dropped: "/tmp/x/" becomes "/tmp/x"
    // and yields "/tmp/x/var/at". A root of "/" ends up empty.
    std::size_t len = strlen(root);
    while (len > 0 && root[len - 1] == '/')
        len--;
    // The longest fixed path must still fit behind the prefix; a prefix too
    // long for that must never silently turn into the real paths.
    if (len >= CLM_PATH_MAX - 64) {
        static const char msg[] = "celmond: CELMOND_ROOT is too long\n";
        if (write(2, msg, sizeof msg - 1) < 0) {
        }
        _exit(1);
    }
    memcpy(g_root, root, len);
    g_root[len] = 0;
    build_paths();
    g_paths_ready = true;
}

// The first look-up builds the table if nothing has done so. The pointer refers to static storage,
// whose text changes if clm_paths_init is later called with another root.
const char *clm_path_of(clm_path p)
{
    if (!g_paths_ready)
        clm_paths_init();
    return g_paths[static_cast<int>(p)];
}

const char *clm_root()
{
    if (!g_paths_ready)
        clm_paths_init();
    return g_root;
}

// Appends to the string already in `out`, which must therefore be terminated beforehand. With an
// empty root the path goes in unchanged; with a root, whose characters are arbitrary, it is put in
// single quotes. False means the buffer was full, and `out` then holds a partial word.
bool clm_shell_word(char *out, std::size_t cap, const char *path)
{
    std::size_t n = strlen(out);
    auto put = [&](char c) {
        // One byte stays reserved for the terminator, so `out` is a valid string after each
        // character.
        if (n + 1 >= cap)
            return false;
        out[n++] = c;
        out[n] = 0;
        return true;
    };
    if (!clm_root()[0]) {
        for (const char *p = path; *p; p++)
            if (!put(*p))
                return false;
        return true;
    }
    if (!put('\''))
        return false;
    for (const char *p = path; *p; p++) {
        if (*p == '\'') {
            // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting reopened: a'b becomes 'a'\''b'.
            if (!put('\'') || !put('\\') || !put('\'') || !put('\''))
                return false;
        } else if (!put(*p)) {
            return false;
        }
    }
    return put('\'');
}

// ---- AT-response parsing ----------------------------------------------------

namespace {

struct prefix_fields {
    const char *prefix;
    // Positions without a name stay null, which sends field_name to its numbered fallback.
    const char *names[9];
};

// Field names by position, per report or answer prefix.
constexpr prefix_fields k_prefix_fields[] = {
    {"^SYSINFO", {"srv_status", "srv_domain", "roam_status", "sys_mode", "sim_state",
                  "lock_state", "sys_submode"}},
    {"^CPIN", {"code", "times", "puk_times", "pin_times", "puk2_times", "pin2_times"}},
    {"+CPMS", {"mem1", "used1", "total1", "mem2", "used2", "total2", "mem3", "used3",
               "total3"}},
    {"+CMTI", {"mem", "index"}},
    {"+CDSI", {"mem", "index"}},
    {"+CLIP", {"call_num", "call_type", "subaddr", "satype", "alpha", "cli_validity"}},
    {"^ORIG", {"call_id", "call_type"}},
    {"^CONF", {"call_id"}},
    {"^CONN", {"call_id", "call_type"}},
    {"^CEND", {"call_id", "duration", "end_status", "cc_cause"}},
    {"^SIMST", {"sim_state", "lock_state"}},
    {"+CCWA", {"number", "type", "class"}},
    {"+CSSI", {"code1", "index"}},
    {"+CSSU", {"code2", "index", "number", "type"}},
};

// Returns either a table string or `scratch`, so the result must be used before `scratch` goes
// away. "^CONF" at position 0 gives "call_id", at position 1 "field1".
const char *field_name(const char *prefix, int pos, char *scratch, std::size_t cap)
{
    for (const auto &pf : k_prefix_fields)
        if (strcmp(pf.prefix, prefix) == 0 && pos < 9 && pf.names[pos])
            return pf.names[pos];
    snprintf(scratch, cap, "field%d", pos);
    return scratch;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Field lists come from a static arena (no heap: the server's main loop may
// be left through its recovery point at any moment). The arena is reused
// once every list handed out has been freed.
alignas(at_field) char g_field_arena[16384];
std::size_t g_arena_used;
// Counts nodes, not lists: a list of seven fields adds seven, and free_at_cmd takes off one per
// node.
int g_arena_live;

// Hands out the next piece of the arena, or null when the rest is too small. Space is reclaimed
// only here, on the first allocation after the live count reached zero, so a single unfreed list
// keeps the arena growing.
void *arena_alloc(std::size_t n)
{
    // Rounding up keeps the following node aligned: with an alignment of 8, a request for 29 bytes
    // takes 32.
    n = (n + alignof(at_field) - 1) & ~(alignof(at_field) - 1);
    if (g_arena_live == 0)
        g_arena_used = 0;
    if (n > sizeof g_field_arena - g_arena_used)
        return nullptr;
    void *p = g_field_arena + g_arena_used;
    g_arena_used += n;
    g_arena_live++;
    return p;
}
bool is_eol(char c) { return c == 0 || c == '\r' || c == '\n'; }

}  // namespace

// Turns the first "prefix:" line in the text into a list of named fields, which the caller gives
// back with free_at_cmd. A prefix with nothing behind the colon gives 0 and an empty list; a
// missing prefix or a full arena gives -1, also with an empty list. The last two arguments are
// ignored.
int at_cmd_parse(at_field **out, const char *prefix, const char *text, int, int)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!prefix || !text || !*prefix)
        return -1;
    std::size_t plen = strlen(prefix);
    const char *body = nullptr;
    // An occurrence without a colon is passed over, so in an echoed "AT^CPIN?" followed by "^CPIN:
    // READY" the second one is used.
    for (const char *p = strstr(text, prefix); p; p = strstr(p + 1, prefix)) {
        const char *q = p + plen;
        while (is_blank(*q))
            q++;
        if (*q == ':') {
            body = q + 1;
            break;
        }
    }
    if (!body)
        return -1;
    const char *end = body;
    while (!is_eol(*end))
        end++;
    const char *rest = body;
    while (rest < end && is_blank(*rest))
        rest++;
    if (rest == end)
        return 0;

    at_field **tail = out;
    int pos = 0;
    const char *f = body;
    // The comparison includes `end` so that a trailing comma still yields its empty last field:
    // "1," gives two fields.
    while (f <= end) {
        // One field: up to the next comma outside double quotes.
        const char *e = f;
        bool quoted = false;
        // Commas inside quotes belong to the value; an unclosed quote makes the field run to the
        // end of the line.
        while (e < end && (quoted || *e != ',')) {
            if (*e == '"')
                quoted = !quoted;
            e++;
        }
        const char *a = f, *b = e;
        while (a < b && is_blank(*a))
            a++;
        while (b > a && is_blank(b[-1]))
            b--;
        // Remembers the quotes so that "" becomes an empty string, while a field with nothing in
        // it gets a null value.
        bool was_quoted = false;
        if (b - a >= 2 && *a == '"' && b[-1] == '"') {
            a++;
            b--;
            was_quoted = true;
        }
        char scratch[16];
        const char *name = field_name(prefix, pos, scratch, sizeof scratch);
        std::size_t nlen = strlen(name);
        std::size_t vlen = static_cast<std::size_t>(b - a);
        bool has_value = b > a || was_quoted;
        // Node, name and value share one block, so one live count covers all three and the strings
        // last exactly as long as the node.
        auto *node = static_cast<at_field *>(arena_alloc(sizeof(at_field) + nlen + 1 + vlen + 1));
        if (!node) {
            // The nodes built so far are given back, otherwise their count would never drop and
            // the arena could not start over.
            free_at_cmd(*out);
            *out = nullptr;
            return -1;
        }
        node->AtFieldName = reinterpret_cast<char *>(node + 1);
        memcpy(node->AtFieldName, name, nlen + 1);
        node->AtFieldValue = nullptr;
        if (has_value) {
            node->AtFieldValue = node->AtFieldName + nlen + 1;
            memcpy(node->AtFieldValue, a, vlen);
            node->AtFieldValue[vlen] = 0;
        }
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
        pos++;
        if (e >= end)
            break;
        f = e + 1;
    }
    return 0;
}

// Only lowers the live count. The bytes stay in place until a later allocation reuses them, but
// the list must be treated as gone after this call.
void free_at_cmd(at_field *l)
{
    while (l) {
        at_field *next = l->next;
        if (g_arena_live > 0)
            g_arena_live--;
        l = next;
    }
}

// Removes each occurrence of `ch` in place. The write pointer never overtakes the read pointer, so
// no second buffer is needed.
void split_space(char *text, int ch)
{
    if (!text)
        return;
    char *w = text;
    for (char *r = text; *r; r++)
        if (*r != static_cast<char>(ch))
            *w++ = *r;
    *w = 0;
}

namespace {

struct error_text {
    int id;
    const char *text;
};

// Text forms of the common equipment errors.
constexpr error_text k_error_texts[] = {
    {0, "phone failure"},          {3, "operation not allowed"},
    {4, "operation not supported"}, {10, "SIM not inserted"},
    {11, "SIM PIN required"},      {12, "SIM PUK required"},
    {13, "SIM failure"},           {14, "SIM busy"},
    {15, "SIM wrong"},             {16, "incorrect password"},
    {17, "SIM PIN2 required"},     {18, "SIM PUK2 required"},
    {20, "memory full"},           {30, "no network service"},
    {100, "unknown"},
};

}  // namespace

// Accepts both numeric and text forms: "+CMS ERROR: 500" gives 500 and "+CME ERROR: SIM busy"
// gives 14. Text that is not in the table, or no error line at all, gives -1.
int Error_str_to_id(const char *text)
{
    if (!text)
        return -1;
    const char *p = strstr(text, "+CME ERROR");
    if (!p)
        p = strstr(text, "+CMS ERROR");
    if (!p)
        return -1;
    // Both markers are ten characters long, so one step skips either of them.
    p += 10;
    while (is_blank(*p))
        p++;
    if (*p != ':')
        return -1;
    p++;
    while (is_blank(*p))
        p++;
    if (*p >= '0' && *p <= '9')
        return atoi(p);
    // Only the start is compared, without regard to case, so a line end or further text behind the
    // message does no harm.
    for (const auto &et : k_error_texts)
        if (strncasecmp(p, et.text, strlen(et.text)) == 0)
            return et.id;
    return -1;
}

const char *XEM_ATSHARED_GetVersion() { return "CELMOND ATSHARED V1.00"; }

// ---- Message-queue library ----------------------------------------------------

int rcv_mq_id = -1;
int snd_mq_id = -1;

namespace {

// What a System V queue carries: the host's long message type, then the
// record's bytes from offset 4. The record itself keeps a 32-bit type, so
// the same code is byte-exact with a 4- or 8-byte long.
struct clm_wire {
    long mtype;
    char body[CLM_AT_MSG_BODY];
};

}  // namespace

// Never waits: an empty queue returns -1 with ENOMSG in `retcode`, so the caller can tell that
// from a real failure.
int read_from_msgqueue(int qid, at_msg *buf, long type, int *retcode)
{
    if (!buf)
        return -1;
    clm_wire w;
    // MSG_NOERROR: an oversized message is taken truncated rather than left
    // at the head of the queue.
    ssize_t n = msgrcv(qid, &w, sizeof w.body, type, MSG_NOERROR | IPC_NOWAIT);
    if (n < 0) {
        // A queue id that is no longer valid shows up as EINVAL; it is reported as EIDRM, so
        // callers have one code for a vanished queue.
        int e = errno;
        if (e == EINVAL)
            e = EIDRM;
        if (retcode)
            *retcode = e;
        return -1;
    }
    // A message shorter than the record leaves zeros behind its last byte instead of old contents.
    memset(buf, 0, sizeof *buf);
    buf->client_id = static_cast<int32_t>(w.mtype);
    memcpy(reinterpret_cast<char *>(buf) + 4, w.body, static_cast<std::size_t>(n));
    return 0;
}

// The record must start with its 32-bit type and hold `len` more bytes behind it; the type is not
// counted in `len`. A longer body is cut to CLM_AT_MSG_BODY. The type must be positive, or msgsnd
// refuses it.
int clm_msgsnd_record(int qid, const void *rec, std::size_t len, int flags)
{
    clm_wire w;
    if (len > sizeof w.body)
        len = sizeof w.body;
    int32_t type;
    memcpy(&type, rec, 4);
    w.mtype = type;
    memcpy(w.body, static_cast<const char *>(rec) + 4, len);
    // A full queue blocks the send until the reader makes room; the
    // server's one-second tick interrupts it. A reader that is merely slow
    // gets a few ticks before the record is given up.
    for (int attempt = 0;; attempt++) {
        int r = msgsnd(qid, &w, len, flags);
        // Only an interrupted blocking send is repeated; other errors go straight back with errno
        // intact for send_to_msgqueue.
        if (r == 0 || errno != EINTR || (flags & IPC_NOWAIT) || attempt >= CLM_SEND_TICKS)
            return r;
    }
}

int send_to_msgqueue(int qid, at_msg *buf, int *retcode)
{
    if (!buf)
        return -1;
    if (clm_msgsnd_record(qid, buf, CLM_AT_MSG_BODY, 0) < 0) {
        if (retcode)
            *retcode = errno;
        return -1;
    }
    return 0;
}

int check_server_ready(int *) { return 0; }

// Reads and drops messages until msgrcv fails, normally because none is left. By the System V
// rules a type of 0 empties the whole queue.
int clear_msg_from_queue(int qid, long type)
{
    clm_wire w;
    while (msgrcv(qid, &w, sizeof w.body, type, MSG_NOERROR | IPC_NOWAIT) >= 0) {
    }
    return 0;
}

int remove_msg_queue(int qid) { return qid < 0 ? -1 : msgctl(qid, IPC_RMID, nullptr); }

int clm_open_queue(int key)
{
    int id = msgget(key, 0);
    if (id >= 0) {
        struct msqid_ds ds;
        uid_t me = geteuid();
        if (msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_perm.uid == me && ds.msg_perm.cuid == me &&
            !(ds.msg_perm.mode & 022))
            return id;
        // Made by someone else, or open to writers we do not know: start
        // afresh with a queue of our own.
        msgctl(id, IPC_RMID, nullptr);
    }
    // IPC_EXCL makes this fail if another process has meanwhile created a queue under the key, so
    // that one is not adopted unchecked.
    return msgget(key, IPC_CREAT | IPC_EXCL | 0660);
}

namespace {

// Reads a non-negative number from the start of a file, ignoring what follows: "123\n" gives 123.
// A file that is missing, empty or starts with something else gives -1.
long read_number_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    char *p = buf;
    while (is_blank(*p))
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    char *end;
    long v = strtol(p, &end, 10);
    if (v > 0x7fffffffL)
        return -1;
    return v;
}

}  // namespace

// Continues after short writes and signals until everything is out. After -1 a part of the data
// may already have been written.
int clm_write_all(int fd, const void *data, std::size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int create_pid_file(const char *path, int flag)
{
    if (!path)
        return -1;
    char text[24];
    int len = clm_fmt(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    int fd;
    if (flag == 1) {
        // The server's own pid file: a second instance finds the first one
        // alive and gives up.
        for (int attempt = 0;; attempt++) {
            // O_EXCL makes checking and creating one step, so of two instances starting together
            // only one gets the file.
            fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0 || errno != EEXIST || attempt > 0)
                break;
            long pid = read_number_file(path);
            // Signal 0 only tests for the process; EPERM means that it exists but belongs to
            // another user. Our own pid in the file counts as stale, since a pid can be reused.
            if (pid > 1 && pid != getpid() &&
                (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
                return -1;
            // A stale file is removed and creation tried once more. If the file is there again by
            // then, the loop ends and the caller gets -1.
            unlink(path);
        }
    } else {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return -1;
    int r = clm_write_all(fd, text, static_cast<std::size_t>(len));
    close(fd);
    return r;
}

// Gives the pid recorded in the file without checking that such a process still runs.
int get_pid(const char *path)
{
    if (!path)
        return -1;
    long v = read_number_file(path);
    // 0, 1 and negative numbers would signal a process group, init or
    // everything: never a daemon's pid.
    return v > 1 ? static_cast<int>(v) : -1;
}

// ---- Board access and NVRAM -------------------------------------------------------

namespace {

// Replaces `path` with `len` bytes through a temporary file and rename.
int replace_file(const char *path, const void *data, std::size_t len)
{
    // The result is ignored because the directory usually exists already; if it is really missing,
    // the open below fails.
    mkdir(clm_path_of(clm_path::flash_dir), 0700);
    char tmp[CLM_PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    // A temporary file left by an interrupted run would make the exclusive open fail.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // The data must reach the storage before the rename, or a power loss could leave the new name
    // on an incomplete file.
    if (clm_write_all(fd, data, len) < 0 || fsync(fd) < 0) {
        close(fd);
        unlink(tmp);
        return -1;
    }
    close(fd);
    // Within one directory rename swaps the file in one step, so a reader finds either the old
    // contents or the new.
    if (rename(tmp, path) < 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

// Includes the terminating zero, so at most 8191 bytes of text are loaded. Buffers passed to
// nvram_load must have this size.
constexpr std::size_t k_nvram_max = 8192;

// The whole NVRAM file into `buf`; its length, or 0 when absent.
std::size_t nvram_load(char *buf)
{
    int fd = open(clm_path_of(clm_path::nvram), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        buf[0] = 0;
        return 0;
    }
    std::size_t len = 0;
    while (len < k_nvram_max - 1) {
        ssize_t n = read(fd, buf + len, k_nvram_max - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
    }
    close(fd);
    buf[len] = 0;
    return len;
}

}  // namespace

int BSP_BHAL_GetPinInfo(bsp_pin_info *r)
{
    if (!r)
        return -1;
    int fd = open(clm_path_of(clm_path::flash_pin), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, r, sizeof *r);
    close(fd);
    // The file is the raw bytes of the structure, so a change to the layout of bsp_pin_info makes
    // existing files unreadable or misread. After -1 the caller's record may be partly
    // overwritten.
    if (n != static_cast<ssize_t>(sizeof *r))
        return -1;
    // The bytes come from a file and may lack terminators; setting them keeps later string calls
    // inside the arrays.
    r->imei[sizeof r->imei - 1] = 0;
    r->pin[sizeof r->pin - 1] = 0;
    return 0;
}

int BSP_BHAL_SetPinInfo(const bsp_pin_info *r)
{
    if (!r)
        return -1;
    return replace_file(clm_path_of(clm_path::flash_pin), r, sizeof *r);
}

void BSP_SYS_WakeupMonitorTask() { CLM_LOG(3, "SIM state changed, monitor task woken\n"); }

// Loads the file anew on each call and returns the first match, cut to 255 characters. The result
// sits in a static buffer that the next successful look-up overwrites, so copy it if it is needed
// longer.
const char *nvram_get(const char *key)
{
    static char file[k_nvram_max];
    static char value[256];
    if (!key || !*key)
        return nullptr;
    nvram_load(file);
    std::size_t klen = strlen(key);
    for (char *line = file; *line;) {
        char *eol = strchr(line, '\n');
        if (eol)
            *eol = 0;
        // The check for '=' right behind the key keeps "pin" from matching a line "pin2=1".
        if (strncmp(line, key, klen) == 0 && line[klen] == '=') {
            snprintf(value, sizeof value, "%s", line + klen + 1);
            return value;
        }
        if (!eol)
            break;
        line = eol + 1;
    }
    return nullptr;
}

// Rewrites the whole file with the key's new line at the end; a null value deletes the key. A '='
// or newline in the key, or a newline in the value, would break the one-pair-per-line format and
// is refused.
int nvram_set(const char *key, const char *value)
{
    static char file[k_nvram_max];
    static char out[k_nvram_max + 512];
    if (!key || !*key || strchr(key, '=') || strchr(key, '\n') || (value && strchr(value, '\n')))
        return -1;
    nvram_load(file);
    std::size_t klen = strlen(key), n = 0;
    for (char *line = file; *line;) {
        char *eol = strchr(line, '\n');
        if (eol)
            *eol = 0;
        // Copies all other lines and drops blank ones. Every line of the key is left out, so
        // duplicates vanish too.
        if (*line && !(strncmp(line, key, klen) == 0 && line[klen] == '='))
            n += static_cast<std::size_t>(snprintf(out + n, sizeof out - n, "%s\n", line));
        // snprintf returns the length it wanted, so `n` can pass the buffer's size. Stopping here
        // keeps the subtraction above from wrapping round.
        if (!eol || n >= sizeof out)
            break;
        line = eol + 1;
    }
    if (value && n < sizeof out)
        n += static_cast<std::size_t>(snprintf(out + n, sizeof out - n, "%s=%s\n", key, value));
    // A result that does not fit is given up before the file is touched, so the old contents
    // remain.
    if (n >= sizeof out)
        return -1;
    return replace_file(clm_path_of(clm_path::nvram), out, n);
}

// ---- Utility and logging ---------------------------------------------------------

void _syslog(const char *file, int, const char *text)
{
    if (!file || !text)
        return;
    std::size_t len = strlen(text);
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st;
    // The size is checked before writing, so the line that would exceed CLM_LOG_CAP becomes the
    // first one in a new file.
    if (fstat(fd, &st) == 0 && st.st_size + static_cast<long>(len) > CLM_LOG_CAP) {
        // Keep one older generation; a RAM-backed /var must never fill up.
        char old[CLM_PATH_MAX + 4];
        std::size_t fl = strlen(file);
        // If the name with ".1" does not fit, rotation is skipped and the line is still appended
        // to the current file.
        if (fl + 3 <= sizeof old) {
            memcpy(old, file, fl);
            memcpy(old + fl, ".1", 3);
            close(fd);
            rename(file, old);
            fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      0600);
            if (fd < 0)
                return;
        }
    }
    if (len && text[len - 1] == '\n') {
        clm_write_all(fd, text, len);
    } else {
        char line[4200];
        if (len > sizeof line - 1)
            len = sizeof line - 1;
        // The newline is joined to the text so that both go out in one append; two separate writes
        // could let another process's line in between. Text beyond 4199 bytes is cut.
        memcpy(line, text, len);
        line[len] = '\n';
        clm_write_all(fd, line, len + 1);
    }
    close(fd);
}

void __msleep(int ms)
{
    if (ms <= 0)
        return;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the remaining time back in `ts`, so a signal does not make the whole pause
    // start again.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Null equals only null and sorts before any string, the empty one included.
int safe_strcmp(const char *a, const char *b)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return strcmp(a, b);
}

// Does nothing if either pointer is null. No length is checked, so `dst` must have room for the
// source and its terminator.
char *safe_strcpy(char *dst, const char *src)
{
    if (dst && src)
        strcpy(dst, src);
    return dst;
}

char *XEM_UTIL_StrTrim(char *text)
{
    if (!text)
        return text;
    char *a = text;
    while (*a == ' ' || *a == '\t' || *a == '\r' || *a == '\n')
        a++;
    std::size_t len = strlen(a);
    while (len && (a[len - 1] == ' ' || a[len - 1] == '\t' || a[len - 1] == '\r' ||
                   a[len - 1] == '\n'))
        len--;
    // The text moves to the front so that the caller's pointer stays the start of the string; the
    // ranges can overlap, hence memmove.
    memmove(text, a, len);
    text[len] = 0;
    return text;
}

int XEM_MSG_Init(int) { return 0; }

int XEM_LOG_Printf(int, int, int, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    // vsnprintf returns the length it wanted. For 2000 characters `len` becomes 1022, and the
    // newline then replaces the terminator, which is not needed as the line is written by length.
    std::size_t len = static_cast<std::size_t>(n) < sizeof line - 1 ? static_cast<std::size_t>(n)
                                                                     : sizeof line - 2;
    line[len++] = '\n';
    int fd = open(clm_path_of(clm_path::event_log),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int r = clm_write_all(fd, line, len);
    close(fd);
    return r;
}

// Finds the node name behind "PCUI:" in the modem's proc file: "PCUI: ttyUSB2" gives "ttyUSB2".
// Returns 1 when found and 0 otherwise, with `name` left empty; this differs from the 0 and -1
// used by most of this code.
int XEM_Get3GUsbStickNode(int, char name[32])
{
    if (!name)
        return 0;
    name[0] = 0;
    int fd = open(clm_path_of(clm_path::usb_modem), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[2048];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    for (char *line = buf; line && *line;) {
        char *eol = strchr(line, '\n');
        if (eol)
            *eol = 0;
        if (strncmp(line, "PCUI:", 5) == 0) {
            char *v = line + 5;
            XEM_UTIL_StrTrim(v);
            std::size_t len = strlen(v);
            // 31 characters plus the terminator fill `name` exactly. A bad value ends the search;
            // later lines are not tried.
            if (len == 0 || len > 31)
                return 0;
            // A device node name, never a path.
            for (const char *c = v; *c; c++)
                if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
                      (*c >= '0' && *c <= '9') || *c == '_' || *c == '-'))
                    return 0;
            memcpy(name, v, len + 1);
            return 1;
        }
        line = eol ? eol + 1 : nullptr;
    }
    return 0;
}

// ---- Formatting without allocation --------------------------------------------

int clm_vfmt(char *out, std::size_t cap, const char *fmt, va_list ap)
{
    // Handles the '-' and '0' flags, a width, 'l' and 'z', and the conversions in the switch;
    // precision is not supported. Unlike vsnprintf it returns the length actually stored, so the
    // result can be passed to write as it is.
    if (!cap)
        return 0;
    std::size_t n = 0;
    auto put = [&](char c) {
        // Characters beyond the capacity are dropped while the format is still read to its end.
        if (n + 1 < cap)
            out[n++] = c;
    };
    for (const char *f = fmt; *f; f++) {
        if (*f != '%') {
            put(*f);
            continue;
        }
        f++;
        bool left = false, zero = false;
        for (;; f++) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zero = true;
            else
                break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9')
            width = width * 10 + (*f++ - '0');
        bool is_long = false;
        while (*f == 'l' || *f == 'z') {
            is_long = true;
            f++;
        }
        char num[24];
        const char *s = num;
        std::size_t slen = 0;
        switch (*f) {
        case 's':
            s = va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            slen = strlen(s);
            break;
        case 'c':
            num[0] = static_cast<char>(va_arg(ap, int));
            slen = 1;
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x': {
            unsigned long long v;
            bool neg = false;
            if (*f == 'd' || *f == 'i') {
                long long sv = is_long ? va_arg(ap, long) : va_arg(ap, int);
                neg = sv < 0;
                // Negating in unsigned arithmetic also works for the most negative number, whose
                // positive value does not fit the signed type.
                v = neg ? 0ULL - static_cast<unsigned long long>(sv)
                        : static_cast<unsigned long long>(sv);
            } else {
                v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            }
            unsigned base = *f == 'x' ? 16 : 10;
            char tmp[24];
            int t = 0;
            // Digits come out lowest first and are reversed below: 42 is stored as '2', '4' and
            // copied as "42". The body runs at least once, so zero prints as "0".
            do {
                tmp[t++] = "0123456789abcdef"[v % base];
                v /= base;
            } while (v);
            if (neg)
                tmp[t++] = '-';
            while (t)
                num[slen++] = tmp[--t];
            break;
        }
        case '%':
            num[0] = '%';
            slen = 1;
            break;
        case 0:
            // A lone '%' ends the format. Stepping back lets the loop's increment land on the
            // terminator instead of behind it.
            f--;
            continue;
        default:
            // An unknown conversion is printed as it stands and takes no argument.
            num[0] = '%';
            num[1] = *f;
            slen = 2;
            break;
        }
        // The width only adds padding; a longer value is never cut.
        std::size_t pad = static_cast<std::size_t>(width) > slen ? width - slen : 0;
        if (!left)
            for (std::size_t i = 0; i < pad; i++)
                put(zero ? '0' : ' ');
        for (std::size_t i = 0; i < slen; i++)
            put(s[i]);
        if (left)
            for (std::size_t i = 0; i < pad; i++)
                put(' ');
    }
    out[n] = 0;
    return static_cast<int>(n);
}

int clm_fmt(char *out, std::size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = clm_vfmt(out, cap, fmt, ap);
    va_end(ap);
    return n;
}

// Overwrites the values in place, keeping quotes, commas and the length: AT+CPIN="1234" becomes
// AT+CPIN="****". Everything up to the end of the line is covered, and later lines are searched as
// well.
void clm_mask_pins(char *text)
{
    if (!text)
        return;
    static constexpr const char *keys[] = {"CPIN=", "CPWD=", "CLCK="};
    for (char *p = text; *p; p++) {
        for (const char *k : keys) {
            if (strncasecmp(p, k, 5) != 0)
                continue;
            char *v = p + 5;
            for (; *v && *v != '\r' && *v != '\n'; v++)
                if (*v != '"' && *v != ',')
                    *v = '*';
            // Goes to the last masked character, so the loop's increment arrives at the line end
            // or the terminator and does not step over it.
            p = v - 1;
            break;
        }
    }
}

void clm_log(int level, const char *fmt, ...)
{
    char line[4200];
    va_list ap;
    va_start(ap, fmt);
    clm_vfmt(line, sizeof line, fmt, ap);
    va_end(ap);
    // Masking has to follow the formatting, because a PIN may arrive through an argument and not
    // only in the format.
    clm_mask_pins(line);
    _syslog(clm_path_of(clm_path::clmsv_log), level, line);
}

void clm_dprintf(int fd, const char *fmt, ...)
{
    char text[4200];
    va_list ap;
    va_start(ap, fmt);
    int n = clm_vfmt(text, sizeof text, fmt, ap);
    va_end(ap);
    // Makes a single attempt: errors and short writes are dropped. The test of the result only
    // serves to use write's return value.
    if (n > 0 && write(fd, text, static_cast<std::size_t>(n)) < 0) {
    }
}

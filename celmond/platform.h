// Calls into the gateway's platform libraries: the AT-response parser, the
// message-queue library, the board/NVRAM library and the utility and logging
// library. This header keeps the platform's names; platform.cpp is our own
// implementation and can be swapped for the gateway's libraries.
#pragma once

#include <cstddef>
#include <cstdint>

struct at_msg;

// ---- Fixed paths ------------------------------------------------------------
//
// Every fixed path of the server, computed once at start-up from the
// optional root prefix in CELMOND_ROOT (empty on the gateway). Signal
// handlers use the table without allocating.

enum class clm_path : int {
    usb_modem,          // /proc/UsbModem
    dev_dir,            // /dev/
    var_at,             // /var/at
    umts_state,         // /var/at/umts_state
    sim_ready,          // /var/at/simreadystatus
    clmsv_pid,          // /var/at/clmsv.pid
    clmsv_log,          // /var/at/clmsv.log
    clmsv_log_old,      // /var/at/clmsv.log.1 (rotated log)
    kirnd_pid_at,       // /var/at/kirnd.pid (SMS daemon, new-message signal)
    pppd_pid,           // /var/at/pppd.pid
    kirnd_pid_run,      // /var/run/kirnd.pid (SMS daemon, module reset)
    atrsp_dir,          // /tmp/atrsp
    voice_result,       // /var/voice/cmdResult
    rk220_reset,        // /tmp/rk220_reset
    proc_umts,          // /proc/proc_user_umts
    proc_celmond_pid,   // /proc/proc_user_celmond.pid
    flash_dir,          // /var/flash (board flash and NVRAM stand-ins)
    flash_pin,          // /var/flash/pininfo
    nvram,              // /var/flash/nvram
    event_log,          // /var/log/eventlog (platform event log)
    count
};

constexpr std::size_t CLM_PATH_MAX = 256;

// Reads CELMOND_ROOT once; later calls do nothing. `root` overrides the
// environment when not null (unit tests).
void clm_paths_init(const char *root = nullptr);
const char *clm_path_of(clm_path p);
// The root prefix ("" when unset).
const char *clm_root();
// Appends `path` to `out` (size `cap`) as one shell word: unchanged when no
// root prefix is set (the gateway's own command texts), single-quoted
// otherwise. Returns false when it does not fit.
bool clm_shell_word(char *out, std::size_t cap, const char *path);

// ---- AT-response parsing library --------------------------------------------

struct at_field {
    char *AtFieldName;
    char *AtFieldValue;   // null for an empty field
    at_field *next;
};

// Parses the report or answer line in `text` that starts with `prefix`
// (first occurrence followed by optional blanks and ':'), splitting at
// commas outside double quotes. Field names come by position from the
// prefix's table ("fieldN" beyond it). `n` and `mode` are accepted for the
// platform's interface and not needed here. 0 on success (the list may
// still be empty when nothing follows the ':'), -1 when the prefix is not
// found or memory runs out.
int at_cmd_parse(at_field **out, const char *prefix, const char *text, int n, int mode);
void free_at_cmd(at_field *l);
// Removes every character `ch` from `text` in place.
void split_space(char *text, int ch);
// Numeric id of a "+CME ERROR: ..." / "+CMS ERROR: ..." answer (number or
// one of the standard texts); -1 when unknown.
int Error_str_to_id(const char *text);
const char *XEM_ATSHARED_GetVersion();

// ---- Message-queue library ----------------------------------------------------

extern int rcv_mq_id;
extern int snd_mq_id;

// Size of the part of a record after its 4-byte message type.
constexpr std::size_t CLM_AT_MSG_BODY = 2188;

int read_from_msgqueue(int qid, at_msg *buf, long type, int *retcode);
int send_to_msgqueue(int qid, at_msg *buf, int *retcode);
int check_server_ready(int *retcode);
int clear_msg_from_queue(int qid, long type);
int remove_msg_queue(int qid);
// Sends `len` payload bytes after the 4-byte type at the start of `rec`;
// the type goes out as the queue's long message type. A blocking send
// interrupted by a signal is tried again, CLM_SEND_TICKS times at most.
constexpr int CLM_SEND_TICKS = 5;
int clm_msgsnd_record(int qid, const void *rec, std::size_t len, int flags);
// Opens (or creates) the queue for `key` with mode 0660. A queue that
// already exists but belongs to another user or is writable by group or
// others is removed and created afresh exclusively. -1 on failure.
int clm_open_queue(int key);
int create_pid_file(const char *path, int flag);
// Writes all of `data`, retrying after interruptions; 0, or -1 with errno.
int clm_write_all(int fd, const void *data, std::size_t len);
int get_pid(const char *path);

// ---- Board-access library -----------------------------------------------------

// The board's flash PIN record, 40 bytes.
struct bsp_pin_info {
    char imei[24];      // offset 0, NUL-terminated
    char pin[12];       // offset 24, NUL-terminated
    uint8_t autocheck;  // offset 36
    uint8_t fill[3];
};
static_assert(sizeof(bsp_pin_info) == 40);
static_assert(offsetof(bsp_pin_info, pin) == 24);
static_assert(offsetof(bsp_pin_info, autocheck) == 36);

int BSP_BHAL_GetPinInfo(bsp_pin_info *r);
int BSP_BHAL_SetPinInfo(const bsp_pin_info *r);
void BSP_SYS_WakeupMonitorTask();
// Value of an NVRAM key (in a static buffer valid until the next call), or
// null.
const char *nvram_get(const char *key);
// Sets (or with a null value removes) an NVRAM key; 0 or -1.
int nvram_set(const char *key, const char *value);

// ---- Utility and logging library -------------------------------------------------

// Appends one line to the log `file` with one write (level 1, 3 or 4).
// Safe in signal handlers: no stdio, no heap. The log is capped in size and
// rotated once.
void _syslog(const char *file, int level, const char *text);
void __msleep(int ms);
int safe_strcmp(const char *a, const char *b);
char *safe_strcpy(char *dst, const char *src);
char *XEM_UTIL_StrTrim(char *text);
int XEM_MSG_Init(int flag);
int XEM_LOG_Printf(int facility, int level, int flag, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int XEM_Get3GUsbStickNode(int type, char name[32]);

// Size at which the log file is rotated.
constexpr long CLM_LOG_CAP = 512 * 1024;

// Small formatter for log lines and signal handlers: %s %d %u %c %x %%
// with an optional '-' flag and a width; no allocation. Returns the length
// (truncated to cap - 1).
int clm_vfmt(char *out, std::size_t cap, const char *fmt, __builtin_va_list ap);
int clm_fmt(char *out, std::size_t cap, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Replaces the value after "CPIN=", "CPWD=" and "CLCK=" (any case) by '*'
// up to the end of the line, keeping quotes and commas.
void clm_mask_pins(char *text);

// Formats one log line, masks PINs in it and writes it to /var/at/clmsv.log.
void clm_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define CLM_LOG(level, fmt, ...) \
    clm_log(level, "[%16s: %4d]:" fmt, __func__, __LINE__, ##__VA_ARGS__)
// The same, for lines that carry another function's name.
#define CLM_LOG_FN(func, level, fmt, ...) \
    clm_log(level, "[%16s: %4d]:" fmt, func, __LINE__, ##__VA_ARGS__)
// Writes a formatted text to a descriptor with one write (standard output
// and standard error texts of the server).
void clm_dprintf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The modem AT server: records, globals and the functions its parts share.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>

// ---- Client records ---------------------------------------------------------
//
// All integers are 32-bit in host byte order (the records never leave the
// host); queue I/O goes through the message-queue library's wire buffer.

constexpr int MSG_CLIENT_TYPE = 5;   // the server's own internal commands
constexpr int CLM_VOICE_CLIENT = 8;  // the voice client
constexpr int CLM_MAX_CLIENT = 9;    // client ids must be below this

constexpr int AT_REQ = 0;
constexpr int ACTIVE_REPORT = 1;
constexpr int GET_REPORT_REQ = 2;
constexpr int AT_VIR_QEQ = 3;

struct at_smsg {
    char at_cmd_str[512];
    char at_match_ok_str[100];
    char fill[1548];
};

struct at_rmsg {
    int32_t ret_val;
    char at_match_str[100];
    char at_report_str[2049];
    uint8_t fill[3];
    int32_t reserved;
};

union at_snd_rcv {
    at_smsg smsg;
    at_rmsg rmsg;
};

struct at_msg {
    int32_t client_id;
    int32_t pid;
    int32_t req_type;
    int32_t rep_type;
    int32_t reserved;
    int32_t seq;
    int32_t save_to_file;
    int32_t time_out;
    at_snd_rcv snd_rcv_msg;
};

static_assert(sizeof(at_smsg) == 2160);
static_assert(sizeof(at_rmsg) == 2160);
static_assert(offsetof(at_rmsg, at_match_str) == 4);
static_assert(offsetof(at_rmsg, at_report_str) == 104);
static_assert(offsetof(at_rmsg, fill) == 2153);
static_assert(offsetof(at_rmsg, reserved) == 2156);
static_assert(sizeof(at_msg) == 2192);
static_assert(offsetof(at_msg, pid) == 4);
static_assert(offsetof(at_msg, req_type) == 8);
static_assert(offsetof(at_msg, rep_type) == 12);
static_assert(offsetof(at_msg, reserved) == 16);
static_assert(offsetof(at_msg, seq) == 20);
static_assert(offsetof(at_msg, save_to_file) == 24);
static_assert(offsetof(at_msg, time_out) == 28);
static_assert(offsetof(at_msg, snd_rcv_msg) == 32);
static_assert(offsetof(at_msg, snd_rcv_msg.smsg.at_cmd_str) == 32);
static_assert(offsetof(at_msg, snd_rcv_msg.smsg.at_match_ok_str) == 544);
static_assert(offsetof(at_msg, snd_rcv_msg.rmsg.ret_val) == 32);
static_assert(offsetof(at_msg, snd_rcv_msg.rmsg.at_match_str) == 36);
static_assert(offsetof(at_msg, snd_rcv_msg.rmsg.at_report_str) == 136);
static_assert(offsetof(at_msg, snd_rcv_msg.rmsg.reserved) == 2188);

// Notification record on the voice queue: a 4-byte type and 252 bytes.
struct at_to_other_msg {
    int32_t msg_type;
    uint8_t payload[252];
};
static_assert(sizeof(at_to_other_msg) == 256);
static_assert(offsetof(at_to_other_msg, payload) == 4);

// Notification types.
constexpr int CLM_OTHER_AT_RESULT = 1;
constexpr int CLM_OTHER_RING = 2;
constexpr int CLM_OTHER_CLIP = 3;
constexpr int CLM_OTHER_ORIG = 4;
constexpr int CLM_OTHER_CONF = 5;
constexpr int CLM_OTHER_CONN = 6;
constexpr int CLM_OTHER_CEND = 7;
constexpr int CLM_OTHER_SYSINFO = 8;
constexpr int CLM_OTHER_SIMST = 9;
constexpr int CLM_OTHER_CCWA = 10;
constexpr int CLM_OTHER_CSSI = 11;
constexpr int CLM_OTHER_CSSU = 12;
constexpr int CLM_OTHER_USB = 1026;

// ret_val codes.
constexpr int CLM_RET_CLEARED = 0;
constexpr int CLM_RET_TIMEOUT = 1;
constexpr int CLM_RET_OK = 2;
constexpr int CLM_RET_CME = 3;
constexpr int CLM_RET_CMS = 4;
constexpr int CLM_RET_ERROR = 5;
constexpr int CLM_RET_NOT_SUPPORT = 8;

// retcode for a transaction time-out.
constexpr int CLM_ETIMEOUT = 1;

// ---- Stores -------------------------------------------------------------------

constexpr int CLM_REPORT_STORES = 15;
constexpr int CLM_STORE_CMTI = 0;
constexpr int CLM_STORE_RSSI = 2;
constexpr int CLM_STORE_SMMEMFULL = 3;
constexpr int CLM_STORE_SRVST = 5;
constexpr int CLM_STORE_MODE = 7;
constexpr int CLM_STORE_DSFLOW = 8;
constexpr int CLM_STORE_SYSINFO = 9;
constexpr int CLM_STORE_CGMR = 10;
constexpr int CLM_STORE_HWVER = 11;
constexpr int CLM_STORE_VIRCMD = 12;
constexpr int CLM_STORE_COPS = 13;
// The new-message list (store 0) refuses appends at this length.
constexpr std::size_t CLM_CMTI_LIST_FULL = 2041;

extern at_rmsg at_report_store[CLM_REPORT_STORES];

// ---- Modem port ----------------------------------------------------------------

constexpr int CLM_RING_SIZE = 2048;
constexpr int CLM_RING_WRAP = 1536;
constexpr int CLM_RING_PARSE_FIRST = 512;
constexpr int CLM_READ_SIZE = 511;

// A receive ring: data, then read and write positions (-1: unset).
struct clm_stream {
    char data[CLM_RING_SIZE];
    int rd;
    int wr;
};

// Line builder state kept between calls.
struct clm_line_builder {
    int line_state;  // 0 start, 1 CR seen at the end of the data, 2 in a line
    int pos;
    char line[CLM_RING_SIZE];  // the pending (then complete) line
};

// Results of one reading step.
enum class clm_read : int { appended, none, parse_first, gone };

extern int g_pcui_fd;
extern unsigned g_ulHspaVendor;
extern int g_iUsbstate;
extern int g_iSimstate;
extern int counts_wm_reset;
extern clm_stream g_st_tty_report_stream;
extern clm_line_builder g_line;

int open_pcui();
void close_pcui();
int wait_wm_ready();
int write_to_usb(const char *cmd, int *retcode);
clm_read rec_to_stream(int fd, clm_stream *s);
int at_sm_is_rcv_buf_empty(const clm_stream *s);
int clm_stream_getchar(clm_stream *s, char *ch);
int at_sm_getchar(char *ch);
// 1 when a complete non-empty line is in lb->line, 0 when the data ran out
// (the partial line is kept).
int clm_stream_getline(clm_stream *s, clm_line_builder *lb);
void clm_stream_reset(clm_stream *s);
void clm_line_reset(clm_line_builder *lb);
void clm_read_vendor();
// Puts a serial port into raw mode: 0, -1 settings unreadable, -2 not applied.
int clm_tty_raw(int fd);
void at_wm_reset();
void celmond_debug(int sig);
// Writes one digit to /var/at/umts_state through the shell.
void clm_write_umts_state(int value);

// ---- Transactions --------------------------------------------------------------

constexpr int READ_USB = 0;
constexpr int PARSE_REC_DATA = 1;
constexpr int FIND_RESULT = 2;

extern int read_cur_state;
extern volatile int g_tick_count;
extern volatile sig_atomic_t g_ata_pending;

// The call-answer signal: 98 where the platform has it, otherwise a free
// real-time signal in the band the server leaves to at_signal_exception.
constexpr int CLM_SIG_ANSWER = _NSIG > 98 ? 98 : 62;
static_assert(CLM_SIG_ANSWER > 48);

int at_send_normal_cmd_msg(at_msg *msg, int *retcode);
int read_from_usb(at_msg *msg, int *retcode);
int atcmd_match_reslut(char *line, int *code);
int at_send_or_save_msg(at_msg *msg, int *retcode);
int clm_set_ata(int *retcode);
int at_ata_handle();
void clm_report_ata_result(const char *text);
void at_signal_exception(int sig);
// Fills `msg` as an internal command of the server.
void clm_make_cmd(at_msg *msg, const char *cmd, const char *match, int time_out);
// Runs an internal command; 0 when it returned 0 with ret_val 2.
int clm_run_cmd(at_msg *msg, const char *cmd, const char *match, int time_out, int *retcode);
// Builds the save-to-file path for a match text; false if it is unsafe.
bool clm_save_file_path(const char *match, char *out, std::size_t cap);

// ---- Reports ---------------------------------------------------------------------

struct clm_sysinfo {
    int32_t srv_status;
    int32_t srv_domain;
    int32_t roam_status;
    int32_t sys_mode;
    int32_t sim_state;
    int32_t lock_state;
    int32_t sys_submode;
    int32_t reserved;
};
static_assert(sizeof(clm_sysinfo) == 32);

extern clm_sysinfo g_wm_sysinfo;
extern int g_last_rssi_pct;
extern int g_bDdsetex;
extern at_to_other_msg g_stAtToOther;
extern int g_lVoiceMsgId;

int Is_report_msg(char *line, int *index, int *code);
int update_report_msg(const char *line, int index, int *code);
int at_clip_parse(const char *line, uint8_t *out);
int at_orig_parse(const char *line, uint8_t *out);
int at_conf_parse(const char *line, uint8_t *out);
int at_conn_parse(const char *line, uint8_t *out);
int at_cend_parse(const char *line, uint8_t *out);
int at_simst_parse(const char *line, uint8_t *out);
int at_ccwa_parse(const char *line, uint8_t *out);
int at_ccsi_parse(const char *line, uint8_t *out);
int at_ccsu_parse(const char *line, uint8_t *out);
int at_sms_report_handler(const char *line, int *code, int kind);
void at_sm_report_handler_csq(at_rmsg *image);
int parse_rssi(const char *text);
void get_sms_mem(at_rmsg *store);
int get_cpms(char fields[9][5]);

// ---- Queues ----------------------------------------------------------------------

void at_create_message_queue();
int process_msg_queue(int *retcode);
int at_cmd_is_smssw(const char *cmd);
int get_report(at_msg *msg, int *retcode);
int get_cmti_report(at_msg *msg, int *retcode);
int at_vir_cmd_handle(at_msg *msg, int *retcode);
int get_vircmd_index(const char *text, int *index);
void at_client_handle(int sig);
int get_clm_report_seq();
// Sends g_stAtToOther on the voice queue.
void clm_send_to_other();
// Sends a type 1026 record: the port appeared (1) or went away (0).
void clm_send_usb_state(int present);

// ---- State machine, events and timer ---------------------------------------------

constexpr int AT_NO_E = 1;
constexpr int AT_REQ_E = 2;
constexpr int AT_TIMER_E = 3;
constexpr int CLM_EVENT_SLOTS = 32;

enum class at_state : int {
    AT_INIT_S = 0,
    AT_IDLE_S = 1,
    AT_PROCESS_S = 2,
    AT_HANDSHAKE_S = 3,
    AT_RESET_S = 4,
    AT_EXIT_S = 5,
};

extern int clm_once_query_flag;
extern int clm_once_cmd_flag;
extern int m_clip_flag;
extern int m_clvl_flag;
extern volatile int g_handshake_ticks;

// The real-time signals clients and the platform send.
constexpr int CLM_SIG_REQUEST = 41;
constexpr int CLM_SIG_TIMER = 42;
constexpr int CLM_SIG_SMS = 48;

void at_event_init();
int at_event_write(int ev);
int at_event_read();
int is_in_at_event(int ev);
int at_event_read_out(int ev);
// Blocks (or restores) the signals whose handlers touch the event ring.
void clm_block_event_signals(sigset_t *old);
void clm_restore_signals(const sigset_t *old);

int at_timer_start();
void at_timer_stop();
void at_timer_callback(int sig);
void at_time_handle(int sig);

void init_global_parameters();
int at_handshake(int *retcode);
int at_once_query(int *retcode);
int at_repetition_query(int *retcode);
int parse_sysinfo(clm_sysinfo *out);
int at_active_pin_handle(int *retcode);
void free_resouce();

// ---- SIM PIN handling -------------------------------------------------------------

// The NVRAM path, run at each status poll until PIN handling is done.
void validate_pin_set_profile();
// The flash path after the modem start, given the ATI answer.
int clm_flash_pin_handle(const char *ati_answer);
constexpr int CLM_ONCE_PIN_DONE = 8;
// Forgets a refused NVRAM PIN (at every modem start).
void clm_pin_reset();

// ---- Port layout probe ------------------------------------------------------------

// The main loop's recovery point (saved with the signal mask) and whether
// it is armed.
extern sigjmp_buf g_main_env;
extern volatile sig_atomic_t g_sigjmp_ready;
void celmond_parse_unknow_pid_probe(int sig);
int at_probe_open_port(const char *path, int *fd);
int at_write_getport_cmd(int fd, const char *cmd, const char *done_text, char *result);
int at_read_ttyUSBX_data(int fd);
int at_parse_ttyUSBX_data(const char *cmd, const char *done_text, char *result);
// Builds the port map from a port-mode answer into `out` (128 bytes).
void clm_probe_port_map(const char *result, char *out, std::size_t cap);
// Jumps back to the main loop's recovery point with `code` (never returns).
[[noreturn]] void clm_jump_to_main(int code);

// ferryd: FTP server for the gateway's USB storage. Process-wide state and
// the functions the server's parts share. Every session is a process of its
// own; these globals describe that one session (or the listener).
#ifndef FERRYD_FERRYD_H
#define FERRYD_FERRYD_H

#include <netinet/in.h>
#include <signal.h>
#include <pwd.h>
#include <grp.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// ---- configuration ----------------------------------------------------------

struct config_option {
    char *name;
    char *value;  // allocated with the source line's length + 256
    config_option *next;
};

struct config_directory {
    char *path;
    config_option *options;
    config_directory *next;
};

struct config_section {
    config_option *options;
    config_directory *directories;
};

struct config_user {
    char *name;
    config_section section;
    config_user *next;
};

struct resolved_account {
    passwd pw;  // all text fields heap copies
    resolved_account *next;
};

struct resolved_group {
    group gr;  // all text fields heap copies, gr_mem ends with a null entry
    resolved_group *next;
};

struct config_group {
    char *members;  // null once resolved
    resolved_account *accounts;
    resolved_group *groups;
    config_section section;
    config_group *next;
};

extern config_section config_global;
extern config_user *config_users;
extern config_group *config_groups;
extern const char *configpath;

void config_init();
const char *config_getoption(const char *name);
void expand_groups();
const char *Reread_Config_File();
// Drops the loaded tree (unit tests only: the server never frees it).
void config_reset_for_tests();

// Yes/no and typed helpers over config_getoption.
bool config_is(const char *name, const char *word);  // value equals word, any case
bool config_prefix(const char *name, const char *word);  // value begins with word, any case
int32_t parse_auto32(const char *text);  // strtol with base 0, as a 32-bit number
void config_read_session_values();

int replace(char *buffer, const char *pattern, const char *replacement, int size);
void cutto(char *text, int n);
void mystrncpy(char *dst, const char *src, size_t n);
int int_from_list(const char *list, int index);

// ---- start-up, connections, signals ----------------------------------------

extern int run_mode;
extern int iCheckMemCreate;
extern unsigned char g_ucLoginCtlEnable;
extern int listen_socket_v4, listen_socket_v6;
extern int sock;
extern int socktype;
extern int g_epsv;
extern sockaddr_in remotename;
extern sockaddr_in6 remotename6;
extern sockaddr_in name;
extern sockaddr_in6 name6;
extern char *remotehostname;
extern int control_timeout, data_timeout, xfer_bufsize;
extern char *pre_write_script, *post_write_script;
extern int pre_write_fd, post_write_fd;  // the programs, opened before any change of root

// Signal flags: the handlers only set these; the command loop acts on them.
extern volatile sig_atomic_t sig_hup_pending, sig_term_pending, sig_alrm_pending,
    sig_chld_pending;
void handle_pending_signals();

int ferryd_main(int argc, char **argv);
int IsAccessFromLan(const sockaddr *client);  // 1 LAN, 0 WAN, -1 unknown
int IsFtpAccessAllowed(const sockaddr *client);
bool client_is_ipv6();
const char *client_address_text();  // dotted IPv4 text, all zeros for IPv6
void ferryd_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void session_alarm(int seconds);  // the control alarm, capped before login
[[noreturn]] void session_exit(int status);

// ---- control channel ---------------------------------------------------------

extern int state;  // 0 connected, 1 user given, 2 logged in, 3 rename source given

void control_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void control_write_raw(const char *data, size_t len);
// Reads one line of at most limit - 1 characters (ends after a newline):
// length, 0 at end of input, -1 on error, -2 when a signal interrupted it.
int control_read_line(char *buf, int limit);
bool control_input_pending();  // a line (or end of input) can be read without waiting
int parsecmd(char *line);
void run_write_script(int program_fd, const char *program, const char *path);
void pre_write(const char *path);   // the configured pre-write program, if any
void post_write(const char *path);  // the configured post-write program, if any

// ---- login ---------------------------------------------------------------

extern char user[257];
extern passwd userinfo;
extern bool userinfo_set;
extern int isAccFromWan;
extern int g_LoginPid;
extern FILE *passwdfile, *groupfile;

void command_user(const char *arg);
void command_pass(const char *arg);
int ferryd_login(const char *password);
int checkpass(const char *password);
bool crypt_matches(const char *password, const char *hash);  // crypt() null or "*..." never matches
void init_userinfo();
void new_umask();
int wtmp_open();
void wtmp_logout();
void wtmp_close();
int file_is_on_list(const char *path, const char *name);

// ---- paths -----------------------------------------------------------------

extern char *current_dir;
void ferryd_cwd_init();
void ferryd_cwd_end();
char *ferryd_cwd_getcwd();
char *ferryd_cwd_mappath(const char *arg);
int ferryd_cwd_chdir(const char *arg);
char *conv_charset(int from, int to, const char *text);
int mygetpwnam(const char *name, FILE *file);
char *mygetpwuid(int id, FILE *file, char *buffer);
void hidegroups_init();

// ---- registry ------------------------------------------------------------

void ferrydutmp_init();
void ferrydutmp_log(int login);
void ferrydutmp_end();
int ferrydutmp_usercount(const char *name);
int ferrydutmp_dup_ip_count(const char *host);
int ferrydutmp_pidexists(int pid);
int ferrydutmp_checkmode(int pid);
void ferrydutmp_changemode(int pid, int value);
bool ferryd_is_our_session(int pid);

// ---- transfers -------------------------------------------------------------

extern int transfer_type;
extern uint64_t rest_offset;
int open_data_connection();
int check_abort(int wait, int fd, int data_socket);
bool disk_has_space(const char *path);
int rkv_path_query(const char *path, uint32_t *answer);  // -1 with errno when it cannot be asked
struct stat;
int open_for_reading(const char *path, struct stat *st);
bool group_is_hidden(gid_t g);
void dirlist(const char *pattern, FILE *out, bool long_form);
void ferryd_stat(const char *path, FILE *out);
struct registry_entry;
// Calls fn for every live record of the registry, in file order.
void ferrydutmp_each_live(void (*fn)(const registry_entry &e, void *ctx), void *ctx);
extern int statuslog_read_fd;

// ---- command handlers --------------------------------------------------------

void command_pwd(const char *arg);
void command_cwd(const char *arg);
void command_cdup(const char *arg);
void command_type(const char *arg);
void command_port(const char *arg);
void command_eprt(const char *arg);
void command_pasv(const char *arg);
void command_epsv(const char *arg);
void command_rest(const char *arg);
void command_stor(const char *arg);
void command_appe(const char *arg);
void command_retr(const char *arg);
void command_list(const char *arg);
void command_nlst(const char *arg);
void command_mkd(const char *arg);
void command_rnfr(const char *arg);
void command_rnto(const char *arg);
void command_stat(const char *arg);
void command_mget(const char *arg);
void command_mput(const char *arg);
void command_admin_login(const char *arg);

#endif

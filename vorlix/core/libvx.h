// The shared library of the multi-call program: messages and the fatal exit,
// checked wrappers, I/O loops, file and line readers, string and path
// helpers. Every applet includes this one header; it pulls in the option
// parser, the network address helpers and the process helpers as well.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Declares the interface that applets share: message settings, fatal and non-fatal wrappers, I/O
// loops and string helpers. Applets set the globals, then call functions that report through them.
// The x-prefixed wrappers spare the caller a failure check, because they do not come back after a
// failure; the warning variants do return, so their results must be checked. The headers included
// at the end come after these declarations and can use them.
#define VX_NORETURN __attribute__((noreturn))
// f is the position of the format string and a that of the first value it formats, both counted
// from 1; the compiler then checks calls as it does for printf.
#define VX_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ---- Globals of the dispatcher ----------------------------------------

extern const char *applet_name;      // prefix of every message
extern const char vx_banner[];       // "Vorlix vv1.9.1 (...)"
extern const char vx_vorlix_exec_path[];

// ---- Message globals --------------------------------------------------

extern uint8_t logmode;              // bit 0: stderr, bit 1: syslog
// The values are bits, so LOGMODE_BOTH is 1 | 2 = 3 and a test for one target masks with its bit.
enum : uint8_t { LOGMODE_NONE = 0, LOGMODE_STDIO = 1, LOGMODE_SYSLOG = 2, LOGMODE_BOTH = 3 };
extern const char *msg_eol;
extern int xfunc_error_retval;
extern int die_sleep;

// Scratch area where an applet keeps its global state or an I/O buffer.
constexpr size_t VX_COMMON_BUFSIZE = 4096;
// The extra byte leaves room for a NUL after a full 4096 bytes of data. The area is one per
// process, so two uses must not overlap in time.
extern char vx_common_bufsiz1[VX_COMMON_BUFSIZE + 1];
extern void *ptr_to_globals;

// ---- Shared constant strings ------------------------------------------

extern const char vx_msg_memory_exhausted[];
extern const char vx_msg_invalid_date[];
extern const char vx_msg_write_error[];
extern const char vx_msg_read_error[];
extern const char vx_msg_can_not_create_raw_socket[];
extern const char vx_msg_perm_denied_are_you_root[];
extern const char vx_msg_requires_arg[];
extern const char vx_msg_standard_output[];
extern const char vx_str_default[];
extern const char vx_dev_null[];
extern const char vx_default_login_shell[];
extern const char vx_PATH_root_path[];
extern const char vx_path_mtab_file[];

// ---- Linked list ------------------------------------------------------

struct llist_node {
    char *data;
    llist_node *link;
};
// Takes the address of the head pointer so that adding to an empty list can set the head. getopt32
// calls it for each occurrence of a list option.
void llist_add_to_end(llist_node **head, char *data);

// ---- Messages and the fatal exit --------------------------------------

void vx_verror_msg(const char *fmt, va_list args, const char *strerr);
void vx_error_msg(const char *fmt, ...) VX_PRINTF(1, 2);
// The attribute tells the compiler that control ends here, so callers need no return after it.
VX_NORETURN void vx_error_msg_and_die(const char *fmt, ...) VX_PRINTF(1, 2);
void vx_perror_msg(const char *fmt, ...) VX_PRINTF(1, 2);
VX_NORETURN void vx_perror_msg_and_die(const char *fmt, ...) VX_PRINTF(1, 2);
void vx_simple_perror_msg(const char *s);
VX_NORETURN void vx_simple_perror_msg_and_die(const char *s);
VX_NORETURN void vx_perror_nomsg_and_die();
// For failures of gethostbyname, which reports through h_errno and not errno.
VX_NORETURN void vx_herror_msg_and_die(const char *fmt, ...) VX_PRINTF(1, 2);
void vx_info_msg(const char *fmt, ...) VX_PRINTF(1, 2);
VX_NORETURN void xfunc_die();

// ---- Checked wrappers (die on failure) --------------------------------

void *xmalloc(size_t size);
void *xzalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
char *xstrdup(const char *s);
// Returns a heap string of the needed length, which the caller frees.
char *xasprintf(const char *fmt, ...) VX_PRINTF(1, 2);
int xopen(const char *path, int flags);
int xopen_mode(const char *path, int flags, mode_t mode);
FILE *xfopen(const char *path, const char *mode);
DIR *xopendir(const char *path);
void xchdir(const char *path);
void xstat(const char *path, struct stat *statbuf);
off_t xlseek(int fd, off_t offset, int whence);
void xwrite(int fd, const void *buf, size_t len);
void xdup_to(int fd, int tofd);
void xmove_fd(int fd, int tofd);
void xsetuid(uid_t uid);
void xsetgid(gid_t gid);
int xsocket(int domain, int type, int protocol);
// Declared here without a body so that the prototypes below can name the type without the socket
// header.
struct sockaddr;
void xbind(int fd, const struct sockaddr *addr, unsigned len);
ssize_t xsendto(int fd, const void *buf, size_t len, const struct sockaddr *to, unsigned tolen);
int vx_xioctl(int fd, unsigned long request, void *arg, const char *name);
// The format is the fourth parameter and its values start at the fifth, hence 4, 5 in the
// attribute.
int ioctl_or_perror_and_die(int fd, unsigned long request, void *arg, const char *fmt, ...)
    VX_PRINTF(4, 5);

// ---- Non-fatal variants ------------------------------------------------

void *malloc_or_warn(size_t size);
int open_or_warn(const char *path, int flags);
int open3_or_warn(const char *path, int flags, mode_t mode);
DIR *warn_opendir(const char *path);
int vx_ioctl_or_warn(int fd, unsigned long request, void *arg, const char *name);
char *xmalloc_readlink_or_warn(const char *path);

// ---- Descriptor and file I/O -------------------------------------------

ssize_t safe_read(int fd, void *buf, size_t n);
ssize_t safe_write(int fd, const void *buf, size_t n);
ssize_t full_read(int fd, void *buf, size_t n);
ssize_t full_write(int fd, const void *buf, size_t n);
ssize_t read_and_close(int fd, void *buf, size_t n);
ssize_t open_read_close(const char *path, void *buf, size_t n);
// *sizep must hold the byte limit before the call; a null sizep means a limit of 2147483647 bytes.
char *xmalloc_open_read_close(const char *path, size_t *sizep);
// Reads to end of file and returns the bytes copied, or -1 after a read or write error, which it
// has already reported.
off_t vx_copyfd_eof(int src, int dst);
// Returns null without a message when the link cannot be read.
char *xmalloc_readlink(const char *path);
char *xmalloc_fgets(FILE *stream);
// Drops the newline that xmalloc_fgets keeps; without it, a last line that lacked one looks the
// same as the others.
char *xmalloc_getline(FILE *stream);
VX_NORETURN void fflush_stdout_and_exit(int status);
int vx_putchar(int c);
int device_open(const char *path, int flags);
void close_on_exec_on(int fd);
int get_terminal_width_height(int fd, int *widthp, int *heightp);
int vx_ask_confirmation();

// ---- Small string and path functions ----------------------------------

const char *vx_basename(const char *path);
char *vx_get_last_path_component_nostrip(const char *path);
char *vx_get_last_path_component_strip(char *path);
char *last_char_is(const char *s, int c);
char *concat_path_file(const char *path, const char *name);
char *concat_subpath_file(const char *path, const char *name);
char *safe_strncpy(char *dst, const char *src, size_t size);
char *skip_whitespace(const char *s);
char *skip_non_whitespace(const char *s);
char *str_tolower(char *s);
char *itoa(int n);

// ---- The rest of the core ----------------------------------------------

#include "applets.h"
#include "netaddr.h"
#include "options.h"
#include "process.h"
#include "procps.h"
#include "fstree.h"

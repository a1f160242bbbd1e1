// ftpget / ftpput: one applet under two names. Logs in to an FTP server,
// changes to the remote directory and downloads one file (-g) or uploads
// one (without -g) over a passive data connection, with byte ranges, a size
// limit and gzip output for downloads. The exit status tells the phase that
// failed; every command exchange is under a 20-second watchdog and every
// data read or write under a 30-second one.
#include "libvx.h"
#include "transfer.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <csignal>

#include <zlib.h>

namespace {

constexpr int COMMAND_BUDGET = 20;
constexpr int REPLY_LINE = 510;  // buffer for a reply line: 509 characters

struct ftp_session {
    const char *user;
    const char *password;
    sized_sockaddr *address;
    FILE *in;
    FILE *out;
};

ftp_session S;
int server_is_ipv6;
int ftp_verbose;
char reply_buf[REPLY_LINE];

// The fatal message for an unexpected reply: the reply line up to its
// first character that is not printable ASCII.
[[noreturn]] void ftp_fail(const char *command, const char *reply)
{
    int len = 0;
    while (reply[len] >= 32 && reply[len] <= 126)
        len++;
    vx_error_msg_and_die("unexpected server response%s%s: %.*s", command ? " to " : "",
                         command ? command : "", len, reply);
}

// Sends a command (none for the greeting) and returns the code of its
// reply; the reply line stays in reply_buf.
int ftp_command(const char *command, const char *argument)
{
    transfer_globals &g = transfer_g();
    if (ftp_verbose && command) {
        const char *shown = argument ? argument : "";
        if (strcmp(command, "PASS") == 0)
            shown = "";
        vx_error_msg("cmd %s %s", command, shown);
    }
    g.watchdog = COMMAND_BUDGET;
    if (command) {
        if (argument)
            fprintf(S.out, "%s %s\r\n", command, argument);
        else
            fprintf(S.out, "%s\r\n", command);
        fflush(S.out);
    }
    for (;;) {
        if (!fgets(reply_buf, sizeof(reply_buf), S.in)) {
            if (!ferror(S.in))
                errno = 0;
            vx_perror_msg_and_die("fgets");
        }
        if (char *crlf = strstr(reply_buf, "\r\n"))
            *crlf = '\0';
        if (isdigit(static_cast<unsigned char>(reply_buf[0])) && strlen(reply_buf) >= 4 && reply_buf[3] == ' ')
            break;
    }
    char code[4] = {reply_buf[0], reply_buf[1], reply_buf[2], '\0'};
    int value = static_cast<int>(xatoul_range(code, 0, 999));
    g.watchdog = -1;
    return value;
}

// A number of the reply, 0..max, or the reply is unusable for `command`.
unsigned reply_number(const char *text, unsigned max, const char *command)
{
    while (*text == ' ')
        text++;
    errno = 0;
    char *end;
    unsigned long v = vx_strtoul(text, &end, 10);
    if (errno != 0 || end == text || v > max)
        ftp_fail(command, reply_buf);
    return static_cast<unsigned>(v);
}

// The data connection a PASV or EPSV reply announces: always to the
// control connection's server, whatever address the reply names.
int ftp_open_data(const char *command)
{
    char *reply = reply_buf;
    unsigned port;
    if (server_is_ipv6) {
        char *bar = strrchr(reply, '|');
        if (!bar)
            ftp_fail(command, reply_buf);
        *bar = '\0';
        char *prev = strrchr(reply, '|');
        if (!prev) {
            *bar = '|';
            ftp_fail(command, reply_buf);
        }
        port = reply_number(prev + 1, 65535, command);
        *bar = '|';
    } else {
        char *paren = strrchr(reply, ')');
        if (!paren)
            ftp_fail(command, reply_buf);
        *paren = '\0';
        char *low = strrchr(reply, ',');
        if (!low) {
            *paren = ')';
            ftp_fail(command, reply_buf);
        }
        *low = '\0';
        char *high = strrchr(reply, ',');
        *low = ',';
        if (!high) {
            *paren = ')';
            ftp_fail(command, reply_buf);
        }
        unsigned lo = reply_number(low + 1, 255, command);
        *low = '\0';
        unsigned hi = reply_number(high + 1, 255, command);
        *low = ',';
        *paren = ')';
        port = hi * 256 + lo;
    }
    auto *data_addr = static_cast<sized_sockaddr *>(xmalloc(sizeof(sized_sockaddr)));
    memcpy(data_addr, S.address, sizeof(sized_sockaddr));
    set_nport(data_addr, htons(static_cast<uint16_t>(port)));
    int fd = xbind_connect(data_addr, transfer_g().bind_addr);
    free(data_addr);
    return fd;
}

int open_passive()
{
    const char *command = server_is_ipv6 ? "EPSV" : "PASV";
    int want = server_is_ipv6 ? 229 : 227;
    if (ftp_command(command, nullptr) != want)
        ftp_fail(command, reply_buf);
    return ftp_open_data(command);
}

[[noreturn]] void quit_and_exit()
{
    ftp_command("QUIT", nullptr);
    exit(TRANSFER_OK);
}

[[noreturn]] void file_too_big()
{
    xfunc_error_retval = TRANSFER_ERR_LOCAL;
    vx_error_msg_and_die("File too big\n");
}

// Whether the data connection still has a byte to give (under the
// watchdog): after a limited copy, that means the file was over the limit.
bool more_data(int data)
{
    transfer_globals &g = transfer_g();
    char byte;
    g.watchdog = 30;
    ssize_t n = safe_read(data, &byte, 1);
    g.watchdog = -1;
    return n > 0;
}

[[noreturn]] void ftp_download(const char *remote, const char *local)
{
    transfer_globals &g = transfer_g();
    int data = open_passive();

    long size = -1;
    if (ftp_command("SIZE", remote) == 213) {
        errno = 0;
        unsigned long v = vx_strtoul(reply_buf + 4, nullptr, 10);
        if (errno != 0 || v >= 0x80000000UL)
            ftp_fail("SIZE", reply_buf);
        size = static_cast<long>(v);
    }
    // The range's last byte is end_pos (with -b and -e) or the file must
    // hold the last end_pos bytes (-e alone).
    bool both = g.start_text && g.length_text;
    if (size < g.end_pos || (both && size == g.end_pos)) {
        xfunc_error_retval = TRANSFER_ERR_LOCAL;
        ftp_fail("SIZE", reply_buf);
    }

    bool ranged = g.end_pos >= 0;
    long count = 0;  // 0: all
    if (ranged) {
        int rest;
        if (g.start_text) {
            rest = ftp_command("REST", g.start_text);
            count = g.length_text ? atoi(g.length_text) : size - atoi(g.start_text);
        } else {
            char text[16];
            snprintf(text, sizeof(text), "%ld", size - g.end_pos);
            rest = ftp_command("REST", text);
            count = g.end_pos;
        }
        if (rest != 350)
            ftp_fail("REST", reply_buf);
    }
    if (g.max_size > 0 && (ranged ? g.max_size < count : g.max_size < size))
        file_too_big();
    // Without a size the limit is counted while copying.
    bool count_limit = !ranged && size < 0 && g.max_size > 0;
    if (count_limit)
        count = g.max_size;

    if (ftp_command("RETR", remote) >= 151) {
        xfunc_error_retval = TRANSFER_ERR_LOCAL;
        ftp_fail("RETR", reply_buf);
    }

    xfunc_error_retval = TRANSFER_ERR_LOCAL;
    transfer_out out = {-1, nullptr};
    if (g.compress) {
        out.gz = gzopen(local, "wb9");
        if (!out.gz)
            vx_error_msg_and_die("Open file err\n");
    } else {
        out.fd = xopen_mode(local, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    xfunc_error_retval = TRANSFER_ERR_OTHER;

    long copied = g.compress ? xem_copy_to_zipfile(data, &out, count)
                             : xem_copy_fd_with_timeout(data, out.fd, count);
    bool over = copied >= 0 && count_limit && more_data(data);
    if (g.compress)
        gzclose(static_cast<gzFile>(out.gz));
    else
        close(out.fd);
    if (copied < 0)
        exit(TRANSFER_ERR_OTHER);
    if (over)
        file_too_big();
    // Close the data connection first: a server still sending a large file
    // would otherwise never read the ABOR.
    close(data);
    if (ranged)
        ftp_command("ABOR", nullptr);
    int final_code = ftp_command(nullptr, nullptr);
    if (final_code != 225 && final_code != 226)
        ftp_fail(nullptr, reply_buf);
    quit_and_exit();
}

[[noreturn]] void ftp_upload(const char *remote, const char *local)
{
    int data = open_passive();
    int fd = STDIN_FILENO;
    if (strcmp(local, "-") != 0) {
        xfunc_error_retval = TRANSFER_ERR_LOCAL;
        fd = xopen(local, O_RDONLY);
        xfunc_error_retval = TRANSFER_ERR_OTHER;
        struct stat st;
        if (fstat(fd, &st) == 0) {
            char text[24];
            snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(st.st_size));
            ftp_command("ALLO", text);
        }
    }
    int code = ftp_command("STOR", remote);
    if (code != 125 && code != 150) {
        close(fd);
        xfunc_error_retval = TRANSFER_ERR_LOCAL;
        ftp_fail("STOR", reply_buf);
    }
    if (xem_copy_fd_with_timeout(fd, data, 0) < 0)
        exit(TRANSFER_ERR_OTHER);
    close(data);
    if (ftp_command(nullptr, nullptr) != 226)
        ftp_fail("close", reply_buf);
    quit_and_exit();
}

}  // namespace

int ftpget_main(int, char **argv)
{
    char numeric[64];
    memset(numeric, 0, sizeof(numeric));
    transfer_globals_init();
    transfer_globals &g = transfer_g();
    g.watchdog = -1;
    xem_setup_alarm();
    xfunc_error_retval = TRANSFER_ERR_OTHER;
    signal(SIGPIPE, SIG_IGN);  // a closed peer is a write error, not a kill

    S.user = "anonymous";
    S.password = "pelican@";
    char *opt_u = nullptr, *opt_p = nullptr, *opt_r = nullptr, *opt_l = nullptr, *opt_P = nullptr;
    char *opt_B = nullptr, *opt_A = nullptr, *opt_b = nullptr, *opt_e = nullptr, *opt_m = nullptr;
    enum : uint32_t { OPT_g = 1 << 0, OPT_v = 1 << 2, OPT_u = 1 << 3, OPT_p = 1 << 4, OPT_A = 1 << 9,
                      OPT_c = 1 << 13 };
    opt_complementary = "=1";
    uint32_t opts = getopt32(argv, "gsvu:p:r:l:P:B:A:b:e:m:c", &opt_u, &opt_p, &opt_r, &opt_l, &opt_P,
                             &opt_B, &opt_A, &opt_b, &opt_e, &opt_m);
    // The password leaves the argument vector at once.
    opt_p = transfer_take_secret_arg(opt_p);
    const char *host_arg = argv[optind];
    if (opts & OPT_u)
        S.user = opt_u;
    if (opts & OPT_p)
        S.password = opt_p;
    g.bind_addr = opt_B;
    if (!opt_l)
        vx_show_usage();
    transfer_set_range(opt_b, opt_e, opt_m, (opts & OPT_c) != 0);
    ftp_verbose = (opts & OPT_v) != 0;

    // Such bytes would end a command early and start another.
    transfer_refuse_control_bytes(opt_r, "remote path");
    transfer_refuse_control_bytes(opt_l, "local path");
    transfer_refuse_control_bytes(S.user, "user name");
    transfer_refuse_control_bytes(S.password, "password");
    const char *remote_path = opt_r ? opt_r : "";

    const char *resolve = (opts & OPT_A) ? opt_A : host_arg;
    if (!XEM_TransHostname2IP(resolve, numeric, sizeof(numeric), &server_is_ipv6)) {
        int n = printf("Please check your FTP URL! \n");
        fflush(stdout);
        exit(n < 0 ? TRANSFER_ERR_OTHER : n);
    }
    printf("The IP is [%s]\n", numeric);
    fflush(stdout);
    S.address = xhost2sockaddr(numeric, vx_lookup_port(opt_P, "tcp", 21));
    if (ftp_verbose) {
        char *text = xmalloc_sockaddr2dotted(&S.address->u.sa);
        printf("Connecting to %s (%s)\n", host_arg, text ? text : numeric);
        fflush(stdout);
        free(text);
    }
    while (*remote_path == '/')
        remote_path++;

    xfunc_error_retval = TRANSFER_ERR_CONNECT;
    int fd = xbind_connect(S.address, g.bind_addr);
    S.out = fdopen(fd, "w");
    int fd2 = S.out ? dup(fd) : -1;
    S.in = fd2 >= 0 ? fdopen(fd2, "r") : nullptr;
    if (!S.out || !S.in)
        vx_perror_nomsg_and_die();
    xfunc_error_retval = TRANSFER_ERR_OTHER;

    if (ftp_command(nullptr, nullptr) != 220)
        ftp_fail(nullptr, reply_buf);
    int code = ftp_command("USER", S.user);
    if (code == 331) {
        if (ftp_command("PASS", S.password) != 230) {
            xfunc_error_retval = TRANSFER_ERR_AUTH;
            ftp_fail("PASS", reply_buf);
        }
    } else if (code != 230) {
        ftp_fail("USER", reply_buf);
    }
    ftp_command("TYPE I", nullptr);

    const char *slash = strrchr(remote_path, '/');
    if (slash && slash != remote_path) {
        char *dir = xstrdup(remote_path);
        dir[slash - remote_path] = '\0';
        ftp_command("CWD", dir);
        free(dir);
    } else {
        ftp_command("CWD", "/");
    }
    const char *remote = slash ? slash + 1 : remote_path;
    if (!*remote) {
        const char *lslash = strrchr(opt_l, '/');
        remote = lslash ? lslash + 1 : opt_l;
    }

    xfunc_error_retval = TRANSFER_ERR_OTHER;
    if (opts & OPT_g)
        ftp_download(remote, opt_l);
    ftp_upload(remote, opt_l);
}

// Login: USER and PASS against the system accounts or the server's own
// password file, the limits, the deny list, the login-control service, the
// change of root and identity, and the login records.
#include "ferryd.h"

#include "records.h"
#include "xem_services.h"

#include <cerrno>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <shadow.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Takes a client from USER to a logged-in session. command_user stores the name in user, loads the
// account into userinfo and moves state from 0 to 1; command_pass hands the password to
// ferryd_login, which checks it, applies the limits, changes root and identity through enter_root
// and sets state to 2. The order inside ferryd_login matters: after enter_root, absolute paths may
// resolve in another root and root's rights may be gone. A refusal that returns lets the client
// try again, while end_session ends the process.
char user[257];
passwd userinfo;
bool userinfo_set;
int isAccFromWan;
int g_LoginPid;
FILE *passwdfile, *groupfile;

namespace {

constexpr const char *wtmp_path = "/var/log/wtmp";
constexpr unsigned failed_pass_delay = 1;  // seconds before a refusal is answered
// -1 means no log is open; wtmp_write then returns without doing anything.
int wtmp_fd = -1;

// Each array is one byte larger than the longest text it takes: 256, 64, 32 and 256 characters.
// find_auth_entry skips a line whose name or password is longer instead of shortening it.
struct auth_entry {
    char name[257];
    char password[65];
    char group[33];
    char home[257];
};

bool is_anonymous(const char *name)
{
    return !strcasecmp(name, "anonymous");
}

[[noreturn]] void end_session()
{
    exit(0);
}

// Every string must come from strdup, as in init_userinfo. Clearing the structure afterwards makes
// a second call harmless, since free accepts null.
void free_userinfo()
{
    free(userinfo.pw_name);
    free(userinfo.pw_passwd);
    free(userinfo.pw_gecos);
    free(userinfo.pw_dir);
    free(userinfo.pw_shell);
    userinfo = {};
}

// The first entry of the password file for `user`: 1 found, 0 not.
int find_auth_entry(const char *path, auth_entry *e)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    char line[1024];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        char *save = nullptr;
        char *n = strtok_r(line, " \t\r\n", &save);
        char *p = strtok_r(nullptr, " \t\r\n", &save);
        char *g = strtok_r(nullptr, " \t\r\n", &save);
        // Only line ends stop the fourth field, so a home directory may contain blanks: "ann pw
        // users  /mnt/My Disk" gives " /mnt/My Disk", and the loop below drops the leading blank.
        char *h = strtok_r(nullptr, "\r\n", &save);
        if (!n || !p || strlen(n) > 256 || strlen(p) > 64)
            continue;
        if (strcmp(n, user) != 0)
            continue;
        mystrncpy(e->name, n, 256);
        mystrncpy(e->password, p, 64);
        mystrncpy(e->group, g ? g : "", 32);
        while (h && (*h == ' ' || *h == '\t'))
            h++;
        // An entry without a home directory is served from "/", which the
        // session is confined to like any other root.
        mystrncpy(e->home, h && *h ? h : "/", 256);
        found = 1;
    }
    fclose(f);
    return found;
}


// The login-shell check: an account whose shell is not in the system's
// list is refused. The gateway's own FTP accounts (marked "ftp user") are
// not subject to it.
bool shell_allowed()
{
    // pw_gecos is read without a null check, so this may be called only while userinfo_set is
    // true.
    if (config_is("AUTH_ETCSHELLS", "no") || !strcasecmp(userinfo.pw_gecos, "ftp user"))
        return true;
    // An empty shell field stands for /bin/sh, the usual meaning in the password file.
    const char *shell = userinfo.pw_shell && *userinfo.pw_shell ? userinfo.pw_shell : "/bin/sh";
    bool ok = false;
    setusershell();
    for (const char *s; (s = getusershell());)
        if (!strcmp(s, shell)) {
            ok = true;
            break;
        }
    endusershell();
    return ok;
}

// Gives the client kind for XEM_LoginCtlCheck: 32769 once command_user has set isAccFromWan,
// otherwise 1.
int kind_of_client()
{
    return isAccFromWan == 1 ? 32769 : 1;
}

// seteuid leaves the real and saved ids alone, so the process can take its old identity back
// later; setuid called by root replaces all three ids for good.
bool change_uid()
{
    if (config_is("DATAPORT20", "yes"))
        return seteuid(userinfo.pw_uid) == 0;
    return setuid(userinfo.pw_uid) == 0;
}

// Root, identity and directory of the session.
void enter_root(bool password_file, const char *home)
{
    if (password_file) {
        // Confined to its home unless DO_CHROOT says "no"; the process keeps
        // the server's identity, so it must not see anything else.
        if (!config_is("DO_CHROOT", "no")) {
            if (chroot(home) < 0) {
                control_printf(2, "421 Unable to change root directory.\r\n");
                end_session();
            }
            if (chdir("/") < 0) {
                control_printf(2, "421 Unable to change working directory.\r\n");
                end_session();
            }
        } else if (chdir(home) < 0) {
            control_printf(2, "421 Unable to change working directory.\r\n%s", home);
            end_session();
        }
        return;
    }
    // With ROOTDIR empty the pattern is "%h", so an account with pw_dir "/home/ann" gets the root
    // "/home/ann".
    char root[513];
    const char *rd = config_getoption("ROOTDIR");
    mystrncpy(root, *rd ? rd : "%h", 512);
    replace(root, "%u", userinfo.pw_name, 512);
    replace(root, "%h", userinfo.pw_dir, 512);
    // Both files are opened before chroot, since these paths would resolve inside the new root
    // afterwards. The open streams keep working.
    if (config_is("RESOLVE_UIDS", "yes")) {
        passwdfile = fopen("/etc/passwd", "re");
        groupfile = fopen("/etc/group", "re");
    }
    // The groups have to change while the process is still root; once the uid is given up, setgid
    // and initgroups would be refused.
    if (setgid(userinfo.pw_gid) < 0 || initgroups(userinfo.pw_name, userinfo.pw_gid) < 0) {
        control_printf(2, "421 Unable to change gid.");
        end_session();
    }
    if (!config_is("DO_CHROOT", "no")) {
        // chroot needs root's rights too, so it comes before change_uid. The chdir after it
        // matters because chroot alone leaves the working directory outside the new root.
        if (chroot(root) < 0) {
            control_printf(2, "421 Unable to change root directory.\r\n%s.", strerror(errno));
            end_session();
        }
        if (chdir("/") < 0) {
            control_printf(2, "421 Unable to change working directory.\r\n%s.", strerror(errno));
            end_session();
        }
        if (!change_uid()) {
            control_printf(2, "421 Unable to change uid.");
            end_session();
        }
    } else {
        // Here the identity changes first, so the chdir below is judged by the account's own
        // permissions.
        if (!change_uid()) {
            control_printf(2, "421 Unable to change uid.");
            end_session();
        }
        if (chdir(root) < 0) {
            control_printf(1, "230 Couldn't change cwd to '%s': %s.", root, strerror(errno));
            if (chdir("/") < 0) {
            }
        }
    }
}

// Appends one record for this process. A failed write is ignored, so logging trouble does not stop
// a session.
void wtmp_write(uint16_t type, const char *name, const char *host)
{
    if (wtmp_fd < 0)
        return;
    unsigned char rec[wtmp::size];
    wtmp_pack(type, int32_t(getpid()), name, host, int32_t(time(nullptr)), rec, host_order);
    lseek(wtmp_fd, 0, SEEK_END);
    if (write(wtmp_fd, rec, sizeof rec) < 0) {
    }
}

}  // namespace

// Hashes the password with the method and salt that crypt_r reads from the stored hash, then
// compares the results. An empty or null hash matches no password.
bool crypt_matches(const char *password, const char *hash)
{
    if (!hash || !*hash)
        return false;
    crypt_data data = {};
    const char *c = crypt_r(password, hash, &data);
    // crypt libraries may report failure with a string that starts with '*', so such a result
    // counts as no match even if the stored field is equal to it.
    return c && c[0] != '*' && !strcmp(c, hash);
}

// Returns 1 if a line equals the name, ignoring case but counting blanks, and 0 otherwise, also
// when the file cannot be opened. Lines starting with '#' are comments.
int file_is_on_list(const char *path, const char *name)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        char *nl = strchr(line, '\n');
        if (!nl) {
            // Too long to be a name (or the last line without a newline):
            // skip the rest of it.
            int c;
            // A full buffer of 255 characters without a newline means that more of the line
            // follows; unread, its tail would be taken for a name of its own.
            if (strlen(line) == sizeof line - 1)
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
            continue;
        }
        *nl = 0;
        if (line[0] == '#')
            continue;
        if (!strcasecmp(line, name))
            found = 1;
    }
    fclose(f);
    return found;
}

// Loads the account named by user. If there is none, userinfo stays zeroed and userinfo_set false.
void init_userinfo()
{
    free_userinfo();
    userinfo_set = false;
    const passwd *pw = getpwnam(user);
    if (!pw)
        return;
    // getpwnam returns static storage that a later lookup may overwrite, hence the copies.
    userinfo.pw_name = strdup(pw->pw_name);
    userinfo.pw_passwd = strdup(pw->pw_passwd ? pw->pw_passwd : "");
    userinfo.pw_uid = pw->pw_uid;
    userinfo.pw_gid = pw->pw_gid;
    userinfo.pw_gecos = strdup(pw->pw_gecos ? pw->pw_gecos : "");
    userinfo.pw_dir = strdup(pw->pw_dir ? pw->pw_dir : "");
    userinfo.pw_shell = strdup(pw->pw_shell ? pw->pw_shell : "");
    // True only if every copy succeeded, so code that has tested userinfo_set may use all the
    // strings without null checks.
    userinfo_set = userinfo.pw_name && userinfo.pw_passwd && userinfo.pw_gecos && userinfo.pw_dir &&
                   userinfo.pw_shell;
}

// Reads UMASK as octal: "027" gives 027, an empty option gives 022, and a value that does not
// begin with an octal digit gives 0.
void new_umask()
{
    const char *u = config_getoption("UMASK");
    mode_t m = 022;
    if (*u)
        m = (*u >= '0' && *u <= '7') ? mode_t(strtoul(u, nullptr, 8) & 0777) : 0;
    umask(m);
}

// Returns 0 if the password is accepted and 1 if not. It has to run before enter_root, as reading
// the shadow file normally takes root's rights.
int checkpass(const char *password)
{
    if (!userinfo_set)
        return 1;
    if (config_is("ANONYMOUS_USER", "yes"))
        return 0;
    if (crypt_matches(password, userinfo.pw_passwd))
        return 0;
    // On a system with shadow passwords pw_passwd holds only a placeholder that matches nothing,
    // so the real hash is looked up here.
    const spwd *sp = getspnam(user);
    if (!sp)
        return 1;
    return crypt_matches(password, sp->sp_pwdp) ? 0 : 1;
}

// Returns 0 once the session is logged in, and 1 or -1 for a refusal; command_pass treats both
// alike. A non-empty FILE_AUTH selects the password file, otherwise the system accounts are used.
// Several failures do not return but end the process.
int ferryd_login(const char *password)
{
    const char *file_auth = config_getoption("FILE_AUTH");
    bool password_file = *file_auth != 0;
    auth_entry entry = {};
    const char *home = "/";
    if (password_file) {
        // An entry whose password field is "*" accepts whatever the client sends.
        bool accepted = find_auth_entry(file_auth, &entry) &&
                        (!strcmp(entry.password, "*") || !strcmp(entry.password, password));
        if (accepted) {
            home = entry.home;
        } else if (config_is("ANONYMOUS_USER", "yes")) {
            home = "/";
        } else {
            // A wrong password is refused whether or not the login-control
            // service is on; only the report depends on it.
            if (g_ucLoginCtlEnable && !is_anonymous(user))
                XEM_LoginCtlCheck(user, client_address_text(), kind_of_client(), 1);
            return -1;
        }
    } else if (user[0] && !is_anonymous(user) && !userinfo_set) {
        // A name without a system account ends the session here. An empty or anonymous name
        // without one passes, but checkpass refuses it further down.
        control_printf(2, "421 Login incorrect.");
        end_session();
    }

    const char *deny = config_getoption("DENY_LOGIN");
    // An empty option or one beginning with "no" lets the login go on, "yes" gives the plain
    // refusal, and other text is sent to the client as the reason.
    if (*deny && strncasecmp(deny, "no", 2) != 0) {
        if (!strncasecmp(deny, "yes", 3))
            control_printf(2, "421 Login incorrect.");
        else
            control_printf(2, "421-Server disabled.\r\n421 Reason: %s", deny);
        end_session();
    }

    // atoi turns an empty option into 0, which switches the limit off; the same holds for the two
    // below.
    int limit = atoi(config_getoption("USERLIMIT_GLOBAL"));
    if (limit > 0 && ferrydutmp_usercount("*") == limit) {
        control_printf(2, "421 There are already %i users logged in.", limit);
        end_session();
    }
    limit = atoi(config_getoption("USERLIMIT_SINGLEUSER"));
    if (limit > 0 && ferrydutmp_usercount(user) == limit) {
        control_printf(2, "421 User %s is already logged in %i times.", user, limit);
        end_session();
    }
    limit = atoi(config_getoption("USERLIMIT_HOST"));
    if (limit > 0 && ferrydutmp_dup_ip_count(remotehostname) == limit) {
        control_printf(2, "421 Too many connections from your IP address.");
        end_session();
    }

    if (!password_file) {
        const char *ftpusers = config_getoption("PATH_FTPUSERS");
        // userinfo_set is tested first because shell_allowed reads strings that are null without
        // an account.
        if ((*ftpusers && file_is_on_list(ftpusers, user)) || (userinfo_set && !shell_allowed())) {
            control_printf(2, "421 Login incorrect.");
            return -1;
        }
        if (checkpass(password))
            return 1;
        // Even with the right password, only accounts whose gecos field is "ftp user" get further.
        if (strcasecmp(userinfo.pw_gecos, "ftp user") != 0) {
            control_printf(2, "421 the login name is not ftp user name.");
            return -1;
        }
    }

    if (g_ucLoginCtlEnable && !is_anonymous(user)) {
        // Asked only after the password was accepted, with 0 as last argument where the reports of
        // refusals pass 1. An answer other than 0 refuses the login.
        if (XEM_LoginCtlCheck(user, client_address_text(), kind_of_client(), 0) != 0) {
            control_printf(2, "421 Login incorrect.");
            return -1;
        }
        g_LoginPid = int(getpid());
    }

    enter_root(password_file, home);
    new_umask();

    char motd[513];
    mystrncpy(motd, config_getoption("MOTD_USER"), 512);
    if (password_file)
        replace(motd, "%h", home, 512);
    replace(motd, "%u", user, 512);
    if (*motd) {
        // This runs after enter_root, so the path is looked up inside the new root and with the
        // session's rights.
        FILE *f = fopen(motd, "re");
        if (f) {
            char line[256];
            while (fgets(line, sizeof line, f)) {
                size_t n = strlen(line);
                if (n)
                    line[n - 1] = 0;
                control_printf(1, "230-%s", line);
            }
            fclose(f);
        }
    }
    control_printf(1, "230 User logged in.");
    wtmp_write(wtmp::user_process, user, remotehostname);
    ferrydutmp_log(1);

    const char *autodir = config_getoption("AUTO_CHDIR");
    // A failure is ignored and the session stays where enter_root put it. ferryd_cwd_init must
    // follow, because it records the directory reached here.
    if (*autodir && chdir(autodir) < 0) {
    }
    state = 2;
    ferryd_cwd_init();
    return 0;
}

// Accepts a name only in state 0. A refusal for WAN access leaves the state alone, so the client
// may send another USER.
void command_user(const char *arg)
{
    if (state != 0) {
        control_printf(2, "503 Username already given.");
        return;
    }
    // The service is asked about the name as typed, before ALIAS can replace it. Anonymous names
    // are not asked about and count as permitted.
    int wan_permission = is_anonymous(arg) ? 0 : XEM_LoginCtlAllowWanAcc(arg, 1);
    const sockaddr *client = client_is_ipv6() ? reinterpret_cast<const sockaddr *>(&remotename6)
                                              : reinterpret_cast<const sockaddr *>(&remotename);
    // An unknown answer counts as WAN.
    if (IsAccessFromLan(client) != 1) {
        if (wan_permission != 0) {
            control_printf(2, "530 The user is not allowed to access from WAN.");
            // 32769 is passed directly because isAccFromWan is not yet set on this path.
            XEM_LoginCtlCheck(arg, client_address_text(), 32769, 1);
            return;
        }
        isAccFromWan = 1;
    }
    mystrncpy(user, arg, 256);
    // Raised only for the ALIAS lookup and not a sign that an account was found; init_userinfo
    // sets the real value below.
    userinfo_set = true;
    const char *alias = config_getoption("ALIAS");
    char aliased[257];
    mystrncpy(aliased, alias, 256);
    userinfo_set = false;
    if (aliased[0])
        mystrncpy(user, aliased, 256);
    init_userinfo();
    expand_groups();
    state = 1;
    control_printf(1, "331 Password please.");
}

void command_pass(const char *arg)
{
    if (state >= 2) {
        control_printf(2, "503 Already logged in.");
        return;
    }
    int r = ferryd_login(arg);
    if (r == 0) {
        session_alarm(control_timeout);  // the login deadline no longer applies
        return;
    }
    // A refusal is answered only after a pause, so passwords cannot be
    // tried at the speed of the line.
    sleep(failed_pass_delay);
    // Going back to state 0 lets the client send a new USER. For other names state stays 1, so
    // PASS may be repeated for the same name while USER is answered with 503.
    if (!user[0] || is_anonymous(user)) {
        control_printf(2, "530 Login incorrect.");
        state = 0;
    } else {
        control_printf(2, "426 Login incorrect. ");
    }
}

// Returns the descriptor, or -1 if logging is off or the file is unusable. Call it before the
// login: the path is absolute, and the descriptor stays usable after the change of root and
// identity.
int wtmp_open()
{
    if (config_is("LOG_WTMP", "no"))
        return -1;
    wtmp_fd = open(wtmp_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat st;
    // O_NOFOLLOW refuses a symbolic link as the last component; this check also turns away
    // devices, pipes and other things that are not regular files.
    if (wtmp_fd >= 0 && (fstat(wtmp_fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        close(wtmp_fd);
        wtmp_fd = -1;
    }
    return wtmp_fd;
}

// Writes an end record only for a session that logged in. wtmp_pack derives the line from the pid,
// so it pairs with the record written at login.
void wtmp_logout()
{
    if (state >= 2)
        wtmp_write(wtmp::dead_process, "", "");
}

void wtmp_close()
{
    if (wtmp_fd >= 0)
        close(wtmp_fd);
    // Resetting the descriptor keeps a later wtmp_write or a second close from touching a number
    // that may have been reused.
    wtmp_fd = -1;
}

// Commands of the data channel, the listings and the administrative
// session that this build does not serve yet.
#include "ferryd.h"

namespace {
// Gives the command handlers below one common answer. Each of them ignores its argument and calls
// this function, which sends a 502 reply through control_printf and changes no session state. The
// handlers take the same argument as the working commands, such as command_user, so one can get a
// body of its own without touching the others.
void not_implemented()
{
    control_printf(2, "502 Command not implemented.");
}
}  // namespace

void command_type(const char *) { not_implemented(); }
void command_port(const char *) { not_implemented(); }
void command_eprt(const char *) { not_implemented(); }
void command_pasv(const char *) { not_implemented(); }
void command_epsv(const char *) { not_implemented(); }
void command_rest(const char *) { not_implemented(); }
void command_stor(const char *) { not_implemented(); }
void command_appe(const char *) { not_implemented(); }
void command_retr(const char *) { not_implemented(); }
void command_list(const char *) { not_implemented(); }
void command_nlst(const char *) { not_implemented(); }
void command_mkd(const char *) { not_implemented(); }
void command_rnfr(const char *) { not_implemented(); }
void command_rnto(const char *) { not_implemented(); }
void command_stat(const char *) { not_implemented(); }
void command_mget(const char *) { not_implemented(); }
void command_mput(const char *) { not_implemented(); }
void command_admin_login(const char *) { not_implemented(); }

// Program entry of the multi-call program.
#include "libvx.h"

int main(int argc, char **argv)
{
    (void)argc;
    applet_name = "vorlix";
    static char vorlix_name[] = "vorlix";
    static char *empty_argv[] = {vorlix_name, nullptr};
    // A null argv[0] counts as "vorlix". Current kernels hand a program
    // started with an empty vector one empty string instead: the same.
    if (!argv[0])
        argv = empty_argv;
    else if (!argv[0][0])
        argv[0] = vorlix_name;
    const char *name = argv[0];
    if (name[0] == '-')
        name++;
    applet_name = vx_basename(name);
    run_applet_by_name(applet_name, argv);
    vx_error_msg_and_die("applet not found");
}

// Test driver for the line editor: reads lines until end of input and logs
// each result, with the buffer in hex, to the file named by argv[1]. An
// optional argv[2] is the command-completion path; LINEEDIT_MAX_LINES
// stops after that many lines.
#include "libvx.h"
#include "lineedit.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    applet_name = "lineedit";
    FILE *log = fopen(argv[1], "w");
    if (!log)
        return 2;
    line_input_t *st = new_line_input_t(LI_HISTORY | LI_TAB_COMPLETION | LI_PATH_LOOKUP);
    if (argc > 2)
        st->path_lookup = argv[2];
    const char *max = getenv("LINEEDIT_MAX_LINES");
    int left = max ? atoi(max) : -1;
    char buf[VX_LINE_MAX];
    while (left--) {
        int n = read_line_input("> ", buf, sizeof buf, st);
        fprintf(log, "%d ", n);
        for (const char *p = buf; *p; p++)
            fprintf(log, "%02x", (unsigned char)*p);
        fprintf(log, " errno=%d\n", n < 0 ? errno : 0);
        fflush(log);
        if (n < 0)
            break;
    }
    fclose(log);
    for (char *&line : st->history)
        free(line);
    free(st);
    return 0;
}

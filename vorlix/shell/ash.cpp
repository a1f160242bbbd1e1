// The shell applet: start-up, the option table and its parser, the command
// loop, the mail check and the exit path that runs the EXIT trap.
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "libvx.h"
#include "lineedit.h"
#include "shell/shell.h"

// Runs the shell from start-up to exit: ash_main reads the options, runs the profiles and the ENV
// file, then hands over to command_loop, which parses and evaluates one command at a time until
// shell_exit ends the process. Errors and interrupts come back by longjmp to the frame in
// ash_main, which resets the parser, input and redirections and resumes at the stage already
// reached. The option flags are shared with the set builtin, and options_changed must follow a
// change to them so that signals and job control keep up.
extern char **environ;

namespace ash {

// During start-up the value 2 means "not given", which lets ash_main tell an explicit +i or +m
// from silence. It turns the remaining 2s into 0 before options are applied.
char option_flags[NOPTS];
// Runs in step with option_flags and option_names, so one index must mean the same option in all
// three. The letter 0 belongs to an option reachable only through -o, since the parser stops at
// the NUL before looking a letter up.
const char option_letters[NOPTS] = {'e', 'f', 'I', 'i', 'm', 'n', 's', 'x', 'v', 'C', 'a', 'b', 'u', 0};
const char *const option_names[NOPTS] = {
    "errexit", "noglob", "ignoreeof", "interactive", "monitor", "noexec", "stdin",
    "xtrace", "verbose", "noclobber", "allexport", "notify", "nounset", "vi",
};

char *minusc;
int shell_level;
pid_t root_pid;
int login_flag;
// Set to 2 by a warning and halved before each command runs. An exit typed right after the warning
// still sees 1 and goes through; one ordinary command later it has dropped to 0 and the warning is
// given again.
static int stopped_warning;
static int mail_changed;
static time_t mail_times[10];

// The times on record may belong to other files once the list changes, so the next check only
// records new ones and prints nothing.
void mail_paths_changed(const char *) { mail_changed = 1; }

static void check_mail()
{
    const char *list = var_lookup("MAILPATH");
    if (!list)
        list = var_lookup("MAIL");
    if (!list)
        return;
    stack_mark m;
    stk_mark_push(&m);
    const char *p = list;
    for (int i = 0; i < 10; i++) {
        char *entry = path_next(&p, "");
        if (!entry)
            break;
        size_t len = strlen(entry);
        if (len && entry[len - 1] == '/')
            entry[--len] = '\0';
        // Empty entries use up no slot: the decrement cancels the loop's increment, so mail_times
        // stays indexed by the non-empty entries, ten at most.
        if (!*entry) {
            i--;
            if (!p)
                break;
            continue;
        }
        struct stat st;
        if (stat(entry, &st) < 0) {
            // A missing mailbox is recorded as 0, so its later creation shows up as a changed time
            // and is announced.
            mail_times[i] = 0;
        } else {
            if (!mail_changed && st.st_mtime != mail_times[i]) {
                const char *msg = path_option ? path_option : "you have mail";
                size_t ml = strcspn(msg, ":");
                flush_all();
                fprintf(stderr, "%.*s\n", (int)ml, msg);
            }
            mail_times[i] = st.st_mtime;
        }
        if (!p)
            break;
    }
    mail_changed = 0;
    stk_mark_pop(&m);
}

// Needs no return after sh_error, which leaves by a jump.
static int set_option_letter(int c, int value)
{
    for (int i = 0; i < NOPTS; i++) {
        if (option_letters[i] == c) {
            option_flags[i] = (char)value;
            return 0;
        }
    }
    sh_error("illegal option -%c", c);
}

// Consumes option words from builtin_args and leaves it at the first operand. Start-up passes 1,
// which also admits -c, -l and --login; the set builtin passes 0.
void parse_options(int command_line)
{
    if (command_line)
        minusc = nullptr;
    char *p;
    while ((p = *builtin_args) != nullptr) {
        int c = *p++;
        if (c != '-' && c != '+')
            break;
        builtin_args++;
        int val = c == '-';
        // A lone "-" or "--" ends the options. For set, "-" also turns tracing and verbose off,
        // and "--" with nothing after it clears the positional parameters; when words do follow,
        // set_cmd installs them.
        if (c == '-' && (*p == '\0' || (p[0] == '-' && p[1] == '\0'))) {
            if (!command_line) {
                if (*p == '\0') {
                    xflag = 0;
                    vflag = 0;
                } else if (!*builtin_args) {
                    char *none[1] = {nullptr};
                    set_positional(none);
                }
            }
            break;
        }
        while ((c = *p++) != '\0') {
            if (c == 'c' && command_line) {
                // Only a non-null marker for now. ash_main replaces it with the command text,
                // which is the first operand after all the option words.
                minusc = p - 1;
            } else if (c == 'o') {
                const char *name = *builtin_args;
                if (name) {
                    builtin_args++;
                    int i;
                    for (i = 0; i < NOPTS; i++)
                        if (strcmp(name, option_names[i]) == 0)
                            break;
                    if (i == NOPTS)
                        sh_error("illegal option -o %s", name);
                    option_flags[i] = (char)val;
                } else {
                    intr_off();
                    printf("Current option settings\n");
                    for (int i = 0; i < NOPTS; i++)
                        printf("%-16s%s\n", option_names[i], option_flags[i] ? "on" : "off");
                    intr_on();
                }
            } else if (command_line && c == 'l') {
                login_flag = 1;
            } else if (command_line && c == '-') {
                if (strcmp(p, "login") == 0)
                    login_flag = 1;
                break;
            } else {
                set_option_letter(c, val);
            }
        }
    }
}

void options_changed()
{
    // Starts at -1, a value iflag does not take, so the first call sets the three signals whatever
    // the mode.
    static int last_interactive = -1;
    if (iflag != last_interactive) {
        last_interactive = iflag;
        set_signal(SIGINT);
        set_signal(SIGQUIT);
        set_signal(SIGTERM);
    }
    set_job_control(mflag);
    viflag = 0;
}

// Returns 1 when it has just warned, which tells the caller to stay in the shell, and 0 when
// leaving may go ahead.
int stopped_jobs_warning()
{
    if (stopped_warning)
        return 0;
    if (!current_job_stopped())
        return 0;
    flush_all();
    full_write(2, "You have stopped jobs.\n", 23);
    stopped_warning = 2;
    return 1;
}

// Returns nonzero only when a pending skip carries SKIP_EVAL, which run_profile takes as an order
// to exit. The stack mark is taken anew for each command, so a parse tree lives no longer than its
// evaluation.
int command_loop(int top)
{
    int eofs = 0;
    for (;;) {
        stack_mark m;
        stk_mark_push(&m);
        if (job_control) {
            intr_off();
            show_jobs(stderr, SHOW_CHANGED);
            fflush(stderr);
            intr_on();
        }
        int interactive = iflag && top;
        if (interactive)
            check_mail();
        node *n = parse_next_command(interactive);
        if (n == END_OF_INPUT) {
            stk_mark_pop(&m);
            // A nested loop ends at its first end of input. The top loop gives up after 50 in a
            // row, so a terminal that keeps reporting end of file cannot hold it forever.
            if (!top || eofs >= 50)
                break;
            if (!stopped_jobs_warning()) {
                if (!Iflag)
                    break;
                flush_all();
                fprintf(stderr, "\nUse \"exit\" to leave shell.\n");
            }
            eofs++;
            // Go on reading the terminal: the next line may follow.
            clear_input_eof();
            continue;
        }
        if (!nflag) {
            if (stopped_warning)
                stopped_warning >>= 1;
            eofs = 0;
            eval_tree(n, 0);
        }
        stk_mark_pop(&m);
        if (skip_state) {
            int s = skip_state;
            // The skip is used up here, so a return inside a sourced file ends that file without
            // also stopping its caller.
            skip_state = 0;
            return s & SKIP_EVAL;
        }
    }
    return 0;
}

static void run_profile(const char *path)
{
    if (open_input_file(path, IN_PUSH | IN_NOFILE_OK) < 0)
        return;
    int skip = command_loop(0);
    pop_input_file();
    if (skip)
        shell_exit();
}

void shell_exit()
{
    // Volatile because it is read after the longjmp. It is saved before the trap runs, so the
    // trap's commands do not alter the final status unless the trap itself calls exit.
    volatile int status = exit_status;
    exc_frame frame;
    if (setjmp(frame.loc)) {
        if (exception_kind == EXC_EXIT)
            status = exit_status;
        goto out;
    }
    exc_handler = &frame;
    if (char *p = trap_actions[0]) {
        // Cleared before it runs, so an exit inside the trap cannot start the same trap again.
        trap_actions[0] = nullptr;
        eval_string(p, 0);
        free(p);
    }
out:
    fflush(stdout);
    fflush(stderr);
    set_job_control(0);
    // _exit does not flush stdio, hence the two explicit flushes above. The mask keeps the low
    // byte: a status of 256 ends as 0.
    _exit(status & 0xff);
}

}  // namespace ash

using namespace ash;

int ash_main(int argc, char **argv)
{
    // These are static so that they keep their values across the longjmp; stage then names the
    // start-up step to resume after.
    static exc_frame top;
    static stack_mark base_mark;
    static volatile int stage;
    (void)argc;
    root_pid = getpid();
    stage = 0;
    if (setjmp(top.loc)) {
        int kind = exception_kind;
        skip_state = 0;
        loop_depth = 0;
        reset_input();
        parser_reset();
        clear_redirs(0);
        cmd_env = nullptr;
        // Never resume (or leave) with the terminal still raw.
        line_input_restore_terminal();
        if (kind == EXC_ERROR)
            exit_status = 2;
        // Only an interactive top-level shell survives an error, and only once start-up has got
        // past the options.
        if (kind == EXC_EXIT || stage == 0 || !iflag || shell_level > 0)
            shell_exit();
        if (kind == EXC_INT)
            full_write(2, "\n", 1);
        // Popping and pushing again frees what the abandoned command had allocated and leaves a
        // fresh mark for the next failure.
        stk_mark_pop(&base_mark);
        stk_mark_push(&base_mark);
        intr_force_on();
        exc_handler = &top;
        if (stage == 1)
            goto state1;
        if (stage == 2)
            goto state2;
        if (stage == 3)
            goto state3;
        goto state4;
    }
    exc_handler = &top;
    init_signals();
    init_vars(environ);
    init_cwd();
    stk_mark_push(&base_mark);

    arg0 = argv[0];
    memset(option_flags, 2, sizeof(option_flags));
    builtin_args = argv + 1;
    parse_options(1);
    {
        char **ap = builtin_args;
        if (!*ap) {
            if (minusc)
                sh_error("%s requires an argument", "-c");
            sflag = 1;
        }
        // Interactive mode is assumed only when -i and +i were both absent, commands come from
        // standard input, and both input and output are terminals.
        if (iflag == 2 && sflag == 1 && isatty(0) && isatty(1))
            iflag = 1;
        if (mflag == 2)
            mflag = iflag;
        for (auto &o : option_flags)
            if (o == 2)
                o = 0;
        if (minusc) {
            // With -c 'cmd' name x, the text is cmd, arg0 becomes name, and x is the first
            // positional parameter.
            minusc = *ap++;
            if (*ap) {
                arg0 = *ap++;
                command_name = arg0;
            }
        } else if (!sflag) {
            open_input_file(*ap, 0);
            arg0 = *ap++;
            command_name = arg0;
        }
        // The array points into argv, so its strings must not be freed.
        params.owned = 0;
        params.array = ap;
        params.count = 0;
        while (ap[params.count])
            params.count++;
        params.opt_index = 1;
        params.opt_offset = -1;
        options_changed();
    }
    if (argv[0] && argv[0][0] == '-')
        login_flag = 1;
    if (login_flag) {
        stage = 1;
        run_profile("/etc/profile");
    state1:
        stage = 2;
        // The profile in the home directory, never one in the working
        // directory (which may be storage anybody can write to).
        const char *home = var_lookup("HOME");
        if (home && *home)
            run_profile(fmt_stk("%s/.profile", home));
    }
state2:
    stage = 3;
    // A shell running with other ids than its user's ignores ENV.
    if (iflag && getuid() == geteuid() && getgid() == getegid()) {
        const char *env = var_lookup("ENV");
        if (env && *env)
            run_profile(env);
    }
state3:
    stage = 4;
    if (minusc) {
        // With -n the command is only parsed.
        eval_string(minusc, 0);
    }
    // With both -c and -s the shell goes on to read standard input after the command. A failure at
    // this stage also resumes here, without running the -c text again.
    if (sflag || !minusc) {
    state4:
        command_loop(1);
    }
    shell_exit();
}

// libFuzzer harness for the shell parser: input text to parse trees or a
// syntax error, command after command, never evaluated.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libvx.h"
#include "shell/shell.h"

using namespace ash;

// The kill builtin is never run here.
int kill_main_inprocess(int, char **) { return 0; }

static bool started;

static void start_shell()
{
    static char *no_env[] = {nullptr};
    static exc_frame top;
    if (setjmp(top.loc))
        abort();
    exc_handler = &top;
    init_vars(no_env);
    static char *no_args[] = {nullptr};
    params.array = no_args;
    arg0 = const_cast<char *>("sh");
    started = true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!started)
        start_shell();
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    // Keep error messages off the fuzzer's output.
    static int devnull = -1;
    if (devnull < 0)
        devnull = open("/dev/null", O_WRONLY);
    int saved_err = dup(2);
    dup2(devnull, 2);

    exc_frame *saved = exc_handler;
    exc_frame frame;
    stack_mark m;
    stk_mark_push(&m);
    push_input_string(text);
    if (setjmp(frame.loc) == 0) {
        exc_handler = &frame;
        for (int i = 0; i < 10000; i++) {
            stack_mark cm;
            stk_mark_push(&cm);
            node *n = parse_next_command(0);
            if (n == END_OF_INPUT) {
                stk_mark_pop(&cm);
                break;
            }
            if (n)
                render_command_text(n);
            stk_mark_pop(&cm);
        }
    }
    exc_handler = saved;
    suppress_int = 0;
    parser_reset();
    reset_input();
    stk_mark_pop(&m);
    remove_all_aliases();
    dup2(saved_err, 2);
    close(saved_err);
    free(text);
    return 0;
}

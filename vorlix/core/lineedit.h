// Interactive line editing for the shell: in-place editing, cursor keys, a
// small history and Tab completion of command and file names.
#pragma once

#include <csignal>

enum : int {
    LI_HISTORY = 1,
    LI_TAB_COMPLETION = 4,
    LI_PATH_LOOKUP = 0x20,
};

constexpr int MAX_HISTORY_LINES = 15;
constexpr int VX_LINE_MAX = 1024;  // the longest buffer the editor fills

// Created once with new_line_input_t and kept for the whole shell run.
struct line_input_t {
    int flags;
    const char *path_lookup;  // PATH-style list for command completion
    int cnt_history;
    int cur_history;
    char *history[MAX_HISTORY_LINES + 1];  // the last slot is scratch
};

line_input_t *new_line_input_t(int flags);

// Reads one line with the prompt into buffer (size at most VX_LINE_MAX).
// Returns the byte count (the line and its newline), 0 for Ctrl-C (the
// buffer is empty), -1 at end of input (errno 0) or on a read error. The
// buffer is always NUL-terminated.
int read_line_input(const char *prompt, char *buffer, int size, line_input_t *st);

// A flag that a signal handler of the caller sets when the line in
// progress is to be abandoned: a signal that interrupts the wait for a key
// then ends the call (-1, errno EINTR) with the terminal restored.
void line_input_set_cancel_flag(volatile sig_atomic_t *flag);

// Puts the terminal back into the modes it had when read_line_input
// started, if a call is in progress. For a caller that leaves the editor
// by a non-local jump (the shell's recovery after an interrupt).
void line_input_restore_terminal();

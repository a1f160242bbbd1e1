// Interactive line editing. Screen output goes to standard output through
// stdio; keys are read byte by byte from descriptor 0. The terminal is raw
// only while a line is being read.
#include "lineedit.h"

#include "libvx.h"

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>

namespace {

// Per-call editing state: plain data, zeroed at the start of each call.
struct edit_state {
    line_input_t *st;
    char *command;  // the caller's buffer
    // Index into command, from 0 to len between keys. input_delete moves it to len + 1 for a
    // moment while it blanks the old last column.
    int cursor;
    int len;
    int maxsize;  // the longest line: caller's size minus newline and NUL
    const char *prompt;
    int prompt_len;
    int width;
    int x, y;  // cursor column, and row relative to the prompt row
    char **matches;
    int num_matches;
    // Set by complete and cleared by other keys, so it tells a second Tab in a row from a first
    // one.
    bool last_was_tab;
};

// Stands in when the caller passes no state. Its flags are zero, so history and completion are
// off.
line_input_t no_state;
edit_state *E;  // the call in progress, for the window-size handler
struct termios initial_settings;
// True between the switch to raw mode and the restore, so that initial_settings is applied only
// when there is something to undo.
bool terminal_is_raw;
volatile sig_atomic_t winch_pending;
volatile sig_atomic_t *cancel_flag;
struct sigaction previous_winch;

void beep()
{
    vx_putchar(7);
}

// Puts the character under the cursor (a space past the end) and advances.
void put_cur()
{
    int c = E->cursor < E->len ? (unsigned char)E->command[E->cursor] : ' ';
    vx_putchar(c);
    E->cursor++;
    E->x++;
    if (E->x >= E->width) {
        // Make the terminal wrap now: print the next character and step back.
        E->y++;
        E->x = 0;
        int next = E->cursor < E->len ? (unsigned char)E->command[E->cursor] : ' ';
        vx_putchar(next);
        vx_putchar('\b');
    }
}

// Moves the cursor left by n characters, at most to the start of the line, and keeps the index,
// the column and the row in step with the screen.
void input_backward(unsigned n)
{
    if (n > (unsigned)E->cursor)
        n = E->cursor;
    if (n == 0)
        return;
    E->cursor -= n;
    if ((int)n <= E->x) {
        E->x -= n;
        // Up to four backspaces are no longer than the four-byte escape sequence.
        if (n <= 4) {
            while (n--)
                vx_putchar('\b');
        } else {
            printf("\033[%uD", n);
        }
        return;
    }
    // Back across row boundaries. The number of rows is rounded up, so a
    // distance that is a whole number of rows stays on the right row.
    int w = E->width;
    // r is what remains after reaching column 0. With width 80, x 5 and n 10, r is 5, lines is 84
    // / 80 = 1 and the new column is 80 - 5 = 75. With r 80, lines is 159 / 80 = 1 and the column
    // is 0.
    int r = n - E->x;
    int lines = (r + w - 1) / w;
    E->y -= lines;
    E->x = w * lines - r;
    printf("\r\033[%dA", lines);
    if (E->x > 0)  // a zero count would still move one column
        printf("\033[%dC", E->x);
}

// Prints from the cursor to the end. After a change to command this also repaints the tail, which
// is how inserting and deleting update the screen.
void input_end()
{
    while (E->cursor < E->len)
        put_cur();
}

// Starts the bookkeeping afresh at row 0. The column count takes one column per byte of the
// prompt.
void put_prompt()
{
    fputs(E->prompt, stdout);
    E->x = E->prompt_len;
    E->y = 0;
    E->cursor = 0;
}

// rows_up is the distance from the cursor's present row to the prompt row, back the distance from
// the end of the line to the wanted cursor. The erase comes after the text, to remove what a
// longer old line left behind it. Zero rows are skipped, since a zero count would still move up
// one.
void redraw(int rows_up, int back)
{
    if (rows_up > 0)
        printf("\033[%dA", rows_up);
    vx_putchar('\r');
    put_prompt();
    input_end();
    fputs("\033[J", stdout);
    input_backward(back);
}

// Example: in "abcd" with the cursor at 1 the move gives "acd", input_end prints "cd", a space
// covers the old "d" and the cursor, now at 4, goes back 3.
void input_delete()
{
    if (E->cursor >= E->len)
        return;
    int pos = E->cursor;
    // The count, with the old len, takes the NUL along.
    memmove(E->command + pos, E->command + pos + 1, E->len - pos);
    E->len--;
    input_end();
    put_cur();  // a space over the old last column
    input_backward(E->cursor - pos);
}

void input_backspace()
{
    if (E->cursor > 0) {
        input_backward(1);
        input_delete();
    }
}

// Moves right by printing the character again, so put_cur handles the end of a row.
void input_forward()
{
    if (E->cursor < E->len)
        put_cur();
}

// A character that would exceed maxsize is dropped without a sound.
void insert_char(int c)
{
    if (E->len >= E->maxsize)
        return;
    E->len++;
    if (E->cursor == E->len - 1) {
        E->command[E->cursor] = char(c);
        E->command[E->len] = '\0';
        put_cur();
    } else {
        int pos = E->cursor;
        // len is already raised, so the count covers the tail and its NUL. Inserting "b" into "ac"
        // at 1 moves two bytes, prints "bc" up to index 3 and goes back 3 - 1 - 1 = 1, which
        // leaves the cursor after the "b".
        memmove(E->command + pos + 1, E->command + pos, E->len - pos);
        E->command[pos] = char(c);
        input_end();
        input_backward(E->cursor - pos - 1);
    }
}

// Changes the buffer and len, not the cursor or the screen, so a redraw must follow. Null, as an
// unused history slot may be, counts as an empty line.
void set_line(const char *text)
{
    safe_strncpy(E->command, text ? text : "", E->maxsize + 1);
    E->len = strlen(E->command);
}

// ---- History --------------------------------------------------------------

void save_history_slot()
{
    line_input_t *st = E->st;
    char *&slot = st->history[st->cur_history];
    // An emptied line does not overwrite a stored one. An unset slot gets a string even when the
    // line is empty.
    if (E->len > 0 || !slot) {
        free(slot);
        slot = xstrdup(E->command);
    }
}

// Slot cnt_history holds the unfinished new line while older ones are viewed, so history_next can
// bring it back. The line on screen is stored before the index moves, so edits to a recalled line
// are kept too.
void history_prev()
{
    line_input_t *st = E->st;
    if (st->cur_history > 0) {
        save_history_slot();
        st->cur_history--;
        set_line(st->history[st->cur_history]);
        // set_line left E->y alone, so it still gives the row of the old cursor, from which the
        // redraw must climb.
        redraw(E->y, 0);
    } else {
        beep();
    }
}

void history_next()
{
    line_input_t *st = E->st;
    if (st->cur_history < st->cnt_history) {
        save_history_slot();
        st->cur_history++;
        set_line(st->history[st->cur_history]);
        redraw(E->y, 0);
    } else {
        beep();
    }
}

void remember_in_history(const char *line)
{
    line_input_t *st = E->st;
    // Drops the unfinished line kept in this slot; the finished one takes its place.
    free(st->history[st->cnt_history]);
    st->history[st->cnt_history] = nullptr;
    if (st->cnt_history >= MAX_HISTORY_LINES) {
        free(st->history[0]);
        // The last slot still holds a pointer that now also sits one slot lower. It is overwritten
        // below without a free, which would release a live entry.
        memmove(st->history, st->history + 1, (MAX_HISTORY_LINES - 1) * sizeof(char *));
        st->cnt_history = MAX_HISTORY_LINES - 1;
    }
    st->history[st->cnt_history++] = xstrdup(line);
    // The slot after the newest entry is kept null, so the array needs MAX_HISTORY_LINES + 1
    // elements.
    st->history[st->cnt_history] = nullptr;
    st->cur_history = st->cnt_history;
}

// ---- Completion -----------------------------------------------------------

enum class complete_mode { command, directory, file };

struct qchar {
    unsigned char c;
    bool quoted;
    bool is_quote;  // an unquoted quote character itself
    // An escaped character carries the position of its backslash, so replacing the word also
    // replaces the backslash.
    int pos;        // its position in the line
};

void free_matches()
{
    for (int i = 0; i < E->num_matches; i++)
        free(E->matches[i]);
    free(E->matches);
    // A null pointer and a zero count let add_match start a new array and make a repeated call
    // free nothing.
    E->matches = nullptr;
    E->num_matches = 0;
}

// Takes over m; free_matches releases it later.
void add_match(char *m)
{
    E->matches = (char **)xrealloc(E->matches, (E->num_matches + 1) * sizeof(char *));
    E->matches[E->num_matches++] = m;
}

bool is_sep_char(unsigned char c)
{
    return c == ';' || c == '&' || c == '|';
}

// Collects candidates from one directory.
void scan_directory(const char *dir, const char *prefix_text, const char *component, complete_mode mode)
{
    DIR *d = opendir(dir[0] ? dir : ".");
    if (!d)
        return;
    size_t clen = strlen(component);
    while (struct dirent *de = readdir(d)) {
        const char *name = de->d_name;
        if (strncmp(name, component, clen) != 0)
            continue;
        // Hidden names are offered only once the typed component starts with a dot.
        if (clen == 0 && name[0] == '.')
            continue;
        char *path = concat_path_file(dir[0] ? dir : ".", name);
        struct stat sb;
        // stat follows links, so a link to a directory counts as a directory and a dangling link
        // is left out.
        bool ok = stat(path, &sb) == 0;
        free(path);
        if (!ok)
            continue;
        bool is_dir = S_ISDIR(sb.st_mode);
        if (mode == complete_mode::directory && !is_dir)
            continue;
        // The typed directory part is put in front, because the candidate replaces the whole word
        // and not just its last component.
        add_match(xasprintf("%s%s%s", prefix_text, name, is_dir ? "/" : ""));
    }
    closedir(d);
}

// qsort passes pointers to the elements, which are themselves char pointers, hence the double
// indirection.
int compare_strings(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

// The insertion text with backslashes before special characters.
char *escape_for_line(const char *s, size_t n)
{
    static const char special[] = " `\"#$%^&*()=+{}[]:;'|\\<>";
    // Room for a backslash before every character, plus the NUL.
    char *out = (char *)xmalloc(2 * n + 2);
    char *p = out;
    for (size_t i = 0; i < n; i++) {
        // strchr also finds the terminating NUL of its string, so a zero byte has to be ruled out.
        if (strchr(special, s[i]) && s[i])
            *p++ = '\\';
        *p++ = s[i];
    }
    *p = '\0';
    return out;
}

void list_matches_in_columns()
{
    int longest = 0;
    for (int i = 0; i < E->num_matches; i++) {
        int l = strlen(E->matches[i]);
        if (l > longest)
            longest = l;
    }
    int colwidth = longest + 2;
    int cols = E->width / colwidth;
    if (cols < 1)
        cols = 1;
    // Names run down the columns. Seven matches in 3 columns need 7 / 3 + 1 = 3 rows, and the
    // first row shows matches 0, 3 and 6.
    int rows = E->num_matches / cols + (E->num_matches % cols ? 1 : 0);
    for (int row = 0; row < rows; row++) {
        for (int col = 0; col < cols; col++) {
            int i = col * rows + row;
            if (i >= E->num_matches)
                break;
            // True when the next column has no entry in this row. With 7 matches and 3 rows, row 1
            // ends at match 4, since 2 * 3 + 1 = 7.
            bool last = (col + 1) * rows + row >= E->num_matches;
            if (last)
                printf("%s\n", E->matches[i]);
            else
                printf("%-*s", colwidth, E->matches[i]);
        }
    }
}

// The first Tab collects the candidates and inserts what they share; a second Tab lists the
// candidates kept from the first. The work goes from quoting to the command's start, the mode, the
// word, the candidates and at last the replacement.
void complete()
{
    if (E->last_was_tab) {
        if (E->num_matches > 0) {
            int saved_cursor = E->cursor;
            input_end();
            vx_putchar('\n');
            list_matches_in_columns();
            // The list has left the cursor on a fresh row, so the prompt is printed there and
            // nothing is climbed.
            redraw(0, E->len - saved_cursor);
        }
        return;
    }
    E->last_was_tab = true;
    free_matches();

    // The line up to the cursor, with quoting recorded per character.
    static qchar text[VX_LINE_MAX + 1];
    int n = 0;
    char quote = 0;
    for (int i = 0; i < E->cursor; i++) {
        unsigned char c = E->command[i];
        if (c == '\\' && i + 1 < E->cursor) {
            // The backslash and the character after it become one quoted entry, so an escaped
            // space does not end a word.
            text[n++] = {(unsigned char)E->command[i + 1], true, false, i};
            i++;
        } else if (quote) {
            if (c == (unsigned char)quote) {
                quote = 0;
                text[n++] = {c, false, true, i};
            } else {
                text[n++] = {c, c != '$', false, i};
            }
        } else if (c == '\'' || c == '"') {
            quote = char(c);
            text[n++] = {c, false, true, i};
        } else {
            text[n++] = {c, false, false, i};
        }
    }

    // Cut at command separators, backquotes and brackets.
    int start = 0;
    for (int i = 0; i < n; i++) {
        const qchar &q = text[i];
        if (q.quoted || q.is_quote)
            continue;
        if (is_sep_char(q.c)) {
            // The second character of ">&", "<&" or ">|" belongs to a redirection and does not
            // start a new command.
            bool redirect = i > 0 && !text[i - 1].quoted &&
                            ((q.c == '&' && (text[i - 1].c == '>' || text[i - 1].c == '<')) ||
                             (q.c == '|' && text[i - 1].c == '>'));
            if (!redirect)
                start = i + 1;
        } else if (q.c == '`') {
            int close = -1;
            for (int j = i + 1; j < n; j++)
                if (text[j].c == '`' && !text[j].quoted) {
                    close = j;
                    break;
                }
            // An unclosed backquote starts a command of its own, which is the one to complete.
            if (close < 0) {
                start = i + 1;
            } else {
                // A closed pair is cut out with its contents. In "a `b` c", i is 2 and close is 4,
                // so 2 entries move down and n falls from 7 to 4. Each entry keeps its pos, which
                // still refers to the real line, and i steps back to look at the entry moved into
                // its place.
                memmove(text + i, text + close + 1, (n - close - 1) * sizeof(qchar));
                n -= close + 1 - i;
                i--;
            }
        } else if (q.c == '(' || q.c == '{' || q.c == ')' || q.c == '}') {
            start = i + 1;
        }
    }
    while (start < n && text[start].c == ' ' && !text[start].quoted)
        start++;

    // The mode, from what follows the first word.
    complete_mode mode = complete_mode::command;
    // The first unquoted space or redirection decides: "ls" stays a command, "ls fo" and "ls>fo"
    // ask for a file, "cd fo" for a directory.
    for (int i = start; i < n; i++) {
        if (text[i].quoted)
            continue;
        if (text[i].c == ' ') {
            bool cd = n - start >= 2 && text[start].c == 'c' && text[start + 1].c == 'd';
            mode = cd ? complete_mode::directory : complete_mode::file;
            break;
        }
        if (text[i].c == '<' || text[i].c == '>') {
            mode = complete_mode::file;
            break;
        }
    }

    // The word: after the last unquoted space, <, >, | or &.
    int wstart = start;
    for (int i = start; i < n; i++)
        if (!text[i].quoted && strchr(" <>|&", text[i].c))
            wstart = i + 1;
    // Taken before the opening quote is skipped, so the quote is replaced too and the insertion
    // relies on backslashes instead. An empty word covers nothing and starts at the cursor.
    int covered_from = wstart < n ? text[wstart].pos : E->cursor;
    while (wstart < n && text[wstart].is_quote)
        wstart++;
    static char word[VX_LINE_MAX + 1];
    int wl = 0;
    for (int i = wstart; i < n; i++)
        if (!text[i].is_quote)
            word[wl++] = char(text[i].c);
    word[wl] = '\0';
    const char *w = word;
    while (w[0] == '/' && (w[1] == '/' || w[1] == '~'))
        w++;

    // Candidates.
    const char *slash = strrchr(w, '/');
    if (slash) {
        static char dir[VX_LINE_MAX + 1];
        // The slash is included: "src/ma" gives the directory "src/" and the component "ma".
        int dl = slash - w + 1;
        memcpy(dir, w, dl);
        dir[dl] = '\0';
        scan_directory(dir, dir, slash + 1, mode);
    } else if (mode == complete_mode::command) {
        const char *path = (E->st->flags & LI_PATH_LOOKUP) && E->st->path_lookup ? E->st->path_lookup : getenv("PATH");
        if (!path || !path[0] || strcmp(path, ":") == 0)
            path = ".";
        char *copy = xstrdup(path);
        // Splits the copy in place at the colons; an empty entry means the current directory.
        for (char *p = copy, *next; p; p = next) {
            next = strchr(p, ':');
            if (next)
                *next++ = '\0';
            scan_directory(p[0] ? p : ".", "", w, mode);
        }
        free(copy);
    } else {
        scan_directory(".", "", w, mode);
    }
    if (E->num_matches > 1) {
        qsort(E->matches, E->num_matches, sizeof(char *), compare_strings);
        int out = 1;
        // Works because the list is sorted, so equal names are neighbours; a command found in two
        // PATH directories is listed once.
        for (int i = 1; i < E->num_matches; i++) {
            if (strcmp(E->matches[i], E->matches[out - 1]) == 0)
                free(E->matches[i]);
            else
                E->matches[out++] = E->matches[i];
        }
        E->num_matches = out;
    }
    // last_was_tab stays set, so a second Tab finds no matches and returns in silence.
    if (E->num_matches == 0) {
        beep();
        return;
    }

    char *insertion;
    if (E->num_matches == 1) {
        const char *m = E->matches[0];
        size_t ml = strlen(m);
        char *esc = escape_for_line(m, ml);
        // No space follows a directory, so the path can be typed on.
        insertion = m[ml - 1] == '/' ? esc : xasprintf("%s ", esc);
        if (insertion != esc)
            free(esc);
        // The word is complete, so the next Tab starts a new search, for example inside the
        // directory just inserted.
        E->last_was_tab = false;
    } else {
        beep();
        size_t common = strlen(E->matches[0]);
        // Shortens the common length match by match: "main.c" and "main.h" leave 5, for "main.".
        for (int i = 1; i < E->num_matches; i++) {
            size_t k = 0;
            while (k < common && E->matches[i][k] == E->matches[0][k])
                k++;
            common = k;
        }
        // Nothing can be inserted, but the matches remain for the second Tab to list.
        if (common == 0)
            return;
        insertion = escape_for_line(E->matches[0], common);
    }

    // In "ls ma" with the cursor at 5 and the word at 3, covered is 2 and before is 3. The
    // insertion "main.c " has 7 characters, so the new length is 10 and the redraw goes back 10 -
    // (3 + 7) = 0.
    int covered = E->cursor - covered_from;
    int ins_len = strlen(insertion);
    // If the result would not fit, the line stays as it was.
    if (E->len - covered + ins_len <= VX_LINE_MAX && E->len - covered + ins_len <= E->maxsize) {
        static char rebuilt[2 * VX_LINE_MAX + 2];
        int before = E->cursor - covered;
        snprintf(rebuilt, sizeof rebuilt, "%.*s%s%s", before, E->command, insertion, E->command + E->cursor);
        input_backward(covered);
        int rows_up = E->y;
        set_line(rebuilt);
        // Redraw from the prompt with the cursor after the insertion.
        redraw(rows_up, E->len - (before + ins_len));
    }
    free(insertion);
}

// ---- Terminal and window size ----------------------------------------------

void handle_winch(int)
{
    // Just sets a flag, because printing through stdio is not allowed in a signal handler.
    winch_pending = 1;
}

void update_width(bool redraw_line)
{
    int w = 80;
    get_terminal_width_height(0, &w, nullptr);
    E->width = w;
    if (redraw_line) {
        // A narrower terminal may have wrapped the text anew. With a prompt of 2, the cursor at 98
        // and a new width of 50, it is 100 / 50 = 2 rows down though y may still say 0, so the
        // larger value is used. The width is at least 2, so the division holds.
        int rows = (E->cursor + E->prompt_len) / E->width;
        redraw(rows > E->y ? rows : E->y, E->len - E->cursor);
        fflush(stdout);
    }
}

// Reads one byte; a window-size change while waiting redraws the line.
// SIGWINCH and SIGINT are blocked during the call except inside ppoll, so
// one that arrives just before the wait is not missed.
sigset_t wait_mask;

// Returns 1 for a byte and -1 for end of input, an error or a cancel.
int read_key_byte(unsigned char *c)
{
    for (;;) {
        if (winch_pending) {
            winch_pending = 0;
            update_width(true);
        }
        struct pollfd pfd = {0, POLLIN, 0};
        if (ppoll(&pfd, 1, nullptr, &wait_mask) < 0) {
            if (errno != EINTR)
                return -1;
            if (cancel_flag && *cancel_flag)
                return -1;  // errno stays EINTR
            continue;
        }
        ssize_t r = safe_read(0, c, 1);
        return r == 1 ? 1 : -1;
    }
}

// Plain reading when input is no terminal: unbuffered, up to the newline,
// so nothing meant for a later reader of the descriptor is taken.
int read_plain(const char *prompt, char *buffer, int size)
{
    fputs(prompt, stdout);
    fflush(stdout);
    int n = 0;
    // Keeps one byte for the NUL, so size must be at least 1. A longer line is left in the
    // descriptor for the next call.
    while (n < size - 1) {
        char c;
        ssize_t r = safe_read(0, &c, 1);
        if (r <= 0)
            break;
        buffer[n++] = c;
        if (c == '\n')
            break;
    }
    buffer[n] = '\0';
    return n == 0 ? -1 : n;
}

}  // namespace

// The memory is zeroed because the history code relies on unset slots being null.
line_input_t *new_line_input_t(int flags)
{
    line_input_t *st = (line_input_t *)xzalloc(sizeof(line_input_t));
    st->flags = flags;
    return st;
}

// Keeps the pointer, so the flag must outlive later calls. It is looked at when a signal
// interrupts the wait, and a nonzero value ends the line with errno EINTR.
void line_input_set_cancel_flag(volatile sig_atomic_t *flag)
{
    cancel_flag = flag;
}

void line_input_restore_terminal()
{
    if (terminal_is_raw) {
        tcsetattr(0, TCSANOW, &initial_settings);
        terminal_is_raw = false;
    }
}

// Returns the length including the newline after Enter, 0 after Ctrl-C and -1 at the end of input
// or on an error. size must be at least 2, for the newline and the NUL.
int read_line_input(const char *prompt, char *buffer, int size, line_input_t *st)
{
    if (size > VX_LINE_MAX)
        size = VX_LINE_MAX;
    struct termios raw;
    // Also taken when the terminal has echo switched off, as the editor would otherwise show what
    // is typed.
    if (tcgetattr(0, &initial_settings) < 0 || !(initial_settings.c_lflag & ECHO))
        return read_plain(prompt, buffer, size);
    // Keys are awaited with poll, so a non-blocking terminal would never
    // report EAGAIN to the caller (who clears the flag): report it now.
    int fl = fcntl(0, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) {
        buffer[0] = '\0';
        errno = EAGAIN;
        return -1;
    }

    edit_state state;
    memset(&state, 0, sizeof(state));
    E = &state;
    state.st = st ? st : &no_state;
    state.command = buffer;
    state.maxsize = size - 2;
    state.prompt = prompt;
    state.prompt_len = strlen(prompt);
    state.width = 80;
    buffer[0] = '\0';

    raw = initial_settings;
    // Without ISIG, Ctrl-C arrives as byte 3 and is handled in the loop. The output flags stay as
    // they are, so a newline is still translated as before.
    raw.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VINTR] = _POSIX_VDISABLE;
    tcsetattr(0, TCSANOW, &raw);
    terminal_is_raw = true;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handle_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // interrupt the read so the loop can redraw
    winch_pending = 0;
    // SIGINT too, when the caller takes it: an interrupt that comes while
    // a key is handled must end the next wait, not wait for another key.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGWINCH);
    sigaddset(&block, SIGINT);
    // The signals are blocked before the handler is installed and the width is read, so a resize
    // after this point stays pending until the first wait.
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    wait_mask = old_mask;
    sigdelset(&wait_mask, SIGWINCH);
    // SIGINT is let through during the wait only if the caller had not blocked it.
    if (!sigismember(&old_mask, SIGINT))
        sigdelset(&wait_mask, SIGINT);
    sigaction(SIGWINCH, &sa, &previous_winch);
    update_width(false);
    put_prompt();

    int result = -1;
    bool done = false;
    while (!done) {
        // Screen output sits in the stdio buffer and must be shown before the wait for a key.
        fflush(stdout);
        unsigned char c;
        if (read_key_byte(&c) < 0)
            break;
        if (c != '\t')
            state.last_was_tab = false;
        switch (c) {
        case '\n':
        case '\r':
            input_end();
            // At column 0 the line has just filled its row and put_cur has already wrapped, so a
            // newline would leave an empty row.
            if (state.x != 0)
                vx_putchar('\n');
            result = 1;
            done = true;
            break;
        case 3:  // Ctrl-C
            input_end();
            if (state.x != 0)
                vx_putchar('\n');
            // A zero length also keeps the dropped line out of the history.
            state.len = 0;
            buffer[0] = '\0';
            result = 0;
            done = true;
            break;
        case 4:  // Ctrl-D
            if (state.len == 0) {
                // Tells the caller that -1 means the end of input and not an error.
                errno = 0;
                result = -1;
                done = true;
            } else {
                input_delete();
            }
            break;
        case 8:
        case 127:
            input_backspace();
            break;
        case '\t':
            if (state.st->flags & LI_TAB_COMPLETION)
                complete();
            break;
        case 16:  // Ctrl-P
            if (state.st->flags & LI_HISTORY)
                history_prev();
            break;
        case 14:  // Ctrl-N
            if (state.st->flags & LI_HISTORY)
                history_next();
            break;
        case 23:  // Ctrl-W
            // Blanks before the cursor go first, then the word: "ls foo  " becomes "ls ".
            while (state.cursor > 0 && isspace((unsigned char)buffer[state.cursor - 1]))
                input_backspace();
            while (state.cursor > 0 && !isspace((unsigned char)buffer[state.cursor - 1]))
                input_backspace();
            break;
        case 27: {  // escape sequences
            unsigned char c1, c2, c3;
            if (read_key_byte(&c1) < 0) {
                done = true;
                break;
            }
            if (c1 == '\t') {
                if (state.st->flags & LI_TAB_COMPLETION)
                    complete();
                break;
            }
            // Terminals send cursor keys with "[" or, in application mode, with "O".
            if (c1 != '[' && c1 != 'O') {
                beep();
                break;
            }
            if (read_key_byte(&c2) < 0) {
                done = true;
                break;
            }
            if (c2 >= '1' && c2 <= '9') {
                if (read_key_byte(&c3) < 0) {
                    done = true;
                    break;
                }
                if (c3 != '~') {
                    beep();
                    break;
                }
                switch (c2) {
                case '1':
                case '7':
                    input_backward(state.cursor);
                    break;
                case '4':
                case '8':
                    input_end();
                    break;
                case '3':
                    input_delete();
                    break;
                default:
                    beep();
                }
                break;
            }
            switch (c2) {
            case 'A':
                if (state.st->flags & LI_HISTORY)
                    history_prev();
                break;
            case 'B':
                if (state.st->flags & LI_HISTORY)
                    history_next();
                break;
            case 'C':
                input_forward();
                break;
            case 'D':
                input_backward(1);
                break;
            case 'H':
                input_backward(state.cursor);
                break;
            case 'F':
                input_end();
                break;
            default:
                beep();
            }
            break;
        }
        default:
            if ((c >= 32 && c <= 126) || (c >= 128 && c != 155))
                insert_char(c);
            break;
        }
    }

    int end_errno = errno;  // why the line ended, for the caller
    // Must come before the newline is added, so that recalled lines do not contain one.
    if (state.len > 0 && (state.st->flags & LI_HISTORY))
        remember_in_history(buffer);
    if (result > 0) {
        buffer[state.len] = '\n';
        buffer[state.len + 1] = '\0';
        // An empty line gives 1 and "ls" gives 3, so Enter cannot be confused with the 0 of
        // Ctrl-C.
        result = state.len + 1;
    }
    free_matches();
    line_input_restore_terminal();
    // The caller's handler is back before the mask is, so a resize still pending goes to the
    // caller.
    sigaction(SIGWINCH, &previous_winch, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    fflush(stdout);
    // state is about to go out of scope, so the pointer must not outlive it.
    E = nullptr;
    errno = end_errno;
    return result;
}

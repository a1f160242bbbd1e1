// Input sources: a stack of levels (standard input or the script at the
// bottom, dot files, eval strings, backquote texts above it), texts pushed in
// front of a level (alias values), and the alias table.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "libvx.h"
#include "lineedit.h"
#include "shell/shell.h"

namespace ash {

// Full size of a level's buffer. read_buffer() asks for one or two bytes less, so its requests
// stop short of the end.
constexpr int BUF_SIZE = 4097;
// Goes into both counters when read_buffer() brings nothing. clear_input_eof() looks for it before
// it lets reading start again.
constexpr int EOF_NLEFT = -99;

// Remembers where reading stood when a text was pushed in front, so that popping it resumes at the
// same character. ap is null when the text does not come from an alias.
struct pushed_text {
    pushed_text *prev;
    char *saved_ptr;
    int saved_nleft;
    alias_rec *ap;
};

// A string level has a null buf and an fd of -1. The counters, ptr and line kept here are stale
// while the level is current; they become valid again through save_globals().
struct input_file {
    input_file *prev;
    int fd;
    int line;
    int nleft;
    int lleft;
    char *ptr;
    char *buf;
    pushed_text *strpush;
    // Storage for the first pushed text of a level, so that a single alias expansion needs no
    // allocation.
    pushed_text basestrpush;
};

static char base_buf[BUF_SIZE];
static input_file base_file = {nullptr, 0, 1, 0, 0, base_buf, base_buf, nullptr, {}};
static input_file *cur_file = &base_file;

// The current level's counters live in globals while it is current.
static int parse_nleft;   // characters left in the current line
static int parse_lleft;   // bytes left in the buffer after the current line
static char *parse_ptr = base_buf;
static int last_char;
int input_line = 1;
int prompting;
int prompt_due;
const char *prompt_text = "";
static line_input_t *line_state;   // history and completion, made on first use

static alias_rec *alias_table[VAR_BUCKETS];

static void save_globals()
{
    cur_file->nleft = parse_nleft;
    cur_file->lleft = parse_lleft;
    cur_file->ptr = parse_ptr;
    cur_file->line = input_line;
}

// The counterpart of save_globals(): call it after cur_file has changed, or the parser would go on
// reading from the old level's position.
static void load_globals()
{
    parse_nleft = cur_file->nleft;
    parse_lleft = cur_file->lleft;
    parse_ptr = cur_file->ptr;
    input_line = cur_file->line;
}

bool at_base_level() { return cur_file == &base_file; }
bool input_is_string() { return cur_file->buf == nullptr; }

// One read into the level's buffer. Returns the byte count, 0 at the end.
static int read_buffer()
{
    char *buf = cur_file->buf;
    parse_ptr = buf;
    for (;;) {
        int n;
        if (iflag && cur_file->fd == 0) {
            if (!line_state) {
                line_state = new_line_input_t(LI_HISTORY | LI_TAB_COMPLETION | LI_PATH_LOOKUP);
                // An interrupt while waiting for keys abandons the line.
                line_input_set_cancel_flag(&intr_pending);
            }
            line_state->path_lookup = path_value();
            // A negative result with errno still zero means end of input below, so a leftover
            // value from an earlier call must not survive here.
            errno = 0;
            n = read_line_input(prompt_text, buf, BUF_SIZE - 1, line_state);
            if (n == 0) {
                // Ctrl-C: a trap on SIGINT sees it, otherwise prompt again.
                if (trap_actions[SIGINT]) {
                    // The parser gets an empty line of one byte, which completes this read and
                    // lets the shell reach the point where the pending trap is run.
                    buf[0] = '\n';
                    buf[1] = '\0';
                    raise(SIGINT);
                    return 1;
                }
                continue;
            }
            if (n > 0)
                return n;
            if (errno == 0)
                return 0;
        } else {
            n = (int)read(cur_file->fd, buf, BUF_SIZE - 2);
            if (n >= 0)
                return n;
        }
        // A caught signal broke off the read. It becomes an interrupt if one is pending and not
        // held back; otherwise the read is simply repeated, because returning 0 would look like
        // end of input.
        if (errno == EINTR) {
            if (intr_pending && suppress_int == 0)
                raise_interrupt();
            continue;
        }
        // Another program may have left standard input non-blocking. Clearing the flag and
        // retrying keeps "no data yet" from being taken for the end.
        if (errno == EAGAIN && cur_file->fd == 0) {
            int fl = fcntl(0, F_GETFL, 0);
            if (fl >= 0 && (fl & O_NONBLOCK)) {
                fcntl(0, F_SETFL, fl & ~O_NONBLOCK);
                full_write(2, "sh: turning off NDELAY mode\n", 28);
                continue;
            }
        }
        return 0;
    }
}

// Reached when the current line or text is used up. It first unwinds pushed texts, then takes the
// next line from the buffer, and reads more only when the buffer has no further line.
static int refill_input()
{
    while (pushed_text *sp = cur_file->strpush) {
        // The first call at the end of an alias text finds a count of -1 and reports PEOA without
        // popping. The next call finds -2 and gets past this test. A text ending in a blank skips
        // the marker, so the following word can be looked up as an alias too.
        if (parse_nleft == -1 && sp->ap && parse_ptr[-1] != ' ' && parse_ptr[-1] != '\t')
            return last_char = PEOA;
        pop_pushed_text();
        // The restored count may itself be zero, when the alias name was the last thing in its
        // text; the loop then unwinds the next outer text.
        if (--parse_nleft >= 0)
            return last_char = (unsigned char)*parse_ptr++;
    }
    if (parse_nleft == EOF_NLEFT || !cur_file->buf)
        return last_char = PEOF;
    // Output still buffered has to appear before the shell possibly blocks in a read.
    flush_all();
    for (;;) {
        if (parse_lleft <= 0) {
            int n = read_buffer();
            if (n <= 0) {
                parse_nleft = parse_lleft = EOF_NLEFT;
                return last_char = PEOF;
            }
            parse_lleft = n;
        }
        // Take one line, deleting NUL bytes.
        char *p = parse_ptr;
        // With the 7 bytes "ab", NUL, "c", newline, "xy" in the buffer, the NUL is squeezed out,
        // the line becomes 4 characters long and more ends at 2. The next refill then starts at
        // "xy", because parse_ptr will have moved just past the newline.
        int more = parse_lleft;
        while (more > 0) {
            if (*p == '\0') {
                memmove(p, p + 1, (size_t)more - 1);
                more--;
                parse_lleft--;
                continue;
            }
            more--;
            if (*p++ == '\n')
                break;
        }
        int len = (int)(p - parse_ptr);
        // All that remained was NUL bytes, so there is no line to hand out; emptying the buffer
        // count forces a new read.
        if (len == 0) {
            parse_lleft = 0;
            continue;
        }
        parse_nleft = len;
        parse_lleft = more;
        break;
    }
    if (vflag) {
        intr_off();
        full_write(2, parse_ptr, (size_t)parse_nleft);
        intr_on();
    }
    parse_nleft--;
    return last_char = (unsigned char)*parse_ptr++;
}

int next_char()
{
    if (--parse_nleft >= 0)
        return last_char = (unsigned char)*parse_ptr++;
    return refill_input();
}

int next_char_no_alias()
{
    int c;
    do
        c = next_char();
    while (c == PEOA);
    return c;
}

// Steps back over the character just returned. One step is all that is guaranteed, since a refill
// may have replaced what came before.
void unget_char()
{
    if (last_char == PEOF)
        return;
    if (last_char == PEOA) {
        // At zero the next next_char() drops the count to -1 again, so refill_input() reports the
        // same PEOA once more.
        parse_nleft = 0;
        return;
    }
    parse_nleft++;
    parse_ptr--;
}

// Starts a level with no file, no buffer and nothing left to read; the caller fills it in. The
// outer position must be saved before cur_file changes.
void push_input_file()
{
    intr_off();
    save_globals();
    auto *f = static_cast<input_file *>(sh_malloc(sizeof(input_file)));
    memset(f, 0, sizeof(*f));
    f->prev = cur_file;
    f->fd = -1;
    f->line = 1;
    cur_file = f;
    load_globals();
    intr_on();
}

int open_input_file(const char *path, int flags)
{
    intr_off();
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        intr_on();
        if (flags & IN_NOFILE_OK)
            return -1;
        sh_error("can't open %s", path);
    }
    // Descriptors 0 to 9 are the ones scripts name in redirections, so the input file is moved to
    // 10 or above, where those cannot overwrite it.
    if (fd < 10) {
        int fd2 = fcntl(fd, F_DUPFD, 10);
        close(fd);
        if (fd2 < 0) {
            intr_on();
            sh_error("out of file descriptors");
        }
        fd = fd2;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Without IN_PUSH the current level itself is switched to the new file, and its old position
    // is given up.
    if (flags & IN_PUSH)
        push_input_file();
    cur_file->fd = fd;
    if (!cur_file->buf)
        cur_file->buf = static_cast<char *>(sh_malloc(BUF_SIZE));
    parse_ptr = cur_file->buf;
    parse_nleft = parse_lleft = 0;
    input_line = 1;
    intr_on();
    return fd;
}

// The text is read in place, not copied, so it must stay valid until the level is popped.
void push_input_string(const char *text)
{
    intr_off();
    push_input_file();
    parse_ptr = const_cast<char *>(text);
    parse_nleft = (int)strlen(text);
    parse_lleft = 0;
    input_line = 1;
    intr_on();
}

// Drops the current level and resumes the outer one where push_input_file() saved it. At the base
// level it does nothing, so the static buffer is never freed.
void pop_input_file()
{
    input_file *f = cur_file;
    if (f == &base_file)
        return;
    intr_off();
    if (f->fd >= 0)
        close(f->fd);
    free(f->buf);
    // Pushed texts must be popped while this level is still current: pop_pushed_text() works on
    // cur_file and clears the in-use marks of their aliases.
    while (f->strpush)
        pop_pushed_text();
    cur_file = f->prev;
    free(f);
    load_globals();
    intr_on();
}

void pop_all_input_files()
{
    while (cur_file != &base_file)
        pop_input_file();
}

void reset_input()
{
    pop_all_input_files();
    while (base_file.strpush)
        pop_pushed_text();
    parse_nleft = 0;
    parse_lleft = 0;
}

void clear_input_eof()
{
    if (cur_file == &base_file && parse_nleft == EOF_NLEFT)
        parse_nleft = parse_lleft = 0;
}

// fork_shell() calls this in the child, which must not go on reading the script it shares with its
// parent. A base level on descriptor 0 is left open.
void close_script_input()
{
    pop_all_input_files();
    if (base_file.fd > 0) {
        close(base_file.fd);
        base_file.fd = 0;
        parse_nleft = parse_lleft = 0;
    }
}

// The text is not copied. parse_lleft needs no saving, because reading a pushed text does not
// touch it.
void push_alias_text(const char *text, alias_rec *ap)
{
    intr_off();
    pushed_text *sp;
    if (!cur_file->strpush)
        sp = &cur_file->basestrpush;
    else
        sp = static_cast<pushed_text *>(sh_malloc(sizeof(pushed_text)));
    sp->prev = cur_file->strpush;
    cur_file->strpush = sp;
    sp->saved_ptr = parse_ptr;
    sp->saved_nleft = parse_nleft;
    sp->ap = ap;
    // While this flag is set, alias_lookup() with skip_in_use passes the alias over, so a value
    // such as "ls -l" for ls does not expand for ever.
    if (ap)
        ap->flags |= ALIAS_IN_USE;
    parse_ptr = const_cast<char *>(text);
    parse_nleft = (int)strlen(text);
    intr_on();
}

static void free_alias(alias_rec *ap)
{
    free(ap->name);
    free(ap->value);
    free(ap);
}

// The first character counts 17 times in all, so names with the same letters differ: "ab" sums to
// 1747 and "ba" to 1763 before the remainder is taken.
static unsigned alias_hash(const char *p)
{
    unsigned h = (unsigned)(unsigned char)*p << 4;
    while (*p)
        h += (unsigned char)*p++;
    return h % VAR_BUCKETS;
}

// Returns the link that points to the record, or the null link at the end of the chain, so callers
// can unlink or append through the same pointer.
static alias_rec **alias_slot(const char *name)
{
    alias_rec **pp = &alias_table[alias_hash(name)];
    while (*pp && strcmp((*pp)->name, name) != 0)
        pp = &(*pp)->next;
    return pp;
}

void pop_pushed_text()
{
    intr_off();
    pushed_text *sp = cur_file->strpush;
    if (sp->ap) {
        // Has to be tested before parse_ptr is restored. A value ending in a blank makes the next
        // word a candidate for alias expansion as well.
        if (parse_ptr[-1] == ' ' || parse_ptr[-1] == '\t')
            check_flags |= KW_ALIAS;
        alias_rec *ap = sp->ap;
        ap->flags &= ~ALIAS_IN_USE;
        // The alias was removed while its text was being read; release_alias() left the freeing to
        // this point.
        if (ap->flags & ALIAS_DEAD) {
            alias_rec **pp = alias_slot(ap->name);
            if (*pp == ap) {
                *pp = ap->next;
                free_alias(ap);
            }
        }
    }
    parse_ptr = sp->saved_ptr;
    parse_nleft = sp->saved_nleft;
    cur_file->strpush = sp->prev;
    if (sp != &cur_file->basestrpush)
        free(sp);
    intr_on();
}

void set_prompt(int n)
{
    prompt_due = 0;
    if (n == 1)
        prompt_text = var_lookup("PS1");
    else if (n == 2)
        prompt_text = var_lookup("PS2");
    else
        prompt_text = "";
    if (!prompt_text)
        prompt_text = "";
}

// ---- Aliases ------------------------------------------------------------------

alias_rec *alias_lookup(const char *name, int skip_in_use)
{
    alias_rec *ap = *alias_slot(name);
    if (ap && skip_in_use && (ap->flags & ALIAS_IN_USE))
        return nullptr;
    if (ap && (ap->flags & ALIAS_DEAD))
        return nullptr;
    return ap;
}

void set_alias(const char *name, const char *value)
{
    intr_off();
    alias_rec **pp = alias_slot(name);
    if (alias_rec *ap = *pp) {
        // While the alias is in use, parse_ptr may still point into the old value, so that must
        // not be freed here.
        if (!(ap->flags & ALIAS_IN_USE))
            free(ap->value);
        ap->value = sh_strdup(value);
        // Setting a name again revives an alias that was removed while in use.
        ap->flags &= ~ALIAS_DEAD;
    } else {
        ap = static_cast<alias_rec *>(sh_malloc(sizeof(alias_rec)));
        ap->next = nullptr;
        ap->name = sh_strdup(name);
        ap->value = sh_strdup(value);
        ap->flags = 0;
        *pp = ap;
    }
    intr_on();
}

static void release_alias(alias_rec **pp)
{
    alias_rec *ap = *pp;
    if (ap->flags & ALIAS_IN_USE) {
        ap->flags |= ALIAS_DEAD;
        return;
    }
    *pp = ap->next;
    free_alias(ap);
}

int remove_alias(const char *name)
{
    alias_rec **pp = alias_slot(name);
    if (!*pp || ((*pp)->flags & ALIAS_DEAD))
        return 1;
    intr_off();
    release_alias(pp);
    intr_on();
    return 0;
}

void remove_all_aliases()
{
    intr_off();
    for (auto &b : alias_table) {
        alias_rec **pp = &b;
        while (*pp) {
            alias_rec *ap = *pp;
            release_alias(pp);
            // An alias in use stays linked, so step past it; otherwise the link already holds the
            // next record.
            if (*pp == ap)
                pp = &ap->next;
        }
    }
    intr_on();
}

void print_alias(const alias_rec *ap)
{
    intr_off();
    printf("%s=%s\n", ap->name, single_quote(ap->value));
    intr_on();
}

void list_aliases()
{
    for (auto *b : alias_table)
        for (alias_rec *ap = b; ap; ap = ap->next)
            if (!(ap->flags & ALIAS_DEAD))
                print_alias(ap);
}

}  // namespace ash

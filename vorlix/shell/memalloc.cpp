// The shell stack (a mark-and-release allocator), the heap wrappers that turn
// allocation failure into a shell error, and the error and interrupt
// machinery that unwinds to the innermost recovery point.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

// Strings and nodes are carved from a chain of blocks by moving stk_next forward and counting
// stk_room down, and they are released together by popping back to a saved mark. The space from
// stk_next on also holds one unfinished string: its writer keeps a pointer, and the slow paths
// hand back a new one when the string moves. Errors print a message on descriptor 2 and then jump
// through exc_handler, while suppress_int holds interrupts back as the shared pointers change.
static stack_block stack_base;
static stack_block *stack_top = &stack_base;
static stack_mark *mark_head;
char *stk_next = stack_base.space;
size_t stk_room = STACK_MIN;
int heredoc_fd = -1;
int heredoc_hold;

exc_frame *exc_handler;
int exception_kind;
volatile int suppress_int;
volatile sig_atomic_t intr_pending;
volatile sig_atomic_t pending_sig;

static constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }
static constexpr size_t BLOCK_HEADER = offsetof(stack_block, space);

SH_NORETURN static void memory_exhausted() { sh_error("memory exhausted"); }

void *sh_malloc(size_t n)
{
    void *p = malloc(n ? n : 1);
    if (!p)
        memory_exhausted();
    return p;
}

void *sh_realloc(void *p, size_t n)
{
    p = realloc(p, n ? n : 1);
    if (!p)
        memory_exhausted();
    return p;
}

char *sh_strdup(const char *s)
{
    char *p = strdup(s);
    if (!p)
        memory_exhausted();
    return p;
}

// Sizes are rounded up to a multiple of 8, so 13 bytes use 16. When the current block is too
// small, the rest of it stays unused until a mark pop returns to it.
void *stk_alloc(size_t n)
{
    size_t aligned = align8(n);
    // Rounding a size close to SIZE_MAX wraps around to a small number, which shows up as a result
    // below n.
    if (aligned < n)
        memory_exhausted();
    if (aligned > stk_room) {
        size_t space = aligned > STACK_MIN ? aligned : STACK_MIN;
        if (space > SIZE_MAX - BLOCK_HEADER)
            memory_exhausted();
        // An interrupt that unwound halfway through would leave the block link, the pointer and
        // the room describing different blocks.
        intr_off();
        auto *b = static_cast<stack_block *>(sh_malloc(BLOCK_HEADER + space));
        b->prev = stack_top;
        stack_top = b;
        stk_next = b->space;
        stk_room = space;
        intr_on();
    }
    char *p = stk_next;
    stk_next += aligned;
    stk_room -= aligned;
    return p;
}

// The pointer must lie in the current block at or below stk_next, since the room given back is the
// plain difference. Whatever was allocated after it is released too.
void stk_unalloc(void *p)
{
    char *q = static_cast<char *>(p);
    stk_room += (size_t)(stk_next - q);
    stk_next = q;
}

void stk_mark_push(stack_mark *m)
{
    m->block = stack_top;
    m->next = stk_next;
    m->room = stk_room;
    m->link = mark_head;
    mark_head = m;
}

void stk_mark_pop(stack_mark *m)
{
    mark_head = m->link;
    if (!m->block)
        return;
    intr_off();
    while (stack_top != m->block && stack_top != &stack_base) {
        stack_block *b = stack_top;
        stack_top = b->prev;
        free(b);
    }
    stk_next = m->next;
    stk_room = m->room;
    intr_on();
}

// Doubles the room and keeps the unfinished string at stk_next: 40 bytes left become 80 + 128 =
// 208.
void stk_grow_block()
{
    size_t newlen = stk_room * 2;
    if (newlen < stk_room)
        memory_exhausted();
    if (newlen < 128)
        newlen += 128;
    if (newlen > SIZE_MAX - BLOCK_HEADER)
        memory_exhausted();
    // Nothing finished lies before the string, so the whole block can be resized. The base block
    // is static and must never reach realloc.
    if (stk_next == stack_top->space && stack_top != &stack_base) {
        intr_off();
        stack_block *old = stack_top;
        auto *b = static_cast<stack_block *>(sh_realloc(old, BLOCK_HEADER + newlen));
        stack_top = b;
        stk_next = b->space;
        stk_room = newlen;
        // Marks on this block still hold its old address, so they must follow it before one of
        // them is popped.
        for (stack_mark *m = mark_head; m && m->block == old; m = m->link) {
            m->block = b;
            m->next = b->space;
            m->room = newlen;
        }
        intr_on();
    } else {
        char *oldspace = stk_next;
        size_t oldlen = stk_room;
        char *p = static_cast<char *>(stk_alloc(newlen));
        if (oldlen)
            memcpy(p, oldspace, oldlen);
        // stk_alloc has moved past the new area; stepping back leaves the string unfinished at its
        // start.
        stk_next = p;
        stk_room += newlen;
    }
}

// With heredoc_fd set and not on hold, 1024 or more gathered bytes are written out and the string
// starts again; otherwise the block grows. Callers must go on with the returned pointer.
char *stk_putc_slow(int c, char *p)
{
    size_t len = stk_len(p);
    if (heredoc_fd >= 0 && !heredoc_hold && len >= 1024) {
        full_write(heredoc_fd, stk_next, len);
        p = stk_next;
    } else {
        stk_grow_block();
        p = stk_next + len;
    }
    *p++ = (char)c;
    return p;
}

char *stk_reserve(size_t n, char *p)
{
    size_t len = stk_len(p);
    while (stk_room < len + n)
        stk_grow_block();
    return stk_next + len;
}

char *stk_grab(char *p)
{
    size_t len = stk_len(p);
    char *s = stk_next;
    size_t aligned = align8(len);
    if (aligned > stk_room)
        aligned = stk_room;
    stk_next += aligned;
    stk_room -= aligned;
    return s;
}

char *stk_strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(stk_alloc(n));
    memcpy(p, s, n);
    return p;
}

char *stk_put(const char *s, char *p)
{
    size_t n = strlen(s);
    p = stk_reserve(n, p);
    memcpy(p, s, n);
    return p + n;
}

char *fmt_stk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *p = static_cast<char *>(stk_alloc((size_t)n + 1));
    va_start(ap, fmt);
    vsnprintf(p, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return p;
}

// ---- Errors and interrupts -------------------------------------------------------

void flush_all()
{
    intr_off();
    fflush(stdout);
    fflush(stderr);
    intr_on();
}

// The raised count keeps an interrupt from starting a second unwind during recovery. It stays
// raised after the jump, until code such as intr_force_on lowers it.
void raise_exception(int kind)
{
    suppress_int = suppress_int + 1;
    exception_kind = kind;
    longjmp(exc_handler->loc, 1);
}

void raise_interrupt()
{
    intr_pending = 0;
    sigset_t none;
    sigemptyset(&none);
    // longjmp need not restore the signal mask, so a signal blocked by a running handler would
    // otherwise stay blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int kind = EXC_SIG;
    if (sig_received[SIGINT] && !trap_actions[SIGINT]) {
        sig_received[SIGINT] = 0;
        if (pending_sig == SIGINT)
            pending_sig = 0;
        // Outside an interactive top-level shell the default action is restored and the signal
        // raised again, so that the process dies of SIGINT.
        if (!(shell_level == 0 && iflag)) {
            signal(SIGINT, SIG_DFL);
            raise(SIGINT);
        }
        kind = EXC_INT;
    }
    raise_exception(kind);
}

void intr_on()
{
    suppress_int = suppress_int - 1;
    if (suppress_int == 0 && intr_pending)
        raise_interrupt();
}

void intr_force_on()
{
    suppress_int = 0;
    if (intr_pending)
        raise_interrupt();
}

// The message is built in a fixed buffer, without the heap, because it also has to report
// exhausted memory.
static void vwarn(const char *fmt, va_list ap)
{
    char buf[1024];
    size_t n = 0;
    auto add = [&](const char *s, size_t len) {
        if (len > sizeof(buf) - 1 - n)
            len = sizeof(buf) - 1 - n;
        memcpy(buf + n, s, len);
        n += len;
    };
    const char *zero = arg0 ? arg0 : "sh";
    add(zero, strlen(zero));
    add(": ", 2);
    if (command_name) {
        if (strcmp(command_name, zero) != 0) {
            add(command_name, strlen(command_name));
            add(": ", 2);
        }
        if (!(iflag && at_base_level())) {
            char line[32];
            int l = snprintf(line, sizeof(line), "line %d: ", token_line);
            add(line, (size_t)l);
        }
    }
    if (n < sizeof(buf) - 1) {
        int l = vsnprintf(buf + n, sizeof(buf) - 1 - n, fmt, ap);
        // With R = sizeof(buf) - 1 - n bytes on offer, a cut-off vsnprintf stores R - 1 characters
        // and a terminator, so n grows by R - 1 and the newline still fits.
        if (l > 0)
            n += (size_t)l < sizeof(buf) - 1 - n ? (size_t)l : sizeof(buf) - 2 - n;
    }
    buf[n++] = '\n';
    flush_all();
    full_write(2, buf, n);
}

void sh_warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwarn(fmt, ap);
    va_end(ap);
}

void sh_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwarn(fmt, ap);
    va_end(ap);
    raise_exception(EXC_ERROR);
}

void sh_error_kind(int kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vwarn(fmt, ap);
    va_end(ap);
    raise_exception(kind);
}

void syntax_error(const char *msg) { sh_error("syntax error: %s", msg); }

const char *err_text(int e, int creating)
{
    if (e == ENOENT || e == ENOTDIR)
        return creating ? "nonexistent directory" : "no such file";
    return strerror(e);
}

}  // namespace ash

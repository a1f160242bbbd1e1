// Word expansion: tilde, parameters, command substitution and arithmetic in
// one pass over the encoded word, then field splitting over the recorded
// regions, pathname expansion and removal of the marks.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

// Turns an encoded word into finished fields: expand_text copies it to the growing stack block,
// and at each mark a helper appends the value at exp_dest. Positions are kept as offsets from
// stk_next because the block can move when it grows. Regions tell split_fields which output may be
// cut, so literal text next to an expansion stays whole. The state is static and reset by
// expand_word, so one expansion must finish before the next starts in the same process.
struct split_region {
    size_t begin;
    size_t end;
    // Set for quoted expansions such as "$@", where NUL is the one separator and IFS is ignored.
    int nul_only;
};

static split_region *regions;
// Reset to 0 for each word, while the array and its capacity are kept for reuse.
static size_t region_count;
static size_t region_cap;
// Next free byte of the output; reload it from stk_next plus an offset after anything that may
// move the block.
static char *exp_dest;
// Next command substitution of the word. The text holds just a mark for each, so the two must
// advance together.
static node_list *subst_cursor;
// Nesting of expand_text; at depth 1 no enclosing expansion holds offsets into the output.
static int exp_depth;
// Arithmetic expansions begun but not yet evaluated, whose text must stay in the block.
static int arith_open;
int back_exit_status;

// Capacity starts at 8 and doubles. Callers add regions in output order, which split_fields and
// drop_split_regions rely on.
static void add_split_region(size_t begin, size_t end, int nul_only)
{
    if (region_count == region_cap) {
        size_t cap = region_cap ? region_cap * 2 : 8;
        regions = static_cast<split_region *>(sh_realloc(regions, cap * sizeof(split_region)));
        region_cap = cap;
    }
    regions[region_count++] = {begin, end, nul_only};
}

// Forgets regions at or after offset and shortens one that reaches across it, for use when output
// is rewound.
static void drop_split_regions(size_t offset)
{
    while (region_count && regions[region_count - 1].begin >= offset) {
        // A sole region starting exactly at offset is kept, and the step below leaves it empty.
        if (region_count == 1 && regions[0].begin <= offset)
            break;
        region_count--;
    }
    if (region_count && regions[region_count - 1].end > offset)
        regions[region_count - 1].end = offset;
}

static inline size_t dest_off() { return (size_t)(exp_dest - stk_next); }

// Bytes of an expansion result that must be escaped for later matching.
static bool special_in(int c, int dq)
{
    if (c == '\\' || (c >= 0x81 && c <= 0x88))
        return true;
    // strchr also finds the terminating NUL, so zero is excluded explicitly.
    if (dq)
        return strchr("!*-/:=?[]~", c) != nullptr && c != 0;
    return false;
}

static void mem_to_dest(const char *s, size_t len, int dq, int quotes)
{
    // In the worst case each byte needs an escape mark, hence twice the length.
    char *p = stk_reserve(quotes ? len * 2 : len, exp_dest);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (quotes && special_in(c, dq))
            *p++ = (char)MARK_ESCAPE;
        *p++ = (char)c;
    }
    exp_dest = p;
}


static const char *expand_text(const char *p, int flags);

// Nonzero when a later pass still has to tell quoted bytes from plain ones, so the marks must
// survive in the output.
static int quote_keeping(int flags) { return flags & (EXPF_SPLIT_GLOB | EXPF_CASE | EXPF_REDIR); }

// ---- Tilde -------------------------------------------------------------------------

static const char *expand_tilde(const char *startp, int flags)
{
    const char *p = startp + 1;
    const char *name = p;
    // The login name runs to a slash, the end of the word or operand, or a colon in an assignment.
    // A quoted character inside it cancels the expansion.
    for (;; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '\0' || c == '/' || c == MARK_ENDVAR)
            break;
        if (c == ':' && (flags & EXPF_ASSIGN_TILDE))
            break;
        if (c == MARK_ESCAPE || c == MARK_QUOTE)
            return startp;
    }
    size_t len = (size_t)(p - name);
    const char *home;
    if (len == 0) {
        home = var_lookup("HOME");
    } else {
        char *user = static_cast<char *>(sh_malloc(len + 1));
        memcpy(user, name, len);
        user[len] = '\0';
        intr_off();
        struct passwd *pw = getpwnam(user);
        intr_on();
        free(user);
        home = pw ? pw->pw_dir : nullptr;
    }
    // With no home directory known, the tilde is returned unread and gets copied as ordinary text.
    if (!home || !*home)
        return startp;
    size_t start = dest_off();
    int quotes = quote_keeping(flags);
    char *d = stk_reserve(strlen(home) * 2, exp_dest);
    for (const char *h = home; *h; h++) {
        // Passing 1 treats the directory as quoted, so a '*' in it is not taken for a pattern.
        if (quotes && special_in((unsigned char)*h, 1))
            *d++ = (char)MARK_ESCAPE;
        *d++ = *h;
    }
    exp_dest = d;
    add_split_region(start, dest_off(), 0);
    return p;
}


// ---- Parameters ----------------------------------------------------------------------

static long write_number(long n)
{
    char buf[24];
    int len = snprintf(buf, sizeof(buf), "%ld", n);
    mem_to_dest(buf, (size_t)len, 0, 0);
    return len;
}

// Writes the value (unless only its length is wanted) and returns its
// length, -1 when the parameter is unset.
static long parameter_value(const char *name, int varflags, int flags)
{
    // The return value tells unset (-1) from null (0), which the ':' forms in expand_parameter
    // depend on.
    int subtype = varflags & SUB_TYPE_MASK;
    int quoted = varflags & SUB_QUOTED;
    int quotes = quote_keeping(flags);
    // These forms need just the length, so whatever was written is rewound at the end.
    bool discard = subtype == SUB_ALTERNATE || subtype == SUB_LENGTH;
    size_t start = dest_off();
    long len = 0;
    int c = (unsigned char)*name;
    switch (c) {
    case '$':
        len = write_number((long)root_pid);
        break;
    case '?':
        len = write_number(exit_status);
        break;
    case '#':
        len = write_number(params.count);
        break;
    case '!':
        if (back_pid == 0)
            return -1;
        len = write_number((long)back_pid);
        break;
    case '-': {
        char buf[NOPTS + 1];
        int n = 0;
        for (int i = NOPTS - 1; i >= 0; i--)
            if (option_flags[i] && option_letters[i])
                buf[n++] = option_letters[i];
        mem_to_dest(buf, (size_t)n, 0, 0);
        len = n;
        break;
    }
    case '@':
    case '*': {
        if (!params.array)
            return -1;
        const char *ifs = ifs_value();
        int sep;
        // In "$@" the fields are parted by NUL: parameters a and b give "a", NUL, "b", which
        // split_fields cuts apart again.
        if (c == '@' && quoted && (flags & EXPF_SPLIT_GLOB))
            sep = 0;
        else
            sep = ifs ? (unsigned char)ifs[0] : ' ';
        bool have_sep = sep != 0 || (c == '@' && quoted && (flags & EXPF_SPLIT_GLOB));
        for (char **ap = params.array; *ap; ap++) {
            size_t l = strlen(*ap);
            mem_to_dest(*ap, l, quoted, quotes);
            len += (long)l;
            // Separators go between parameters, not after the last one, and count towards the
            // length.
            if (ap[1] && have_sep) {
                len++;
                if (quotes && sep && special_in(sep, quoted))
                    exp_dest = stk_putc(MARK_ESCAPE, exp_dest);
                exp_dest = stk_putc(sep, exp_dest);
            }
        }
        break;
    }
    default: {
        const char *v;
        if (c >= '0' && c <= '9') {
            long n = 0;
            for (const char *q = name; *q >= '0' && *q <= '9'; q++) {
                n = n * 10 + (*q - '0');
                // Capping keeps a long row of digits from overflowing; such a number is simply
                // beyond params.count.
                if (n > 0x7fffffff)
                    n = 0x7fffffff;
            }
            // $0 is stored apart from the positional parameters, so $1 is array[0].
            if (n == 0)
                v = arg0;
            else if (n > params.count)
                return -1;
            else
                v = params.array[n - 1];
        } else {
            // The name ends at '='; lookups compare up to it.
            v = var_lookup(name);
        }
        if (!v)
            return -1;
        len = (long)strlen(v);
        if (!discard)
            mem_to_dest(v, (size_t)len, quoted, quotes);
        break;
    }
    }
    // Computed from the offset, since writing may have moved the block.
    if (discard)
        exp_dest = stk_next + start;
    return len;
}

SH_NORETURN static void unset_error(const char *name, const char *msg, int colon)
{
    int len = (int)(strchr(name, '=') - name);
    const char *tail = "";
    if (!msg || !*msg) {
        msg = "parameter not set";
        if (colon)
            tail = " or null";
    }
    // Copied to the heap and freed before sh_error, which does not return.
    char *m = sh_strdup(msg);
    char buf[512];
    snprintf(buf, sizeof(buf), "%.*s: %s%s", len, name, m, tail);
    free(m);
    sh_error("%s", buf);
}

// Trims the value at [start, end) of the output with the pattern that
// follows it (at patloc).
static void trim_value(size_t start, size_t patloc, int subtype, int quoted, int quotes)
{
    char *base = stk_next;
    char *value = base + start;
    // The caller put one NUL between value and pattern, hence the 1 taken off.
    size_t vlen = patloc - 1 - start;
    // The pattern goes to the heap because a stack allocation could move the block that value
    // points into.
    char *pat = remove_marks(base + patloc, RM_ALLOC | RM_HEAP | RM_GLOB | (quoted ? RM_QUOTED : 0));
    // A plain copy of the value and the map of its bytes to marked offsets.
    char *plain = static_cast<char *>(sh_malloc(vlen + 1));
    // Matching works on plain bytes, cutting on marked ones. A value of a, mark, *, b becomes
    // "a*b" with map 0, 1, 3, 4, so a cut never parts a mark from its byte.
    size_t *map = static_cast<size_t *>(sh_malloc((vlen + 1) * sizeof(size_t)));
    size_t n = 0;
    for (size_t i = 0; i < vlen; i++) {
        if (quotes && (unsigned char)value[i] == MARK_ESCAPE && i + 1 < vlen) {
            map[n] = i;
            plain[n++] = value[++i];
            continue;
        }
        map[n] = i;
        plain[n++] = value[i];
    }
    map[n] = vlen;
    plain[n] = '\0';
    long cut_end = -1, cut_begin = -1;
    switch (subtype) {
    case SUB_TRIM_SUFFIX:
        // Goes from the empty suffix to longer ones, so the first match is the shortest: "a.b.c"
        // with ".*" matches ".c" and leaves "a.b".
        for (long k = (long)n; k >= 0; k--)
            if (fnmatch(pat, plain + k, 0) == 0) {
                cut_end = k;
                break;
            }
        break;
    case SUB_TRIM_SUFFIX_LONG:
        // Starts with the whole value, so the first match is the longest suffix: ".*" turns
        // "a.b.c" into "a".
        for (long k = 0; k <= (long)n; k++)
            if (fnmatch(pat, plain + k, 0) == 0) {
                cut_end = k;
                break;
            }
        break;
    case SUB_TRIM_PREFIX:
    case SUB_TRIM_PREFIX_LONG: {
        bool shortest = subtype == SUB_TRIM_PREFIX;
        for (long i = 0; i <= (long)n; i++) {
            // For "a.b.c" and "*." the shortest prefix is "a.", leaving "b.c"; counting down from
            // n finds "a.b." and leaves "c".
            long k = shortest ? i : (long)n - i;
            char saved = plain[k];
            // fnmatch needs a terminated string, so the prefix is cut off for the test and the
            // byte put back.
            plain[k] = '\0';
            bool m = fnmatch(pat, plain, 0) == 0;
            plain[k] = saved;
            if (m) {
                cut_begin = k;
                break;
            }
        }
        break;
    }
    }
    // If nothing matched, the value keeps its full length.
    size_t newlen = vlen;
    if (cut_end >= 0) {
        newlen = map[cut_end];
    } else if (cut_begin >= 0) {
        size_t from = map[cut_begin];
        memmove(value, value + from, vlen - from);
        newlen = vlen - from;
    }
    free(pat);
    free(plain);
    free(map);
    // Ends the output after the trimmed value, which also discards the pattern text behind it.
    exp_dest = value + newlen;
}

// ${x=w}: assigns the expanded operand (a copy: the output moves on).
static void assign_operand(const char *var, const char *result)
{
    char *copy = sh_strdup(result);
    char *nm = sh_strdup(var);
    *strchr(nm, '=') = '\0';
    exc_frame *saved_handler = exc_handler;
    exc_frame frame;
    // If var_set raises an exception, the copies are freed here and it is passed on to the
    // previous handler.
    if (setjmp(frame.loc)) {
        exc_handler = saved_handler;
        free(copy);
        free(nm);
        longjmp(exc_handler->loc, 1);
    }
    exc_handler = &frame;
    var_set(nm, copy, 0);
    exc_handler = saved_handler;
    free(copy);
    free(nm);
}

static const char *expand_parameter(const char *p, int flags)
{
    // The encoding is a flag byte, the name, '=', and for forms other than the plain one an
    // operand closed by MARK_ENDVAR.
    int varflags = (unsigned char)*p++;
    int subtype = varflags & SUB_TYPE_MASK;
    int quoted = varflags & SUB_QUOTED;
    const char *var = p;
    // Tells whether the result may be split: unquoted ones may, and so may "$@" when there are
    // parameters.
    bool easy = !quoted || (*var == '@' && params.count);
    size_t startloc = dest_off();
    p = strchr(p, '=') + 1;
    int quotes = quote_keeping(flags);
    long varlen;
    heredoc_hold++;
again:
    varlen = parameter_value(var, varflags, flags);
    // With ':' a null value counts as unset: length 0 becomes -1.
    if (varflags & SUB_COLON)
        varlen--;
    if (subtype == SUB_ALTERNATE || subtype == SUB_DEFAULT) {
        // Turns the test round: length 3 becomes -4 and the operand is used, while unset (-1)
        // becomes 0 and it is skipped.
        if (subtype == SUB_ALTERNATE)
            varlen = -1 - varlen;
        if (varlen < 0) {
            // The operand records its own regions in expand_text, so none is added here.
            expand_text(p, flags | EXPF_TILDE | (quoted ? EXPF_IN_QWORD : EXPF_IN_WORD));
            goto end;
        }
        if (easy)
            goto record;
        goto end;
    }
    if (subtype == SUB_ASSIGN || subtype == SUB_ERROR) {
        if (varlen < 0) {
            int saved_fd = heredoc_fd;
            // Keeps the operand's text from being flushed to a here-document.
            heredoc_fd = -1;
            node_list *saved_cursor = subst_cursor;
            size_t oploc = dest_off();
            expand_text(p, 0);
            exp_dest = stk_putc('\0', exp_dest);
            // Put back because the skip loop at the end passes the same substitutions and advances
            // the cursor there.
            subst_cursor = saved_cursor;
            heredoc_fd = saved_fd;
            char *result = stk_next + oploc;
            if (subtype == SUB_ERROR)
                unset_error(var, result, varflags & SUB_COLON);
            assign_operand(var, result);
            exp_dest = stk_next + oploc;
            // Without this ${x:=} would loop for ever, as the value just assigned is still null.
            varflags &= ~SUB_COLON;
            drop_split_regions(startloc);
            exp_dest = stk_next + startloc;
            // The operand has been taken off the output, so the second pass writes the variable's
            // stored value in its place.
            goto again;
        }
        if (easy)
            goto record;
        goto end;
    }
    if (varlen < 0 && uflag)
        unset_error(var, nullptr, 0);
    if (subtype == SUB_LENGTH) {
        // The value itself was already rewound by parameter_value; an unset parameter has length
        // 0.
        write_number(varlen > 0 ? varlen : 0);
        goto record;
    }
    if (subtype == SUB_PLAIN) {
        if (!easy)
            goto end;
    record:
        add_split_region(startloc, dest_off(), quoted);
        goto end;
    }
    // Trims.
    if (varlen >= 0) {
        // This NUL separates value and pattern, and trim_value relies on exactly one byte here.
        exp_dest = stk_putc('\0', exp_dest);
        size_t patloc = dest_off();
        int saved_fd = heredoc_fd;
        heredoc_fd = -1;
        node_list *saved_cursor = subst_cursor;
        // EXPF_CASE keeps the quoting marks, so quoted pattern characters match literally.
        expand_text(p, EXPF_CASE);
        exp_dest = stk_putc('\0', exp_dest);
        subst_cursor = saved_cursor;
        heredoc_fd = saved_fd;
        trim_value(startloc, patloc, subtype, quoted, quotes);
        // Regions recorded inside the pattern point at text that is gone.
        drop_split_regions(startloc);
        goto record;
    }
end:
    // A plain parameter has no operand and no closing mark, so p already stands behind it.
    if (subtype != SUB_PLAIN) {
        int nesting = 1;
        for (;;) {
            unsigned char c = (unsigned char)*p++;
            // The byte after an escape mark is data, even if it looks like a mark itself.
            if (c == MARK_ESCAPE) {
                if (*p)
                    p++;
            } else if (c == MARK_SUBST || c == MARK_SUBST_Q) {
                // After an assignment or a trim the cursor was put back, and a default that was
                // not needed never moved it, so it advances here. A default that was expanded has
                // already moved it.
                if (varlen >= 0 && subst_cursor)
                    subst_cursor = subst_cursor->next;
            } else if (c == MARK_VAR) {
                // Plain parameters have no closing mark, so counting them would run past the real
                // end.
                if ((*p++ & SUB_TYPE_MASK) != SUB_PLAIN)
                    nesting++;
            } else if (c == MARK_ENDVAR) {
                if (--nesting == 0)
                    break;
            } else if (c == '\0') {
                p--;
                break;
            }
        }
    }
    heredoc_hold--;
    return p;
}

// ---- Command substitution -----------------------------------------------------------------

static void expand_command_subst(node *tree, int quoted, int flags)
{
    int quotes = quote_keeping(flags);
    heredoc_hold++;
    int saved_fd = heredoc_fd;
    heredoc_fd = -1;
    intr_off();
    stack_mark m;
    stk_mark_push(&m);
    size_t startloc = dest_off();
    // Takes the output so far out of the free area, so that starting the job cannot overwrite it;
    // popping the mark gives it back.
    stk_grab(exp_dest);
    int fd = -1;
    job *jp = nullptr;
    // An empty substitution has no tree and starts no process.
    if (tree) {
        int pip[2];
        if (pipe(pip) < 0)
            sh_error("pipe call failed");
        jp = make_job(tree, 1);
        if (fork_shell(jp, tree, FORK_NOJOB) == 0) {
            // The child inherits the blocked interrupts of its parent and has to lift them.
            intr_force_on();
            close(pip[0]);
            if (pip[1] != 1) {
                dup2(pip[1], 1);
                close(pip[1]);
            }
            eflag = 0;
            eval_tree(tree, EVF_EXIT);
            shell_exit();
        }
        // While the parent held the write end open, read would never report the end of the output.
        close(pip[1]);
        fd = pip[0];
    }
    stk_mark_pop(&m);
    exp_dest = stk_next + startloc;
    heredoc_fd = saved_fd;
    if (fd >= 0) {
        char buf[128];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            mem_to_dest(buf, (size_t)n, quoted, quotes);
        }
        close(fd);
        // Waits after the pipe has been drained; the other way round, a child blocked on a full
        // pipe would never finish.
        back_exit_status = wait_for_job(jp);
    }
    intr_on();
    // Removes all trailing newlines but stops at startloc, so text before the substitution is not
    // touched.
    while (exp_dest > stk_next + startloc && exp_dest[-1] == '\n')
        exp_dest--;
    if (!quoted)
        add_split_region(startloc, dest_off(), 0);
    heredoc_hold--;
}

// ---- Arithmetic expansion ------------------------------------------------------------------

static void expand_arith(int flags)
{
    // The expression is already in the output with its inner expansions done. This finds where it
    // starts and replaces it by its value.
    exp_dest = stk_putc('\0', exp_dest);
    char *start = stk_next;
    char *p = exp_dest - 1;
    // Searches backwards, so the innermost open arithmetic is found; nested ones are already
    // numbers by then.
    for (;;) {
        while (p > start && (unsigned char)*p != MARK_ARITH)
            p--;
        int esc = 0;
        for (char *q = p - 1; q >= start && (unsigned char)*q == MARK_ESCAPE; q--)
            esc++;
        // An odd number of escape marks in front means that the byte is quoted data, and the
        // search goes on.
        if (esc % 2 == 0 || p <= start)
            break;
        p--;
    }
    size_t begin = (size_t)(p - start);
    bool quoted = p[1] == '"';
    // Splitting recorded for values inside the expression must not apply to its result.
    drop_split_regions(begin);
    // Skips the mark and the byte after it, which records whether the expression was quoted.
    char *expr = p + 2;
    if (quote_keeping(flags))
        remove_marks(expr, 0);
    char *copy = sh_strdup(expr);
    exc_frame *saved_handler = exc_handler;
    exc_frame frame;
    // An error in the expression frees the copy and goes on to the outer handler.
    if (setjmp(frame.loc)) {
        exc_handler = saved_handler;
        free(copy);
        longjmp(exc_handler->loc, 1);
    }
    exc_handler = &frame;
    int32_t v = arith_eval_raise(copy);
    exc_handler = saved_handler;
    free(copy);
    exp_dest = stk_next + begin;
    write_number(v);
    if (!quoted)
        add_split_region(begin, dest_off(), 0);
}

// ---- Text ----------------------------------------------------------------------------------

static const char *expand_text(const char *p, int flags)
{
    // '=' and ':' come first so that moving reject forward drops them: by 2 outside assignments,
    // by 1 once the '=' has been passed.
    static const char special[] = {'=', ':', (char)MARK_QUOTE, (char)MARK_ENDVAR, (char)MARK_ESCAPE,
                                   (char)MARK_VAR, (char)MARK_SUBST, (char)MARK_SUBST_Q,
                                   (char)MARK_ENDARITH, 0};
    const char *reject = special;
    int quotes = quote_keeping(flags);
    bool breakall = flags & EXPF_IN_WORD;
    int inquotes = 0;
    exp_depth++;
    if (!(flags & EXPF_ASSIGN_TILDE))
        reject += 2;
    else if (flags & EXPF_AFTER_EQUALS)
        reject++;
    // This covers a tilde at the start of the text; those after '=' or ':' are handled in the
    // loop.
    if (flags & EXPF_TILDE) {
        const char *q = p;
        if ((unsigned char)*q == MARK_ESCAPE && (flags & EXPF_IN_QWORD))
            q++;
        if (*q == '~')
            p = expand_tilde(q, flags);
    }
    size_t startloc = dest_off();
    size_t length = 0;
    for (;;) {
        // Long here-documents are written out in pieces, but not inside a nested expansion or open
        // arithmetic, where earlier output is still needed.
        if (heredoc_fd >= 0 && exp_depth == 1 && arith_open == 0 && dest_off() >= 1024) {
            full_write(heredoc_fd, stk_next, dest_off());
            exp_dest = stk_next;
            startloc = 0;
        }
        length += strcspn(p + length, reject);
        unsigned char c = (unsigned char)p[length];
        // '=', ':' and the arithmetic end mark are copied with the run before them; other marks
        // are left out.
        if (c && (!(c & 0x80) || c == MARK_ENDARITH))
            length++;
        if (length > 0) {
            for (size_t i = 0; i < length; i++)
                if ((unsigned char)p[i] == MARK_ARITH)
                    arith_open++;
            char *d = stk_reserve(length, exp_dest);
            memcpy(d, p, length);
            exp_dest = d + length;
            size_t newloc = dest_off();
            // Unquoted literal text of an operand is splittable too, as the whole result of ${x-a
            // b} counts as expanded.
            if (breakall && !inquotes && newloc > startloc)
                add_split_region(startloc, newloc, 0);
            startloc = newloc;
        }
        p += length + 1;
        length = 0;
        switch (c) {
        case '\0':
            p--;
            goto done;
        case '=':
            if (flags & EXPF_AFTER_EQUALS) {
                p--;
                continue;
            }
            // One '=' ends the name; a later one is plain text. In A=~/b:~/c the tildes after '='
            // and ':' are both expanded.
            flags |= EXPF_AFTER_EQUALS;
            reject++;
            [[fallthrough]];
        case ':':
            if (*--p == '~')
                p = expand_tilde(p, flags);
            startloc = dest_off();
            continue;
        case MARK_ENDVAR:
            goto done;
        case MARK_QUOTE:
            // A lone "$@" is expanded without its quote marks, so with no parameters nothing is
            // left and no field results, whereas "" yields an empty one.
            if (!inquotes && (unsigned char)p[0] == MARK_VAR &&
                (unsigned char)p[1] == (SUB_PLAIN | SUB_QUOTED) && p[2] == '@' && p[3] == '=' &&
                (unsigned char)p[4] == MARK_QUOTE) {
                p = expand_parameter(p + 1, flags) + 1;
                startloc = dest_off();
                continue;
            }
            inquotes = !inquotes;
            if (quotes) {
                // Steps back so the mark is copied with the next run; moving startloc keeps it out
                // of the region.
                p--;
                length++;
                startloc++;
            }
            continue;
        case MARK_ESCAPE:
            if (quotes) {
                p--;
                length++;
                startloc++;
            }
            if (*p || quotes) {
                // Takes the escaped byte along unexamined, so strcspn cannot stop at it, and keeps
                // it from being split.
                length++;
                startloc++;
            }
            continue;
        case MARK_VAR:
            p = expand_parameter(p, flags);
            startloc = dest_off();
            continue;
        case MARK_SUBST:
        case MARK_SUBST_Q:
            expand_command_subst(subst_cursor ? subst_cursor->n : nullptr, c == MARK_SUBST_Q, flags);
            if (subst_cursor)
                subst_cursor = subst_cursor->next;
            startloc = dest_off();
            continue;
        case MARK_ENDARITH:
            // The mark was copied with the run: take it back.
            exp_dest--;
            // The byte after the mark was skipped by the general step above and has not been read.
            p--;
            if (arith_open > 0)
                arith_open--;
            expand_arith(flags);
            startloc = dest_off();
            continue;
        }
    }
done:
    exp_depth--;
    return p;
}

// ---- Field splitting -----------------------------------------------------------------------

static void add_field(field_list *list, char *text)
{
    auto *sp = static_cast<str_list *>(stk_alloc(sizeof(str_list)));
    sp->text = text;
    sp->next = nullptr;
    *list->last = sp;
    // last points at the link to fill next, so appending needs no walk. The text is not copied and
    // must outlive the list.
    list->last = &sp->next;
}

// Cuts the string in place by writing NUL over separators. start is the beginning of the current
// field, which may lie before a region and end after it.
static void split_fields(char *string, field_list *list)
{
    char *start = string;
    int nulonly = 0;
    if (region_count) {
        const char *realifs = ifs_value();
        if (!realifs)
            realifs = ifs_default;
        for (size_t r = 0; r < region_count; r++) {
            char *p = string + regions[r].begin;
            char *end = string + regions[r].end;
            nulonly = regions[r].nul_only;
            // With an empty set strchr still matches NUL, which is how "$@" is cut.
            const char *ifs = nulonly ? "" : realifs;
            int ifsspc = 0;
            while (p < end) {
                char *q = p;
                // q stays on the escape mark, so a separator is removed together with its mark.
                if ((unsigned char)*p == MARK_ESCAPE)
                    p++;
                if (strchr(ifs, *p)) {
                    if (!nulonly)
                        ifsspc = *p && strchr(ifs_default, *p) != nullptr;
                    // Leading IFS whitespace makes no empty field, while a leading ':' with
                    // IFS=":" does.
                    if (q == start && ifsspc) {
                        p++;
                        start = p;
                        continue;
                    }
                    *q = '\0';
                    add_field(list, start);
                    p++;
                    if (!nulonly) {
                        // One separator may be whitespace around a single other character. With
                        // IFS ": " the text "a : b" gives two fields, and with ":" the text "a::b"
                        // gives three, the middle one empty.
                        for (;;) {
                            if (p >= end)
                                break;
                            q = p;
                            if ((unsigned char)*p == MARK_ESCAPE)
                                p++;
                            if (!strchr(ifs, *p) || !*p) {
                                p = q;
                                break;
                            }
                            if (!strchr(ifs_default, *p)) {
                                if (ifsspc) {
                                    p++;
                                    // The one allowed non-whitespace character is used up; the
                                    // next begins a new field.
                                    ifsspc = 0;
                                } else {
                                    p = q;
                                    break;
                                }
                            } else {
                                p++;
                            }
                        }
                    }
                    start = p;
                } else {
                    p++;
                }
            }
        }
        // After a quoted "$@" the last field is added even when empty, so that an empty last
        // parameter is not lost.
        if (nulonly) {
            add_field(list, start);
            return;
        }
    }
    // Nothing left means no field. A quoted empty string still holds its marks here and is not
    // dropped.
    if (!*start)
        return;
    add_field(list, start);
}

// ---- Pathname expansion ---------------------------------------------------------------------

bool pattern_match(const char *pattern, const char *subject) { return fnmatch(pattern, subject, 0) == 0; }

// The newest match is at the head, so glob_fields has to reverse the list.
static str_list *glob_matches;
// Path being built, shared by all levels of glob_walk; each level writes from its own enddir.
static char *glob_buf;

static void glob_add(const char *path)
{
    auto *sp = static_cast<str_list *>(stk_alloc(sizeof(str_list)));
    sp->text = stk_strdup(path);
    sp->next = glob_matches;
    glob_matches = sp;
}

static void glob_walk(char *enddir, char *name)
{
    int metaflag = 0;
    char *start = name;
    char *p;
    for (p = name; *p; p++) {
        if (*p == '*' || *p == '?') {
            metaflag = 1;
        } else if (*p == '[') {
            char *q = p + 1;
            // The first character after '[' or '[!' is not tested as the end, so ']' there is a
            // member of the set; without a closing ']' before a slash the bracket is plain text.
            if (*q == '!')
                q++;
            for (;;) {
                if (*q == '\\')
                    q++;
                if (*q == '/' || *q == '\0')
                    break;
                if (*++q == ']') {
                    metaflag = 1;
                    break;
                }
            }
        } else if (*p == '\\') {
            if (p[1])
                p++;
        } else if (*p == '/') {
            if (metaflag)
                break;
            start = p + 1;
        }
    }
    // No wildcard is left. After an earlier match the remaining path must exist; a pattern with
    // none at all is taken as it stands.
    if (!metaflag) {
        if (enddir != glob_buf)
            metaflag++;
        p = name;
        do {
            if (*p == '\\' && p[1])
                p++;
            *enddir++ = *p;
        } while (*p++);
        struct stat st;
        // lstat rather than stat, so a symbolic link with no target still matches.
        if (!metaflag || lstat(glob_buf, &st) >= 0)
            glob_add(glob_buf);
        return;
    }
    char *endname = p;
    if (name < start) {
        p = name;
        do {
            if (*p == '\\' && p + 1 < start)
                p++;
            *enddir++ = *p++;
        } while (p < start);
    }
    const char *cp;
    if (enddir == glob_buf) {
        cp = ".";
    } else if (enddir == glob_buf + 1 && *glob_buf == '/') {
        cp = "/";
    } else {
        cp = glob_buf;
        // Cuts the trailing slash for opendir; it is restored once the directory is open.
        enddir[-1] = '\0';
    }
    DIR *dirp = opendir(cp);
    if (!dirp)
        return;
    if (enddir != glob_buf)
        enddir[-1] = '/';
    int atend;
    if (*endname == '\0') {
        atend = 1;
    } else {
        // Ends this component for the match. The slash is put back at the end because the caller
        // reuses the pattern for its next directory.
        atend = 0;
        *endname++ = '\0';
    }
    int matchdot = 0;
    p = start;
    if (*p == '\\')
        p++;
    // Names starting with a dot match just when the pattern spells the dot out, as pattern_match
    // itself does not enforce that.
    if (*p == '.')
        matchdot++;
    struct dirent *dp;
    // A pending interrupt ends the scan early at each level.
    while (!intr_pending && (dp = readdir(dirp)) != nullptr) {
        if (dp->d_name[0] == '.' && !matchdot)
            continue;
        if (pattern_match(start, dp->d_name)) {
            if (atend) {
                strcpy(enddir, dp->d_name);
                glob_add(glob_buf);
            } else {
                char *e = stpcpy(enddir, dp->d_name);
                *e++ = '/';
                glob_walk(e, endname);
            }
        }
    }
    closedir(dirp);
    if (!atend)
        endname[-1] = '/';
}

// Sorts by byte value, relinking nodes without allocating. len must equal the length of the list,
// since it decides where the list is cut.
static str_list *merge_sort(str_list *list, int len)
{
    if (len < 2)
        return list;
    int half = len / 2;
    str_list *q = list;
    for (int i = 1; i < half; i++)
        q = q->next;
    str_list *right = q->next;
    q->next = nullptr;
    str_list *a = merge_sort(list, half);
    str_list *b = merge_sort(right, len - half);
    str_list *head = nullptr, **tail = &head;
    while (a && b) {
        // On a tie the left item goes first, which keeps the sort stable.
        if (strcmp(b->text, a->text) < 0) {
            *tail = b;
            b = b->next;
        } else {
            *tail = a;
            a = a->next;
        }
        tail = &(*tail)->next;
    }
    *tail = a ? a : b;
    return head;
}

// Walks one pattern; the matches are left in glob_matches.
static void glob_pattern(char *pat)
{
    size_t slashes = 1;
    for (const char *q = pat; *q; q++)
        if (*q == '/')
            slashes++;
    // Each component can grow to a name of 255 bytes and a slash, so 256 are reserved per
    // component on top of the pattern.
    size_t size = strlen(pat) + slashes * 256 + 2;
    glob_buf = static_cast<char *>(sh_malloc(size));
    glob_matches = nullptr;
    exc_frame *saved_handler = exc_handler;
    exc_frame frame;
    // glob_pattern owns pat and glob_buf, so both are freed on this path before the exception goes
    // on.
    if (setjmp(frame.loc)) {
        exc_handler = saved_handler;
        free(glob_buf);
        glob_buf = nullptr;
        free(pat);
        longjmp(exc_handler->loc, 1);
    }
    exc_handler = &frame;
    glob_walk(glob_buf, pat);
    exc_handler = saved_handler;
    free(glob_buf);
    glob_buf = nullptr;
    free(pat);
}

static void glob_fields(str_list *fields, field_list *out)
{
    for (str_list *sp = fields; sp; sp = sp->next) {
        char *text = sp->text;
        // The test sees quoted characters as well; they reach glob_walk behind backslashes and do
        // not act as wildcards.
        if (fflag || !strpbrk(text, "*?[")) {
            add_field(out, remove_marks(text, 0));
            continue;
        }
        glob_pattern(remove_marks(text, RM_ALLOC | RM_HEAP | RM_GLOB));
        // A pattern without matches stays in the result as the literal word.
        if (!glob_matches) {
            add_field(out, remove_marks(text, 0));
            continue;
        }
        int n = 0;
        for (str_list *q = glob_matches; q; q = q->next)
            n++;
        // Collected in reverse order: restore readdir order for stability.
        str_list *rev = nullptr;
        while (glob_matches) {
            str_list *nx = glob_matches->next;
            glob_matches->next = rev;
            rev = glob_matches;
            glob_matches = nx;
        }
        str_list *sorted = merge_sort(rev, n);
        *out->last = sorted;
        // The sorted list was attached as a whole, so last has to move to its end before the next
        // field.
        while (*out->last)
            out->last = &(*out->last)->next;
    }
}

// ---- Mark removal -------------------------------------------------------------------------

char *remove_marks(char *text, int flags)
{
    char *p = text;
    while (*p && (unsigned char)*p != MARK_ESCAPE && (unsigned char)*p != MARK_QUOTE)
        p++;
    // Without marks the text itself is returned, even with RM_ALLOC. RM_HEAP forces a copy, so its
    // callers can always free the result.
    if (!*p && !(flags & RM_HEAP))
        return text;
    char *r, *q;
    if (flags & RM_ALLOC) {
        size_t len = strlen(text) * 2 + 1;
        if (flags & RM_HEAP)
            r = static_cast<char *>(sh_malloc(len));
        else
            r = static_cast<char *>(stk_alloc(len));
        memcpy(r, text, (size_t)(p - text));
        q = r + (p - text);
    } else {
        // In place works because each mark yields at most one byte, so q never passes p.
        r = text;
        q = p;
    }
    bool globbing = flags & RM_GLOB;
    // Without RM_QUOTED every escaped byte counts as quoted; with it just those between quote
    // marks, which are tracked below.
    bool inquotes = !(flags & RM_QUOTED);
    bool protect = globbing;
    while (*p) {
        unsigned char c = (unsigned char)*p;
        if (c == MARK_QUOTE) {
            if (flags & RM_QUOTED)
                inquotes = !inquotes;
            p++;
            protect = globbing;
            continue;
        }
        if (c == '\\') {
            // A bare backslash already protects the next byte, so no second one is added.
            protect = false;
            *q++ = *p++;
            continue;
        }
        if (c == MARK_ESCAPE) {
            p++;
            if (!*p)
                break;
            // Quoted bytes get a backslash for the pattern matcher. A slash does not, because
            // glob_walk divides the pattern there.
            if (protect && inquotes && *p != '/')
                *q++ = '\\';
        }
        protect = globbing;
        *q++ = *p++;
    }
    *q = '\0';
    return r;
}

// ---- Entry points ---------------------------------------------------------------------------

void expand_word(node *word, field_list *list, int flags)
{
    // The caller's list must be set up with last pointing at its first link.
    subst_cursor = word->word.substs;
    exp_dest = stk_start();
    region_count = 0;
    exp_depth = 0;
    arith_open = 0;
    expand_text(word->word.text, flags);
    exp_dest = stk_putc('\0', exp_dest);
    // For here-documents the text stays in the open block and exp_dest tells the caller its
    // length.
    if (!list)
        return;
    char *p = stk_grab(exp_dest);
    if (flags & EXPF_SPLIT_GLOB) {
        field_list fields{nullptr, nullptr};
        fields.last = &fields.first;
        split_fields(p, &fields);
        // The regions are offsets into a string now cut apart and no longer apply.
        region_count = 0;
        glob_fields(fields.first, list);
    } else {
        // A redirection target is one field, unsplit and unmatched, so its marks go here; with
        // EXPF_CASE they stay for case_match.
        if (flags & EXPF_REDIR)
            p = remove_marks(p, 0);
        add_field(list, p);
    }
    region_count = 0;
}

void expand_heredoc(node *word, int fd)
{
    heredoc_fd = fd;
    heredoc_hold = 1;   // flush only at the safe points of expand_text
    expand_word(word, nullptr, 0);
    heredoc_fd = -1;
    heredoc_hold = 0;
    // expand_word ended the text with a NUL that must not be written. Earlier parts may already be
    // out, so this is the remainder.
    size_t len = stk_len(exp_dest) - 1;
    full_write(fd, stk_next, len);
}

bool case_match(node *pattern, const char *subject)
{
    stack_mark m;
    stk_mark_push(&m);
    field_list list{nullptr, nullptr};
    list.last = &list.first;
    // Without EXPF_SPLIT_GLOB exactly one field is added, even an empty one, so list.first is set.
    expand_word(pattern, &list, EXPF_TILDE | EXPF_CASE);
    char *pat = remove_marks(list.first->text, RM_GLOB | RM_ALLOC);
    bool r = pattern_match(pat, subject);
    // The pattern lives on the stack, so it is released after the match.
    stk_mark_pop(&m);
    return r;
}

}  // namespace ash

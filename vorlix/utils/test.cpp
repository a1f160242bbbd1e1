// test EXPRESSION, [ EXPRESSION ], [[ EXPRESSION ]]: file, string and
// number conditions; exit status 0 true, 1 false, 2 error.
//
//   expression: term [-o expression]
//   term:       factor [-a term]
//   factor:     ! factor | primary
//   primary:    ( expression ) | UNARY operand | operand BINARY operand | operand
#include "libvx.h"

#include <climits>
#include <cctype>
#include <grp.h>
#include <string_view>

namespace {

// Evaluates a condition while parsing it, with one function per grammar level: parse_expression
// calls parse_term, then parse_factor, then parse_primary, which goes back to parse_expression for
// parentheses. They share a parser that holds the words and the position, look operators up in two
// tables and hand the operands to eval_unary or eval_binary. test_main first removes the closing
// bracket and settles the one-word and three-word forms itself. Syntax and number errors leave
// through syntax_error, with the status that test_main sets at its start.
enum class unop : uint8_t {
    exists, regular, directory, chardev, blockdev, fifo, socket, symlink,
    readable, writable, executable, setuid, setgid, sticky, nonempty_file,
    owned_by_euid, owned_by_egid, terminal, empty_string, nonempty_string,
};

enum class binop : uint8_t {
    str_eq, str_ne, str_lt, str_gt, int_eq, int_ne, int_ge, int_gt, int_le, int_lt,
    newer, older, same_file,
};

template <typename Op>
struct op_def {
    const char *word;
    Op op;
};

constexpr op_def<unop> unary_ops[] = {
    {"-e", unop::exists},          {"-f", unop::regular},        {"-d", unop::directory},
    {"-c", unop::chardev},         {"-b", unop::blockdev},       {"-p", unop::fifo},
    {"-S", unop::socket},          {"-h", unop::symlink},        {"-L", unop::symlink},
    {"-r", unop::readable},        {"-w", unop::writable},       {"-x", unop::executable},
    {"-u", unop::setuid},          {"-g", unop::setgid},         {"-k", unop::sticky},
    {"-s", unop::nonempty_file},   {"-O", unop::owned_by_euid},  {"-G", unop::owned_by_egid},
    {"-t", unop::terminal},        {"-z", unop::empty_string},   {"-n", unop::nonempty_string},
};

constexpr op_def<binop> binary_ops[] = {
    {"=", binop::str_eq},   {"==", binop::str_eq},  {"!=", binop::str_ne},  {"<", binop::str_lt},
    {">", binop::str_gt},   {"-eq", binop::int_eq}, {"-ne", binop::int_ne}, {"-ge", binop::int_ge},
    {"-gt", binop::int_gt}, {"-le", binop::int_le}, {"-lt", binop::int_lt}, {"-nt", binop::newer},
    {"-ot", binop::older},  {"-ef", binop::same_file},
};

// Compares each word with those before it at compile time, through string_view because strcmp is
// not constexpr. find_op returns the first match, so a repeated word would hide its second row.
template <typename Op, size_t N>
constexpr bool words_distinct(const op_def<Op> (&table)[N])
{
    for (size_t i = 0; i < N; i++)
        for (size_t j = 0; j < i; j++)
            if (std::string_view(table[i].word) == table[j].word)
                return false;
    return true;
}
static_assert(words_distinct(unary_ops) && words_distinct(binary_ops), "operator words are unique");

template <typename Op, size_t N>
const op_def<Op> *find_op(const op_def<Op> (&table)[N], const char *word)
{
    // peek gives null at the end of the words, and a null word simply finds nothing.
    if (!word)
        return nullptr;
    for (const op_def<Op> &d : table) {
        if (strcmp(d.word, word) == 0)
            return &d;
    }
    return nullptr;
}

VX_NORETURN void syntax_error(const char *word, const char *text)
{
    if (word)
        vx_error_msg_and_die("%s: %s", word, text);
    vx_error_msg_and_die("%s", text);
}

// A decimal integer in the range of the platform's 32-bit long; white space
// may surround it, an empty (or blank) string is 0.
long parse_number(const char *s)
{
    const char *p = s;
    while (isspace((unsigned char)*p))
        p++;
    if (*p == '\0')
        return 0;
    char *end;
    // Only errno tells a clamped result from a real one, and strtoll never resets it.
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p)
        syntax_error(s, "bad number");
    // Nothing but white space may follow the digits: 42 with blanks around it gives 42, while 4x
    // is an error.
    const char *q = end;
    while (isspace((unsigned char)*q))
        q++;
    if (*q != '\0')
        syntax_error(s, "bad number");
    if (errno == ERANGE || v < VX_LONG_MIN || v > VX_LONG_MAX)
        syntax_error(s, "out of range");
    return long(v);
}

// Supplementary groups, read once per run.
gid_t *group_list;
// -1 means not read yet; 0 is a result like any other and isn't read again.
int group_count = -1;

bool in_my_groups(gid_t gid)
{
    if (gid == getgid() || gid == getegid())
        return true;
    if (group_count < 0) {
        int n = getgroups(0, nullptr);
        // Set before the outcome is known, so a failed getgroups counts as no groups and isn't
        // retried.
        group_count = 0;
        if (n > 0) {
            group_list = (gid_t *)xmalloc(sizeof(gid_t) * size_t(n));
            n = getgroups(n, group_list);
            group_count = n > 0 ? n : 0;
        }
    }
    for (int i = 0; i < group_count; i++) {
        if (group_list[i] == gid)
            return true;
    }
    return false;
}

// mode_bits: the owner's bit for the access asked (S_IRUSR, S_IWUSR, S_IXUSR).
bool may_access(const struct stat &st, mode_t owner_bit)
{
    if (geteuid() == 0) {
        // Root may read and write whatever the mode says, but execution needs at least one x bit.
        if (owner_bit != S_IXUSR)
            return true;
        return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    }
    // The first class that fits decides alone: an owner without the bit is refused even if others
    // have it. S_IRUSR is 0400; shifted by 3 it is the group bit 040, by 6 the bit 04, so mode
    // 0640 lets a group member read but not a stranger.
    if (st.st_uid == geteuid())
        return (st.st_mode & owner_bit) != 0;
    if (in_my_groups(st.st_gid))
        return (st.st_mode & (owner_bit >> 3)) != 0;
    return (st.st_mode & (owner_bit >> 6)) != 0;
}

bool eval_unary(unop op, const char *arg)
{
    // These three take a string or a descriptor number, not a path, so they return before any
    // stat.
    switch (op) {
    case unop::empty_string: return arg[0] == '\0';
    case unop::nonempty_string: return arg[0] != '\0';
    case unop::terminal: return isatty(int(parse_number(arg))) == 1;
    default: break;
    }
    struct stat st;
    // stat would follow the link and so never report one.
    if (op == unop::symlink)
        return lstat(arg, &st) == 0 && S_ISLNK(st.st_mode);
    // A file that can't be examined makes the test false; it is not an error.
    if (stat(arg, &st) != 0)
        return false;
    switch (op) {
    case unop::exists: return true;
    case unop::regular: return S_ISREG(st.st_mode);
    case unop::directory: return S_ISDIR(st.st_mode);
    case unop::chardev: return S_ISCHR(st.st_mode);
    case unop::blockdev: return S_ISBLK(st.st_mode);
    case unop::fifo: return S_ISFIFO(st.st_mode);
    case unop::socket: return S_ISSOCK(st.st_mode);
    case unop::readable: return may_access(st, S_IRUSR);
    case unop::writable: return may_access(st, S_IWUSR);
    case unop::executable: return may_access(st, S_IXUSR);
    case unop::setuid: return (st.st_mode & S_ISUID) != 0;
    case unop::setgid: return (st.st_mode & S_ISGID) != 0;
    case unop::sticky: return (st.st_mode & S_ISVTX) != 0;
    case unop::nonempty_file: return st.st_size > 0;
    case unop::owned_by_euid: return st.st_uid == geteuid();
    case unop::owned_by_egid: return st.st_gid == getegid();
    default: return false;
    }
}

int compare_mtime(const struct stat &a, const struct stat &b)
{
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
        return a.st_mtim.tv_sec < b.st_mtim.tv_sec ? -1 : 1;
    if (a.st_mtim.tv_nsec != b.st_mtim.tv_nsec)
        return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec ? -1 : 1;
    return 0;
}

bool eval_binary(binop op, const char *l, const char *r)
{
    switch (op) {
    case binop::str_eq: return strcmp(l, r) == 0;
    case binop::str_ne: return strcmp(l, r) != 0;
    case binop::str_lt: return strcmp(l, r) < 0;
    case binop::str_gt: return strcmp(l, r) > 0;
    case binop::newer:
    case binop::older:
    case binop::same_file: {
        struct stat a, b;
        // If either file can't be examined all three tests are false, -nt included.
        if (stat(l, &a) != 0 || stat(r, &b) != 0)
            return false;
        if (op == binop::same_file)
            return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        int c = compare_mtime(a, b);
        return op == binop::newer ? c > 0 : c < 0;
    }
    default: break;
    }
    // Only the numeric operators get this far; a malformed number on either side ends the program
    // with status 2.
    long a = parse_number(l);
    long b = parse_number(r);
    switch (op) {
    case binop::int_eq: return a == b;
    case binop::int_ne: return a != b;
    case binop::int_ge: return a >= b;
    case binop::int_gt: return a > b;
    case binop::int_le: return a <= b;
    case binop::int_lt: return a < b;
    default: return false;
    }
}

// The words of the expression and the parser's position.
struct parser {
    char **words;
    int count;
    int pos;
    const char *last_op;   // the operator that asked for the word now read
};

const char *peek(const parser &p)
{
    return p.pos < p.count ? p.words[p.pos] : nullptr;
}

bool at_word(const parser &p, const char *word)
{
    const char *w = peek(p);
    return w && strcmp(w, word) == 0;
}

// The next word, which must be there.
const char *take_word(parser &p)
{
    const char *w = peek(p);
    // The message names the operator left without its operand: x -a -f ends with "-f: argument
    // expected".
    if (!w)
        syntax_error(p.last_op, "argument expected");
    p.pos++;
    return w;
}

const char *take_operator(parser &p)
{
    // The caller must already have seen an operator here through peek or at_word, which also
    // proves the index in range.
    const char *w = p.words[p.pos++];
    p.last_op = w;
    return w;
}

bool parse_expression(parser &p);

bool parse_primary(parser &p)
{
    const char *w = take_word(p);
    if (strcmp(w, "(") == 0) {
        p.last_op = w;
        bool v = parse_expression(p);
        if (!at_word(p, ")"))
            syntax_error(nullptr, "closing paren expected");
        p.pos++;
        return v;
    }
    // Tested before the following word is looked at, so in a longer expression -f can't be the
    // left operand of =.
    if (const op_def<unop> *u = find_op(unary_ops, w)) {
        p.last_op = w;
        return eval_unary(u->op, take_word(p));
    }
    if (const op_def<binop> *b = find_op(binary_ops, peek(p))) {
        take_operator(p);
        return eval_binary(b->op, w, take_word(p));
    }
    return w[0] != '\0';
}

bool parse_factor(parser &p)
{
    if (at_word(p, "!")) {
        take_operator(p);
        // Negates one factor only, so ! a -o b means (not a) or b.
        return !parse_factor(p);
    }
    return parse_primary(p);
}

bool parse_term(parser &p)
{
    bool v = parse_factor(p);
    if (at_word(p, "-a")) {
        take_operator(p);
        // The right side is parsed even when v is already false: parsing is what consumes its
        // words, and stopping early would leave them over as unknown operands.
        bool rest = parse_term(p);
        v = v && rest;
    }
    return v;
}

bool parse_expression(parser &p)
{
    bool v = parse_term(p);
    // Binds looser than -a, since each side is a whole term: x -a -z x -o y is (true and false) or
    // true, hence true.
    if (at_word(p, "-o")) {
        take_operator(p);
        bool rest = parse_expression(p);
        v = v || rest;
    }
    return v;
}

}  // namespace

int test_main(int argc, char **argv)
{
    // Must come before any call that can die, because status 1 would read as a plain false.
    xfunc_error_retval = 2;
    const char *closing = nullptr;
    if (strcmp(applet_name, "[") == 0)
        closing = "]";
    else if (strcmp(applet_name, "[[") == 0)
        closing = "]]";
    if (closing) {
        if (argc < 2 || strcmp(argv[argc - 1], closing) != 0)
            vx_error_msg_and_die("missing %s", closing);
        // The bracket leaves the count as well: [ x ] goes from argc 3 to 2, which makes one word.
        argv[--argc] = nullptr;
    }

    char **words = argv + 1;
    int count = argc - 1;
    if (count == 0)
        return 1;

    // The fixed forms of one and three words, possibly after a "!".
    bool negate = false;
    char **w = words;
    int n = count;
    // A lone ! stays an ordinary non-empty string, hence the test for n > 1.
    if (strcmp(w[0], "!") == 0 && n > 1) {
        negate = true;
        w++;
        n--;
    }
    if (n == 1)
        return (w[0][0] != '\0') != negate ? 0 : 1;
    // An operator in the middle wins over the other readings: -f = -f compares two strings, where
    // the parser would test a file named = and then stop at the third word.
    if (n == 3) {
        if (const op_def<binop> *b = find_op(binary_ops, w[1]))
            return eval_binary(b->op, w[0], w[2]) != negate ? 0 : 1;
    }

    // Starts again at words, not w: parse_factor handles a leading ! itself, so negate must not be
    // applied to this result.
    parser p = {words, count, 0, nullptr};
    bool v = parse_expression(p);
    // With the two words a b the parser stops after a, and b is reported.
    if (p.pos < p.count)
        syntax_error(p.words[p.pos], "unknown operand");
    return v ? 0 : 1;
}

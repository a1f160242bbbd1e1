// The token reader, the keyword and alias layer, and the recursive-descent
// parser that builds one command tree per command line. Words leave the
// parser encoded with control bytes (MARK_*) that expansion interprets.
#include <cstdlib>
#include <cstring>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

// Input characters become tokens in scan_token_raw, next_token skips newlines and looks up
// keywords and aliases as check_flags allows, and the parse functions build nodes on the shell
// stack. There is one token of lookahead: after token_pushed is set, the next read returns
// last_token again, with the word variables still describing it. Flags must be set anew before a
// read that needs them, because next_token clears them. Here-documents are queued when their
// operator is parsed, and their bodies are read once the newline has been seen. The functions at
// the end turn a tree back into text.
enum : int {
    T_EOF, T_NL, T_REDIR, T_WORD, T_SEMI, T_BACKGND, T_AND, T_OR, T_PIPE, T_LPAREN,
    T_RPAREN, T_ENDCASE, T_ENDBQUOTE, T_NOT, T_CASE, T_DO, T_DONE, T_ELIF, T_ELSE,
    T_ESAC, T_FI, T_FOR, T_IF, T_IN, T_THEN, T_UNTIL, T_WHILE, T_LBRACE, T_RBRACE,
    T_COUNT
};

// Indexed by token number. The entries from "!" to "}" must stay in strcmp order, because
// find_keyword searches that span by halving it.
const char *const token_names[T_COUNT] = {
    "end of file", "newline", "redirection", "word", ";", "&", "&&", "||", "|", "(",
    ")", ";;", "`", "!", "case", "do", "done", "elif", "else", "esac", "fi", "for",
    "if", "in", "then", "until", "while", "{", "}",
};
// True for tokens that close the list before them, such as ), ;;, do, fi and }, and for the end of
// input. peek_token uses it to decide whether another command can follow.
static constexpr bool ends_list[T_COUNT] = {
    true, false, false, false, false, false, false, false, false, false,
    true, true, true, false, false, true, true, true, true, true, true, false,
    false, false, true, false, false, false, true,
};
static_assert(sizeof(ends_list) == T_COUNT);

// Returns the token number or -1. For "done" the search starts between 13 and 28, compares with
// "fi" at 20, and then hits at (13 + 19) / 2 = 16.
int find_keyword(const char *s)
{
    int lo = T_NOT, hi = T_RBRACE;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(s, token_names[mid]);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// A here-document whose body is still to be read. The body ends up in the redirection node that
// here points to; marker stays null until parse_redir_target has read the marker word.
struct heredoc_rec {
    heredoc_rec *next;
    node *here;
    char *marker;
    int strip_tabs;
};

static node end_of_input_node;
// A unique address, so that callers can tell the end of input from the null returned for an empty
// line.
node *const END_OF_INPUT = &end_of_input_node;

static int last_token;
int token_pushed;
int check_flags;
static char *word_text;
static int word_quoted;
// Trees of the command substitutions in the last word, in the order of their marks in word_text.
// The marks hold no pointers, so text and list must be walked in step.
static node_list *word_substs;
int token_line = 1;
static node *redir_node;
static heredoc_rec *heredoc_list;
// Carries the record from the << operator, seen in scan_word, to parse_redir_target, which adds
// the marker and queues it.
static heredoc_rec *heredoc_new;
static int in_backquote;

enum : int { CTX_BASE, CTX_DQ, CTX_SQ, CTX_ARITH };

static node *parse_list(int mode);
static node *parse_command();
static int scan_word(int c, int ctx, const char *marker, int strip_tabs);

// Pass -1 when no single token was expected. Tokens before T_SEMI have descriptive names and are
// printed without quotes.
SH_NORETURN static void unexpected(int expected)
{
    const char *t = token_names[last_token];
    char buf[64];
    if (last_token < T_SEMI)
        snprintf(buf, sizeof(buf), "%s unexpected", t);
    else
        snprintf(buf, sizeof(buf), "\"%s\" unexpected", t);
    if (expected >= 0) {
        size_t n = strlen(buf);
        if (expected < T_SEMI)
            snprintf(buf + n, sizeof(buf) - n, " (expecting %s)", token_names[expected]);
        else
            snprintf(buf + n, sizeof(buf) - n, " (expecting \"%s\")", token_names[expected]);
    }
    syntax_error(buf);
}

// Zeroing makes the links null and the flags false, so the parse functions set just what they have
// found. Nodes are not freed singly; they go when the stack is popped.
static void *node_alloc(size_t n)
{
    void *p = stk_alloc(n);
    memset(p, 0, n);
    return p;
}

static node *new_word(char *text, node_list *substs)
{
    auto *n = static_cast<node *>(node_alloc(sizeof(n_word)));
    n->type = NODE_WORD;
    n->word.text = text;
    n->word.substs = substs;
    return n;
}

// ---- Raw tokens ----------------------------------------------------------------

static int scan_token_raw()
{
    if (token_pushed) {
        token_pushed = 0;
        return last_token;
    }
    // The continuation prompt waits until another token is wanted, so a command that ends with its
    // line does not show one.
    if (prompt_due)
        set_prompt(2);
    token_line = input_line;
    for (;;) {
        int c = next_char();
        switch (c) {
        case ' ':
        case '\t':
        case PEOA:
            continue;
        case '#':
            while ((c = next_char()) != '\n' && c != PEOF) {
            }
            // The newline goes back so that it is still read as a token and ends the command.
            unget_char();
            continue;
        case '\\':
            // A backslash before a newline joins the two lines. Before anything else it begins a
            // word, and the character after it goes back so that scan_word sees the pair.
            if (next_char() == '\n') {
                input_line++;
                if (prompting)
                    set_prompt(2);
                continue;
            }
            unget_char();
            return last_token = scan_word('\\', CTX_BASE, nullptr, 0);
        case PEOF:
            return last_token = T_EOF;
        case '\n':
            input_line++;
            prompt_due = prompting;
            return last_token = T_NL;
        case '(':
            return last_token = T_LPAREN;
        case ')':
            return last_token = T_RPAREN;
        case '&':
            if (next_char() == '&')
                return last_token = T_AND;
            unget_char();
            return last_token = T_BACKGND;
        case '|':
            if (next_char() == '|')
                return last_token = T_OR;
            unget_char();
            return last_token = T_PIPE;
        case ';':
            if (next_char() == ';')
                return last_token = T_ENDCASE;
            unget_char();
            return last_token = T_SEMI;
        default:
            // < and > arrive here as well. scan_word stops on them at once with an empty word and
            // returns T_REDIR, the same path that handles the digit in 2>.
            return last_token = scan_word(c, CTX_BASE, nullptr, 0);
        }
    }
}

static void read_pending_heredocs();

static int next_token()
{
    int t;
    for (;;) {
        t = scan_token_raw();
        if (check_flags & KW_NEWLINE) {
            // Bodies start directly after the newline, so they have to be consumed before another
            // token is read.
            while (t == T_NL) {
                read_pending_heredocs();
                t = scan_token_raw();
            }
        }
        // Quoting any part of a word turns off both lookups, so "if" in quotes is an ordinary
        // word.
        if (t != T_WORD || word_quoted)
            break;
        if (check_flags & KW_KEYWORD) {
            int k = find_keyword(word_text);
            if (k >= 0) {
                // last_token changes too, so that a pushed-back keyword comes back as the keyword.
                t = last_token = k;
                break;
            }
        }
        if (check_flags & KW_ALIAS) {
            // The flags are still set when the loop repeats, so the first word of the alias text
            // can itself be a keyword or an alias. An empty value pushes nothing and the word
            // simply vanishes.
            if (alias_rec *ap = alias_lookup(word_text, 1)) {
                if (*ap->value)
                    push_alias_text(ap->value, ap);
                continue;
            }
        }
        break;
    }
    check_flags = 0;
    return t;
}

// Reads under the current check_flags and pushes the token back, already classified; last_token
// tells the caller what it was.
static bool peek_token()
{
    int t = next_token();
    token_pushed = 1;
    return ends_list[t];
}

// ---- Words ----------------------------------------------------------------------

enum : int { C_WORD, C_END, C_NL, C_ESC, C_DQ, C_SUB, C_SQ, C_LP, C_RP, C_BACK, C_BQ, C_ENDVAR, C_IGN, C_EOF };

// Gives the meaning of a character in one context: a blank ends a word in CTX_BASE but is text
// inside quotes and arithmetic, and parentheses are counted in CTX_ARITH alone.
static int char_class(int c, int ctx)
{
    if (c == PEOF)
        return C_EOF;
    if (c == PEOA)
        return ctx == CTX_BASE ? C_END : C_IGN;
    // Literal bytes in this range get MARK_ESCAPE in front, so that they are not taken for control
    // marks later.
    if (c >= 0x81 && c <= 0x88)
        return C_ESC;
    switch (c) {
    case ' ': case '\t': case '&': case ';': case '<': case '>': case '|':
        return ctx == CTX_BASE ? C_END : C_WORD;
    case '\n':
        return ctx == CTX_BASE ? C_END : C_NL;
    // Inside quotes these are stored with MARK_ESCAPE, which lets later stages tell a quoted *
    // from a bare one.
    case '!': case '*': case '-': case '/': case ':': case '=': case '?': case '[': case ']': case '~':
        return (ctx == CTX_DQ || ctx == CTX_SQ) ? C_ESC : C_WORD;
    case '"':
        return ctx == CTX_BASE || ctx == CTX_DQ ? C_DQ : C_WORD;
    case '$':
        return ctx == CTX_SQ ? C_WORD : C_SUB;
    case '\'':
        return ctx == CTX_BASE || ctx == CTX_SQ ? C_SQ : C_WORD;
    case '(':
        return ctx == CTX_BASE ? C_END : ctx == CTX_ARITH ? C_LP : C_WORD;
    case ')':
        return ctx == CTX_BASE ? C_END : ctx == CTX_ARITH ? C_RP : C_WORD;
    case '\\':
        return ctx == CTX_SQ ? C_ESC : C_BACK;
    case '`':
        return ctx == CTX_SQ ? C_WORD : C_BQ;
    case '}':
        return ctx == CTX_SQ ? C_WORD : C_ENDVAR;
    default:
        return C_WORD;
    }
}

static bool escaped_in_sq(int c) { return c >= 0 && char_class(c, CTX_SQ) == C_ESC; }

// State of one word being read; kept in the frame so that command
// substitutions can parse recursively in the middle of a word.
struct word_state {
    // Write position in the string at stk_next. The string can move as it grows, so the result of
    // each write is stored back here.
    char *p;
    int ctx;
    // Remembers surrounding double quotes while ctx is CTX_ARITH and cannot show them.
    int dblquote;
    // Counts the open ${...} forms that wait for a }; dqvarnest counts those opened within double
    // quotes or arithmetic. A plain ${x} is finished in parse_subst and not counted.
    int varnest;
    int dqvarnest;
    int arinest;
    // Ordinary parentheses open inside arithmetic. A ) is matched against these before it may
    // begin the closing )).
    int parenlevel;
    int prevctx;
    int quoted;
    const char *marker;
    node_list *substs;
    // The link that receives the next substitution, which keeps the list in text order.
    node_list **substs_tail;
};

// Static, so that text handed to push_alias_text outlives the call to check_end.
static char heredoc_line[80];

// At the start of each here-document body line: returns the character to go
// on with, or PEOF when the marker line ends the body.
static int check_end(int c, const char *marker, int strip_tabs)
{
    while (c == PEOA)
        c = next_char();
    if (strip_tabs)
        while (c == '\t')
            c = next_char_no_alias();
    if (c != (unsigned char)marker[0])
        return c;
    int n = 0;
    int c2 = 0;
    // The longest marker has 79 characters: 78 after the first plus the newline make 79, which
    // leaves room for the terminator.
    while (n < 79) {
        c2 = next_char_no_alias();
        if (c2 == PEOF)
            break;
        heredoc_line[n++] = (char)c2;
        if (c2 == '\n')
            break;
    }
    heredoc_line[n] = '\0';
    size_t ml = strlen(marker + 1);
    if (n > 0 && heredoc_line[n - 1] == '\n' && (size_t)(n - 1) == ml &&
        memcmp(heredoc_line, marker + 1, ml) == 0) {
        input_line++;
        return -1000;   // end of the body
    }
    // The line is not the marker. What was read after its first character becomes input again, and
    // that first character is returned to be scanned as text.
    if (n > 0)
        push_alias_text(heredoc_line, nullptr);
    return c;
}

static void parse_subst(word_state *ws);
static void parse_backquote(word_state *ws, int oldstyle);

// Reads a word, or a whole here-document body when marker is set, with c as the character already
// read. The text grows at stk_next and ends up in word_text, with word_quoted and word_substs
// beside it. An unquoted < or > may turn the result into T_REDIR and redir_node instead.
static int scan_word(int c, int ctx, const char *marker, int strip_tabs)
{
    word_state ws{};
    ws.p = stk_start();
    ws.ctx = ctx;
    ws.dblquote = ctx == CTX_DQ;
    ws.marker = marker;
    ws.substs_tail = &ws.substs;
    bool heredoc = marker != nullptr;
    bool ended_by_marker = false;
    if (heredoc) {
        c = check_end(c, marker, strip_tabs);
        if (c == -1000) {
            ended_by_marker = true;
            goto endword;
        }
    }
    for (;;) {
        int cls = char_class(c, ws.ctx);
        switch (cls) {
        case C_WORD:
            ws.p = stk_putc(c, ws.p);
            break;
        case C_ESC:
            // The body after a quoted marker is taken as it stands, so no escape marks are added
            // to it.
            if (!(heredoc && ws.ctx == CTX_SQ))
                ws.p = stk_putc(MARK_ESCAPE, ws.p);
            ws.p = stk_putc(c, ws.p);
            break;
        case C_END:
            // Within an unquoted ${x-a b} the blank belongs to the operand and does not end the
            // word.
            if (ws.varnest > 0) {
                if (c != PEOA)
                    ws.p = stk_putc(c, ws.p);
                break;
            }
            goto endword;
        case C_EOF:
            goto endword;
        case C_IGN:
            break;
        case C_NL:
            ws.p = stk_putc(c, ws.p);
            input_line++;
            if (prompting)
                set_prompt(2);
            if (heredoc) {
                // The marker test comes before a new line is scanned. It already yields the next
                // character, so the loop continues past the read at its bottom.
                c = check_end(next_char(), marker, strip_tabs);
                if (c == -1000) {
                    ended_by_marker = true;
                    goto endword;
                }
                continue;
            }
            break;
        case C_BACK: {
            int c2 = next_char_no_alias();
            // A backslash at the very end of the input stands for itself. The end goes back so
            // that the loop meets it again and finishes the word.
            if (c2 == PEOF) {
                ws.p = stk_putc(MARK_ESCAPE, ws.p);
                ws.p = stk_putc('\\', ws.p);
                unget_char();
                break;
            }
            if (c2 == '\n') {
                input_line++;
                if (prompting)
                    set_prompt(2);
                break;
            }
            // Inside double quotes a backslash is dropped before \, `, $ and, outside a
            // here-document, ". Before other characters it stays, so "a\b" keeps all three
            // characters.
            if (ws.ctx == CTX_DQ && c2 != '\\' && c2 != '`' && c2 != '$' && (c2 != '"' || heredoc)) {
                ws.p = stk_putc(MARK_ESCAPE, ws.p);
                ws.p = stk_putc('\\', ws.p);
            }
            // A character after a backslash is as literal as one in single quotes, so it is marked
            // where that context would mark it.
            if (escaped_in_sq(c2))
                ws.p = stk_putc(MARK_ESCAPE, ws.p);
            ws.p = stk_putc(c2, ws.p);
            ws.quoted = 1;
            break;
        }
        case C_SQ:
            if (ws.ctx == CTX_BASE) {
                ws.ctx = CTX_SQ;
                if (!heredoc)
                    ws.p = stk_putc(MARK_QUOTE, ws.p);
                break;
            }
            goto close_quote;
        case C_DQ:
            if (ws.ctx == CTX_BASE) {
                ws.ctx = CTX_DQ;
                ws.dblquote = 1;
                if (!heredoc)
                    ws.p = stk_putc(MARK_QUOTE, ws.p);
                break;
            }
        close_quote:
            // In a here-document body, quote characters outside ${...} and $((...)) are plain
            // text.
            if (heredoc && ws.varnest == 0 && ws.arinest == 0) {
                ws.p = stk_putc(c, ws.p);
                break;
            }
            // In "${x-"a"}" the inner quotes are met with dqvarnest at 1, so they leave the
            // context alone; the last one finds it at 0 and ends the quoting.
            if (ws.dqvarnest == 0) {
                ws.ctx = CTX_BASE;
                ws.dblquote = 0;
            }
            ws.quoted = 1;
            if (!heredoc)
                ws.p = stk_putc(MARK_QUOTE, ws.p);
            break;
        case C_SUB:
            parse_subst(&ws);
            break;
        case C_ENDVAR:
            // With no operand open, a } is ordinary text, as in echo }.
            if (ws.varnest > 0) {
                ws.varnest--;
                if (ws.dqvarnest > 0)
                    ws.dqvarnest--;
                ws.p = stk_putc(MARK_ENDVAR, ws.p);
            } else {
                ws.p = stk_putc(c, ws.p);
            }
            break;
        case C_LP:
            ws.parenlevel++;
            ws.p = stk_putc(c, ws.p);
            break;
        case C_RP:
            // In $((1+(2))) the first ) brings parenlevel back to 0, and the two after it then
            // form the closing )).
            if (ws.parenlevel > 0) {
                ws.p = stk_putc(c, ws.p);
                ws.parenlevel--;
            } else if (next_char() == ')') {
                // parse_subst stored an inner $(( as a single (, so its end is stored as a single
                // ) and the context stays arithmetic.
                if (--ws.arinest == 0) {
                    ws.p = stk_putc(MARK_ENDARITH, ws.p);
                    ws.ctx = ws.prevctx;
                    ws.dblquote = ws.ctx == CTX_DQ;
                } else {
                    ws.p = stk_putc(')', ws.p);
                }
            } else {
                unget_char();
                ws.p = stk_putc(')', ws.p);
            }
            break;
        case C_BQ:
            parse_backquote(&ws, 1);
            break;
        }
        c = next_char();
    }
endword:
    if (ws.ctx == CTX_ARITH)
        syntax_error("Missing '))'");
    // Text taken from backquotes may stop inside an open quote, which then ends with the text. A
    // here-document body stays in a quote context to its end, so it is exempt.
    if (ws.ctx != CTX_BASE && !in_backquote && !heredoc)
        syntax_error("Unterminated quoted string");
    if (ws.varnest != 0) {
        // Makes the message name the line where the input ran out instead of the one where the
        // word began.
        token_line = input_line;
        syntax_error("Missing '}'");
    }
    ws.p = stk_putc('\0', ws.p);
    size_t len = stk_len(ws.p) - 1;
    // A single unquoted digit directly before the operator is its descriptor: 2>f gives 2, whereas
    // 12>f gives the word 12 followed by a redirection with the default descriptor.
    if (!heredoc && (c == '>' || c == '<') && !ws.quoted &&
        (len == 0 || (len == 1 && stk_next[0] >= '0' && stk_next[0] <= '9'))) {
        // The digit must be read now. The word has not been grabbed, so node_alloc takes the same
        // space and clears it.
        int fd = len ? stk_next[0] - '0' : -1;
        auto *np = static_cast<node *>(node_alloc(sizeof(n_file) > sizeof(n_dup) ? sizeof(n_file) : sizeof(n_dup)));
        if (c == '>') {
            np->file.fd = 1;
            int c2 = next_char();
            if (c2 == '>')
                np->type = NODE_REDIR_APPEND;
            else if (c2 == '|')
                np->type = NODE_REDIR_CLOBBER;
            else if (c2 == '&')
                np->type = NODE_DUP_OUT;
            else {
                np->type = NODE_REDIR_OUT;
                unget_char();
            }
        } else {
            np->file.fd = 0;
            int c2 = next_char();
            if (c2 == '<') {
                // Taken as literal until parse_redir_target finds that the marker has no quoting.
                np->type = NODE_HEREDOC_LITERAL;
                auto *h = static_cast<heredoc_rec *>(node_alloc(sizeof(heredoc_rec)));
                h->here = np;
                if (next_char() == '-')
                    h->strip_tabs = 1;
                else
                    unget_char();
                heredoc_new = h;
            } else if (c2 == '&') {
                np->type = NODE_DUP_IN;
            } else if (c2 == '>') {
                np->type = NODE_REDIR_INOUT;
            } else {
                np->type = NODE_REDIR_IN;
                unget_char();
            }
        }
        if (fd >= 0)
            np->file.fd = fd;
        redir_node = np;
        return T_REDIR;
    }
    // After a marker line there is nothing to put back, since check_end has consumed it with its
    // newline.
    if (!ended_by_marker)
        unget_char();
    // Set at the very end, because a command substitution inside the word is parsed through these
    // same variables.
    word_quoted = ws.quoted;
    word_substs = ws.substs;
    word_text = stk_grab(ws.p);
    return T_WORD;
}

// strchr also finds the terminating zero, hence the separate test for it.
static bool is_special_param(int c) { return c >= 0 && c < 128 && strchr("!#$*-0123456789?@", c) && c != 0; }
static bool name_start_char(int c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool name_char(int c) { return name_start_char(c) || (c >= '0' && c <= '9'); }

// Called after a $. A parameter is stored as MARK_VAR, a type byte, the name and =. For ${x:-a}
// the caller then adds the operand a and MARK_ENDVAR; $x and ${x} end at the =.
static void parse_subst(word_state *ws)
{
    int c = next_char();
    // A $ before anything that cannot start an expansion stands for itself.
    if (c == PEOF || c == PEOA || !(c == '(' || c == '{' || name_start_char(c) || is_special_param(c))) {
        ws->p = stk_putc('$', ws->p);
        unget_char();
        return;
    }
    if (c == '(') {
        if (next_char() == '(') {
            if (++ws->arinest == 1) {
                ws->prevctx = ws->ctx;
                ws->ctx = CTX_ARITH;
                ws->p = stk_putc(MARK_ARITH, ws->p);
                // Records after MARK_ARITH whether the expression stands in double quotes.
                // render_word has to skip this byte.
                ws->p = stk_putc(ws->dblquote ? '"' : ' ', ws->p);
            } else {
                ws->p = stk_putc('(', ws->p);
            }
        } else {
            unget_char();
            parse_backquote(ws, 0);
        }
        return;
    }
    ws->p = stk_putc(MARK_VAR, ws->p);
    // An offset, not an address, because the writes that follow may move the string. The type byte
    // is filled in once the operator is known.
    size_t typeloc = stk_len(ws->p);
    ws->p = stk_putc(SUB_PLAIN, ws->p);
    int subtype = SUB_PLAIN;
    bool braced = c == '{';
    if (braced) {
        c = next_char();
        if (c == '#') {
            c = next_char();
            // ${#} is the parameter #, and its } has now been read, so the type stays SUB_PLAIN
            // and no operator is looked for. ${#x} asks for a length instead.
            if (c == '}')
                c = '#';
            else
                subtype = SUB_LENGTH;
        } else {
            // Zero means that the operator after the name still has to be read.
            subtype = 0;
        }
    }
    if (name_start_char(c)) {
        do {
            ws->p = stk_putc(c, ws->p);
            c = next_char();
        } while (name_char(c));
    } else if (c >= '0' && c <= '9') {
        do {
            ws->p = stk_putc(c, ws->p);
            c = next_char();
        } while (c >= '0' && c <= '9');
    } else if (is_special_param(c)) {
        ws->p = stk_putc(c, ws->p);
        c = next_char();
    } else {
        syntax_error("Bad substitution");
    }
    if (c != '}' && subtype == SUB_LENGTH)
        syntax_error("Bad substitution");
    ws->p = stk_putc('=', ws->p);
    int flags = 0;
    if (subtype == 0) {
        switch (c) {
        case '%':
        case '#': {
            int cc = c;
            // The doubled forms ## and %% have the value just above the single ones, so the
            // increment selects them.
            subtype = c == '#' ? SUB_TRIM_PREFIX : SUB_TRIM_SUFFIX;
            c = next_char();
            if (c == cc)
                subtype++;
            else
                unget_char();
            break;
        }
        case ':':
            c = next_char();
            flags = SUB_COLON;
            [[fallthrough]];
        default: {
            static const char types[] = "}-+?=";
            const char *q = c > 0 && c < 128 ? strchr(types, c) : nullptr;
            if (!q || c == 0)
                syntax_error("Bad substitution");
            // The order of types must match the values from SUB_PLAIN up: } is at index 0 and
            // gives SUB_PLAIN, and - at index 1 gives the next value.
            subtype = (int)(q - types) + SUB_PLAIN;
            break;
        }
        }
    } else {
        // For $x this is the character after the name. For ${#x} it is the }, which scan_word then
        // reads as the end of the form counted below.
        unget_char();
    }
    if (ws->dblquote || ws->arinest)
        flags |= SUB_QUOTED;
    stk_next[typeloc] = (char)(subtype | flags);
    if (subtype != SUB_PLAIN) {
        ws->varnest++;
        if (ws->dblquote || ws->arinest)
            ws->dqvarnest++;
    }
}

// Parses the commands of `...` (oldstyle) or $(...) and appends the tree to the word's list. The
// unfinished outer word lies at stk_next, where the inner parse builds its own words and nodes, so
// it waits in heap memory and is copied back afterwards.
static void parse_backquote(word_state *ws, int oldstyle)
{
    size_t savelen = stk_len(ws->p);
    char *saved = static_cast<char *>(sh_malloc(savelen ? savelen : 1));
    memcpy(saved, stk_next, savelen);
    exc_frame *saved_handler = exc_handler;
    exc_frame frame;
    // An error in the inner parse lands here. The heap copy is freed and the jump passed on to the
    // outer handler; without this frame the copy would leak.
    if (setjmp(frame.loc)) {
        free(saved);
        exc_handler = saved_handler;
        longjmp(exc_handler->loc, 1);
    }
    exc_handler = &frame;
    int saved_prompting = prompting;
    node *n;
    if (oldstyle) {
        // Text up to the closing backquote is collected first, losing one level of backslashes,
        // and then parsed as input of its own. That is how \` can open a nested substitution.
        char *p = stk_start();
        for (;;) {
            if (prompt_due)
                set_prompt(2);
            int c = next_char();
            if (c == '`')
                break;
            if (c == '\\') {
                c = next_char();
                if (c == '\n') {
                    input_line++;
                    if (prompting)
                        set_prompt(2);
                    continue;
                }
                // The backslash goes only before \, `, $ and, inside double quotes, "; before
                // other characters it is kept for the inner parse.
                if (c != '\\' && c != '`' && c != '$' && (!ws->dblquote || c != '"'))
                    p = stk_putc('\\', p);
            }
            if (c == PEOF || c == PEOA) {
                token_line = input_line;
                syntax_error("EOF in backquote substitution");
            }
            if (c == '\n') {
                input_line++;
                if (prompting)
                    prompt_due = 1;
            }
            p = stk_putc(c, p);
        }
        p = stk_putc('\0', p);
        char *text = stk_grab(p);
        push_input_string(text);
        // The text has already been read in full, so parsing its lines must not prompt again.
        prompting = 0;
        in_backquote++;
        n = parse_list(2);
        in_backquote--;
        prompting = saved_prompting;
        pop_input_file();
        // The inner parse may have pushed back its end of input, which the outer parse would
        // otherwise take for its own.
        token_pushed = 0;
    } else {
        // Parsed straight from the input, so a ) inside quotes or after a case pattern does not
        // end the substitution.
        n = parse_list(2);
        if (next_token() != T_RPAREN)
            unexpected(T_RPAREN);
    }
    // This node must be allocated before the outer word is copied back, since both use the space
    // at stk_next.
    auto *nl = static_cast<node_list *>(node_alloc(sizeof(node_list)));
    nl->n = n;
    *ws->substs_tail = nl;
    ws->substs_tail = &nl->next;
    char *p = stk_reserve(savelen, stk_start());
    memcpy(p, saved, savelen);
    p += savelen;
    free(saved);
    exc_handler = saved_handler;
    p = stk_putc((ws->dblquote || ws->arinest) ? MARK_SUBST_Q : MARK_SUBST, p);
    ws->p = p;
}

static void read_pending_heredocs()
{
    heredoc_rec *h = heredoc_list;
    // Detached first, because a command substitution inside a body can read newlines and call this
    // function again.
    heredoc_list = nullptr;
    while (h) {
        if (prompting)
            set_prompt(2);
        // An unquoted marker makes the body behave like double-quoted text, with expansions; a
        // quoted one makes it literal.
        scan_word(next_char(), h->here->type == NODE_HEREDOC ? CTX_DQ : CTX_SQ, h->marker, h->strip_tabs);
        h->here->here.doc = new_word(word_text, word_substs);
        h = h->next;
    }
}

// ---- Grammar ---------------------------------------------------------------------

static void parse_redir_target()
{
    // Kept in a local, as a command substitution in the target may contain redirections that
    // replace redir_node.
    node *n = redir_node;
    if (n->type == NODE_HEREDOC_LITERAL) {
        heredoc_rec *h = heredoc_new;
        heredoc_new = nullptr;
        if (next_token() != T_WORD)
            unexpected(-1);
        // Any quoting in the marker leaves the type literal and so turns off expansion in the
        // body.
        if (!word_quoted)
            n->type = NODE_HEREDOC;
        // No expansion may appear in the marker.
        for (const unsigned char *q = (const unsigned char *)word_text; *q; q++) {
            if (*q == MARK_ESCAPE) {
                if (q[1])
                    q++;
                continue;
            }
            if (*q >= 0x81 && *q <= 0x87)
                syntax_error("Illegal eof marker for << redirection");
        }
        char *m = remove_marks(word_text, 0);
        size_t len = strlen(m);
        if (len < 1 || len > 79)
            syntax_error("Illegal eof marker for << redirection");
        h->marker = m;
        // Added at the end of the queue, since bodies follow the line in the order of their
        // operators.
        heredoc_rec **pp = &heredoc_list;
        while (*pp)
            pp = &(*pp)->next;
        *pp = h;
        return;
    }
    // check_flags is zero by now, so a target that looks like a keyword or an alias is just a file
    // name.
    if (next_token() != T_WORD)
        unexpected(-1);
    node *w = new_word(word_text, word_substs);
    if (n->type == NODE_DUP_OUT || n->type == NODE_DUP_IN) {
        const char *t = word_text;
        // 2>&1 stores 1 and 2>&- stores -1, while 2>&$fd keeps the word so that it can be expanded
        // later.
        if (t[0] >= '0' && t[0] <= '9' && t[1] == '\0')
            n->dup.dupfd = t[0] - '0';
        else if (t[0] == '-' && t[1] == '\0')
            n->dup.dupfd = -1;
        else
            n->dup.vname = w;
    } else {
        n->file.fname = w;
    }
}

static node *parse_simple()
{
    node *args = nullptr, **app = &args;
    node *vars = nullptr, **vpp = &vars;
    node *redir = nullptr, **rpp = &redir;
    // Stays set up to the first argument. In A=1 cmd B=2, A=1 is an assignment and cmd may be an
    // alias, but B=2 is an ordinary argument.
    int alias_ok = KW_ALIAS;
    for (;;) {
        check_flags = alias_ok;
        int t = next_token();
        if (t == T_WORD) {
            node *n = new_word(word_text, word_substs);
            if (alias_ok && is_assignment(word_text)) {
                *vpp = n;
                vpp = &n->word.next;
            } else {
                *app = n;
                app = &n->word.next;
                alias_ok = 0;
            }
        } else if (t == T_REDIR) {
            *rpp = redir_node;
            // The link is taken before the target is parsed, because parsing it may change
            // redir_node.
            rpp = &redir_node->file.next;
            parse_redir_target();
        } else if (t == T_LPAREN && args && app == &args->word.next && !vars && !redir) {
            // The tail still points into the first word, so exactly one word, with no assignment
            // or redirection, came before the parenthesis.
            const char *name = args->word.text;
            const builtin_entry *b = find_builtin(name);
            if (!is_name(name) || (b && (b->flags & BI_SPECIAL)))
                syntax_error("Bad function name");
            if (next_token() != T_RPAREN)
                unexpected(T_RPAREN);
            // The name's own node becomes the definition: the name stays in word.text and the body
            // hangs from word.next.
            args->type = NODE_FUNCDEF;
            check_flags = KW_NEWLINE | KW_KEYWORD | KW_ALIAS;
            args->word.next = parse_command();
            return args;
        } else {
            token_pushed = 1;
            break;
        }
    }
    auto *n = static_cast<node *>(node_alloc(sizeof(n_simple)));
    n->type = NODE_SIMPLE;
    n->simple.assign = vars;
    n->simple.args = args;
    n->simple.redirect = redir;
    return n;
}

static void expect(int t)
{
    if (next_token() != t)
        unexpected(t);
}

// Parses a compound or simple command. The caller has either set check_flags for the first token
// or pushed back one that is already classified; without that, a keyword would pass for a plain
// word.
static node *parse_command()
{
    node *n1 = nullptr, *n2;
    switch (next_token()) {
    case T_IF:
        n1 = static_cast<node *>(node_alloc(sizeof(n_if)));
        n1->type = NODE_IF;
        n1->nif.test = parse_list(0);
        expect(T_THEN);
        n1->nif.ifpart = parse_list(0);
        // An elif becomes an if in the elsepart of the one before it. n2 follows the innermost,
        // which is where a final else belongs.
        n2 = n1;
        while (next_token() == T_ELIF) {
            node *e = static_cast<node *>(node_alloc(sizeof(n_if)));
            e->type = NODE_IF;
            n2->nif.elsepart = e;
            n2 = e;
            e->nif.test = parse_list(0);
            expect(T_THEN);
            e->nif.ifpart = parse_list(0);
        }
        if (last_token == T_ELSE)
            n2->nif.elsepart = parse_list(0);
        else
            token_pushed = 1;
        expect(T_FI);
        break;
    case T_WHILE:
    case T_UNTIL: {
        n1 = static_cast<node *>(node_alloc(sizeof(n_binary)));
        n1->type = last_token == T_WHILE ? NODE_WHILE : NODE_UNTIL;
        n1->binary.ch1 = parse_list(0);
        expect(T_DO);
        n1->binary.ch2 = parse_list(0);
        expect(T_DONE);
        break;
    }
    case T_FOR: {
        if (next_token() != T_WORD || word_quoted || !is_name(word_text))
            syntax_error("Bad for loop variable");
        n1 = static_cast<node *>(node_alloc(sizeof(n_for)));
        n1->type = NODE_FOR;
        n1->nfor.var = word_text;
        check_flags = KW_KEYWORD | KW_ALIAS;
        if (next_token() == T_IN) {
            node **app = &n1->nfor.args;
            // No flags are set for these reads, so keywords in the list, such as if or done, are
            // plain words.
            while (next_token() == T_WORD) {
                node *w = new_word(word_text, word_substs);
                *app = w;
                app = &w->word.next;
            }
            if (last_token != T_NL && last_token != T_SEMI)
                unexpected(-1);
        } else {
            // A for without in runs over "$@": this is that word in encoded form, with its quote
            // marks.
            static char dollar_at[] = {(char)MARK_QUOTE, (char)MARK_VAR, (char)(SUB_PLAIN | SUB_QUOTED),
                                       '@', '=', (char)MARK_QUOTE, 0};
            n1->nfor.args = new_word(dollar_at, nullptr);
            // Something other than a separator, such as do on the same line, was already
            // classified above and is read again by expect.
            if (last_token != T_NL && last_token != T_SEMI)
                token_pushed = 1;
        }
        check_flags = KW_NEWLINE | KW_KEYWORD | KW_ALIAS;
        expect(T_DO);
        n1->nfor.body = parse_list(0);
        expect(T_DONE);
        break;
    }
    case T_CASE: {
        n1 = static_cast<node *>(node_alloc(sizeof(n_case)));
        n1->type = NODE_CASE;
        if (next_token() != T_WORD)
            unexpected(T_WORD);
        n1->ncase.expr = new_word(word_text, word_substs);
        check_flags = KW_KEYWORD | KW_ALIAS | KW_NEWLINE;
        expect(T_IN);
        node **cpp = &n1->ncase.cases;
        check_flags = KW_NEWLINE | KW_KEYWORD;
        int t = next_token();
        while (t != T_ESAC) {
            // The opening parenthesis is optional. The word after it is read without flags, so
            // (esac) is a pattern and does not end the case.
            if (last_token == T_LPAREN)
                t = next_token();
            node *cp = static_cast<node *>(node_alloc(sizeof(n_caseitem)));
            cp->type = NODE_CASE_ITEM;
            *cpp = cp;
            cpp = &cp->item.next;
            node **app = &cp->item.pattern;
            for (;;) {
                if (t != T_WORD && t < T_NOT)
                    unexpected(T_WORD);
                // Keyword lookup was on in order to find esac, so a pattern such as if arrives as
                // a keyword token and is turned back into its text.
                node *w = new_word(t == T_WORD ? word_text : stk_strdup(token_names[t]),
                                   t == T_WORD ? word_substs : nullptr);
                *app = w;
                app = &w->word.next;
                if (next_token() != T_PIPE)
                    break;
                t = next_token();
            }
            if (last_token != T_RPAREN)
                unexpected(T_RPAREN);
            // Mode 2 allows an empty body, as in a) ;;.
            cp->item.body = parse_list(2);
            t = next_token();
            // The last item may go straight to esac without ;;.
            if (t != T_ESAC) {
                if (t != T_ENDCASE)
                    unexpected(T_ENDCASE);
                check_flags = KW_NEWLINE | KW_KEYWORD;
                t = next_token();
            }
        }
        break;
    }
    case T_LPAREN:
        n1 = static_cast<node *>(node_alloc(sizeof(n_redir)));
        n1->type = NODE_SUBSHELL;
        n1->redir.n = parse_list(0);
        expect(T_RPAREN);
        break;
    case T_LBRACE:
        // Braces get no node of their own; the list inside stands for the group.
        n1 = parse_list(0);
        expect(T_RBRACE);
        break;
    case T_WORD:
    case T_REDIR:
        token_pushed = 1;
        // Returns here because parse_simple has already gathered the redirections.
        return parse_simple();
    default:
        unexpected(-1);
    }
    // Redirections after a compound command.
    check_flags = KW_KEYWORD | KW_ALIAS;
    node *redir = nullptr, **rpp = &redir;
    while (next_token() == T_REDIR) {
        *rpp = redir_node;
        rpp = &redir_node->file.next;
        parse_redir_target();
    }
    token_pushed = 1;
    if (redir) {
        // A subshell node has a place for redirections. Other compound commands are wrapped in a
        // node that holds them.
        if (!n1 || n1->type != NODE_SUBSHELL) {
            n2 = static_cast<node *>(node_alloc(sizeof(n_redir)));
            n2->type = NODE_REDIRECTED;
            n2->redir.n = n1;
            n1 = n2;
        }
        n1->redir.redirect = redir;
    }
    return n1;
}

static node *parse_pipeline()
{
    int negate = 0;
    if (next_token() == T_NOT) {
        negate = 1;
        // Reading the ! used up the caller's flags, and the command after it still needs keyword
        // and alias lookup.
        check_flags = KW_KEYWORD | KW_ALIAS;
    } else {
        token_pushed = 1;
    }
    node *n1 = parse_command();
    if (next_token() == T_PIPE) {
        auto *pipe = static_cast<node *>(node_alloc(sizeof(n_pipe)));
        pipe->type = NODE_PIPELINE;
        auto *lp = static_cast<node_list *>(node_alloc(sizeof(node_list)));
        pipe->pipe.cmds = lp;
        lp->n = n1;
        do {
            auto *prev = lp;
            lp = static_cast<node_list *>(node_alloc(sizeof(node_list)));
            // A newline may follow the | before the next command.
            check_flags = KW_NEWLINE | KW_KEYWORD | KW_ALIAS;
            lp->n = parse_command();
            prev->next = lp;
        } while (next_token() == T_PIPE);
        n1 = pipe;
    }
    token_pushed = 1;
    // The ! applies to the pipeline as a whole, so it wraps the finished node.
    if (negate) {
        auto *n2 = static_cast<node *>(node_alloc(sizeof(n_not)));
        n2->type = NODE_NOT;
        n2->nnot.com = n1;
        n1 = n2;
    }
    return n1;
}

// && and || rank equally and group from the left: a && b || c becomes an OR whose first child is
// the AND of a and b.
static node *parse_andor()
{
    node *n1 = parse_pipeline();
    for (;;) {
        int t = next_token();
        int type;
        if (t == T_AND)
            type = NODE_AND;
        else if (t == T_OR)
            type = NODE_OR;
        else {
            token_pushed = 1;
            return n1;
        }
        check_flags = KW_NEWLINE | KW_KEYWORD | KW_ALIAS;
        node *n2 = parse_pipeline();
        node *n3 = static_cast<node *>(node_alloc(sizeof(n_binary)));
        n3->type = type;
        n3->binary.ch1 = n1;
        n3->binary.ch2 = n2;
        n1 = n3;
    }
}

// Mode 1 reads one top-level line and returns at its newline. Modes 0 and 2 go on over newlines up
// to a token that closes the list and leave it pushed back. Mode 2 may find nothing and returns
// null, while an empty list in mode 0 is a syntax error.
static node *parse_list(int mode)
{
    node *n1 = nullptr;
    check_flags = KW_NEWLINE | KW_KEYWORD | KW_ALIAS;
    if (mode == 2 && peek_token())
        return nullptr;
    for (;;) {
        node *n2 = parse_andor();
        int t = next_token();
        if (t == T_BACKGND) {
            // A pipeline has a flag of its own and a redirected command just changes type, which
            // keeps its redirections; anything else gets a wrapping node.
            if (n2->type == NODE_PIPELINE) {
                n2->pipe.background = 1;
            } else if (n2->type == NODE_REDIRECTED) {
                n2->type = NODE_BACKGROUND;
            } else {
                node *n3 = static_cast<node *>(node_alloc(sizeof(n_redir)));
                n3->type = NODE_BACKGROUND;
                n3->redir.n = n2;
                n2 = n3;
            }
        }
        if (!n1) {
            n1 = n2;
        } else {
            node *n3 = static_cast<node *>(node_alloc(sizeof(n_binary)));
            n3->type = NODE_SEQUENCE;
            n3->binary.ch1 = n1;
            n3->binary.ch2 = n2;
            n1 = n3;
        }
        switch (t) {
        case T_BACKGND:
        case T_SEMI:
            // Looks for a newline after & or ;, which then ends the line as usual. Another token
            // goes back and, if it is a word, is looked up under the flags set below.
            t = next_token();
            [[fallthrough]];
        case T_NL:
            if (t == T_NL) {
                read_pending_heredocs();
                if (mode == 1)
                    return n1;
            } else {
                token_pushed = 1;
            }
            check_flags = KW_NEWLINE | KW_KEYWORD | KW_ALIAS;
            if (peek_token()) {
                // At the top level only the end of the input may follow.
                if (mode == 1 && last_token != T_EOF)
                    unexpected(-1);
                return n1;
            }
            break;
        case T_EOF:
            // Either way the end of input is left to be read again: reading an unfinished body
            // stops at it and puts it back too.
            if (heredoc_list)
                read_pending_heredocs();
            else
                unget_char();
            return n1;
        default:
            if (mode == 1)
                unexpected(-1);
            token_pushed = 1;
            return n1;
        }
    }
}

// Returns END_OF_INPUT, null for an empty line, or a tree on the shell stack that lasts until the
// stack is popped below it. The first token is read to tell these apart and then pushed back for
// parse_list to classify.
node *parse_next_command(int interactive)
{
    prompting = interactive;
    if (interactive)
        set_prompt(1);
    token_pushed = 0;
    prompt_due = 0;
    int t = next_token();
    if (t == T_EOF)
        return END_OF_INPUT;
    if (t == T_NL)
        return nullptr;
    token_pushed = 1;
    return parse_list(1);
}

// An error jumps out of the parser without tidying up. Leftover records would point at released
// stack memory, and a raised in_backquote would let unterminated quotes pass.
void parser_reset()
{
    token_pushed = 0;
    check_flags = 0;
    heredoc_list = nullptr;
    heredoc_new = nullptr;
    in_backquote = 0;
}

// ---- Command text for job listings -------------------------------------------------

static char *cmd_p;

static void put_str(const char *s) { cmd_p = stk_put(s, cmd_p); }
static void put_ch(int c) { cmd_p = stk_putc(c, cmd_p); }

// Turns an encoded word back into shell text. substs is a cursor that moves on by one node for
// each substitution mark; the commands themselves appear as $(...).
static void render_word(const char *s, node_list **substs)
{
    int dq = 0;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        switch (*p) {
        case MARK_ESCAPE:
            if (p[1])
                put_ch(*++p);
            break;
        case MARK_VAR: {
            int sub = *++p;
            put_str((sub & SUB_TYPE_MASK) == SUB_LENGTH ? "${#" : "${");
            while (*++p != '=')
                put_ch(*p);
            int t = sub & SUB_TYPE_MASK;
            if (sub & SUB_COLON)
                put_ch(':');
            // Indexed by operator type, so the order must match the values that parse_subst
            // assigns, with each doubled trim after its single form.
            static const char *const ops[] = {"", "", "-", "+", "?", "=", "%", "%%", "#", "##", ""};
            if (t != SUB_PLAIN && t != SUB_LENGTH)
                put_str(ops[t]);
            else
                put_ch('}');
            break;
        }
        case MARK_ENDVAR:
            put_ch('}');
            break;
        case MARK_SUBST:
        case MARK_SUBST_Q:
            // A substitution marked as quoted but standing outside printed quotes gets a pair of
            // its own.
            if (*p == MARK_SUBST_Q && !dq)
                put_ch('"');
            put_str("$(...)");
            if (*p == MARK_SUBST_Q && !dq)
                put_ch('"');
            if (*substs)
                *substs = (*substs)->next;
            break;
        case MARK_ARITH:
            put_str("$((");
            // Skips the byte that records the quoting of the expression.
            if (p[1])
                p++;
            break;
        case MARK_ENDARITH:
            put_str("))");
            break;
        case MARK_QUOTE:
            dq = !dq;
            put_ch('"');
            break;
        default:
            if (dq && (*p == '"' || *p == '$' || *p == '\'' || *p == '\\'))
                put_ch('\\');
            put_ch(*p);
        }
    }
    // A word from backquoted text may have ended inside a quote, and the listing still has to
    // close it.
    if (dq)
        put_ch('"');
}

static void render(node *n);

static void render_redirs(node *r)
{
    // The link is read through file for all redirection types, so their node layouts must share
    // it.
    for (; r; r = r->file.next) {
        put_ch(' ');
        // One digit is enough, since scan_word sets the descriptor to 0, 1 or a single typed
        // digit. It is printed even when it was implied: >f shows as 1>f.
        char d[4] = {(char)('0' + r->file.fd), 0};
        put_str(d);
        switch (r->type) {
        case NODE_REDIR_OUT: put_str(">"); break;
        case NODE_REDIR_CLOBBER: put_str(">|"); break;
        case NODE_REDIR_IN: put_str("<"); break;
        case NODE_REDIR_INOUT: put_str("<>"); break;
        case NODE_REDIR_APPEND: put_str(">>"); break;
        case NODE_DUP_OUT: put_str(">&"); break;
        case NODE_DUP_IN: put_str("<&"); break;
        // A here-document has no file name to print, so the target part below is skipped.
        default: put_str("<<..."); continue;
        }
        if (r->type == NODE_DUP_OUT || r->type == NODE_DUP_IN) {
            if (r->dup.vname) {
                node_list *s = r->dup.vname->word.substs;
                render_word(r->dup.vname->word.text, &s);
            } else if (r->dup.dupfd < 0) {
                put_ch('-');
            } else {
                put_ch('0' + r->dup.dupfd);
            }
        } else {
            node_list *s = r->file.fname->word.substs;
            render_word(r->file.fname->word.text, &s);
        }
    }
}

static void render_words(node *w, const char *sep)
{
    for (bool first = true; w; w = w->word.next, first = false) {
        if (!first)
            put_str(sep);
        // Works on a local copy of the list head, so that rendering leaves the tree unchanged.
        node_list *s = w->word.substs;
        render_word(w->word.text, &s);
    }
}

static void render(node *n)
{
    if (!n)
        return;
    switch (n->type) {
    case NODE_SIMPLE:
        render_words(n->simple.args, " ");
        render_redirs(n->simple.redirect);
        break;
    case NODE_PIPELINE:
        for (node_list *l = n->pipe.cmds; l; l = l->next) {
            render(l->n);
            if (l->next)
                put_str(" | ");
        }
        break;
    case NODE_SEQUENCE:
    case NODE_AND:
    case NODE_OR:
        render(n->binary.ch1);
        put_str(n->type == NODE_SEQUENCE ? "; " : n->type == NODE_AND ? " && " : " || ");
        render(n->binary.ch2);
        break;
    case NODE_REDIRECTED:
    case NODE_BACKGROUND:
        render(n->redir.n);
        break;
    case NODE_SUBSHELL:
        put_ch('(');
        render(n->redir.n);
        put_ch(')');
        break;
    case NODE_NOT:
        put_ch('!');
        render(n->nnot.com);
        break;
    case NODE_IF:
        put_str("if ");
        render(n->nif.test);
        put_str("; then ");
        render(n->nif.ifpart);
        // An elif was stored as a nested if, so it is listed as else if with a fi of its own.
        if (n->nif.elsepart) {
            put_str("; else ");
            render(n->nif.elsepart);
        }
        put_str("; fi");
        break;
    case NODE_WHILE:
    case NODE_UNTIL:
        put_str(n->type == NODE_WHILE ? "while " : "until ");
        render(n->binary.ch1);
        put_str("; do ");
        render(n->binary.ch2);
        put_str("; done");
        break;
    case NODE_FOR:
        put_str("for ");
        put_str(n->nfor.var);
        put_str(" in ");
        render_words(n->nfor.args, " ");
        put_str("; do ");
        render(n->nfor.body);
        put_str("; done");
        break;
    case NODE_CASE:
        put_str("case ");
        render_words(n->ncase.expr, " ");
        put_str(" in ");
        for (node *c = n->ncase.cases; c; c = c->item.next) {
            node_list *s = c->item.pattern->word.substs;
            render_word(c->item.pattern->word.text, &s);
            put_str(") ");
            render(c->item.body);
            put_str(";; ");
        }
        put_str("esac");
        break;
    case NODE_FUNCDEF:
        put_str(n->word.text);
        put_str("() { ... }");
        break;
    default:
        break;
    }
}

// Leaves the text unterminated and ungrabbed at stk_next, with cmd_p at its end; the next use of
// the stack overwrites it.
void render_command_text(node *n)
{
    cmd_p = stk_start();
    render(n);
}

// The result is a heap copy that the caller owns and must free.
char *command_text(node *n)
{
    render_command_text(n);
    cmd_p = stk_putc('\0', cmd_p);
    return sh_strdup(stk_next);
}

}  // namespace ash

// Shell arithmetic: 32-bit integers that wrap as on the target, operator
// precedence parsing with an operand and an operator stack, variables
// evaluated recursively as expressions, and no short-circuit evaluation.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

// Evaluates an expression in one left-to-right pass over its text. eval_expr allocates the two
// stacks and calls run, which pushes operands and has apply reduce them whenever the next operator
// binds no tighter. Variable names stay unread on the operand stack until resolve needs their
// value; it then calls eval_expr on the variable's text, with the names in progress linked in a
// chain to catch loops. Failures travel up as the negative codes here, and arith_eval_raise turns
// them into shell errors. An exception raised while storing a variable passes through eval_expr,
// which frees its stacks.
enum : int { AE_SYNTAX = -1, AE_DIVZERO = -2, AE_EXPONENT = -3, AE_RECURSION = -4 };

// The order matters: is_unary tests the range from OP_BNOT to OP_PREDEC. The _TOK codes are
// spellings with two meanings, which run replaces before anything is stacked. eval_expr reserves
// one byte per stacked operator, so the underlying type must stay uint8_t.
enum op_code : uint8_t {
    OP_COMMA, OP_ASSIGN, OP_ADD_ASSIGN, OP_SUB_ASSIGN, OP_AND_ASSIGN, OP_OR_ASSIGN, OP_XOR_ASSIGN,
    OP_SHL_ASSIGN, OP_SHR_ASSIGN, OP_MUL_ASSIGN, OP_DIV_ASSIGN, OP_REM_ASSIGN, OP_QUESTION, OP_TERNARY,
    OP_COLON, OP_LOR, OP_LAND, OP_BOR, OP_BXOR, OP_BAND, OP_EQ, OP_NE, OP_LT, OP_GT, OP_LE, OP_GE,
    OP_SHL, OP_SHR, OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_REM, OP_POW, OP_BNOT, OP_LNOT, OP_UPLUS,
    OP_UMINUS, OP_PREINC, OP_PREDEC, OP_POSTINC, OP_POSTDEC, OP_LPAREN, OP_RPAREN, OP_PLUS_TOK,
    OP_MINUS_TOK, OP_INC_TOK, OP_DEC_TOK,
};

struct op_text {
    const char *text;
    op_code op;
};

// Matched longest first.
static constexpr op_text op_table[] = {
    {"<<=", OP_SHL_ASSIGN}, {">>=", OP_SHR_ASSIGN}, {"**", OP_POW}, {"<<", OP_SHL}, {">>", OP_SHR},
    {"<=", OP_LE}, {">=", OP_GE}, {"==", OP_EQ}, {"!=", OP_NE}, {"&&", OP_LAND}, {"||", OP_LOR},
    {"+=", OP_ADD_ASSIGN}, {"-=", OP_SUB_ASSIGN}, {"*=", OP_MUL_ASSIGN}, {"/=", OP_DIV_ASSIGN},
    {"%=", OP_REM_ASSIGN}, {"&=", OP_AND_ASSIGN}, {"^=", OP_XOR_ASSIGN}, {"|=", OP_OR_ASSIGN},
    {"++", OP_INC_TOK}, {"--", OP_DEC_TOK}, {",", OP_COMMA}, {"=", OP_ASSIGN}, {"?", OP_QUESTION},
    {":", OP_COLON}, {"|", OP_BOR}, {"^", OP_BXOR}, {"&", OP_BAND}, {"<", OP_LT}, {">", OP_GT},
    {"+", OP_PLUS_TOK}, {"-", OP_MINUS_TOK}, {"*", OP_MUL}, {"/", OP_DIV}, {"%", OP_REM},
    {"~", OP_BNOT}, {"!", OP_LNOT}, {"(", OP_LPAREN}, {")", OP_RPAREN},
};

// A higher level binds tighter, and 0 marks codes without a precedence. Unary minus ranks above
// power, so -2**2 is (-2)**2 = 4.
static int op_level(op_code op)
{
    switch (op) {
    case OP_COMMA: return 1;
    case OP_ASSIGN: case OP_ADD_ASSIGN: case OP_SUB_ASSIGN: case OP_AND_ASSIGN: case OP_OR_ASSIGN:
    case OP_XOR_ASSIGN: case OP_SHL_ASSIGN: case OP_SHR_ASSIGN: case OP_MUL_ASSIGN: case OP_DIV_ASSIGN:
    case OP_REM_ASSIGN: return 2;
    case OP_QUESTION: case OP_TERNARY: case OP_COLON: return 4;
    case OP_LOR: return 5;
    case OP_LAND: return 6;
    case OP_BOR: return 7;
    case OP_BXOR: return 8;
    case OP_BAND: return 9;
    case OP_EQ: case OP_NE: return 10;
    case OP_LT: case OP_GT: case OP_LE: case OP_GE: return 11;
    case OP_SHL: case OP_SHR: return 12;
    case OP_ADD: case OP_SUB: return 13;
    case OP_MUL: case OP_DIV: case OP_REM: return 14;
    case OP_POW: return 15;
    case OP_BNOT: case OP_LNOT: return 16;
    case OP_UPLUS: case OP_UMINUS: return 17;
    case OP_PREINC: case OP_PREDEC: return 18;
    case OP_POSTINC: case OP_POSTDEC: return 19;
    default: return 0;
    }
}

// At these levels an equal operator stays stacked until its right side is complete: 2**3**2 is
// 2**9 = 512, and a=b=3 stores b first.
static bool right_assoc(int level) { return level == 2 || level == 4 || level == 15; }
static bool is_unary(op_code op) { return op >= OP_BNOT && op <= OP_PREDEC; }

// While var is set, val is not valid yet; the name is kept because an assignment needs it. It
// points into the expression text without a terminator, so that text must outlive the operand.
struct operand {
    int32_t val;
    const char *var;   // name in the expression text, or null
    int varlen;
};

// Links live in the stack frames of active resolve calls, innermost first, so nothing is freed;
// null ends the chain.
struct eval_chain {
    const char *name;
    int len;
    eval_chain *up;
};

struct arith_state {
    operand *vals;
    int nvals;
    int maxvals;
    op_code *ops;
    int nops;
    int maxops;
    eval_chain *chain;
};

// Arithmetic is done unsigned and converted back, because signed overflow is undefined in C++.
// 2147483647 + 1 thus becomes -2147483648.
static int32_t wrap(uint32_t v) { return (int32_t)v; }

static int32_t eval_expr(const char *expr, eval_chain *chain, int *error);

// Turns a name into a value and clears var; an operand that already has a value is left alone. The
// text is evaluated as an expression of its own, so with x set to "2+3", x*2 gives 10. If x holds
// "y" and y holds "x", the second visit to x finds it in the chain and returns AE_RECURSION.
static int resolve(operand *o, eval_chain *chain)
{
    if (!o->var)
        return 0;
    for (eval_chain *c = chain; c; c = c->up)
        if (c->len == o->varlen && memcmp(c->name, o->var, (size_t)o->varlen) == 0)
            return AE_RECURSION;
    char name[256];
    if (o->varlen >= (int)sizeof(name))
        return AE_SYNTAX;
    memcpy(name, o->var, (size_t)o->varlen);
    name[o->varlen] = '\0';
    const char *v = var_lookup(name);
    o->var = nullptr;
    // Unset and empty variables count as 0, not as errors.
    if (!v || !*v) {
        o->val = 0;
        return 0;
    }
    // Evaluating the text may assign to this same variable, so the work is done on a copy that
    // var_set can't change.
    char *copy = strdup(v);
    if (!copy)
        return AE_SYNTAX;
    eval_chain link{name, (int)strlen(name), chain};
    int err = 0;
    int32_t r = eval_expr(copy, &link, &err);
    free(copy);
    if (err)
        return err;
    o->val = r;
    return 0;
}

// An operand without a name, such as a literal or a computed result, can't be assigned to, so 5=3
// ends in AE_SYNTAX. var_set may leave by longjmp instead of returning; eval_expr is prepared for
// that.
static int store(const operand *o, int32_t v)
{
    char name[256];
    if (!o->var || o->varlen >= (int)sizeof(name))
        return AE_SYNTAX;
    memcpy(name, o->var, (size_t)o->varlen);
    name[o->varlen] = '\0';
    char buf[16];
    snprintf(buf, sizeof(buf), "%d", (int)v);
    var_set(name, buf, 0);
    return 0;
}

static int binary(op_code op, int32_t a, int32_t b, int32_t *r)
{
    uint32_t ua = (uint32_t)a, ub = (uint32_t)b;
    switch (op) {
    case OP_COMMA: *r = b; break;
    case OP_LOR: *r = (a || b); break;
    case OP_LAND: *r = (a && b); break;
    case OP_BOR: *r = wrap(ua | ub); break;
    case OP_BXOR: *r = wrap(ua ^ ub); break;
    case OP_BAND: *r = wrap(ua & ub); break;
    case OP_EQ: *r = a == b; break;
    case OP_NE: *r = a != b; break;
    case OP_LT: *r = a < b; break;
    case OP_GT: *r = a > b; break;
    case OP_LE: *r = a <= b; break;
    case OP_GE: *r = a >= b; break;
    // Only the low five bits of the count are used, since shifting by 32 or more is undefined:
    // 1<<33 gives 2.
    case OP_SHL: *r = wrap(ua << (ub & 31)); break;
    case OP_SHR: *r = a >> (ub & 31); break;
    case OP_ADD: *r = wrap(ua + ub); break;
    case OP_SUB: *r = wrap(ua - ub); break;
    case OP_MUL: *r = wrap(ua * ub); break;
    case OP_DIV:
    case OP_REM:
        if (b == 0)
            return AE_DIVZERO;
        // This quotient doesn't fit in 32 bits and the division may trap, so the wrapped result is
        // supplied directly.
        if (a == INT32_MIN && b == -1)
            *r = op == OP_DIV ? INT32_MIN : 0;
        else
            *r = op == OP_DIV ? a / b : a % b;
        break;
    case OP_POW: {
        if (b < 0)
            return AE_EXPONENT;
        // Squares the base for each bit of the exponent and multiplies it in where the bit is set.
        // For 3**5, binary 101, result goes 1, 3, 243 while base goes 3, 9, 81. An exponent of 0
        // gives 1, even for base 0.
        uint32_t base = ua, result = 1, e = ub;
        while (e) {
            if (e & 1)
                result *= base;
            base *= base;
            e >>= 1;
        }
        *r = wrap(result);
        break;
    }
    default:
        return AE_SYNTAX;
    }
    return 0;
}

static op_code assign_base(op_code op)
{
    switch (op) {
    case OP_ADD_ASSIGN: return OP_ADD;
    case OP_SUB_ASSIGN: return OP_SUB;
    case OP_AND_ASSIGN: return OP_BAND;
    case OP_OR_ASSIGN: return OP_BOR;
    case OP_XOR_ASSIGN: return OP_BXOR;
    case OP_SHL_ASSIGN: return OP_SHL;
    case OP_SHR_ASSIGN: return OP_SHR;
    case OP_MUL_ASSIGN: return OP_MUL;
    case OP_DIV_ASSIGN: return OP_DIV;
    case OP_REM_ASSIGN: return OP_REM;
    default: return OP_ASSIGN;
    }
}

// Takes operands off the top of the stack and leaves the result in the slot of the leftmost one.
// After an error the stacks may be half reduced, so callers must abandon the evaluation.
static int apply(arith_state *st, op_code op)
{
    int e;
    if (is_unary(op)) {
        if (st->nvals < 1)
            return AE_SYNTAX;
        operand *o = &st->vals[st->nvals - 1];
        if (op == OP_PREINC || op == OP_PREDEC) {
            if (!o->var)
                return AE_SYNTAX;
            // resolve clears the name that store still needs, so the value is read through a copy.
            // Adding 0xffffffff is subtracting 1 modulo 2^32.
            operand tmp = *o;
            if ((e = resolve(&tmp, st->chain)))
                return e;
            int32_t nv = wrap((uint32_t)tmp.val + (op == OP_PREINC ? 1u : 0xffffffffu));
            if ((e = store(o, nv)))
                return e;
            o->var = nullptr;
            o->val = nv;
            return 0;
        }
        if ((e = resolve(o, st->chain)))
            return e;
        switch (op) {
        case OP_BNOT: o->val = wrap(~(uint32_t)o->val); break;
        case OP_LNOT: o->val = !o->val; break;
        case OP_UMINUS: o->val = wrap(0u - (uint32_t)o->val); break;
        // Unary plus keeps the value, but the resolve above has already dropped the name, so +x=5
        // is rejected.
        default: break;
        }
        return 0;
    }
    if (op == OP_QUESTION)
        return AE_SYNTAX;   // '?' without its ':'
    if (op == OP_TERNARY) {
        if (st->nvals < 3)
            return AE_SYNTAX;
        // The condition lies below the two branches. All three are resolved whichever is chosen,
        // so errors in the unused branch count too: 1 ? 2 : 1/0 fails with AE_DIVZERO.
        operand *c = &st->vals[st->nvals - 3];
        for (int i = 1; i <= 3; i++)
            if ((e = resolve(&st->vals[st->nvals - i], st->chain)))
                return e;
        int32_t r = c->val ? st->vals[st->nvals - 2].val : st->vals[st->nvals - 1].val;
        st->nvals -= 2;
        c->val = r;
        c->var = nullptr;
        return 0;
    }
    if (st->nvals < 2)
        return AE_SYNTAX;
    operand *a = &st->vals[st->nvals - 2];
    operand *b = &st->vals[st->nvals - 1];
    // The right side is resolved first. The left one can't be resolved yet, because an assignment
    // needs its name.
    if ((e = resolve(b, st->chain)))
        return e;
    int32_t r;
    if (op_level(op) == 2) {
        if (!a->var)
            return AE_SYNTAX;
        if (op == OP_ASSIGN) {
            r = b->val;
        } else {
            // With x at 5, x-=2 reads 5 through the copy, computes 3 with the base operator and
            // stores it under the name kept in a.
            operand tmp = *a;
            if ((e = resolve(&tmp, st->chain)))
                return e;
            if ((e = binary(assign_base(op), tmp.val, b->val, &r)))
                return e;
        }
        if ((e = store(a, r)))
            return e;
    } else {
        if ((e = resolve(a, st->chain)))
            return e;
        if ((e = binary(op, a->val, b->val, &r)))
            return e;
    }
    st->nvals--;
    a->val = r;
    // The result has no name, so (a=1)=2 is a syntax error.
    a->var = nullptr;
    return 0;
}

static bool is_name_start(int c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_name_char(int c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

static int run(arith_state *st, const char *expr, int32_t *result)
{
    const char *p = expr;
    bool last_operand = false;   // previous token was an operand, ')' or a postfix op
    int e;
    // This bottom parenthesis is closed by the end of the text, so finishing the expression uses
    // the same reduction as ')'. In 1+2*3 the end applies * to get 6, then + to get 7.
    st->ops[st->nops++] = OP_LPAREN;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        op_code op;
        bool at_end = *p == '\0';
        if (at_end) {
            op = OP_RPAREN;
        } else if (is_name_start((unsigned char)*p) || (*p >= '0' && *p <= '9')) {
            if (last_operand)
                return AE_SYNTAX;
            operand o{0, nullptr, 0};
            if (*p >= '0' && *p <= '9') {
                char *end;
                errno = 0;
                // Base 0 accepts 0x10 as 16 and 010 as 8. Parsing 08 stops before the 8, which the
                // next test rejects along with forms like 12ab.
                unsigned long long v = strtoull(p, &end, 0);
                if (is_name_char((unsigned char)*end))
                    return AE_SYNTAX;
                // Only the low 32 bits are kept, so 4294967297 becomes 1.
                o.val = wrap((uint32_t)v);
                p = end;
            } else {
                const char *s = p;
                while (is_name_char((unsigned char)*p))
                    p++;
                o.var = s;
                o.varlen = (int)(p - s);
            }
            if (st->nvals >= st->maxvals)
                return AE_SYNTAX;
            st->vals[st->nvals++] = o;
            last_operand = true;
            continue;
        } else {
            const op_text *found = nullptr;
            // The first entry that matches wins, so an operator must precede its own prefixes in
            // the table; with "<" ahead of "<<=", the longer one would never be found.
            for (const auto &t : op_table) {
                size_t l = strlen(t.text);
                if (strncmp(p, t.text, l) == 0) {
                    found = &t;
                    break;
                }
            }
            if (!found)
                return AE_SYNTAX;
            p += strlen(found->text);
            op = found->op;
        }
        // What came before decides the meaning: in 3 - -2 the first minus follows an operand and
        // subtracts, the second negates, giving 5.
        switch (op) {
        case OP_PLUS_TOK: op = last_operand ? OP_ADD : OP_UPLUS; break;
        case OP_MINUS_TOK: op = last_operand ? OP_SUB : OP_UMINUS; break;
        case OP_INC_TOK: op = last_operand ? OP_POSTINC : OP_PREINC; break;
        case OP_DEC_TOK: op = last_operand ? OP_POSTDEC : OP_PREDEC; break;
        default: break;
        }
        // Postfix operators are applied at once, since their operand is complete on top of the
        // stack; last_operand guarantees that there is one. With x at 5, x++ stores 6 and leaves a
        // nameless 5.
        if (op == OP_POSTINC || op == OP_POSTDEC) {
            operand *o = &st->vals[st->nvals - 1];
            if (!o->var)
                return AE_SYNTAX;
            operand tmp = *o;
            if ((e = resolve(&tmp, st->chain)))
                return e;
            if ((e = store(o, wrap((uint32_t)tmp.val + (op == OP_POSTINC ? 1u : 0xffffffffu)))))
                return e;
            o->var = nullptr;
            o->val = tmp.val;
            last_operand = true;
            continue;
        }
        // Nothing is reduced here, because the operand of a prefix operator or parenthesis is
        // still to come. One directly after an operand, as in 2(3), is an error.
        if (is_unary(op) || op == OP_LPAREN) {
            if (last_operand)
                return AE_SYNTAX;
            if (st->nops >= st->maxops)
                return AE_SYNTAX;
            st->ops[st->nops++] = op;
            continue;
        }
        // A two-operand operator or ')' needs an operand before it.
        if (!last_operand)
            return AE_SYNTAX;
        if (op == OP_RPAREN) {
            while (st->nops > 0 && st->ops[st->nops - 1] != OP_LPAREN)
                if ((e = apply(st, st->ops[--st->nops])))
                    return e;
            if (st->nops == 0)
                return AE_SYNTAX;
            st->nops--;
            // The end must have closed the bottom parenthesis. In "(1" it closes the inner one
            // instead, and the leftover entry shows the imbalance.
            if (at_end) {
                if (st->nops != 0)
                    return AE_SYNTAX;
                break;
            }
            if (st->nops == 0)
                return AE_SYNTAX;   // unmatched ')'
            last_operand = true;
            continue;
        }
        // The colon completes the middle operand and turns its '?' into OP_TERNARY, which is
        // applied once the last operand is in. A finished inner conditional is reduced first: in
        // 1?2?3:4:5 the second colon reduces 2?3:4 to 3 and then pairs with the outer '?'.
        if (op == OP_COLON) {
            while (st->nops > 0) {
                op_code top = st->ops[st->nops - 1];
                if (top == OP_QUESTION || top == OP_LPAREN)
                    break;
                if (!(op_level(top) > 4 || top == OP_TERNARY))
                    break;
                st->nops--;
                if ((e = apply(st, top)))
                    return e;
            }
            if (st->nops == 0 || st->ops[st->nops - 1] != OP_QUESTION)
                return AE_SYNTAX;
            st->ops[st->nops - 1] = OP_TERNARY;
            last_operand = false;
            continue;
        }
        int level = op_level(op);
        // Operators that bind tighter are applied first, and equal ones too when they group to the
        // left, so 7-2-1 is 4. An open '(' or '?' ends the loop, as its content isn't finished.
        while (st->nops > 0) {
            op_code top = st->ops[st->nops - 1];
            if (top == OP_LPAREN || top == OP_QUESTION)
                break;
            int tl = op_level(top);
            if (!(tl > level || (tl == level && !right_assoc(level))))
                break;
            st->nops--;
            if ((e = apply(st, top)))
                return e;
        }
        if (st->nops >= st->maxops)
            return AE_SYNTAX;
        st->ops[st->nops++] = op;
        last_operand = false;
    }
    if (st->nvals != 1)
        return AE_SYNTAX;
    // An expression that is just a name reaches this point without its value having been read.
    if ((e = resolve(&st->vals[0], st->chain)))
        return e;
    *result = st->vals[0].val;
    return 0;
}

static int32_t eval_expr(const char *expr, eval_chain *chain, int *error)
{
    *error = 0;
    const char *q = expr;
    while (*q == ' ' || *q == '\t' || *q == '\n')
        q++;
    // Blank text is worth 0; run would reject it for lack of an operand.
    if (*q == '\0')
        return 0;
    size_t len = strlen(expr);
    arith_state st{};
    // Neighbouring operands need at least one character between them, so 1+2+3, five characters
    // long, has three operands and gets room for four. Operators take at least one character each,
    // plus the bottom parenthesis.
    st.maxvals = (int)((len + 2) / 2) + 1;
    st.maxops = (int)len + 2;
    st.vals = static_cast<operand *>(sh_malloc((size_t)st.maxvals * sizeof(operand)));
    st.ops = static_cast<op_code *>(sh_malloc((size_t)st.maxops));
    st.chain = chain;
    // Assignments may raise (a read-only variable): free the stacks first.
    exc_frame *saved = exc_handler;
    exc_frame frame;
    // Reached a second time when var_set raises. The outer handler is put back before jumping on,
    // so nested evaluations each free their stacks in turn. The stack pointers and saved are set
    // before setjmp and unchanged since, so they are still valid here.
    if (setjmp(frame.loc)) {
        exc_handler = saved;
        free(st.vals);
        free(st.ops);
        longjmp(exc_handler->loc, 1);
    }
    exc_handler = &frame;
    int32_t result = 0;
    int e = run(&st, expr, &result);
    // The frame is local to this call, so the handler must stop pointing at it before the return.
    exc_handler = saved;
    free(st.vals);
    free(st.ops);
    *error = e;
    return e ? 0 : result;
}

int32_t arith_eval(const char *expr, int *error) { return eval_expr(expr, nullptr, error); }

// The error cases have no break and rely on sh_error not returning. Syntax errors also quote the
// expression.
int32_t arith_eval_raise(const char *expr)
{
    int err;
    int32_t v = arith_eval(expr, &err);
    switch (err) {
    case 0:
        return v;
    case AE_DIVZERO:
        sh_error("divide by zero");
    case AE_EXPONENT:
        sh_error("exponent less than 0");
    case AE_RECURSION:
        sh_error("expression recursion loop detected");
    default:
        sh_error("syntax error: %s", expr);
    }
}

}  // namespace ash

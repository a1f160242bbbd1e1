// Evaluation of command trees: every node kind, errexit, loops and their
// skip states, functions, simple commands with prefix assignments and the
// special-builtin rules, tracing, pipelines and subshells.
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

int exit_status;
// Holds SKIP_ bits; zero means normal evaluation. While it is nonzero, the evaluators stop
// starting further parts of the tree and unwind by plain returns, until a loop, a function call or
// eval_string clears the bits meant for it.
int skip_state;
// Loop levels a pending break or continue still has to cross. Each enclosing loop takes one off in
// loop_goes_on.
int skip_count;
int loop_depth;
int func_depth;
int trace_fd = 2;
const char *command_name;

static void eval_simple(node *cmd, int flags);
static void eval_pipeline(node *n, int flags);
static void eval_subshell(node *n, int flags);

// After a part of a loop's body left with break, continue or return:
// true when this loop goes on with its next round (a continue meant for
// it), false when it ends. A break or continue for an outer loop counts
// one level off here.
static bool loop_goes_on()
{
    // With "continue 2" in an inner loop, the count goes from 2 to 1 there, so the state stays set
    // and that loop ends. The outer loop takes it to 0, clears the state and goes on with its next
    // round.
    if (skip_state == SKIP_CONTINUE && --skip_count <= 0) {
        skip_state = 0;
        return true;
    }
    if (skip_state == SKIP_BREAK && --skip_count <= 0)
        skip_state = 0;
    return false;
}

static void eval_loop(node *n, int flags)
{
    // Raised for the condition as well as the body, since a break or continue in either acts on
    // this loop.
    loop_depth++;
    int status = 0;
    bool is_while = n->type == NODE_WHILE;
    for (;;) {
        eval_tree(n->binary.ch1, EVF_TESTED);
        if (skip_state) {
            if (loop_goes_on())
                continue;
            break;
        }
        // A while loop ends on a failing test: status 1 gives false != true. An until loop ends on
        // success: status 0 gives true != false.
        if ((exit_status == 0) != is_while)
            break;
        // EVF_EXIT is masked out here because another round may follow; passing it on would end
        // the shell after the first body.
        eval_tree(n->binary.ch2, flags & EVF_TESTED);
        status = exit_status;
        if (skip_state) {
            if (loop_goes_on())
                continue;
            break;
        }
    }
    loop_depth--;
    // The loop reports its last body's status, or 0 if no body ran, rather than the status of the
    // test that ended it.
    exit_status = status;
}

static void eval_for(node *n, int flags)
{
    stack_mark m;
    stk_mark_push(&m);
    field_list list{nullptr, nullptr};
    list.last = &list.first;
    // All words are expanded into one list before the first round, so assignments made in the body
    // can't change which values are visited. An expansion that sets skip_state abandons the loop
    // before the variable is touched.
    for (node *argp = n->nfor.args; argp; argp = argp->word.next) {
        expand_word(argp, &list, EXPF_SPLIT_GLOB | EXPF_TILDE);
        if (skip_state) {
            stk_mark_pop(&m);
            return;
        }
    }
    // Stands when the list is empty, as no body then runs to set a status.
    exit_status = 0;
    loop_depth++;
    for (str_list *sp = list.first; sp; sp = sp->next) {
        var_set(n->nfor.var, sp->text, 0);
        eval_tree(n->nfor.body, flags & EVF_TESTED);
        if (skip_state) {
            if (loop_goes_on())
                continue;
            break;
        }
    }
    loop_depth--;
    stk_mark_pop(&m);
}

static void eval_case(node *n, int flags)
{
    stack_mark m;
    stk_mark_push(&m);
    field_list list{nullptr, nullptr};
    list.last = &list.first;
    // Without EXPF_SPLIT_GLOB the subject stays a single field, which is why only the first list
    // entry is read.
    expand_word(n->ncase.expr, &list, EXPF_TILDE);
    const char *subject = list.first->text;
    exit_status = 0;
    for (node *cp = n->ncase.cases; cp && !skip_state; cp = cp->item.next) {
        for (node *pat = cp->item.pattern; pat; pat = pat->word.next) {
            if (case_match(pat, subject)) {
                // Matching a pattern may itself set skip_state, so it is tested again before the
                // body runs. Either way the first match ends the search and later items aren't
                // tried.
                if (!skip_state)
                    eval_tree(cp->item.body, flags);
                goto out;
            }
        }
    }
out:
    stk_mark_pop(&m);
}

// Applies the redirections of a compound command; 0, or 2 after an error
// (whose message has been printed).
static int apply_redirs_safe(node *redir, int flags)
{
    exc_frame *saved = exc_handler;
    exc_frame frame;
    // Volatile because it lives in a function that setjmp can return to a second time.
    volatile int status = 0;
    int saved_suppress = suppress_int;
    if (setjmp(frame.loc)) {
        exc_handler = saved;
        // Only ordinary errors become status 2. Other kinds, such as an exit or interrupt, go on
        // to the outer handler, which must be reinstated first or the jump would come back to this
        // frame.
        if (exception_kind != EXC_ERROR)
            longjmp(exc_handler->loc, 1);
        // The jump may have left a section that had interrupts held off, without its matching
        // intr_on. Putting the old depth back keeps the nesting balanced.
        suppress_int = saved_suppress;
        return 2;
    }
    exc_handler = &frame;
    apply_redirs(redir, flags);
    exc_handler = saved;
    return status;
}

// Runs one node and leaves its result in exit_status. EVF_TESTED says that the caller examines the
// status, so errexit must not act on it. EVF_EXIT says that nothing follows this node, so the
// shell exits afterwards; a caller with work left to do must mask it out. A null node runs nothing
// but still goes through the checks at the end.
void eval_tree(node *n, int flags)
{
    bool errexit = false;
    if (!n)
        goto out;
    switch (n->type) {
    case NODE_NOT:
        // The status is inverted only after the command has returned, so EVF_EXIT isn't handed
        // down. A pending skip keeps the status as it is, so that "! return 3" still yields 3.
        eval_tree(n->nnot.com, EVF_TESTED);
        if (!skip_state)
            exit_status = !exit_status;
        break;
    case NODE_REDIRECTED: {
        expand_redir_targets(n->redir.redirect);
        int status = apply_redirs_safe(n->redir.redirect, REDIR_SAVE);
        if (!status) {
            // The body gets no EVF_EXIT, because the saved descriptors have to be restored by
            // pop_redirs below. The exit, if asked for, happens at the end of this call.
            eval_tree(n->redir.n, flags & EVF_TESTED);
            status = exit_status;
        }
        // Reached after a failed redirection too, so those of the list applied before the failure
        // are undone.
        pop_redirs(0);
        exit_status = status;
        break;
    }
    case NODE_SIMPLE:
        eval_simple(n, flags);
        // Only simple commands and pipelines arm errexit here. Compound commands leave it to the
        // commands inside them, which have already had their own check.
        errexit = true;
        break;
    case NODE_PIPELINE:
        eval_pipeline(n, flags);
        errexit = true;
        break;
    case NODE_FOR:
        eval_for(n, flags);
        break;
    case NODE_WHILE:
    case NODE_UNTIL:
        eval_loop(n, flags);
        break;
    case NODE_CASE:
        eval_case(n, flags);
        break;
    case NODE_SUBSHELL:
    case NODE_BACKGROUND:
        eval_subshell(n, flags);
        break;
    case NODE_AND:
    case NODE_OR:
        eval_tree(n->binary.ch1, EVF_TESTED);
        // For AND, status 0 gives true == true and the right side runs. For OR, status 1 gives
        // false == false and it runs as well. The left side is evaluated as tested, so its failure
        // doesn't trigger errexit.
        if ((exit_status == 0) == (n->type == NODE_AND) && !skip_state)
            eval_tree(n->binary.ch2, flags);
        break;
    case NODE_SEQUENCE:
        eval_tree(n->binary.ch1, flags & EVF_TESTED);
        if (!skip_state)
            eval_tree(n->binary.ch2, flags);
        break;
    case NODE_IF:
        eval_tree(n->nif.test, EVF_TESTED);
        if (skip_state)
            break;
        if (exit_status == 0)
            eval_tree(n->nif.ifpart, flags);
        else if (n->nif.elsepart)
            eval_tree(n->nif.elsepart, flags);
        else
            exit_status = 0;
        break;
    case NODE_FUNCDEF:
        // The tree is copied because the parsed one sits in stack memory that eval_string releases
        // after each command, while the function has to outlive it.
        define_function_entry(n->word.text, copy_func(n->word.next));
        exit_status = 0;
        break;
    default:
        break;
    }
out:
    // Errexit doesn't exit on the spot: it sets a skip bit, and the enclosing evaluators return
    // one by one. Traps are looked at only when errexit did not fire.
    if (errexit && eflag && !(flags & EVF_TESTED) && exit_status != 0) {
        skip_state |= SKIP_EVAL;
    } else if (pending_sig) {
        if (run_pending_traps())
            raise_exception(EXC_EXIT);
    }
    if (intr_pending && suppress_int == 0)
        raise_interrupt();
    if (flags & EVF_EXIT)
        raise_exception(EXC_EXIT);
}

// Parses and runs the text one command at a time, so a command can affect how the following ones
// are parsed. Returns the skip bits that survive the mask, for the caller to act on; the bits
// outside it end here.
int eval_string(const char *text, int mask)
{
    push_input_string(text);
    stack_mark m;
    stk_mark_push(&m);
    exc_frame *saved = exc_handler;
    exc_frame frame;
    // The frame exists only for cleanup: it drops the stack memory and the pushed input, then
    // passes the same exception to the outer handler.
    if (setjmp(frame.loc)) {
        exc_handler = saved;
        stk_mark_pop(&m);
        pop_input_file();
        longjmp(exc_handler->loc, 1);
    }
    exc_handler = &frame;
    node *n;
    while ((n = parse_next_command(0)) != END_OF_INPUT) {
        // With noexec (sh -n -c ...) the text is only parsed.
        if (!nflag)
            eval_tree(n, 0);
        // Frees the finished command's memory before the next is parsed, so long texts don't pile
        // up trees. The node n must not be used after this.
        stk_mark_pop(&m);
        stk_mark_push(&m);
        if (skip_state)
            break;
    }
    exc_handler = saved;
    stk_mark_pop(&m);
    pop_input_file();
    skip_state &= mask;
    return skip_state;
}

static void eval_subshell(node *n, int flags)
{
    bool background = n->type == NODE_BACKGROUND;
    expand_redir_targets(n->redir.redirect);
    // A foreground subshell that is the shell's last act can run in this process, saving a fork. A
    // trap in slot 0, the EXIT trap, rules this out, since the parent still has to run it. The
    // redirections aren't saved because nothing comes after to need the old ones.
    if (!background && (flags & EVF_EXIT) && !trap_actions[0]) {
        apply_redirs(n->redir.redirect, 0);
        eval_tree(n->redir.n, flags);
        return;
    }
    // Interrupts stay off from creating the job until it has been waited for, so the parent can't
    // be torn away with the job half set up. The child turns them back on for itself.
    intr_off();
    job *jp = make_job(n, 1);
    if (fork_shell(jp, n, background ? FORK_BG : FORK_FG) == 0) {
        intr_on();
        flags |= EVF_EXIT;
        // Nobody examines a background job's status, so errexit applies inside it even if the
        // surrounding context was tested.
        if (background)
            flags &= ~EVF_TESTED;
        apply_redirs(n->redir.redirect, 0);
        eval_tree(n->redir.n, flags);
        shell_exit();
    }
    int status = 0;
    if (!background)
        status = wait_for_job(jp);
    exit_status = status;
    intr_on();
}

static void eval_pipeline(node *n, int flags)
{
    (void)flags;
    int count = 0;
    for (node_list *lp = n->pipe.cmds; lp; lp = lp->next)
        count++;
    intr_off();
    job *jp = make_job(n, count);
    int prevfd = -1;
    for (node_list *lp = n->pipe.cmds; lp; lp = lp->next) {
        node *c = lp->n;
        if (c->type == NODE_SIMPLE && c->simple.args && is_name(c->simple.args->word.text)) {
            // The result r isn't read. Looking the name up before the fork lets anything the
            // lookup records stay in this process, where a lookup made in the child would be lost
            // with it.
            cmd_result r;
            lookup_command(c->simple.args->word.text, &r, 0, path_value());
        }
        // For "a | b | c" two pipes are made. The last command keeps -1 in both slots, so its
        // output is left alone and prevfd ends as -1.
        int pip[2] = {-1, -1};
        if (lp->next && pipe(pip) < 0) {
            if (prevfd >= 0)
                close(prevfd);
            sh_error("pipe call failed");
        }
        if (fork_shell(jp, c, n->pipe.background ? FORK_BG : FORK_FG) == 0) {
            intr_force_on();
            // The child must not keep the read end of its own output pipe, or it would get no
            // SIGPIPE when the real reader goes away.
            if (pip[1] >= 0)
                close(pip[0]);
            // If the read end is already descriptor 0, it is in place; the dup2 and close would
            // only shut it. The test on pip[1] does the same for descriptor 1.
            if (prevfd > 0) {
                dup2(prevfd, 0);
                close(prevfd);
            }
            if (pip[1] > 1) {
                dup2(pip[1], 1);
                close(pip[1]);
            }
            eval_tree(c, EVF_EXIT);
            shell_exit();
        }
        // The parent drops its copies as soon as the child has them. A write end left open here
        // would keep the next command from ever seeing end of file.
        if (prevfd >= 0)
            close(prevfd);
        prevfd = pip[0];
        if (pip[1] >= 0)
            close(pip[1]);
    }
    // Waiting starts only after all the commands are running; waiting for each in turn could block
    // forever once a pipe fills up.
    if (!n->pipe.background)
        exit_status = wait_for_job(jp);
    intr_on();
}

// ---- Functions ------------------------------------------------------------------------

// Function bodies are copied in two passes over the same walk: the first
// only measures (nothing is written), the second copies into one block.
static uintptr_t fblock;   // next free byte (the running size when measuring)
static bool measuring;

// Both passes advance fblock by the same amounts, so the measured size matches what is copied.
// When measuring, the caller gets its scratch object, or null for strings, in place of an address
// in the block.
static void *fblock_take(size_t n, void *scratch)
{
    uintptr_t p = fblock;
    fblock += n;
    return measuring ? scratch : reinterpret_cast<void *>(p);
}

static char *copy_str(const char *s)
{
    // Rounds the length with its terminator up to a multiple of 8, which keeps whatever follows
    // aligned: length 3 gives 8, 7 gives 8, and 8 gives 16.
    size_t sz = (strlen(s) + 8) & ~size_t(7);
    char *d = static_cast<char *>(fblock_take(sz, nullptr));
    if (d)
        strcpy(d, s);
    return d;
}

static node *copy_tree(node *n);

static node_list *copy_list(node_list *l)
{
    node_list *head = nullptr, **tail = &head;
    for (; l; l = l->next) {
        node_list scratch;
        auto *c = static_cast<node_list *>(fblock_take(sizeof(node_list), &scratch));
        c->next = nullptr;
        c->n = copy_tree(l->n);
        *tail = c;
        tail = &c->next;
    }
    return measuring ? nullptr : head;
}

// What a node of each kind holds: its record size, the offsets of its
// child nodes, of its string and of its substitution list (0xff: none).
struct node_shape {
    uint8_t bytes;
    uint8_t child[3];
    uint8_t text;
    uint8_t list;
};

constexpr uint8_t NONE = 0xff;
#define OFF(member) static_cast<uint8_t>(offsetof(node, member))
// The three kinds of redirection share the larger record size, so a node can be switched between
// the file and dup forms without its copy losing bytes.
constexpr node_shape FILE_SHAPE = {sizeof(n_file) > sizeof(n_dup) ? sizeof(n_file) : sizeof(n_dup),
                                   {OFF(file.next), OFF(file.fname), NONE}, NONE, NONE};
constexpr node_shape DUP_SHAPE = {FILE_SHAPE.bytes, {OFF(dup.next), OFF(dup.vname), NONE}, NONE, NONE};
constexpr node_shape HERE_SHAPE = {FILE_SHAPE.bytes, {OFF(here.next), OFF(here.doc), NONE}, NONE, NONE};
constexpr node_shape REDIR_SHAPE = {sizeof(n_redir), {OFF(redir.n), OFF(redir.redirect), NONE}, NONE, NONE};
constexpr node_shape BINARY_SHAPE = {sizeof(n_binary), {OFF(binary.ch1), OFF(binary.ch2), NONE}, NONE, NONE};
constexpr node_shape WORD_SHAPE = {sizeof(n_word), {OFF(word.next), NONE, NONE}, OFF(word.text), OFF(word.substs)};

// Indexed by node type, so the entries must stand in the order of the NODE_ constants. The
// assertion below catches a wrong count but not two entries swapped.
constexpr node_shape node_shapes[] = {
    {sizeof(n_simple), {OFF(simple.assign), OFF(simple.args), OFF(simple.redirect)}, NONE, NONE},
    {sizeof(n_pipe), {NONE, NONE, NONE}, NONE, OFF(pipe.cmds)},
    REDIR_SHAPE, REDIR_SHAPE, REDIR_SHAPE,
    BINARY_SHAPE, BINARY_SHAPE, BINARY_SHAPE,
    {sizeof(n_if), {OFF(nif.test), OFF(nif.ifpart), OFF(nif.elsepart)}, NONE, NONE},
    BINARY_SHAPE, BINARY_SHAPE,
    {sizeof(n_for), {OFF(nfor.args), OFF(nfor.body), NONE}, OFF(nfor.var), NONE},
    {sizeof(n_case), {OFF(ncase.expr), OFF(ncase.cases), NONE}, NONE, NONE},
    {sizeof(n_caseitem), {OFF(item.next), OFF(item.pattern), OFF(item.body)}, NONE, NONE},
    WORD_SHAPE, WORD_SHAPE,
    FILE_SHAPE, FILE_SHAPE, FILE_SHAPE, FILE_SHAPE, FILE_SHAPE,
    DUP_SHAPE, DUP_SHAPE, HERE_SHAPE, HERE_SHAPE,
    {sizeof(n_not), {OFF(nnot.com), NONE, NONE}, NONE, NONE},
};
#undef OFF
static_assert(sizeof(node_shapes) / sizeof(node_shapes[0]) == NODE_NOT + 1);

// Returns a reference to the pointer stored at that offset, so the same helper reads the
// original's field and overwrites the copy's.
template <typename T> static T *&field(node *n, uint8_t off)
{
    return *reinterpret_cast<T **>(reinterpret_cast<char *>(n) + off);
}

static node *copy_tree(node *n)
{
    if (!n)
        return nullptr;
    const node_shape &sh = node_shapes[n->type];
    uintptr_t at = fblock;
    node scratch;
    // Each node takes the full union size, although only its own record is copied; the rest stays
    // zero. The space is taken before the children are walked, so the root lands at the very start
    // of the block.
    auto *c = static_cast<node *>(fblock_take(sizeof(node), &scratch));
    memset(c, 0, sizeof(node));
    memcpy(c, n, sh.bytes);
    // The memcpy brought over pointers into the original tree. Each one named by the shape is
    // replaced here by its copy.
    for (uint8_t off : sh.child)
        if (off != NONE)
            field<node>(c, off) = copy_tree(field<node>(n, off));
    if (sh.text != NONE)
        field<char>(c, sh.text) = copy_str(field<char>(n, sh.text));
    if (sh.list != NONE)
        field<node_list>(c, sh.list) = copy_list(field<node_list>(n, sh.list));
    // The shape doesn't list expfname, so the copied pointer would still refer to the original's
    // expansion result. It is cleared and has to be set again by expansion when the function runs.
    if (n->type >= NODE_REDIR_OUT && n->type <= NODE_REDIR_APPEND)
        c->file.expfname = nullptr;
    return measuring ? nullptr : reinterpret_cast<node *>(at);
}

func_body *copy_func(node *n)
{
    measuring = true;
    fblock = 0;
    copy_tree(n);
    size_t size = fblock;
    measuring = false;
    intr_off();
    // The extra node leaves room for an empty body: its measured size is 0, yet f->n must be a
    // whole node for the memset below.
    auto *f = static_cast<func_body *>(sh_malloc(offsetof(func_body, n) + size + sizeof(node)));
    f->use_count = 0;
    fblock = reinterpret_cast<uintptr_t>(&f->n);
    node *c = copy_tree(n);
    if (!c)
        memset(&f->n, 0, sizeof(node));
    intr_on();
    return f;
}

// The count holds the references beyond the first, so 0 means the last holder is letting go. If a
// function is removed while it runs, the count goes from 1 to 0 and the body survives; the release
// at the end of the call frees it.
void release_func(func_body *f)
{
    if (!f)
        return;
    if (f->use_count == 0)
        free(f);
    else
        f->use_count--;
}

// Returns 1 if an exception ended the body, after the same cleanup as a normal return; the caller
// then has to raise it again.
static int call_function(func_body *body, int argc, char **argv, int flags)
{
    shell_params saved_params = params;
    local_save *saved_locals = local_list;
    exc_frame *saved = exc_handler;
    exc_frame frame;
    volatile int raised = 0;
    if (setjmp(frame.loc)) {
        raised = 1;
        goto done;
    }
    exc_handler = &frame;
    // The steps that the cleanup undoes are made with interrupts off. An interrupt among them
    // would jump to the cleanup and undo steps not yet taken.
    intr_off();
    local_list = nullptr;
    // The new parameters point into the caller's argv, so they must not be freed. The caller's own
    // ownership mark is kept in saved_params.
    params.owned = 0;
    body->use_count++;
    func_depth++;
    intr_on();
    params.count = argc - 1;
    params.array = argv + 1;
    params.opt_index = 1;
    params.opt_offset = -1;
    eval_tree(&body->n, flags & EVF_TESTED);
done:
    intr_off();
    func_depth--;
    release_func(body);
    // Must run while local_list still holds this call's entries; the caller's list is put back
    // only afterwards.
    pop_locals();
    local_list = saved_locals;
    free_params(&params);
    params = saved_params;
    exc_handler = saved;
    intr_on();
    // A return ends at this call, while other skip bits, such as errexit's, go on to the caller.
    skip_state &= ~SKIP_FUNC;
    return raised;
}

// ---- Builtins ---------------------------------------------------------------------------

char **builtin_args;
char *option_arg;
static char *option_pos;

// Returns 1 if the builtin raised an exception, with exit_status not set here; the caller picks a
// status from exception_kind.
static int run_builtin(const builtin_entry *b, int argc, char **argv)
{
    exc_frame *saved = exc_handler;
    exc_frame frame;
    const char *saved_name = command_name;
    volatile int raised = 0;
    volatile int status = 0;
    if (setjmp(frame.loc)) {
        raised = 1;
        goto done;
    }
    exc_handler = &frame;
    if (*b->name)
        command_name = b->name;
    builtin_args = argv + 1;
    // Drops any position left inside an option word by an earlier builtin that stopped parsing
    // early.
    option_pos = nullptr;
    status = b->handler(argc, argv);
    // Flushing before the ferror test lets a failed write of buffered output count, so a builtin
    // that returned 0 still reports failure.
    flush_all();
    exit_status = status | ferror(stdout);
done:
    // Clears the error mark so that the next builtin isn't blamed for this one's failed write.
    clearerr(stdout);
    command_name = saved_name;
    wait_interruptible = 0;
    exc_handler = saved;
    return raised;
}

// Returns the next option letter, or 0 when the options end, with builtin_args then at the first
// operand. For "-ab" it returns a, then b. A lone "-" is left as an operand, while "--" is
// consumed.
int next_builtin_option(const char *optstring)
{
    char *p = option_pos;
    if (!p || !*p) {
        p = *builtin_args;
        if (!p || *p != '-' || !p[1])
            return 0;
        builtin_args++;
        if (p[1] == '-' && p[2] == '\0')
            return 0;
        p++;
    }
    int c = (unsigned char)*p++;
    const char *q = strchr(optstring, c);
    if (!q || c == ':')
        sh_error("illegal option -%c", c);
    // With "n:" in optstring, "-n5" takes "5" from the same word and "-n 5" takes the following
    // word. Either way the position is reset, so the next call starts on a new word.
    if (q[1] == ':') {
        if (*p == '\0') {
            if (!*builtin_args)
                sh_error("no arg for -%c option", c);
            p = *builtin_args++;
        }
        option_arg = p;
        p = nullptr;
    }
    option_pos = p;
    return c;
}

// ---- Simple commands ------------------------------------------------------------------------

static void trace_command(str_list *assigns, char **argv)
{
    char *p = stk_start();
    p = stk_put(ps4_value(), p);
    bool first = true;
    for (str_list *a = assigns; a; a = a->next) {
        if (!first)
            p = stk_putc(' ', p);
        p = stk_put(a->text, p);
        first = false;
    }
    for (char **a = argv; *a; a++) {
        if (!first)
            p = stk_putc(' ', p);
        p = stk_put(*a, p);
        first = false;
    }
    p = stk_putc('\n', p);
    // The line is built in unclaimed stack memory and written in one call; as it is never
    // allocated, later stack use simply overwrites it.
    full_write(trace_fd, stk_next, stk_len(p));
}

static void eval_simple(node *cmd, int flags)
{
    stack_mark m;
    stk_mark_push(&m);
    back_exit_status = 0;
    field_list args{nullptr, nullptr};
    args.last = &args.first;
    bool assign_args = false;
    if (cmd->simple.args) {
        const builtin_entry *b = find_builtin(cmd->simple.args->word.text);
        assign_args = b && (b->flags & BI_ASSIGN);
    }
    for (node *argp = cmd->simple.args; argp; argp = argp->word.next) {
        // For a builtin marked BI_ASSIGN, an argument such as x=$y is expanded like an assignment,
        // without field splitting, so a value with blanks stays in one piece.
        if (assign_args && argp != cmd->simple.args && is_assignment(argp->word.text))
            expand_word(argp, &args, EXPF_ASSIGN_TILDE);
        else
            expand_word(argp, &args, EXPF_SPLIT_GLOB | EXPF_TILDE);
    }
    int argc = 0;
    for (str_list *sp = args.first; sp; sp = sp->next)
        argc++;
    char **argv = static_cast<char **>(stk_alloc(((size_t)argc + 2) * sizeof(char *)));
    {
        int i = 0;
        for (str_list *sp = args.first; sp; sp = sp->next)
            argv[i++] = sp->text;
        argv[i] = nullptr;
    }
    const char *last_field = nullptr;
    if (iflag && func_depth == 0 && argc)
        last_field = argv[argc - 1];

    trace_fd = 2;
    expand_redir_targets(cmd->simple.redirect);
    // apply_redirs points trace_fd at the saved copy of a redirected fd 2.
    int redir_status = apply_redirs_safe(cmd->simple.redirect, REDIR_SAVE);

    field_list vars{nullptr, nullptr};
    vars.last = &vars.first;
    const char *path = path_value();
    for (node *argp = cmd->simple.assign; argp; argp = argp->word.next) {
        // Remembers the list's tail slot, which expand_word fills with the new entry. A PATH=
        // prefix is thereby seen at once and used to look up this very command. The words were
        // expanded earlier, so "x=1 echo $x" prints the old x.
        str_list **before = vars.last;
        expand_word(argp, &vars, EXPF_ASSIGN_TILDE);
        if (*before && strncmp((*before)->text, "PATH=", 5) == 0)
            path = (*before)->text + 5;
    }
    if (xflag)
        trace_command(vars.first, argv);

    cmd_result entry;
    // Without a command word, the empty builtin runs, so that bare assignments and redirections
    // take the same route as other commands.
    entry.kind = CMD_BUILTIN;
    entry.u.cmd = &empty_builtin;
    bool special = false;
    bool is_exec = false;
    char **nargv = argv;
    int nargc = argc;
    if (argc) {
        lookup_command(argv[0], &entry, LK_REPORT, path);
        bool first_builtin = true;
        for (;;) {
            if (entry.kind == CMD_NONE) {
                exit_status = 127;
                flush_all();
                goto out;
            }
            if (entry.kind != CMD_BUILTIN)
                break;
            if (first_builtin) {
                // Only the first builtin found decides this. Under "command", that is command
                // itself, so a special builtin behind it loses its stricter error handling.
                special = entry.u.cmd->flags & BI_SPECIAL;
                first_builtin = false;
            }
            if (entry.u.cmd->handler == exec_cmd)
                is_exec = true;
            if (entry.u.cmd->handler != command_cmd)
                break;
            // "command": skip its options and look the next word up.
            char **p = nargv + 1;
            bool run_self = false;
            while (*p && (*p)[0] == '-' && (*p)[1]) {
                if (strcmp(*p, "--") == 0) {
                    p++;
                    break;
                }
                if (strcmp(*p, "-p") == 0) {
                    path = "/bin:/usr/bin";
                    p++;
                    continue;
                }
                // Any other option, such as -v, is left for the command builtin to handle itself,
                // as is a bare "command" with no word after it.
                run_self = true;
                break;
            }
            if (run_self || !*p)
                break;
            // For "command -p -- ls -l" the count of 5 drops by 3 to 2, leaving "ls -l". The new
            // lookup ignores functions, and the loop copes with "command command ls".
            nargc -= (int)(p - nargv);
            nargv = p;
            lookup_command(nargv[0], &entry, LK_REPORT | LK_NO_FUNC, path);
        }
    }
    if (redir_status) {
        if (special)
            raise_exception(EXC_ERROR);
        exit_status = 2;
        goto out;
    }
    switch (entry.kind) {
    case CMD_EXTERNAL:
        // If the shell would exit afterwards and has no EXIT trap, the program replaces it without
        // a fork. Otherwise the parent waits and leaves the switch, and only the child reaches the
        // exec below.
        if (!(flags & EVF_EXIT) || trap_actions[0]) {
            intr_off();
            job *jp = make_job(cmd, 1);
            if (fork_shell(jp, cmd, FORK_FG) != 0) {
                exit_status = wait_for_job(jp);
                intr_on();
                break;
            }
        }
        intr_force_on();
        var_set_list(vars.first, VAR_EXPORT | VAR_STACK_TEXT);
        exec_command(nargv, path, entry.u.index);
    case CMD_BUILTIN: {
        const builtin_entry *b = entry.u.cmd;
        cmd_env = vars.first;
        // Assignments before a special builtin, or with no command at all, are set in the shell
        // itself and remain afterwards.
        if (special || !argc)
            var_set_list(vars.first, 0);
        else if (is_exec && nargc > 1)
            var_set_list(vars.first, VAR_EXPORT);
        else
            var_set_list(vars.first, VAR_NO_SET);
        if (run_builtin(b, nargc, nargv)) {
            int kind = exception_kind;
            if (kind == EXC_EXIT) {
                cmd_env = nullptr;
                longjmp(exc_handler->loc, 1);
            }
            if (kind == EXC_INT)
                exit_status = 128 + SIGINT;
            else if (kind == EXC_SIG && pending_sig)
                exit_status = 128 + (int)pending_sig;
            else if (kind != EXC_EXEC)
                exit_status = 2;
            // An interrupt, or any exception from a special builtin, goes on to the outer handler.
            // An ordinary builtin's error ends here as a status, and the script continues. cmd_env
            // is cleared first because its entries are in stack memory about to be released.
            if (kind == EXC_INT || special) {
                cmd_env = nullptr;
                longjmp(exc_handler->loc, 1);
            }
            // The exception may have jumped out of a section with interrupts held off, so they are
            // forced back on before evaluation continues.
            intr_force_on();
        }
        cmd_env = nullptr;
        break;
    }
    case CMD_FUNCTION:
        var_set_list(vars.first, 0);
        if (call_function(entry.u.func, nargc, nargv, flags))
            longjmp(exc_handler->loc, 1);
        break;
    }
out:
    pop_redirs(is_exec);
    // Must come before the mark is popped, since last_field points into the memory released there.
    if (last_field)
        var_set("_", last_field, 0);
    stk_mark_pop(&m);
}

}  // namespace ash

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
int skip_state;
int skip_count;
int loop_depth;
int func_depth;
int trace_fd = 2;
const char *command_name;

static void eval_simple(node *cmd, int flags);
static void eval_pipeline(node *n, int flags);
static void eval_subshell(node *n, int flags);

static void eval_loop(node *n, int flags)
{
    loop_depth++;
    int status = 0;
    bool is_while = n->type == NODE_WHILE;
    for (;;) {
        eval_tree(n->binary.ch1, EVF_TESTED);
        if (skip_state)
            goto skipping;
        if ((exit_status == 0) != is_while)
            break;
        eval_tree(n->binary.ch2, flags & EVF_TESTED);
        status = exit_status;
        if (skip_state) {
        skipping:
            if (skip_state == SKIP_CONTINUE && --skip_count <= 0) {
                skip_state = 0;
                continue;
            }
            if (skip_state == SKIP_BREAK && --skip_count <= 0)
                skip_state = 0;
            break;
        }
    }
    loop_depth--;
    exit_status = status;
}

static void eval_for(node *n, int flags)
{
    stack_mark m;
    stk_mark_push(&m);
    field_list list{nullptr, nullptr};
    list.last = &list.first;
    for (node *argp = n->nfor.args; argp; argp = argp->word.next) {
        expand_word(argp, &list, EXPF_SPLIT_GLOB | EXPF_TILDE);
        if (skip_state) {
            stk_mark_pop(&m);
            return;
        }
    }
    exit_status = 0;
    loop_depth++;
    for (str_list *sp = list.first; sp; sp = sp->next) {
        var_set(n->nfor.var, sp->text, 0);
        eval_tree(n->nfor.body, flags & EVF_TESTED);
        if (skip_state) {
            if (skip_state == SKIP_CONTINUE && --skip_count <= 0) {
                skip_state = 0;
                continue;
            }
            if (skip_state == SKIP_BREAK && --skip_count <= 0)
                skip_state = 0;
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
    expand_word(n->ncase.expr, &list, EXPF_TILDE);
    const char *subject = list.first->text;
    exit_status = 0;
    for (node *cp = n->ncase.cases; cp && !skip_state; cp = cp->item.next) {
        for (node *pat = cp->item.pattern; pat; pat = pat->word.next) {
            if (case_match(pat, subject)) {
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
    volatile int status = 0;
    int saved_suppress = suppress_int;
    if (setjmp(frame.loc)) {
        exc_handler = saved;
        if (exception_kind != EXC_ERROR)
            longjmp(exc_handler->loc, 1);
        suppress_int = saved_suppress;
        return 2;
    }
    exc_handler = &frame;
    apply_redirs(redir, flags);
    exc_handler = saved;
    return status;
}

void eval_tree(node *n, int flags)
{
    bool errexit = false;
    if (!n)
        goto out;
    switch (n->type) {
    case NODE_NOT:
        eval_tree(n->nnot.com, EVF_TESTED);
        if (!skip_state)
            exit_status = !exit_status;
        break;
    case NODE_REDIRECTED: {
        expand_redir_targets(n->redir.redirect);
        int status = apply_redirs_safe(n->redir.redirect, REDIR_SAVE);
        if (!status) {
            eval_tree(n->redir.n, flags & EVF_TESTED);
            status = exit_status;
        }
        pop_redirs(0);
        exit_status = status;
        break;
    }
    case NODE_SIMPLE:
        eval_simple(n, flags);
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
        define_function_entry(n->word.text, copy_func(n->word.next));
        exit_status = 0;
        break;
    default:
        break;
    }
out:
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

int eval_string(const char *text, int mask)
{
    push_input_string(text);
    stack_mark m;
    stk_mark_push(&m);
    exc_frame *saved = exc_handler;
    exc_frame frame;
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
    if (!background && (flags & EVF_EXIT) && !trap_actions[0]) {
        apply_redirs(n->redir.redirect, 0);
        eval_tree(n->redir.n, flags);
        return;
    }
    intr_off();
    job *jp = make_job(n, 1);
    if (fork_shell(jp, n, background ? FORK_BG : FORK_FG) == 0) {
        intr_on();
        flags |= EVF_EXIT;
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
            cmd_result r;
            lookup_command(c->simple.args->word.text, &r, 0, path_value());
        }
        int pip[2] = {-1, -1};
        if (lp->next && pipe(pip) < 0) {
            if (prevfd >= 0)
                close(prevfd);
            sh_error("pipe call failed");
        }
        if (fork_shell(jp, c, n->pipe.background ? FORK_BG : FORK_FG) == 0) {
            intr_force_on();
            if (pip[1] >= 0)
                close(pip[0]);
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
        if (prevfd >= 0)
            close(prevfd);
        prevfd = pip[0];
        if (pip[1] >= 0)
            close(pip[1]);
    }
    if (!n->pipe.background)
        exit_status = wait_for_job(jp);
    intr_on();
}

// ---- Functions ------------------------------------------------------------------------

static char *fblock;   // copy destination while copying a function body

static size_t word_size(const char *s) { return (strlen(s) + 8) & ~size_t(7); }

static size_t tree_size(node *n);

static size_t list_size(node_list *l)
{
    size_t s = 0;
    for (; l; l = l->next)
        s += sizeof(node_list) + tree_size(l->n);
    return s;
}

static size_t tree_size(node *n)
{
    if (!n)
        return 0;
    size_t s = sizeof(node);
    switch (n->type) {
    case NODE_SIMPLE:
        s += tree_size(n->simple.assign) + tree_size(n->simple.args) + tree_size(n->simple.redirect);
        break;
    case NODE_PIPELINE:
        s += list_size(n->pipe.cmds);
        break;
    case NODE_REDIRECTED:
    case NODE_BACKGROUND:
    case NODE_SUBSHELL:
        s += tree_size(n->redir.n) + tree_size(n->redir.redirect);
        break;
    case NODE_AND:
    case NODE_OR:
    case NODE_SEQUENCE:
    case NODE_WHILE:
    case NODE_UNTIL:
        s += tree_size(n->binary.ch1) + tree_size(n->binary.ch2);
        break;
    case NODE_IF:
        s += tree_size(n->nif.test) + tree_size(n->nif.ifpart) + tree_size(n->nif.elsepart);
        break;
    case NODE_FOR:
        s += tree_size(n->nfor.args) + tree_size(n->nfor.body) + word_size(n->nfor.var);
        break;
    case NODE_CASE:
        s += tree_size(n->ncase.expr) + tree_size(n->ncase.cases);
        break;
    case NODE_CASE_ITEM:
        s += tree_size(n->item.next) + tree_size(n->item.pattern) + tree_size(n->item.body);
        break;
    case NODE_FUNCDEF:
    case NODE_WORD:
        s += tree_size(n->word.next) + word_size(n->word.text) + list_size(n->word.substs);
        break;
    case NODE_REDIR_OUT:
    case NODE_REDIR_CLOBBER:
    case NODE_REDIR_IN:
    case NODE_REDIR_INOUT:
    case NODE_REDIR_APPEND:
        s += tree_size(n->file.next) + tree_size(n->file.fname);
        break;
    case NODE_DUP_OUT:
    case NODE_DUP_IN:
        s += tree_size(n->dup.next) + tree_size(n->dup.vname);
        break;
    case NODE_HEREDOC_LITERAL:
    case NODE_HEREDOC:
        s += tree_size(n->here.next) + tree_size(n->here.doc);
        break;
    case NODE_NOT:
        s += tree_size(n->nnot.com);
        break;
    }
    return s;
}

static char *copy_str(const char *s)
{
    size_t sz = word_size(s);
    char *d = fblock;
    fblock += sz;
    strcpy(d, s);
    return d;
}

static node *copy_tree(node *n);

static node_list *copy_list(node_list *l)
{
    node_list *head = nullptr, **tail = &head;
    for (; l; l = l->next) {
        auto *c = reinterpret_cast<node_list *>(fblock);
        fblock += sizeof(node_list);
        c->next = nullptr;
        c->n = copy_tree(l->n);
        *tail = c;
        tail = &c->next;
    }
    return head;
}

// Bytes of the record a node of this kind was allocated with.
static size_t node_bytes(int type)
{
    switch (type) {
    case NODE_SIMPLE: return sizeof(n_simple);
    case NODE_PIPELINE: return sizeof(n_pipe);
    case NODE_REDIRECTED: case NODE_BACKGROUND: case NODE_SUBSHELL: return sizeof(n_redir);
    case NODE_AND: case NODE_OR: case NODE_SEQUENCE: case NODE_WHILE: case NODE_UNTIL: return sizeof(n_binary);
    case NODE_IF: return sizeof(n_if);
    case NODE_FOR: return sizeof(n_for);
    case NODE_CASE: return sizeof(n_case);
    case NODE_CASE_ITEM: return sizeof(n_caseitem);
    case NODE_FUNCDEF: case NODE_WORD: return sizeof(n_word);
    case NODE_NOT: return sizeof(n_not);
    default: return sizeof(n_file) > sizeof(n_dup) ? sizeof(n_file) : sizeof(n_dup);
    }
}

static node *copy_tree(node *n)
{
    if (!n)
        return nullptr;
    auto *c = reinterpret_cast<node *>(fblock);
    fblock += sizeof(node);
    memset(c, 0, sizeof(node));
    memcpy(c, n, node_bytes(n->type));
    switch (n->type) {
    case NODE_SIMPLE:
        c->simple.assign = copy_tree(n->simple.assign);
        c->simple.args = copy_tree(n->simple.args);
        c->simple.redirect = copy_tree(n->simple.redirect);
        break;
    case NODE_PIPELINE:
        c->pipe.cmds = copy_list(n->pipe.cmds);
        break;
    case NODE_REDIRECTED:
    case NODE_BACKGROUND:
    case NODE_SUBSHELL:
        c->redir.n = copy_tree(n->redir.n);
        c->redir.redirect = copy_tree(n->redir.redirect);
        break;
    case NODE_AND:
    case NODE_OR:
    case NODE_SEQUENCE:
    case NODE_WHILE:
    case NODE_UNTIL:
        c->binary.ch1 = copy_tree(n->binary.ch1);
        c->binary.ch2 = copy_tree(n->binary.ch2);
        break;
    case NODE_IF:
        c->nif.test = copy_tree(n->nif.test);
        c->nif.ifpart = copy_tree(n->nif.ifpart);
        c->nif.elsepart = copy_tree(n->nif.elsepart);
        break;
    case NODE_FOR:
        c->nfor.args = copy_tree(n->nfor.args);
        c->nfor.body = copy_tree(n->nfor.body);
        c->nfor.var = copy_str(n->nfor.var);
        break;
    case NODE_CASE:
        c->ncase.expr = copy_tree(n->ncase.expr);
        c->ncase.cases = copy_tree(n->ncase.cases);
        break;
    case NODE_CASE_ITEM:
        c->item.next = copy_tree(n->item.next);
        c->item.pattern = copy_tree(n->item.pattern);
        c->item.body = copy_tree(n->item.body);
        break;
    case NODE_FUNCDEF:
    case NODE_WORD:
        c->word.next = copy_tree(n->word.next);
        c->word.text = copy_str(n->word.text);
        c->word.substs = copy_list(n->word.substs);
        break;
    case NODE_REDIR_OUT:
    case NODE_REDIR_CLOBBER:
    case NODE_REDIR_IN:
    case NODE_REDIR_INOUT:
    case NODE_REDIR_APPEND:
        c->file.next = copy_tree(n->file.next);
        c->file.fname = copy_tree(n->file.fname);
        c->file.expfname = nullptr;
        break;
    case NODE_DUP_OUT:
    case NODE_DUP_IN:
        c->dup.next = copy_tree(n->dup.next);
        c->dup.vname = copy_tree(n->dup.vname);
        break;
    case NODE_HEREDOC_LITERAL:
    case NODE_HEREDOC:
        c->here.next = copy_tree(n->here.next);
        c->here.doc = copy_tree(n->here.doc);
        break;
    case NODE_NOT:
        c->nnot.com = copy_tree(n->nnot.com);
        break;
    }
    return c;
}

func_body *copy_func(node *n)
{
    size_t size = tree_size(n);
    intr_off();
    auto *f = static_cast<func_body *>(sh_malloc(offsetof(func_body, n) + size + sizeof(node)));
    f->use_count = 0;
    fblock = reinterpret_cast<char *>(&f->n);
    node *c = copy_tree(n);
    if (!c)
        memset(&f->n, 0, sizeof(node));
    intr_on();
    return f;
}

void release_func(func_body *f)
{
    if (!f)
        return;
    if (f->use_count == 0)
        free(f);
    else
        f->use_count--;
}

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
    intr_off();
    local_list = nullptr;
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
    pop_locals();
    local_list = saved_locals;
    free_params(&params);
    params = saved_params;
    exc_handler = saved;
    intr_on();
    skip_state &= ~SKIP_FUNC;
    return raised;
}

// ---- Builtins ---------------------------------------------------------------------------

char **builtin_args;
char *option_arg;
static char *option_pos;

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
    option_pos = nullptr;
    status = b->handler(argc, argv);
    flush_all();
    exit_status = status | ferror(stdout);
done:
    clearerr(stdout);
    command_name = saved_name;
    wait_interruptible = 0;
    exc_handler = saved;
    return raised;
}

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
    int redir_status = apply_redirs_safe(cmd->simple.redirect, REDIR_SAVE);
    int saved2 = redirect_saved_fd2();
    if (saved2 >= 0)
        trace_fd = saved2;

    field_list vars{nullptr, nullptr};
    vars.last = &vars.first;
    const char *path = path_value();
    for (node *argp = cmd->simple.assign; argp; argp = argp->word.next) {
        str_list **before = vars.last;
        expand_word(argp, &vars, EXPF_ASSIGN_TILDE);
        if (*before && strncmp((*before)->text, "PATH=", 5) == 0)
            path = (*before)->text + 5;
    }
    if (xflag)
        trace_command(vars.first, argv);

    cmd_result entry;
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
                run_self = true;
                break;
            }
            if (run_self || !*p)
                break;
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
            if (kind == EXC_INT || special) {
                cmd_env = nullptr;
                longjmp(exc_handler->loc, 1);
            }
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
    if (last_field)
        var_set("_", last_field, 0);
    stk_mark_pop(&m);
}

}  // namespace ash

// The command shell: shared declarations of every shell source file.
//
// The shell unwinds with longjmp to the innermost recovery point, so no
// object with a non-trivial destructor lives in any shell frame. Per-command
// memory comes from the shell stack (stk_*) and is released by popping a mark.
#pragma once
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#define SH_NORETURN __attribute__((noreturn))
// f and a are 1-based positions of the format and of its first value; sh_error_kind takes kind
// first, hence 2 and 3.
#define SH_PRINTF(f, a) __attribute__((format(printf, f, a)))

namespace ash {

// ---- Shell stack -------------------------------------------------------------

constexpr size_t STACK_MIN = 504;

// With 8-byte pointers a block is 8 + 504 = 512 bytes.
struct stack_block {
    stack_block *prev;
    char space[STACK_MIN];
};

struct stack_mark {
    stack_block *block;
    char *next;
    size_t room;
    stack_mark *link;
};

extern char *stk_next;    // free pointer
extern size_t stk_room;   // bytes left in the current block
extern int heredoc_fd;    // here-document output, -1 when none
extern int heredoc_hold;  // >0: never flush the growing string now

void *stk_alloc(size_t n);
void stk_unalloc(void *p);
void stk_mark_push(stack_mark *m);
void stk_mark_pop(stack_mark *m);
void stk_grow_block();
// Callers go on writing through the returned pointer, not the old p, as single_quote does.
char *stk_reserve(size_t n, char *p);
char *stk_grab(char *p);
char *stk_strdup(const char *s);
char *stk_put(const char *s, char *p);     // append a string to the growing string
char *stk_putc_slow(int c, char *p);
inline char *stk_start() { return stk_next; }
inline char *stk_end() { return stk_next + stk_room; }
// The fast path stores one byte and steps p; at the end of the block the slow call takes over.
// stk_next does not move on the fast path, so stk_len(p) still gives the length so far. Continue
// with the returned pointer.
inline char *stk_putc(int c, char *p)
{
    if (p == stk_end())
        return stk_putc_slow(c, p);
    *p++ = (char)c;
    return p;
}
// The current length of the growing string that starts at stk_next.
inline size_t stk_len(const char *p) { return (size_t)(p - stk_next); }

void *sh_malloc(size_t n);
void *sh_realloc(void *p, size_t n);
char *sh_strdup(const char *s);

// ---- Exceptions ----------------------------------------------------------------

enum : int { EXC_INT = 0, EXC_ERROR = 1, EXC_EXEC = 2, EXC_EXIT = 3, EXC_SIG = 4 };

// A jmp_buf is valid only while the function that called setjmp is still running, so exc_handler
// must stop pointing at a frame before that function returns.
struct exc_frame {
    jmp_buf loc;
};

extern exc_frame *exc_handler;
extern int exception_kind;
// A nesting depth rather than a switch: var_set raises it and var_set_text may raise it again
// inside, so each intr_off needs its own intr_on.
extern volatile int suppress_int;
extern volatile sig_atomic_t intr_pending;
extern volatile sig_atomic_t pending_sig;

SH_NORETURN void raise_exception(int kind);
SH_NORETURN void raise_interrupt();
// The format may use %m, which prints the text for errno, so errno must still hold the failure at
// the call. apply_redirs restores it after a close for this reason.
SH_NORETURN void sh_error(const char *fmt, ...) SH_PRINTF(1, 2);
SH_NORETURN void sh_error_kind(int kind, const char *fmt, ...) SH_PRINTF(2, 3);
void sh_warn(const char *fmt, ...) SH_PRINTF(1, 2);
SH_NORETURN void syntax_error(const char *msg);
void flush_all();

inline void intr_off() { suppress_int = suppress_int + 1; }
void intr_on();
void intr_force_on();

// ---- Variables -----------------------------------------------------------------

enum : int {
    // build_environment lists records with this bit, unless VAR_UNSET is set as well.
    VAR_EXPORT = 0x01,
    VAR_READONLY = 0x02,
    // var_unset keeps such a record and only marks it unset. The static built-ins need this, and
    // so do locals, because local_save points at the record.
    VAR_FIXED_RECORD = 0x04,
    // The store does not own the text: var_set_text keeps the pointer without copying, and
    // free_text leaves it alone.
    VAR_FIXED_TEXT = 0x08,
    VAR_STACK_TEXT = 0x10,
    // The record exists without a value: var_lookup returns null and the text is the bare name.
    VAR_UNSET = 0x20,
    // A request to var_set_text to skip the hook; it is not kept in the record.
    VAR_NO_HOOK = 0x40,
    // A request to change nothing: var_set_text returns the existing record, or null if there is
    // none. A read-only variable still raises the error.
    VAR_NO_SET = 0x80,
    // The caller hands over a heap text, which the store later frees. The bit itself is not kept
    // in the record.
    VAR_TAKE_TEXT = 0x100,
};

// text is NAME=value, or the bare name while VAR_UNSET is set. A hook receives the value before it
// is stored, so it can refuse it by raising an error.
struct shell_var {
    shell_var *next;
    int flags;
    const char *text;
    void (*hook)(const char *);
};

// What pop_locals needs to put one local back. A null var marks a saved copy of option_flags; a
// null text means the name had no record.
struct local_save {
    local_save *next;
    int flags;
    const char *text;
    shell_var *var;
};

// array ends with a null pointer that count leaves out. owned means free_params must free the
// array and its strings. opt_offset is set to -1 whenever set_positional or optind_changed sets
// opt_index.
struct shell_params {
    int count;
    int opt_index;
    int opt_offset;
    unsigned char owned;
    char **array;
};

constexpr int VAR_BUCKETS = 39;

struct str_list {
    str_list *next;
    char *text;
};

// var_lookup_cmdenv searches these before the table. Each text must contain '=', since the value
// is taken from just behind it.
extern str_list *cmd_env;
extern local_save *local_list;
extern shell_params params;
extern char *arg0;

// Null means unset; a variable set to nothing gives an empty string. The result points into the
// record's text, so a later assignment can free it.
const char *var_lookup(const char *name);
const char *var_lookup_cmdenv(const char *name);
shell_var *var_find(const char *name);
void var_set(const char *name, const char *value, int flags);
shell_var *var_set_text(const char *text, int flags);
void var_set_list(str_list *list, int flags);
// Returns 0 on success or if already unset, 1 for a read-only variable and 2 when there is no
// record.
int var_unset(const char *name);
// The array is on the shell stack but the strings are the variables' own texts, so use it before
// any of them changes.
char **var_list(int on, int off);
char **build_environment();
void show_vars(const char *prefix, int on, int off);
void set_positional(char **list);
void free_params(shell_params *p);
void make_local(const char *arg);
void pop_locals();
char *single_quote(const char *s);
void init_vars(char **envp);
const char *name_end(const char *p);
bool is_name(const char *p);
bool is_assignment(const char *p);
int var_name_cmp(const char *a, const char *b);
inline const char *var_value_of(const shell_var *v)
{
    const char *e = __builtin_strchr(v->text, '=');
    return e ? e + 1 : "";
}
extern const char *ifs_default;

// The built-in variables, in their fixed order.
extern shell_var builtin_vars[8];
// Null for an unset IFS but an empty string for an empty one, so callers can tell the two apart.
// The 4 skips "IFS=".
inline const char *ifs_value() { return (builtin_vars[0].flags & VAR_UNSET) ? nullptr : builtin_vars[0].text + 4; }
// Index 3 must remain PATH, and 5 is the length of "PATH=".
inline const char *path_value() { return (builtin_vars[3].flags & VAR_UNSET) ? "" : builtin_vars[3].text + 5; }
inline const char *ps4_value() { return (builtin_vars[6].flags & VAR_UNSET) ? "" : builtin_vars[6].text + 4; }

// ---- Options -------------------------------------------------------------------

constexpr int NOPTS = 14;
extern char option_flags[NOPTS];
extern const char option_letters[NOPTS];
extern const char *const option_names[NOPTS];
// The slots run from 0 to 13, so a new option also needs a larger NOPTS.
#define eflag option_flags[0]
#define fflag option_flags[1]
#define Iflag option_flags[2]
#define iflag option_flags[3]
#define mflag option_flags[4]
#define nflag option_flags[5]
#define sflag option_flags[6]
#define xflag option_flags[7]
#define vflag option_flags[8]
// Sends a plain > through open_noclobber; NODE_REDIR_CLOBBER still truncates.
#define Cflag option_flags[9]
// While set, var_set_text marks each variable it assigns for export.
#define aflag option_flags[10]
#define bflag option_flags[11]
#define uflag option_flags[12]
#define viflag option_flags[13]

void parse_options(int command_line);
void options_changed();
int stopped_jobs_warning();   // 1 when it just warned of a stopped job
SH_NORETURN void shell_exit();
int command_loop(int top);
extern char *minusc;
extern int shell_level;
extern pid_t root_pid;
extern int login_flag;
void mail_paths_changed(const char *);

// ---- Input ---------------------------------------------------------------------

constexpr int PEOF = -257;
// Both end markers lie outside -128 to 255, so no char value, signed or unsigned, can equal them.
constexpr int PEOA = -258;
enum : int { IN_PUSH = 1, IN_NOFILE_OK = 2 };

struct alias_rec {
    alias_rec *next;
    char *name;
    char *value;
    int flags;
};
enum : int { ALIAS_IN_USE = 1, ALIAS_DEAD = 2 };

extern int input_line;        // line number of the current level
extern int prompting;         // this command is read interactively
extern int prompt_due;        // secondary prompt due
extern const char *prompt_text;

int next_char();
int next_char_no_alias();
void unget_char();
void push_input_file();
int open_input_file(const char *path, int flags);
void push_input_string(const char *text);
void pop_input_file();
void pop_all_input_files();
void push_alias_text(const char *text, alias_rec *ap);
void pop_pushed_text();
void set_prompt(int n);
void reset_input();
void close_script_input();
bool at_base_level();
bool input_is_string();
alias_rec *alias_lookup(const char *name, int skip_in_use);
void set_alias(const char *name, const char *value);
int remove_alias(const char *name);
void remove_all_aliases();
void print_alias(const alias_rec *ap);
void list_aliases();
// The interactive shell reads descriptor 0 through the line editor.
void clear_input_eof();   // the base level may be read again after an end of input

// ---- Parser --------------------------------------------------------------------

enum : int {
    NODE_SIMPLE, NODE_PIPELINE, NODE_REDIRECTED, NODE_BACKGROUND, NODE_SUBSHELL,
    NODE_AND, NODE_OR, NODE_SEQUENCE, NODE_IF, NODE_WHILE, NODE_UNTIL, NODE_FOR,
    NODE_CASE, NODE_CASE_ITEM, NODE_FUNCDEF, NODE_WORD, NODE_REDIR_OUT,
    NODE_REDIR_CLOBBER, NODE_REDIR_IN, NODE_REDIR_INOUT, NODE_REDIR_APPEND,
    NODE_DUP_OUT, NODE_DUP_IN, NODE_HEREDOC_LITERAL, NODE_HEREDOC, NODE_NOT,
};

enum : unsigned char {
    // These bytes have the high bit set. Where char is signed, 0x81 reads back as -127, so text
    // must be cast to unsigned char before comparing.
    MARK_ESCAPE = 0x81, MARK_VAR = 0x82, MARK_ENDVAR = 0x83, MARK_SUBST = 0x84,
    MARK_SUBST_Q = 0x85, MARK_ARITH = 0x86, MARK_ENDARITH = 0x87, MARK_QUOTE = 0x88,
};
enum : int {
    // The low four bits hold the type and the higher bits are flags. 0x92 is SUB_QUOTED +
    // SUB_COLON + 2, and masking it with SUB_TYPE_MASK leaves SUB_DEFAULT.
    SUB_PLAIN = 1, SUB_DEFAULT = 2, SUB_ALTERNATE = 3, SUB_ERROR = 4, SUB_ASSIGN = 5,
    SUB_TRIM_SUFFIX = 6, SUB_TRIM_SUFFIX_LONG = 7, SUB_TRIM_PREFIX = 8,
    SUB_TRIM_PREFIX_LONG = 9, SUB_LENGTH = 10, SUB_TYPE_MASK = 0x0f,
    SUB_COLON = 0x10, SUB_QUOTED = 0x80,
};

union node;
struct node_list {
    node_list *next;
    node *n;
};
struct n_simple { int type; node *assign; node *args; node *redirect; };
struct n_pipe { int type; int background; node_list *cmds; };
struct n_redir { int type; node *n; node *redirect; };
struct n_binary { int type; node *ch1; node *ch2; };
struct n_if { int type; node *test; node *ifpart; node *elsepart; };
struct n_for { int type; node *args; node *body; char *var; };
struct n_case { int type; node *expr; node *cases; };
struct n_caseitem { int type; node *next; node *pattern; node *body; };
struct n_word { int type; node *next; char *text; node_list *substs; };
// fname is the unexpanded word; expand_redir_targets derives expfname from it, and open_redirect
// opens that. n_dup and n_here must keep type, next and fd in the same places, since apply_redirs
// reads them through file for every kind of redirection.
struct n_file { int type; node *next; int fd; node *fname; char *expfname; };
// dupfd is the source descriptor, or -1 to close fd. A non-null vname means expansion supplies the
// source and overwrites dupfd.
struct n_dup { int type; node *next; int fd; int dupfd; node *vname; };
// A null doc is treated as an empty document.
struct n_here { int type; node *next; int fd; node *doc; };
struct n_not { int type; node *com; };
// Each member begins with an int type, so type can be read first to learn which member is in use.
union node {
    int type;
    n_simple simple;
    n_pipe pipe;
    n_redir redir;
    n_binary binary;
    n_if nif;
    n_for nfor;
    n_case ncase;
    n_caseitem item;
    n_word word;
    n_file file;
    n_dup dup;
    n_here here;
    n_not nnot;
};

extern node *const END_OF_INPUT;
extern int token_line;   // line where the current token started
extern int check_flags;
extern int token_pushed;
node *parse_next_command(int interactive);
void parser_reset();
void render_command_text(node *n);   // appends to the growing string
char *command_text(node *n);         // heap copy of the rendered text
extern const char *const token_names[];
int find_keyword(const char *s);
enum : int { KW_ALIAS = 1, KW_KEYWORD = 2, KW_NEWLINE = 4 };

// ---- Expansion -----------------------------------------------------------------

enum : int {
    EXPF_SPLIT_GLOB = 0x01, EXPF_TILDE = 0x02, EXPF_ASSIGN_TILDE = 0x04, EXPF_REDIR = 0x08,
    EXPF_CASE = 0x10, EXPF_AFTER_EQUALS = 0x40, EXPF_IN_WORD = 0x80, EXPF_IN_QWORD = 0x100,
};
enum : int { RM_ALLOC = 1, RM_GLOB = 2, RM_QUOTED = 4, RM_GROW = 8, RM_HEAP = 0x10 };

// last points at the link to fill next, so appending needs no walk. It starts as &first; a copy of
// the struct would still point into the original.
struct field_list {
    str_list *first;
    str_list **last;
};

void expand_word(node *word, field_list *list, int flags);
// open_heredoc calls this in a forked child, so changes the expansion makes to shell variables do
// not reach the parent.
void expand_heredoc(node *word, int fd);
char *remove_marks(char *text, int flags);
bool case_match(node *pattern, const char *subject);
bool pattern_match(const char *pattern, const char *subject);
int32_t arith_eval_raise(const char *expr);
int32_t arith_eval(const char *expr, int *error);
extern int back_exit_status;

// ---- Evaluation and redirection --------------------------------------------------

enum : int { SKIP_BREAK = 1, SKIP_CONTINUE = 2, SKIP_FUNC = 4, SKIP_FILE = 8, SKIP_EVAL = 16 };
enum : int { EVF_EXIT = 1, EVF_TESTED = 2 };
// Makes apply_redirs push a frame for pop_redirs to undo; without it the old descriptors are
// simply closed.
enum : int { REDIR_SAVE = 1 };

struct func_body {
    int use_count;
    node n;   // the copied tree starts here
};

extern int exit_status;
extern int skip_state;
extern int skip_count;
extern int loop_depth;
extern int func_depth;
// apply_redirs points this at the saved copy of descriptor 2, so that trace output does not land
// in a command's own 2> file.
extern int trace_fd;
extern const char *command_name;   // for messages; null when none

void eval_tree(node *n, int flags);
int eval_string(const char *text, int mask);
void apply_redirs(node *list, int flags);
void pop_redirs(int drop);
void clear_redirs(int drop);
void expand_redir_targets(node *list);
int copy_fd(int from, int to);
func_body *copy_func(node *n);
void release_func(func_body *f);
void open_heredoc_reset();

// ---- Jobs, signals, traps ----------------------------------------------------------

enum : int { FORK_FG = 0, FORK_BG = 1, FORK_NOJOB = 2 };
enum : int { JOB_RUNNING = 0, JOB_STOPPED = 1, JOB_DONE = 2 };
enum : int { SHOW_PGID = 1, SHOW_PIDS = 4, SHOW_CHANGED = 8 };

struct proc_rec {
    pid_t pid;
    int status;
    char *cmd;
};

struct job {
    proc_rec ps0;
    proc_rec *ps;
    int stop_status;
    uint16_t nprocs;
    uint8_t state;
    // The one-bit fields share storage, so writing one also rewrites its neighbours.
    uint8_t sigint : 1;
    uint8_t jobctl : 1;
    uint8_t waited : 1;
    uint8_t used : 1;
    uint8_t changed : 1;
    job *prev_job;
};

extern int job_control;
extern pid_t back_pid;
extern char *trap_actions[NSIG];
extern volatile sig_atomic_t sig_received[NSIG];
extern int wait_interruptible;

job *make_job(node *n, int count);
pid_t fork_shell(job *jp, node *n, int mode);
int wait_for_job(job *jp);
void show_jobs(FILE *out, int flags);
// Job control on the controlling terminal (top-level shell only): each
// job gets a process group and the foreground one holds the terminal.
void set_job_control(int on);
bool current_job_stopped();
void set_signal(int signo);
void ignore_signal_hard(int signo);
void clear_traps();
int run_pending_traps();
void init_signals();
void free_job(job *jp);

// ---- Command search and execution ---------------------------------------------------

enum : int { CMD_NONE = -1, CMD_EXTERNAL = 0, CMD_FUNCTION = 1, CMD_BUILTIN = 2 };
enum : int { LK_REPORT = 1, LK_CHECK_ABS = 2, LK_NO_FUNC = 4, LK_ALT_PATH = 8, LK_ALT_BUILTIN = 0x20 };

struct builtin_entry {
    const char *name;
    int flags;
    int (*handler)(int argc, char **argv);
};
enum : int { BI_SPECIAL = 1, BI_REGULAR = 2, BI_ASSIGN = 4 };

struct cmd_result {
    int kind;
    union {
        int index;
        const builtin_entry *cmd;
        func_body *func;
    } u;
};

extern const char *path_option;
extern int builtin_position;
// The bound is unknown to files that include this header, so sizeof cannot count the entries;
// loops need builtin_count.
extern const builtin_entry builtin_table[];
extern const int builtin_count;
extern const builtin_entry empty_builtin;

char *path_next(const char **path, const char *name);
void lookup_command(const char *name, cmd_result *res, int flags, const char *path);
void forget_commands(int first);
void mark_commands_stale();
SH_NORETURN void exec_command(char **argv, const char *path, int index);
void try_exec(char *file, char **argv, char **env);
const builtin_entry *find_builtin(const char *name);
void define_function_entry(const char *name, func_body *body);
int unset_function(const char *name);
void path_changed(const char *newval);
void delete_found_command();
int describe_command(const char *name, int verbose);
int hash_list_print();

// ---- Builtins ----------------------------------------------------------------------

extern char **builtin_args;
extern char *option_arg;
int next_builtin_option(const char *optstring);
int32_t number_arg(const char *s);   // "Illegal number: %s" unless a non-negative decimal
bool is_number(const char *s);

// Handlers (a few are defined next to the code they drive).
int dot_cmd(int, char **);
int true_cmd(int, char **);
int false_cmd(int, char **);
int alias_cmd(int, char **);
int unalias_cmd(int, char **);
int break_cmd(int, char **);
int cd_cmd(int, char **);
int pwd_cmd(int, char **);
int command_cmd(int, char **);
int type_cmd(int, char **);
int eval_cmd(int, char **);
int exec_cmd(int, char **);
int exit_cmd(int, char **);
int export_cmd(int, char **);
int getopts_cmd(int, char **);
int hash_cmd(int, char **);
int help_cmd(int, char **);
int let_cmd(int, char **);
int local_cmd(int, char **);
int read_cmd(int, char **);
int return_cmd(int, char **);
int set_cmd(int, char **);
int shift_cmd(int, char **);
int times_cmd(int, char **);
int ulimit_cmd(int, char **);
int umask_cmd(int, char **);
int unset_cmd(int, char **);
int trap_cmd(int, char **);
int jobs_cmd(int, char **);
int fg_cmd(int, char **);
int wait_cmd(int, char **);
int kill_cmd(int, char **);
int empty_cmd(int, char **);

// Working directory state (cd/pwd).
extern char *cur_dir;       // logical, heap
extern char *phys_dir;      // physical, heap, null until asked for
void init_cwd();

// Small helpers
char *fmt_stk(const char *fmt, ...) SH_PRINTF(1, 2);
// open_error passes creating as 0 for a plain input redirection and 1 for those that open with
// O_CREAT.
const char *err_text(int e, int creating);

}  // namespace ash

int ash_main(int argc, char **argv);

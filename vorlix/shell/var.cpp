// The variable store: 39 hash buckets of NAME=value texts with flag bits,
// change hooks for the variables the shell relies on, locals, the
// positional parameters and the environment.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "libvx.h"
#include "shell/shell.h"

namespace ash {

static void optind_changed(const char *value);

const char *ifs_default = " \t\n";

// Static records that init_vars links into the table. The header reads IFS, PATH and PS4 by index
// and init_vars changes PS1 at index 4, so the order must stay.
shell_var builtin_vars[8] = {
    {nullptr, VAR_FIXED_RECORD | VAR_FIXED_TEXT, "IFS= \t\n", nullptr},
    {nullptr, VAR_FIXED_RECORD | VAR_FIXED_TEXT | VAR_UNSET, "MAIL", mail_paths_changed},
    {nullptr, VAR_FIXED_RECORD | VAR_FIXED_TEXT | VAR_UNSET, "MAILPATH", mail_paths_changed},
    {nullptr, VAR_FIXED_RECORD | VAR_FIXED_TEXT, "PATH=/sbin:/usr/sbin:/bin:/usr/bin", path_changed},
    {nullptr, VAR_FIXED_RECORD | VAR_FIXED_TEXT, "PS1=$ ", nullptr},
    {nullptr, VAR_FIXED_RECORD | VAR_FIXED_TEXT, "PS2=> ", nullptr},
    {nullptr, VAR_FIXED_RECORD | VAR_FIXED_TEXT, "PS4=+ ", nullptr},
    {nullptr, VAR_FIXED_RECORD | VAR_FIXED_TEXT, "OPTIND=1", optind_changed},
};

static shell_var *var_table[VAR_BUCKETS];
str_list *cmd_env;
local_save *local_list;
shell_params params;
char *arg0;

static bool is_name_start(int c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static bool is_name_char(int c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Returns p itself when no name starts there, which callers test for. In "a1-b" it stops at the
// '-'.
const char *name_end(const char *p)
{
    if (!is_name_start((unsigned char)*p))
        return p;
    while (is_name_char((unsigned char)*++p)) {
    }
    return p;
}

bool is_name(const char *p)
{
    const char *e = name_end(p);
    return e != p && *e == '\0';
}

bool is_assignment(const char *p)
{
    const char *e = name_end(p);
    return e != p && *e == '=';
}

// Stopping at '=' puts NAME and NAME=value in the same bucket. For "PS1=$ " the sum is 80 * 16 +
// 80 + 83 + 49 = 1492, and 1492 % 39 gives bucket 10.
static unsigned var_hash(const char *p)
{
    unsigned h = (unsigned)(unsigned char)*p << 4;
    while (*p && *p != '=')
        h += (unsigned char)*p++;
    return h % VAR_BUCKETS;
}

// Names compare up to '=' or the end.
static bool var_equal(const char *a, const char *b)
{
    while (*a == *b) {
        if (*a == '\0' || *a == '=')
            return true;
        a++;
        b++;
    }
    return (*a == '=' && *b == '\0') || (*a == '\0' && *b == '=');
}

// '=' counts as the end of the name. Compared by its own code, 61, it would put A1=x before A=x,
// since '1' is 49.
int var_name_cmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        int ca = (*a == '=') ? 0 : (unsigned char)*a;
        int cb = (*b == '=') ? 0 : (unsigned char)*b;
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            return 0;
    }
}

// Returns the link that leads to the record, so the caller can unlink it; on a miss this is the
// null link at the end of the chain.
static shell_var **find_slot(const char *name)
{
    shell_var **pp = &var_table[var_hash(name)];
    while (*pp && !var_equal((*pp)->text, name))
        pp = &(*pp)->next;
    return pp;
}

shell_var *var_find(const char *name) { return *find_slot(name); }

const char *var_lookup(const char *name)
{
    shell_var *v = var_find(name);
    if (!v || (v->flags & VAR_UNSET))
        return nullptr;
    return var_value_of(v);
}

const char *var_lookup_cmdenv(const char *name)
{
    for (str_list *l = cmd_env; l; l = l->next)
        if (var_equal(l->text, name))
            return strchr(l->text, '=') + 1;
    return var_lookup(name);
}

static void free_text(shell_var *v)
{
    if (!(v->flags & (VAR_FIXED_TEXT | VAR_STACK_TEXT)))
        free(const_cast<char *>(v->text));
}

shell_var *var_set_text(const char *text, int flags)
{
    if (aflag)
        flags |= VAR_EXPORT;
    shell_var **pp = find_slot(text);
    shell_var *v = *pp;
    if (v) {
        if (v->flags & VAR_READONLY) {
            const char *e = strchr(text, '=');
            int len = e ? (int)(e - text) : (int)strlen(text);
            if (flags & VAR_TAKE_TEXT) {
                // The message needs the name: print it before freeing.
                char *copy = fmt_stk("%.*s", len, text);
                free(const_cast<char *>(text));
                sh_error("%s: is read only", copy);
            }
            sh_error("%.*s: is read only", len, text);
        }
        if (flags & VAR_NO_SET)
            return v;
        // The hook runs before the old text is released, so a hook that raises an error leaves the
        // old value in place.
        if (v->hook && !(flags & VAR_NO_HOOK)) {
            const char *e = strchr(text, '=');
            v->hook(e ? e + 1 : "");
        }
        free_text(v);
        // Attributes such as export carry over. The ownership bits and VAR_UNSET described the old
        // text, so they are dropped.
        flags |= v->flags & ~(VAR_FIXED_TEXT | VAR_STACK_TEXT | VAR_TAKE_TEXT | VAR_UNSET);
    } else {
        if (flags & VAR_NO_SET)
            return nullptr;
        intr_off();
        v = static_cast<shell_var *>(sh_malloc(sizeof(shell_var)));
        v->next = var_table[var_hash(text)];
        v->hook = nullptr;
        v->flags = 0;
        var_table[var_hash(text)] = v;
        intr_on();
    }
    if (!(flags & (VAR_FIXED_TEXT | VAR_STACK_TEXT | VAR_TAKE_TEXT)))
        text = sh_strdup(text);
    v->text = text;
    v->flags = flags & ~(VAR_TAKE_TEXT | VAR_NO_HOOK);
    return v;
}

// A null value leaves the variable unset. The name is cut at any '=', and name_end must reach that
// same point: "a-b" fails because it stops after 1 of 3 characters.
void var_set(const char *name, const char *value, int flags)
{
    const char *e = name_end(name);
    const char *eq = strchr(name, '=');
    size_t namelen = eq ? (size_t)(eq - name) : strlen(name);
    if (e == name || (size_t)(e - name) != namelen)
        sh_error("%.*s: bad variable name", (int)namelen, name);
    intr_off();
    size_t vlen = value ? strlen(value) : 0;
    // The 2 covers '=' and the final null: PPID with value 42 takes 4 + 2 + 2 = 8 bytes.
    char *text = static_cast<char *>(sh_malloc(namelen + vlen + 2));
    memcpy(text, name, namelen);
    if (value) {
        text[namelen] = '=';
        memcpy(text + namelen + 1, value, vlen + 1);
    } else {
        text[namelen] = '\0';
        flags |= VAR_UNSET;
    }
    var_set_text(text, flags | VAR_TAKE_TEXT);
    intr_on();
}

void var_set_list(str_list *list, int flags)
{
    intr_off();
    for (; list; list = list->next)
        var_set_text(list->text, flags);
    intr_on();
}

int var_unset(const char *name)
{
    shell_var **pp = find_slot(name);
    shell_var *v = *pp;
    if (!v)
        return 2;
    if (v->flags & VAR_READONLY)
        return 1;
    if (v->flags & VAR_UNSET)
        return 0;
    if (!(v->flags & VAR_FIXED_RECORD)) {
        intr_off();
        *pp = v->next;
        free_text(v);
        free(v);
        intr_on();
    } else {
        // The record stays linked, and its hook, if any, runs with an empty value.
        var_set(name, nullptr, 0);
        // var_set_text carries the export bit over, so it can only be cleared afterwards.
        v->flags &= ~VAR_EXPORT;
    }
    return 0;
}

// Picks records that have all the on bits and none of the off bits, counting first to size the
// array. For build_environment the mask is 0x21: flags 0x05 leave 0x01 and match, while 0x25
// leaves 0x21 and does not.
char **var_list(int on, int off)
{
    size_t n = 0;
    for (auto *b : var_table)
        for (shell_var *v = b; v; v = v->next)
            if ((v->flags & (on | off)) == on)
                n++;
    char **list = static_cast<char **>(stk_alloc((n + 1) * sizeof(char *)));
    size_t i = 0;
    for (auto *b : var_table)
        for (shell_var *v = b; v; v = v->next)
            if ((v->flags & (on | off)) == on)
                list[i++] = const_cast<char *>(v->text);
    list[i] = nullptr;
    return list;
}

char **build_environment() { return var_list(VAR_EXPORT, VAR_UNSET); }

// A stable merge sort by variable name.
static void sort_names(char **a, size_t n, char **tmp)
{
    if (n < 2)
        return;
    size_t h = n / 2;
    // Both halves can share tmp because each has copied its result back before the merge starts.
    // tmp needs room for n entries.
    sort_names(a, h, tmp);
    sort_names(a + h, n - h, tmp);
    size_t i = 0, j = h, k = 0;
    while (i < h && j < n)
        tmp[k++] = var_name_cmp(a[j], a[i]) < 0 ? a[j++] : a[i++];
    while (i < h)
        tmp[k++] = a[i++];
    while (j < n)
        tmp[k++] = a[j++];
    memcpy(a, tmp, n * sizeof(char *));
}

void show_vars(const char *prefix, int on, int off)
{
    char **list = var_list(on, off);
    size_t n = 0;
    while (list[n])
        n++;
    char **tmp = static_cast<char **>(stk_alloc((n + 1) * sizeof(char *)));
    sort_names(list, n, tmp);
    for (size_t i = 0; i < n; i++) {
        const char *t = list[i];
        const char *eq = strchr(t, '=');
        // The length includes the '=', so A=x prints as A='x'; an unset variable prints as its
        // bare name.
        int len = eq ? (int)(eq - t + 1) : (int)strlen(t);
        // With interrupts held off, a jump cannot leave stdio's buffer half updated.
        intr_off();
        printf("%s%s%.*s%s\n", prefix, *prefix ? " " : "", len, t, eq ? single_quote(eq + 1) : "");
        intr_on();
    }
}

// Plain text goes into single quotes and runs of single quotes into double quotes: it's becomes
// 'it'"'"'s'. The loop body runs once even for an empty string, which gives ''.
char *single_quote(const char *s)
{
    char *p = stk_start();
    do {
        size_t len = strcspn(s, "'");
        p = stk_reserve(len + 3, p);
        *p++ = '\'';
        memcpy(p, s, len);
        p += len;
        *p++ = '\'';
        s += len;
        len = strspn(s, "'");
        if (!len)
            break;
        p = stk_reserve(len + 3, p);
        *p++ = '"';
        memcpy(p, s, len);
        p += len;
        *p++ = '"';
        s += len;
    } while (*s);
    p = stk_putc('\0', p);
    return stk_grab(p);
}

// The loop ends at the null terminator, not at count. owned stays set, but with array null a
// second call has nothing to free.
void free_params(shell_params *p)
{
    if (!p->owned)
        return;
    intr_off();
    for (char **a = p->array; a && *a; a++)
        free(*a);
    free(p->array);
    p->array = nullptr;
    intr_on();
}

void set_positional(char **list)
{
    int n = 0;
    while (list[n])
        n++;
    intr_off();
    char **a = static_cast<char **>(sh_malloc(((size_t)n + 1) * sizeof(char *)));
    for (int i = 0; i < n; i++)
        a[i] = sh_strdup(list[i]);
    a[n] = nullptr;
    // Freed only after the copying, so list may point at the current parameters themselves.
    free_params(&params);
    params.array = a;
    params.owned = 1;
    params.count = n;
    params.opt_index = 1;
    params.opt_offset = -1;
    intr_on();
}

static bool importing_env;

static void optind_changed(const char *value)
{
    // An empty value (unset OPTIND) and a bad inherited value start getopts
    // afresh instead of stopping the shell.
    char *end;
    errno = 0;
    // strtol also accepts leading blanks and signs, so the first character is tested separately:
    // "3" passes, "+3" does not.
    long n = strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || errno || n < 0 || n > 0x7fffffff ||
        !(*value >= '0' && *value <= '9')) {
        if (*value != '\0' && !importing_env)
            sh_error("Illegal number: %s", value);
        n = 1;
    }
    params.opt_index = (int)n;
    params.opt_offset = -1;
}

// ---- Locals ----------------------------------------------------------------------

void make_local(const char *arg)
{
    intr_off();
    auto *ls = static_cast<local_save *>(sh_malloc(sizeof(local_save)));
    // A lone "-" saves the whole option set instead of a variable; the null var marks this for
    // pop_locals.
    if (arg[0] == '-' && arg[1] == '\0') {
        char *copy = static_cast<char *>(sh_malloc(NOPTS));
        memcpy(copy, option_flags, NOPTS);
        ls->text = copy;
        ls->var = nullptr;
        ls->flags = 0;
    } else {
        shell_var *v = var_find(arg);
        const char *eq = strchr(arg, '=');
        if (!v) {
            if (eq)
                v = var_set_text(arg, VAR_FIXED_RECORD);
            else {
                var_set(arg, nullptr, VAR_FIXED_RECORD);
                v = var_find(arg);
            }
            // VAR_UNSET without VAR_FIXED_RECORD tells pop_locals to delete the record. A built-in
            // that is merely unset carries both bits.
            ls->flags = VAR_UNSET;
            ls->text = nullptr;
        } else {
            ls->flags = v->flags;
            ls->text = v->text;
            // The old text now belongs to ls. VAR_FIXED_TEXT keeps an assignment from freeing it,
            // and VAR_FIXED_RECORD keeps var_unset from freeing the record that ls->var points to.
            // Without '=' in arg, the local starts with the outer value.
            v->flags |= VAR_FIXED_RECORD | VAR_FIXED_TEXT;
            if (eq)
                var_set_text(arg, 0);
        }
        ls->var = v;
    }
    ls->next = local_list;
    local_list = ls;
    intr_on();
}

void pop_locals()
{
    // The latest save is undone first, so a name made local twice ends with its oldest value. The
    // whole list is emptied, so a caller that nests functions has to set the outer list aside.
    while (local_save *ls = local_list) {
        intr_off();
        local_list = ls->next;
        shell_var *v = ls->var;
        if (!v) {
            memcpy(option_flags, ls->text, NOPTS);
            free(const_cast<char *>(ls->text));
            options_changed();
        } else if ((ls->flags & VAR_UNSET) && !(ls->flags & VAR_FIXED_RECORD)) {
            // Remove the record altogether.
            v->flags &= ~(VAR_READONLY | VAR_FIXED_RECORD);
            shell_var **pp = find_slot(v->text);
            if (*pp == v) {
                *pp = v->next;
                free_text(v);
                free(v);
            }
        } else {
            // Hooks maintain state outside the table, such as params.opt_index for OPTIND, so they
            // must hear of the value coming back.
            if (v->hook) {
                const char *t = ls->text ? strchr(ls->text, '=') : nullptr;
                v->hook(t ? t + 1 : "");
            }
            // Frees a text assigned while the variable was local. If there was no assignment,
            // VAR_FIXED_TEXT is still set and the text shared with ls survives.
            free_text(v);
            if (ls->text)
                v->text = ls->text;
            v->flags = ls->flags;
        }
        free(ls);
        intr_on();
    }
}

// ---- Start-up --------------------------------------------------------------------

void init_vars(char **envp)
{
    // This may run only once: linking a static record a second time could make its chain loop.
    for (auto &bv : builtin_vars) {
        unsigned h = var_hash(bv.text);
        bv.next = var_table[h];
        var_table[h] = &bv;
    }
    if (geteuid() == 0)
        builtin_vars[4].text = "PS1=# ";
    importing_env = true;
    for (char **e = envp; e && *e; e++) {
        if (!strchr(*e, '='))
            continue;
        // IFS always starts as space, tab, newline whatever the caller had.
        if (strncmp(*e, "IFS=", 4) == 0)
            continue;
        const char *eq = strchr(*e, '=');
        if (eq == *e)
            continue;
        // The table points straight into envp, so those strings must stay in place. Hooks run here
        // too, so an imported PATH reaches path_changed.
        var_set_text(*e, VAR_EXPORT | VAR_FIXED_TEXT);
    }
    importing_env = false;
    char buf[16];
    snprintf(buf, sizeof(buf), "%u", (unsigned)getppid());
    // var_set copies buf. A PPID inherited from the environment gets the new value but stays
    // exported.
    var_set("PPID", buf, 0);
}

}  // namespace ash

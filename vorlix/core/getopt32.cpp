// getopt32: the one command-line parser of every applet. The option string
// gives the letters, opt_complementary the relations between them; the
// result is a bit mask, and every violation ends in the usage text.
#include "libvx.h"

#include <getopt.h>

const char *opt_complementary;
uint32_t option_mask32;

namespace {

constexpr int max_options = 32;

struct option_record {
    unsigned char letter;
    bool takes_arg;       // followed by ":" in the option string
    bool forbidden;       // "X-": on by default, may not be given
    int is_list;
    uint32_t sets;
    uint32_t clears;
    uint32_t conflicts;
    uint32_t needs;
    void *arg_dest;
    int *count_dest;
};

struct parser_state {
    option_record opts[max_options + 1];  // ends with an all-zero record
    int count;
    uint32_t mask;
    uint32_t required;
    int min_args;
    int max_args;
    bool first_arg_is_options;
    bool all_args_are_options;
};

option_record *find_option(parser_state &st, unsigned char c)
{
    if (c == 0)
        return nullptr;
    for (int i = 0; i < st.count; i++)
        if (st.opts[i].letter == c)
            return &st.opts[i];
    return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Step 1: one record per letter, in order; arguments for letters with ":".
void build_table(parser_state &st, const char *optstring, va_list &ap)
{
    const char *s = optstring;
    if (*s == '+' || *s == '-')
        s++;
    while (*s) {
        if (*s == ':') {  // a stray ":" (e.g. getopt's silent-mode marker)
            s++;
            continue;
        }
        if (st.count == max_options)
            break;
        option_record &r = st.opts[st.count];
        r.letter = (unsigned char)*s;
        r.sets = 1u << st.count;
        st.count++;
        s++;
        if (*s == ':') {
            r.takes_arg = true;
            r.arg_dest = va_arg(ap, void *);
            while (*s == ':')
                s++;
        }
    }
}

// X's relation list: letters add to the current target; "-" switches the
// target to clears (then to conflicts), "?" to needs.
const char *read_relations(parser_state &st, option_record &x, const char *s)
{
    uint32_t *target = &x.sets;
    for (; *s && *s != ':'; s++) {
        if (*s == '-') {
            target = target == &x.clears ? &x.conflicts : &x.clears;
        } else if (*s == '?') {
            target = &x.needs;
        } else if (option_record *y = find_option(st, (unsigned char)*s)) {
            *target |= 1u << (y - st.opts);
        }
    }
    return s;
}

const char *skip_group(const char *s)
{
    while (*s && *s != ':')
        s++;
    return s;
}

// Step 2: the rule string. Argument-count and mode tokens take one or two
// characters; reading then goes on with the next character.
void read_rules(parser_state &st, const char *s, va_list &ap)
{
    while (s && *s) {
        char c = *s;
        if (c == ':') {
            s++;
            continue;
        }
        if (c == '?') {
            if (is_digit(s[1])) {
                st.max_args = s[1] - '0';
                s += 2;
            } else {
                s++;
            }
            continue;
        }
        if (c == '-') {
            if (is_digit(s[1])) {
                st.min_args = s[1] - '0';
                s += 2;
            } else if (s[1] == '-') {
                st.first_arg_is_options = true;
                s += 2;
            } else {
                st.all_args_are_options = true;
                s++;
            }
            continue;
        }
        if (c == '=') {
            if (is_digit(s[1])) {
                st.min_args = st.max_args = s[1] - '0';
                s += 2;
            } else {
                s++;
            }
            continue;
        }
        option_record *x = find_option(st, (unsigned char)c);
        if (!x) {  // a group that names no option changes nothing
            s = skip_group(s);
            continue;
        }
        uint32_t bit = 1u << (x - st.opts);
        if (s[1] == ':' && s[2] == ':') {
            x->is_list = 1;
            s += 3;
        } else if (s[1] == '\0' || s[1] == ':') {
            st.required |= bit;
            s += 1;
        } else if (s[1] == '-' && (s[2] == '\0' || s[2] == ':')) {
            x->forbidden = true;
            st.mask |= bit;
            s += 2;
        } else if (s[1] == c) {
            x->count_dest = va_arg(ap, int *);
            s = read_relations(st, *x, s + 2);
        } else {
            s = read_relations(st, *x, s + 1);
        }
    }
}

// One occurrence of option letter c, from getopt or from an argument read
// letter by letter. optarg_value is the option's argument, if it has one.
void process_option(parser_state &st, int c, char *optarg_value)
{
    option_record *r = find_option(st, (unsigned char)c);
    if (!r || r->forbidden || (st.mask & r->conflicts))
        vx_show_usage();
    uint32_t toggled = r->sets & r->clears;
    st.mask &= ~(r->clears & ~toggled);
    st.mask |= r->sets & ~toggled;
    st.mask ^= toggled;
    if (r->count_dest)
        (*r->count_dest)++;
    if (r->is_list) {
        if (r->arg_dest)
            llist_add_to_end((llist_node **)r->arg_dest, optarg_value);
    } else if (r->arg_dest) {
        *(char **)r->arg_dest = optarg_value;
    }
}

}  // namespace

uint32_t getopt32(char **argv, const char *optstring, ...)
{
    parser_state st;
    memset(&st, 0, sizeof(st));
    st.max_args = -1;

    va_list ap;
    va_start(ap, optstring);
    build_table(st, optstring, ap);
    read_rules(st, opt_complementary, ap);
    va_end(ap);

    int argc = 0;
    while (argv[argc])
        argc++;

    // "--": a first word such as "xvf" is read as "-xvf".
    if (st.first_arg_is_options && argc > 1 && argv[1][0] != '\0' && argv[1][0] != '-')
        argv[1] = xasprintf("-%s", argv[1]);

    // Every call starts the system getopt afresh: the argument vector and
    // the option string may differ from the last call (the shell parses
    // many command lines in one process). glibc keeps the position inside
    // a cluster of letters and the "+" ordering mode across calls unless
    // optind is 0; it sets optind to 1 itself then.
#ifdef __GLIBC__
    optind = 0;
#else
    optind = 1;
#endif
    int c;
    while ((c = getopt(argc, argv, optstring)) != -1)
        process_option(st, c & 0xff, optarg);

    // "-": the remaining arguments are options too, one letter at a time,
    // with or without a leading "-". A letter that needs an argument has
    // none to take here, so it is a usage error.
    if (st.all_args_are_options) {
        for (int i = optind; i < argc; i++) {
            if (argv[i][0] == '-')
                argv[i]++;
            while (argv[i][0] != '\0') {
                unsigned char letter = (unsigned char)argv[i][0];
                argv[i]++;
                option_record *r = find_option(st, letter);
                if (r && r->takes_arg)
                    vx_show_usage();
                process_option(st, letter, nullptr);
            }
        }
    }

    for (int i = 0; i < st.count; i++) {
        const option_record &r = st.opts[i];
        if (r.needs && (st.mask & (1u << i)) && !(st.mask & r.needs))
            vx_show_usage();
    }
    if (st.required && !(st.mask & st.required))
        vx_show_usage();
    int nargs = argc - optind;
    if (nargs < st.min_args || (st.max_args >= 0 && nargs > st.max_args))
        vx_show_usage();

    option_mask32 = st.mask;
    return st.mask;
}

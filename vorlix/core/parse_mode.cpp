// The file-mode parser of chmod, mkdir, mknod and the shell's umask: an
// octal number, or chmod's symbolic clauses such as "u+x,go-w" or "g=u".
#include "libvx.h"

namespace {

struct mode_letter {
    char letter;
    mode_t bits;
};

constexpr mode_letter who_letters[] = {
    {'a', 07777}, {'u', 04700}, {'g', 02070}, {'o', 00007},
};

constexpr mode_letter perm_letters[] = {
    {'r', 0444}, {'w', 0222}, {'x', 0111}, {'s', 06000}, {'t', 01000},
};

// The class a permission copy ("g=u") reads from.
constexpr mode_letter copy_letters[] = {
    {'u', 0700}, {'g', 0070}, {'o', 0007},
};
// A copied read, write or execute bit is given to all three classes.
constexpr mode_t spread_masks[] = {0444, 0222, 0111};

template <size_t N>
const mode_letter *find_letter(const mode_letter (&table)[N], char c)
{
    for (const mode_letter &m : table)
        if (m.letter == c)
            return &m;
    return nullptr;
}

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool is_operator(char c) { return c == '+' || c == '-' || c == '='; }

int parse_octal_mode(const char *s, mode_t *mode)
{
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 8);
    if (*end != '\0' || errno != 0 || v > 07777)
        return 0;
    *mode = (mode_t)v;
    return 1;
}

}  // namespace

int vx_parse_mode(const char *s, mode_t *mode)
{
    if (*s >= '0' && *s <= '7')
        return parse_octal_mode(s, mode);

    mode_t work = *mode;
    while (true) {
        // Who list.
        mode_t who = 0;
        bool had_who = false;
        while (const mode_letter *w = find_letter(who_letters, *s)) {
            who |= w->bits;
            had_who = true;
            s++;
            if (*s == '\0')
                return 0;
        }
        // One or more actions; only an empty clause has none.
        if (had_who || (*s != '\0' && *s != ',')) {
            do {
                char op = *s++;
                if (!is_operator(op))
                    return 0;
                if (op == '=')
                    work &= ~(who ? who : 07777);
                mode_t perms = 0;
                if (const mode_letter *c = find_letter(copy_letters, *s)) {
                    mode_t from = work & c->bits;
                    for (mode_t one : spread_masks)
                        if (from & one)
                            perms |= one;
                    s++;
                } else {
                    while (true) {
                        if (const mode_letter *p = find_letter(perm_letters, *s))
                            perms |= p->bits;
                        else if (*s == 'X') {
                            if (S_ISDIR(work) || (work & 0111))
                                perms |= 0111;
                        } else
                            break;
                        s++;
                    }
                }
                perms &= who ? who : ~current_umask();
                if (op == '-')
                    work &= ~perms;
                else
                    work |= perms;
            } while (*s != '\0' && *s != ',');
        }
        if (*s == '\0')
            break;
        s++;  // the comma
    }
    *mode = work;
    return 1;
}

// ls: lists files and directory contents, unsorted (entries come out in the
// reverse of the order in which they were given or read), in columns, one
// per line, or in a long form with numeric owners and no times.
#include "fstree.h"
#include "libvx.h"

#include <sys/sysmacros.h>

namespace {

// Display flags, in the order in which their columns are printed.
constexpr uint32_t LS_INODE = 1 << 0;
constexpr uint32_t LS_BLOCKS = 1 << 1;
constexpr uint32_t LS_MODE = 1 << 2;
constexpr uint32_t LS_NLINKS = 1 << 3;
constexpr uint32_t LS_OWNER = 1 << 4;
constexpr uint32_t LS_OWNER_NUM = 1 << 5;
constexpr uint32_t LS_SIZE = 1 << 6;
constexpr uint32_t LS_NAME = 1 << 7;
constexpr uint32_t LS_LINK = 1 << 8;
constexpr uint32_t LS_DIRNAME = 1 << 9;
constexpr uint32_t LS_HIDDEN = 1 << 10;
// Separate from LS_HIDDEN so that -A can show names such as .profile and still leave out the . and
// .. entries; -a sets both.
constexpr uint32_t LS_DOTS = 1 << 11;
constexpr uint32_t LS_NODIRS = 1 << 12;
constexpr uint32_t LS_ACROSS = 1 << 13;
constexpr uint32_t LS_FOLLOW = 1 << 14;

enum class ls_style { none, columns, longform, single };

constexpr char ls_options[] = "Cadil1gnsxAkL";

// What each option letter adds, in the order of the option string.
struct ls_option {
    char letter;
    ls_style style;  // none: the option keeps the style chosen so far
    uint32_t flags;
};
constexpr ls_option ls_option_table[] = {
    {'C', ls_style::columns, LS_NAME},
    {'a', ls_style::none, LS_HIDDEN | LS_DOTS},
    {'d', ls_style::none, LS_NODIRS},
    {'i', ls_style::none, LS_INODE},
    {'l', ls_style::longform,
     LS_MODE | LS_NLINKS | LS_OWNER | LS_SIZE | LS_NAME | LS_LINK},
    {'1', ls_style::single, LS_NAME},
    {'g', ls_style::none, 0},
    {'n', ls_style::none, LS_OWNER_NUM},
    {'s', ls_style::none, LS_BLOCKS},
    {'x', ls_style::none, LS_ACROSS},
    {'A', ls_style::none, LS_HIDDEN},
    {'k', ls_style::none, 0},
    {'L', ls_style::none, LS_FOLLOW},
};
// ls_main uses the bit number of an option as its row index here, so a letter added on one side
// alone would shift the options after it.
static_assert(sizeof(ls_option_table) / sizeof(ls_option_table[0]) == sizeof(ls_options) - 1,
              "one table row per option letter");

constexpr int SCREEN_WIDTH = 80;

struct ls_entry {
    const char *name;    // as printed
    char *fullname;      // path to the file
    struct stat st;
    bool allocated;      // fullname is ours to free
    ls_entry *next;
};

// ls_main sets these four before anything is read or printed, and the helpers use them instead of
// parameters. exit_status keeps a failure while the listing goes on.
uint32_t ls_fmt;
ls_style style;
int exit_status;
bool printed_any;

bool follow_here() { return (ls_fmt & LS_FOLLOW) != 0; }

// Prints one entry without the line end; returns the number of characters.
int print_entry(const ls_entry *e)
{
    const struct stat &st = e->st;
    int n = 0;
    if (ls_fmt & LS_INODE)
        n += printf("%7ld ", (long)st.st_ino);
    // st_blocks counts 512-byte units; halving gives kilobytes, so 8 blocks print as 4.
    if (ls_fmt & LS_BLOCKS)
        n += printf("%4ld ", (long)(st.st_blocks / 2));
    if (ls_fmt & LS_MODE)
        n += printf("%-10s ", vx_mode_string(st.st_mode));
    if (ls_fmt & LS_NLINKS)
        n += printf("%4ld ", (long)st.st_nlink);
    if (ls_fmt & LS_OWNER)
        n += printf("%-8d %-8d", (int)st.st_uid, (int)st.st_gid);
    if (ls_fmt & LS_OWNER_NUM)
        n += printf("%-8d %-8d", (int)st.st_uid, (int)st.st_gid);
    if (ls_fmt & LS_SIZE) {
        // Device nodes show their two numbers in place of a size. Both formats fill ten
        // characters, so the names still line up.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            n += printf("%4d, %3d ", (int)major(st.st_rdev), (int)minor(st.st_rdev));
        else
            n += printf("%9lld ", (long long)st.st_size);
    }
    if (ls_fmt & LS_NAME)
        n += printf("%s", e->name);
    // Under -L the mode came from stat and is the target's, so no arrow is printed. A link whose
    // target can't be read simply goes without one.
    if ((ls_fmt & LS_LINK) && S_ISLNK(st.st_mode)) {
        if (char *target = xmalloc_readlink_or_warn(e->fullname)) {
            n += printf(" -> %s", target);
            free(target);
        }
    }
    return n;
}

void show_entries(ls_entry **entries, int count)
{
    // Leaves printed_any alone, so an empty file list puts no blank line before the first
    // directory heading.
    if (count == 0)
        return;
    printed_any = true;
    if (style != ls_style::columns) {
        for (int i = 0; i < count; i++) {
            print_entry(entries[i]);
            putchar('\n');
        }
        return;
    }

    int longest = 0;
    for (int i = 0; i < count; i++) {
        int len = (int)strlen(entries[i]->name);
        if (len > longest)
            longest = len;
    }
    // Two blanks part the columns. Only the inode field (7 digits and a blank) and the block field
    // (4 and a blank) can widen an entry here, because -l overrides the column style. A longest
    // name of 14 gives width 16 and five columns.
    int width = longest + 2;
    if (ls_fmt & LS_INODE)
        width += 8;
    if (ls_fmt & LS_BLOCKS)
        width += 5;
    int columns = SCREEN_WIDTH / width;
    // An entry wider than the screen would give zero columns and a division by zero below.
    if (columns < 1)
        columns = 1;
    int rows = (count + columns - 1) / columns;

    for (int r = 0; r < rows; r++) {
        int column_start = 0, pos = 0;
        bool first = true;
        for (int c = 0; c < columns; c++) {
            // Down the columns, 7 entries in 2 rows put 0, 2, 4, 6 on the first line and 1, 3, 5
            // on the second; with -x and five columns the first line is 0 to 4. Indexes past the
            // end are skipped.
            int i = (ls_fmt & LS_ACROSS) ? r * columns + c : c * rows + r;
            if (i >= count)
                continue;
            if (!first) {
                column_start += width;
                // Padding goes before an entry, not after it, so a line gets no trailing blanks;
                // pos counts what print_entry wrote.
                while (pos < column_start) {
                    putchar(' ');
                    pos++;
                }
            }
            first = false;
            pos += print_entry(entries[i]);
        }
        putchar('\n');
    }
}

// The list as an array, in list order.
ls_entry **list_to_array(ls_entry *list, int *count)
{
    int n = 0;
    for (ls_entry *e = list; e; e = e->next)
        n++;
    // The extra slot keeps the request above zero bytes when the list is empty.
    auto **a = (ls_entry **)xmalloc((n + 1) * sizeof(ls_entry *));
    n = 0;
    for (ls_entry *e = list; e; e = e->next)
        a[n++] = e;
    *count = n;
    return a;
}

void free_list(ls_entry *list)
{
    while (list) {
        ls_entry *next = list->next;
        if (list->allocated)
            free(list->fullname);
        free(list);
        list = next;
    }
}

// The entries of a directory, newest read first.
ls_entry *read_directory(const char *path)
{
    DIR *dir = warn_opendir(path);
    if (!dir) {
        // The caller sees an unreadable directory as an empty one; only the exit status remembers
        // the failure.
        exit_status = 1;
        return nullptr;
    }
    ls_entry *list = nullptr;
    while (struct dirent *d = readdir(dir)) {
        const char *name = d->d_name;
        if (name[0] == '.') {
            // True for . and .. but not for ..x, which counts as an ordinary hidden name.
            bool dots = name[1] == '\0' || (name[1] == '.' && name[2] == '\0');
            if (dots ? !(ls_fmt & LS_DOTS) : !(ls_fmt & LS_HIDDEN))
                continue;
        }
        auto *e = (ls_entry *)xzalloc(sizeof(ls_entry));
        e->fullname = concat_path_file(path, name);
        e->allocated = true;
        e->name = vx_basename(e->fullname);
        // Only -L follows links here, while operands are also followed in column style. An entry
        // that can't be read is reported and dropped, and the loop goes on.
        if ((follow_here() ? stat(e->fullname, &e->st) : lstat(e->fullname, &e->st)) < 0) {
            vx_simple_perror_msg(e->fullname);
            exit_status = 1;
            free(e->fullname);
            free(e);
            continue;
        }
        e->next = list;
        list = e;
    }
    closedir(dir);
    return list;
}

void show_directory(const ls_entry *dir_entry)
{
    if (ls_fmt & LS_DIRNAME) {
        if (printed_any)
            putchar('\n');
        printf("%s:\n", dir_entry->fullname);
        printed_any = true;
    }
    ls_entry *list = read_directory(dir_entry->fullname);
    int count;
    ls_entry **a = list_to_array(list, &count);
    show_entries(a, count);
    free(a);
    free_list(list);
}

} // namespace

int ls_main(int, char **argv)
{
    uint32_t opt = getopt32(argv, ls_options);
    argv += optind;

    ls_fmt = LS_NAME;
    style = ls_style::none;
    exit_status = 0;
    printed_any = false;
    // Walks the table, not the command line, so among several style letters the later row wins:
    // -l1 and -1l both end up as single.
    for (size_t i = 0; i < sizeof(ls_option_table) / sizeof(ls_option_table[0]); i++) {
        if (!(opt & (1u << i)))
            continue;
        ls_fmt |= ls_option_table[i].flags;
        if (ls_option_table[i].style != ls_style::none)
            style = ls_option_table[i].style;
    }
    // Without the long form the owner columns go, so -n by itself adds nothing.
    if (style != ls_style::longform)
        ls_fmt &= ~(LS_OWNER | LS_OWNER_NUM);
    if (style == ls_style::none)
        style = isatty(STDOUT_FILENO) ? ls_style::columns : ls_style::single;

    static char dot[] = ".";
    static char *dot_only[] = {dot, nullptr};
    if (!*argv)
        argv = dot_only;
    else if (argv[1])
        ls_fmt |= LS_DIRNAME;

    // In column style a link to a directory is listed as that directory; in the other styles,
    // without -L, the link itself is the entry.
    bool follow = (ls_fmt & LS_FOLLOW) || style == ls_style::columns;
    ls_entry *list = nullptr;
    for (; *argv; ++argv) {
        auto *e = (ls_entry *)xzalloc(sizeof(ls_entry));
        e->name = *argv;
        // Belongs to argv: allocated stays false from xzalloc, so free_list leaves the string
        // alone.
        e->fullname = *argv;
        if ((follow ? stat(*argv, &e->st) : lstat(*argv, &e->st)) < 0) {
            vx_simple_perror_msg(*argv);
            exit_status = 1;
            free(e);
            continue;
        }
        e->next = list;
        list = e;
    }

    int count;
    ls_entry **a = list_to_array(list, &count);
    if (ls_fmt & LS_NODIRS) {
        show_entries(a, count);
    } else {
        // Files move to the front of the same array; the index files never passes i, so no unread
        // pointer is overwritten. Directories are then taken from the list, since the array may
        // have lost some of them.
        int files = 0;
        for (int i = 0; i < count; i++)
            if (!S_ISDIR(a[i]->st.st_mode))
                a[files++] = a[i];
        show_entries(a, files);
        for (ls_entry *e = list; e; e = e->next)
            if (S_ISDIR(e->st.st_mode))
                show_directory(e);
    }
    free(a);
    free_list(list);
    fflush_stdout_and_exit(exit_status);
}

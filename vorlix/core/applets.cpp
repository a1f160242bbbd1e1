// The applet table and dispatch: lookup by name, running an applet, the
// multi-call command itself, link installation and usage printing.
#include "libvx.h"

#include <bzlib.h>

#include <array>
#include <string_view>

// ---- The table, as compile-time data ----------------------------------

#define VX_NAME(n, h, d) n "\0"
// All names lie end to end in one array, each with its own terminator; the literal's implicit
// terminator then forms the empty name that stops the help listing. The offsets, handlers and
// directory codes below expand from the same list, so one index fits them all.
constexpr char applet_name_list[] = VX_APPLET_LIST(VX_NAME);  // ends in "\0\0"
#undef VX_NAME

#define VX_HANDLER(n, h, d) h,
const applet_handler applet_handlers[VX_NUM_APPLETS] = {VX_APPLET_LIST(VX_HANDLER)};
#undef VX_HANDLER

namespace {

#define VX_DIR(n, h, d) d,
constexpr std::array<uint8_t, VX_NUM_APPLETS> dir_codes = {VX_APPLET_LIST(VX_DIR)};
#undef VX_DIR

#define VX_COUNT(n, h, d) +1
// Each entry expands to +1, so the sum is the real entry count, checked below against the
// hand-written constant.
constexpr int listed_applets = 0 VX_APPLET_LIST(VX_COUNT);
#undef VX_COUNT
static_assert(listed_applets == VX_NUM_APPLETS, "the table holds 44 applets");

// Walks the name list once at compile time, recording where each name starts. "[" takes two bytes
// and "[[" three, so the offsets begin 0, 2, 5, 9.
constexpr std::array<uint16_t, VX_NUM_APPLETS> make_offsets()
{
    std::array<uint16_t, VX_NUM_APPLETS> off{};
    unsigned pos = 0;
    for (int i = 0; i < VX_NUM_APPLETS; i++) {
        off[i] = uint16_t(pos);
        while (applet_name_list[pos] != '\0')
            pos++;
        pos++;
    }
    return off;
}
constexpr auto name_offsets = make_offsets();

constexpr int const_strcmp(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    // Compares as unsigned char, as strcmp does, so the compile-time order agrees with the runtime
    // search.
    return (unsigned char)*a - (unsigned char)*b;
}

// The binary search in find_applet_index needs this order; strictness also rules out duplicate
// names.
constexpr bool strictly_sorted()
{
    for (int i = 1; i < VX_NUM_APPLETS; i++)
        if (const_strcmp(applet_name_list + name_offsets[i - 1], applet_name_list + name_offsets[i]) >= 0)
            return false;
    return true;
}
static_assert(strictly_sorted(), "applet names must be strictly sorted by strcmp");

constexpr bool list_ends_with_empty_name()
{
    unsigned last = name_offsets[VX_NUM_APPLETS - 1];
    while (applet_name_list[last])
        last++;
    // last stands on the final name's terminator, so exactly one more byte, the empty name, may
    // follow it.
    return last + 2 == sizeof(applet_name_list);
}
static_assert(list_ends_with_empty_name(), "the name list ends with one empty name");

constexpr bool codes_in_range()
{
    for (uint8_t c : dir_codes)
        if (c > 3)
            return false;
    return true;
}
static_assert(codes_in_range(), "only install-directory codes 0 to 3 are used");

// Packs two codes per byte, the even index in the low half. For arp (index 2, code 2) and ash
// (index 3, code 1), byte 1 becomes 0x12. The array must start zeroed because the codes are ORed
// in.
constexpr std::array<uint8_t, (VX_NUM_APPLETS + 1) / 2> pack_dirs()
{
    std::array<uint8_t, (VX_NUM_APPLETS + 1) / 2> packed{};
    for (int i = 0; i < VX_NUM_APPLETS; i++)
        packed[i / 2] |= uint8_t(dir_codes[i] << ((i & 1) * 4));
    return packed;
}
constexpr auto packed_dirs = pack_dirs();

}  // namespace

// The exported arrays are plain C arrays with the computed contents.
const uint16_t applet_name_offsets[VX_NUM_APPLETS] = {
#define O(i) name_offsets[i]
    O(0), O(1), O(2), O(3), O(4), O(5), O(6), O(7), O(8), O(9), O(10),
    O(11), O(12), O(13), O(14), O(15), O(16), O(17), O(18), O(19), O(20),
    O(21), O(22), O(23), O(24), O(25), O(26), O(27), O(28), O(29), O(30),
    O(31), O(32), O(33), O(34), O(35), O(36), O(37), O(38), O(39), O(40),
    O(41), O(42), O(43)
#undef O
};
// Like the offsets above, this list is written out by hand and must grow with the table: missing
// initializers would silently become 0.
const uint8_t applet_install_dirs[(VX_NUM_APPLETS + 1) / 2] = {
#define D(i) packed_dirs[i]
    D(0), D(1), D(2), D(3), D(4), D(5), D(6), D(7), D(8), D(9), D(10),
    D(11), D(12), D(13), D(14), D(15), D(16), D(17), D(18), D(19), D(20), D(21)
#undef D
};

const char vx_banner[] = "Vorlix vv1.9.1 (2019-11-22 15:36:25 CST)";
const char vx_vorlix_exec_path[] = "/proc/self/exe";
const char *applet_name = "vorlix";

// The packed usage texts, generated at build time.
extern const unsigned char vx_packed_usage[];
extern const unsigned vx_packed_usage_size;
extern const unsigned vx_unpacked_usage_size;

// Indexed by the install-directory code. Ten bytes per row just hold "/usr/sbin" and its
// terminator.
static const char install_dir_prefix[][10] = {"", "/bin", "/sbin", "/usr/bin", "/usr/sbin"};

// ---- Lookup and running -------------------------------------------------

int find_applet_index(const char *name)
{
    // Binary search over the sorted names. "cat" is compared with "mkdir" (21), then "ftpget"
    // (10), then found at 4.
    int lo = 0, hi = VX_NUM_APPLETS - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int r = strcmp(name, applet_name_at(mid));
        if (r == 0)
            return mid;
        if (r < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// Never returns: the handler's result becomes the exit status. argv must end in a null pointer,
// since argc is counted from it.
void run_applet_by_index(int index, char **argv)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    // Must come before the help check, because vx_show_usage looks up its text by applet_name.
    applet_name = applet_name_at(index);
    xfunc_error_retval = 1;
    optind = 1;
    // Only a lone --help is taken here; with further arguments it reaches the handler.
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        vx_show_usage();
    exit(applet_handlers[index](argc, argv));
}

// The name part of an invocation path: after the last "/", except that "/"
// alone stays whole; a trailing "/" gives the empty name.
static const char *invocation_name(const char *path)
{
    return vx_get_last_path_component_nostrip(path);
}

// Writes the help text of the multi-call command to standard output.
static void print_vorlix_help()
{
    printf("%s multi-call binary\n", vx_banner);
    fputs("Usage: vorlix [function] [arguments]...\n"
          "   or: function [arguments]...\n\n"
          "\tVorlix is a multi-call binary that combines many common Unix\n"
          "\tutilities into a single executable.  Most people will create a\n"
          "\tlink to vorlix for each function they wish to use and Vorlix\n"
          "\twill act like whatever it was invoked as!\n\n"
          "Currently defined functions:\n",
          stdout);
    int col = 0;
    for (const char *name = applet_name_list; *name; name += strlen(name) + 1) {
        // The width is tested before a name is added, so a line may run past 53. The first line
        // reaches 51 after "echo", still takes "ftpget" for 59, and breaks before "ftpput". The
        // tab counts as one.
        if (col >= 53) {
            fputs(",\n", stdout);
            col = 0;
        }
        col += printf("%s%s", col == 0 ? "\t" : ", ", name);
    }
    fputs("\n\n", stdout);
}

static void install_links(const char *mode)
{
    char *self = xmalloc_readlink(vx_vorlix_exec_path);
    // If the link cannot be read, the /proc path itself serves as the target.
    const char *target = self ? self : vx_vorlix_exec_path;
    // Only an exact "-s" selects symbolic links; a missing or different mode gives hard links.
    bool use_symlinks = mode && strcmp(mode, "-s") == 0;
    for (int i = 0; i < VX_NUM_APPLETS; i++) {
        char *path = concat_path_file(install_dir_prefix[applet_install_dir(i)], applet_name_at(i));
        int rc = use_symlinks ? symlink(target, path) : link(target, path);
        // Names that already exist are left alone without a message, so the installation can be
        // repeated. Other failures are reported and the loop goes on.
        if (rc != 0 && errno != EEXIST)
            vx_simple_perror_msg(path);
        free(path);
    }
    free(self);
}

// Handles argv when the name begins with "vorlix" and matches no applet. Every path ends the
// process.
static VX_NORETURN void run_vorlix_command(char **argv)
{
    if (!argv[1]) {
        print_vorlix_help();
        fflush_stdout_and_exit(0);
    }
    if (strcmp(argv[1], "--install") == 0) {
        install_links(argv[2]);
        fflush_stdout_and_exit(0);
    }
    if (strcmp(argv[1], "--help") == 0) {
        if (!argv[2]) {
            print_vorlix_help();
            fflush_stdout_and_exit(0);
        }
        // Rewrites "vorlix --help ls" into "ls --help": argv[1] already holds --help, and cutting
        // the list at argv[2] makes argc 2, which run_applet_by_index requires for printing usage.
        argv[0] = argv[2];
        argv[2] = nullptr;
        applet_name = invocation_name(argv[0]);
        run_applet_by_name(applet_name, argv);
        vx_error_msg_and_die("applet not found");
    }
    // Shifts the arguments so that the applet sees its own name as argv[0]. A nested "vorlix
    // vorlix ls" comes back here with a shorter list each time, so the recursion ends.
    argv++;
    applet_name = invocation_name(argv[0]);
    run_applet_by_name(applet_name, argv);
    vx_error_msg_and_die("applet not found");
}

// Returns only if the name is neither an applet nor starts with "vorlix"; callers must handle that
// case. The prefix test lets a name such as "vorlix-old" work as the multi-call command too.
void run_applet_by_name(const char *name, char **argv)
{
    int index = find_applet_index(name);
    if (index >= 0)
        run_applet_by_index(index, argv);
    if (strncmp(name, "vorlix", 6) == 0)
        run_vorlix_command(argv);
}

// ---- Usage ----------------------------------------------------------------

void vx_show_usage()
{
    char *texts = nullptr;
    bz_stream bz;
    // Zeroed allocator fields make bzlib use its default malloc and free.
    memset(&bz, 0, sizeof(bz));
    if (BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK) {
        texts = (char *)malloc_or_warn(vx_unpacked_usage_size);
        if (texts) {
            bz.next_in = (char *)vx_packed_usage;
            bz.avail_in = vx_packed_usage_size;
            bz.next_out = texts;
            bz.avail_out = vx_unpacked_usage_size;
            int rc = BZ2_bzDecompress(&bz);
            // BZ_OK is accepted as well, since the output can fill up before the end of the stream
            // is seen. A buffer not completely filled is discarded, because the walk below relies
            // on every text being there.
            if ((rc != BZ_OK && rc != BZ_STREAM_END) || bz.avail_out != 0) {
                free(texts);
                texts = nullptr;
            }
        }
        BZ2_bzDecompressEnd(&bz);
    }
    int index = find_applet_index(applet_name);
    // The texts are stored in table order, each ending in a null byte, so skipping index strings
    // reaches the right one. A text of just "\b" marks an applet without help.
    if (index >= 0) {
        const char *text = "\b";  // no texts: say there is no help
        if (texts) {
            text = texts;
            for (int i = 0; i < index; i++)
                text += strlen(text) + 1;
        }
        // Pushes out pending standard output first, so that it appears before the usage text on
        // standard error.
        fflush(stdout);
        if (strcmp(text, "\b") == 0)
            fprintf(stderr, "%s multi-call binary\n\nNo help available.\n\n", vx_banner);
        else
            fprintf(stderr, "%s multi-call binary\n\nUsage: %s %s\n\n", vx_banner, applet_name, text);
    }
    free(texts);
    xfunc_die();
}

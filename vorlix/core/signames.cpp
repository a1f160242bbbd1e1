// The table of signal names, indexed by this platform's signal numbers.
#include "libvx.h"

#include <array>
#include <string_view>
#include <csignal>
#include <strings.h>

namespace {

constexpr int SIGNAME_COUNT = 32;
// The longest name in the table, VTALRM, has exactly this length.
constexpr size_t SIGNAME_MAX = 6;

struct signame_def {
    int number;
    const char *name;
};

// Names as shown to the user (kill -l, trap), without "SIG". Signals this
// platform has but that have no name here (SIGSTKFLT, SIGEMT) are printed
// as numbers.
constexpr signame_def signame_defs[] = {
    {0, "EXIT"},       {SIGHUP, "HUP"},     {SIGINT, "INT"},       {SIGQUIT, "QUIT"},
    {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},   {SIGABRT, "ABRT"},     {SIGFPE, "FPE"},
    {SIGKILL, "KILL"}, {SIGBUS, "BUS"},     {SIGSEGV, "SEGV"},     {SIGSYS, "SYS"},
    {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"},   {SIGTERM, "TERM"},     {SIGUSR1, "USR1"},
    {SIGUSR2, "USR2"}, {SIGCHLD, "CHLD"},   {SIGPWR, "PWR"},       {SIGWINCH, "WINCH"},
    {SIGURG, "URG"},   {SIGPOLL, "POLL"},   {SIGSTOP, "STOP"},     {SIGTSTP, "TSTP"},
    {SIGCONT, "CONT"}, {SIGTTIN, "TTIN"},   {SIGTTOU, "TTOU"},     {SIGVTALRM, "VTALRM"},
    {SIGPROF, "PROF"}, {SIGXCPU, "XCPU"},   {SIGXFSZ, "XFSZ"},
};

// Turns the list into an array indexed by signal number at compile time. The empty braces set
// every slot to null, and the slots without a name stay so; the lookups below test for that.
constexpr std::array<const char *, SIGNAME_COUNT> make_signame_table()
{
    std::array<const char *, SIGNAME_COUNT> table{};
    for (const signame_def &d : signame_defs)
        table[d.number] = d.name;
    return table;
}

// Checks what the table builder relies on: a number of 32 or more would index past the array, and
// a repeated number would silently replace the earlier name.
constexpr bool signame_defs_valid()
{
    for (size_t i = 0; i < std::size(signame_defs); i++) {
        const signame_def &d = signame_defs[i];
        if (d.number < 0 || d.number >= SIGNAME_COUNT)
            return false;
        if (std::string_view(d.name).size() > SIGNAME_MAX)
            return false;
        for (size_t j = 0; j < i; j++) {
            if (signame_defs[j].number == d.number)
                return false;
        }
    }
    return true;
}
static_assert(signame_defs_valid(), "signal numbers must be distinct and below 32, names at most 6 characters");

constexpr std::array<const char *, SIGNAME_COUNT> signame_table = make_signame_table();

}  // namespace

// Tries a number first, then a name. "15" leaves errno at 0 and returns 15; "TERM" has no decimal
// digits, so the parser sets ERANGE and the table is searched. "15x" fails both ways and gives -1.
int get_signum(const char *name)
{
    unsigned long n = vx_strtoul(name, nullptr, 10);
    if (errno == 0)
        return static_cast<int>(n);

    // The prefix is dropped once, in any case: "sigterm" is looked up as "term". A bare "SIG"
    // becomes an empty word, which matches no name.
    if (strncasecmp(name, "SIG", 3) == 0)
        name += 3;
    for (int i = 0; i < SIGNAME_COUNT; i++) {
        if (signame_table[i] && strcasecmp(name, signame_table[i]) == 0)
            return i;
    }
    return -1;
}

const char *get_signame(int number)
{
    // The range is tested before the table is indexed, so negative and large numbers fall through
    // to the decimal form.
    if (number >= 0 && number < SIGNAME_COUNT && signame_table[number])
        return signame_table[number];
    return itoa(number);
}

void print_signames()
{
    // Starts at 1 because slot 0 holds EXIT, which is not a signal.
    for (int i = 1; i < SIGNAME_COUNT; i++) {
        if (signame_table[i])
            puts(signame_table[i]);
    }
}

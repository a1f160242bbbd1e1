// Command-line and number parsing shared by every applet: getopt32 with its
// rule string, the errno-reporting and the dying number parsers, the word
// lookup in a packed list, the file-mode parser and the escape decoder.
#pragma once

#include <cstdint>
#include <sys/types.h>

// ---- getopt32 -------------------------------------------------------------
//
// getopt32(argv, optstring, ...) returns one bit per letter of optstring
// (bit i for the i-th letter, a leading "+" or "-" not counted) and keeps a
// copy in option_mask32. The variable arguments are, in order: one pointer
// for each letter followed by ":" (a char ** for a plain argument, an
// llist_node ** for a list option), then one int * for each counter that
// opt_complementary declares. On return optind indexes the first non-option
// argument. Any violation of the command line or of the rules shows the
// applet's usage and exits with status 1; getopt32 never returns an error.
//
// opt_complementary is read by the next call and not reset. Groups are
// separated by ":":
//   ?N      at most N non-option arguments
//   -N      at least N non-option arguments
//   =N      exactly N non-option arguments
//   --      the first argument is options even without a leading "-"
//   -       every remaining argument is read letter by letter as options
//   X::     X collects each of its arguments in a list
//   X       X belongs to the required set: one of that set must be given
//   X-      X is on by default and may not be given
//   XX...   X counts its occurrences in the next int * argument
//   XY      X also sets Y;  X-Y  X clears Y;  X--Y  X may not follow Y;
//   X?YZ    X requires Y or Z.  An option that both sets and clears a bit
//           (x-x) toggles it.
extern const char *opt_complementary;
extern uint32_t option_mask32;

uint32_t getopt32(char **argv, const char *optstring, ...);

// ---- Numbers ----------------------------------------------------------------
//
// Values have the width of the target's long: 32 bits, whatever the width of
// long on the build machine. An overflow is reported as the target reports it.
constexpr unsigned long VX_ULONG_MAX = 0xffffffffUL;
constexpr long VX_LONG_MAX = 0x7fffffffL;
constexpr long VX_LONG_MIN = -VX_LONG_MAX - 1;

// errno 0: clean number. EINVAL: a number followed by a character that is
// neither letter nor digit (value returned, *endp at that character).
// ERANGE: not a number or too large; the value then has all bits set
// (VX_ULONG_MAX, or -1 for vx_strtol), except that a complete number that
// overflows gives the nearest limit. endp may be null.
unsigned long vx_strtoul(const char *s, char **endp, int base);
long vx_strtol(const char *s, char **endp, int base);

// Decimal unsigned numbers that must be valid; anything else ends the
// program with "invalid number '...'" or "number ... is not in A..B range".
unsigned long xatoul_range(const char *s, unsigned long lower, unsigned long upper);
unsigned long xatoul(const char *s);   // 0..4294967295
uint16_t xatou16(const char *s);       // 0..65535
unsigned xatoi_u(const char *s);       // 0..2147483647

// ---- Words, modes, escapes -------------------------------------------------

// strings: NUL-terminated words, the last followed by an empty word.
// Index of the word equal to key, or -1.
int index_in_strings(const char *strings, const char *key);

// Applies an octal or symbolic (chmod-style) mode to *mode. Returns 1 and
// updates *mode, or returns 0 and leaves *mode alone on a syntax error.
int vx_parse_mode(const char *s, mode_t *mode);

// *ptr points just after a backslash: returns the character the escape
// stands for and moves *ptr past what it used (nothing, for an unknown
// escape, whose value is the backslash itself).
char vx_process_escape_sequence(const char **ptr);
inline char vx_process_escape_sequence(char **ptr)
{
    return vx_process_escape_sequence(const_cast<const char **>(ptr));
}

// The pure parsers and builders of wget, for its tests and fuzz harness:
// status and header lines, chunk sizes, redirect URLs, Base64, and the
// Digest challenge and answer.
#pragma once

#include <cstddef>
#include <cstdint>

// The number after the first word of a status line; 0 when there is none.
// Values past 999999 are cut there (they are errors either way).
int http_status_code(const char *line);

// True when the line holds nothing but CR characters before its end of line
// (or its end): the end of the headers.
bool http_is_blank_line(const char *line);

// Splits a header line in place: the name (before the first ":") is
// lower-cased and ended with a zero byte, *value points after the ":" and
// white space and ends at the first CR or LF. -1 when the name holds a
// character other than a letter, digit, "-" or "." (or there is no ":").
int http_split_header(char *line, char **value);

// The leading hexadecimal number of a chunk-size line. -1 when there is
// none or it is 2^31 or more.
int http_chunk_size(const char *line, int32_t *size);

// An absolute redirect target: "http://" or "https://", a host part with an
// optional "user@" and ":port", and the rest as the request target.
struct redirect_url {
    char *host;      // host part ("h", "h:8080", "[v6]:8080"), heap
    char *path;      // from the first "/", "?" or "#" on; "" without one
    char *user;      // text before the last "@" of the host part, or null
    uint16_t port;   // the scheme's default port
    uint8_t use_tls;
};
// 0 on success; -1 when the scheme is neither http nor https.
int http_parse_redirect(const char *url, redirect_url *out);

// The host name of a Host text without brackets and port, lower-cased, and
// the port the text names (or `default_port`), into `name` (size bytes).
void http_host_origin(const char *host_text, unsigned default_port, char *name, size_t size,
                      unsigned *port);

// Standard Base64 with "=" padding into out (4 * ((len + 2) / 3) + 1 bytes).
size_t base64_encode(const uint8_t *data, size_t len, char *out);

// The parameters of a Digest challenge; each a heap copy or null.
struct digest_challenge {
    char *realm, *nonce, *qop, *username, *uri, *cnonce, *nc, *response, *algorithm, *opaque;
};
enum : int { DIGEST_OK = 0, DIGEST_SYNTAX = 1, DIGEST_PARSE = 2, DIGEST_LACK = 3 };
// Parses the text after the word "Digest". DIGEST_SYNTAX is "syntax error",
// DIGEST_PARSE "parse auth header error", DIGEST_LACK "lack fields".
int digest_parse(const char *params, digest_challenge *dc);
void digest_free(digest_challenge *dc);

// The Authorization value answering `dc` with the given credentials, method
// and request path; `cnonce` is the client nonce (32 hex digits). Written
// into out (at most 511 characters and the zero byte).
void digest_answer(const digest_challenge *dc, const char *user, const char *password,
                   const char *method, const char *path, const char *cnonce, char out[512]);

// "Basic " and the Base64 of "user:password" (that text cut to 255
// characters); heap.
char *basic_answer(const char *user, const char *password);

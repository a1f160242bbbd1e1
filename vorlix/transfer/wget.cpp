// wget: fetches one file over HTTP or HTTPS, or uploads one as a multipart
// form, for the gateway's management software. One request per connection,
// up to four requests per run (redirects and authentication challenges),
// byte ranges asked for and cut locally when the server ignores them,
// known-length, chunked and read-to-end bodies, optional gzip output. The
// exit status tells the failing phase.
#include "wget.h"

#include "libvx.h"
#include "transfer.h"
#include "xem_ssl.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <utility>

#include <mbedtls/md5.h>
#include <zlib.h>

// ---- Pure parsers ---------------------------------------------------------------

int http_status_code(const char *line)
{
    // Skips the first word and the blanks after it, then reads digits: "HTTP/1.1 200 OK" gives
    // 200. At most six digits are taken, so the int cannot overflow. A line without a number gives
    // 0, which read_status treats like an interim response.
    const char *p = line;
    while (*p && !isspace(static_cast<unsigned char>(*p)))
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    int code = 0;
    for (int digits = 0; isdigit(static_cast<unsigned char>(*p)) && digits < 6; p++, digits++)
        code = code * 10 + (*p - '0');
    return code;
}

bool http_is_blank_line(const char *line)
{
    // A line cut off before its LF also counts as blank when nothing but CRs is left, because the
    // end of the string is accepted too.
    const char *p = line;
    while (*p == '\r')
        p++;
    return *p == '\n' || *p == '\0';
}

int http_split_header(char *line, char **value)
{
    char *p = line;
    // Lowercases the name in place, so callers can compare with strcmp. The end of the string is
    // not a permitted character, so a line without a colon ends in -1, with part of it already
    // changed; read_headers keeps a copy for its message.
    for (; *p != ':'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '-' && c != '.')
            return -1;
        *p = static_cast<char>(tolower(c));
    }
    *p++ = '\0';
    while (*p == ' ' || *p == '\t')
        p++;
    *value = p;
    // The value points into the caller's line and ends at the first CR or LF, so it lives only as
    // long as that buffer holds the line.
    p[strcspn(p, "\r\n")] = '\0';
    return 0;
}

int http_chunk_size(const char *line, int32_t *size)
{
    uint64_t v = 0;
    const char *p = line;
    int digits = 0;
    // Reading stops at the first character that is not a hex digit, so an extension is ignored:
    // "1a;x=y" gives 26. The limit is tested after each digit, which keeps v far from overflowing
    // however long the line is.
    for (; isxdigit(static_cast<unsigned char>(*p)); p++, digits++) {
        int d = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
        v = v * 16 + static_cast<unsigned>(d);
        if (v > INT32_MAX)
            return -1;
    }
    // An empty line or one without a leading hex digit is an error, not a size of 0, since 0 means
    // the end of the body.
    if (digits == 0)
        return -1;
    *size = static_cast<int32_t>(v);
    return 0;
}

namespace {

char *xstrndup_view(const char *s, size_t n)
{
    char *c = static_cast<char *>(xmalloc(n + 1));
    memcpy(c, s, n);
    c[n] = '\0';
    return c;
}

}  // namespace

int http_parse_redirect(const char *url, redirect_url *out)
{
    const char *rest;
    if (strncmp(url, "https://", 8) == 0) {
        // Only the scheme's default port is stored here. A port written in the URL stays in the
        // host text, where http_host_origin finds it.
        out->port = vx_lookup_port("https", "tcp", 443);
        out->use_tls = 1;
        rest = url + 8;
    } else if (strncmp(url, "http://", 7) == 0) {
        out->port = vx_lookup_port("http", "tcp", 80);
        out->use_tls = 0;
        rest = url + 7;
    } else {
        return -1;
    }
    size_t host_len = strcspn(rest, "/?#");
    out->path = xstrdup(rest + host_len);
    const char *host = rest;
    out->user = nullptr;
    const char *at = nullptr;
    // The last '@' of the authority separates user and host, so an '@' inside the user part does
    // not end it early.
    for (const char *p = rest; p < rest + host_len; p++) {
        if (*p == '@')
            at = p;
    }
    if (at) {
        out->user = xstrndup_view(rest, static_cast<size_t>(at - rest));
        host = at + 1;
    }
    out->host = xstrndup_view(host, static_cast<size_t>(rest + host_len - host));
    return 0;
}

void http_host_origin(const char *host_text, unsigned default_port, char *name, size_t size,
                      unsigned *port)
{
    const char *h = host_text;
    size_t len = strlen(h);
    const char *port_text = nullptr;
    // Brackets are taken off IPv6 text: "[::1]:8443" gives the name "::1" and port 8443. Without
    // the brackets the name compares equal however the host was written, and it can serve as the
    // name to verify in TLS.
    if (h[0] == '[') {
        const char *close = strchr(h, ']');
        if (close) {
            h++;
            len = static_cast<size_t>(close - h);
            if (close[1] == ':')
                port_text = close + 2;
        }
    } else {
        const char *colon = strchr(h, ':');
        // Exactly one colon means host and port. Two or more mean a bare IPv6 address, whose last
        // group must not be taken for a port.
        if (colon && !strchr(colon + 1, ':')) {
            len = static_cast<size_t>(colon - h);
            port_text = colon + 1;
        }
    }
    // Names that do not fit are cut to size - 1 characters, so `size` must be at least 1.
    if (len >= size)
        len = size - 1;
    for (size_t i = 0; i < len; i++)
        name[i] = static_cast<char>(tolower(static_cast<unsigned char>(h[i])));
    name[len] = '\0';
    *port = default_port;
    if (port_text) {
        // 0x10000 is one above the highest port number, so an unusable port never compares equal
        // to a valid one.
        unsigned long n = vx_strtoul(port_text, nullptr, 10);
        *port = (errno == 0 && n <= 65535) ? static_cast<unsigned>(n) : 0x10000;
    }
}

size_t base64_encode(const uint8_t *data, size_t len, char *out)
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static_assert(sizeof(alphabet) == 65);
    // Three bytes become four characters, the last group padded with '='. For the two bytes "ab",
    // v is 0x616200, the indices are 24, 22 and 8, and the result is "YWI=". `out` needs room for
    // 4 * ((len + 2) / 3) + 1 characters.
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < len)
            v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < len)
            v |= data[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? alphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

char *basic_answer(const char *user, const char *password)
{
    // User and password together are cut at 255 characters, colon included.
    char text[256];
    snprintf(text, sizeof(text), "%s:%s", user, password);
    size_t len = strlen(text);
    // Six characters for the scheme, the encoded text and the end byte: "a:b" needs 6 + 4 + 1 = 11
    // for "Basic YTpi". The caller frees the result.
    char *out = static_cast<char *>(xmalloc(6 + 4 * ((len + 2) / 3) + 1));
    memcpy(out, "Basic ", 6);
    base64_encode(reinterpret_cast<const uint8_t *>(text), len, out + 6);
    return out;
}

namespace {

// The fields of digest_challenge in the order a key is matched against.
struct digest_field {
    const char *name;
    // A pointer to member lets digest_parse and digest_free share one table, so a new field is
    // filled and freed by adding one row. The size check below has to be changed with it.
    char *digest_challenge::*member;
};
constexpr digest_field digest_fields[] = {
    {"realm", &digest_challenge::realm},         {"nonce", &digest_challenge::nonce},
    {"qop", &digest_challenge::qop},             {"username", &digest_challenge::username},
    {"uri", &digest_challenge::uri},             {"cnonce", &digest_challenge::cnonce},
    {"nc", &digest_challenge::nc},               {"response", &digest_challenge::response},
    {"algorithm", &digest_challenge::algorithm}, {"opaque", &digest_challenge::opaque},
};
static_assert(std::size(digest_fields) == 10);

constexpr size_t DIGEST_KEY_MAX = 32;
constexpr size_t DIGEST_VALUE_MAX = 128;

bool is_space(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

int digest_parse(const char *params, digest_challenge *dc)
{
    // Clearing first makes a null slot mean "not seen yet", which the matching below depends on,
    // and lets digest_free run on any result of this function.
    memset(dc, 0, sizeof(*dc));
    const char *p = params;
    while (*p) {
        // Each round takes one key, an optional '=', one value and an optional comma. Blanks after
        // the last value start another round that finds nothing and reports a syntax error.
        while (is_space(*p))
            p++;
        if (!*p)
            return DIGEST_SYNTAX;

        char key[DIGEST_KEY_MAX + 1];
        size_t k = 0;
        while (k < DIGEST_KEY_MAX && p[k] && p[k] != '=' && !is_space(p[k]))
            k++;
        if (k == DIGEST_KEY_MAX && !p[k])
            return DIGEST_PARSE;
        memcpy(key, p, k);
        key[k] = '\0';
        p += k;

        if (*p == '=')
            p++;
        while (is_space(*p))
            p++;
        if (!*p)
            return DIGEST_SYNTAX;

        const char *value;
        size_t vlen;
        // A quoted value may hold commas and blanks, which would end a plain one. Neither the
        // quotes nor any backslash handling go into the stored value. A missing closing quote is
        // accepted, with the value running to the end of the text.
        if (*p == '"') {
            value = ++p;
            while (*p && *p != '"')
                p++;
            vlen = static_cast<size_t>(p - value);
            if (*p == '"')
                p++;
            while (is_space(*p))
                p++;
        } else {
            value = p;
            while (*p && *p != ',' && !is_space(*p))
                p++;
            vlen = static_cast<size_t>(p - value);
        }
        // The limit leaves at most 127 characters per value, which also bounds what digest_answer
        // has to fit into its buffer.
        if (vlen >= DIGEST_VALUE_MAX)
            return DIGEST_PARSE;

        for (const digest_field &f : digest_fields) {
            char *&slot = dc->*f.member;
            // The comparison ignores case and covers only the length of the table's name. A slot
            // that is already filled is passed over, so the first of two equal keys counts.
            // Unknown keys match no row and are dropped.
            if (!slot && strncasecmp(key, f.name, strlen(f.name)) == 0) {
                slot = static_cast<char *>(malloc(vlen + 1));
                if (!slot)
                    return DIGEST_PARSE;
                memcpy(slot, value, vlen);
                slot[vlen] = '\0';
                break;
            }
        }
        if (*p == ',')
            p++;
    }
    // The default is a heap copy because digest_free frees every slot alike; digest_answer
    // compares this field without testing it for null.
    if (!dc->algorithm)
        dc->algorithm = xstrdup("MD5");
    if (!dc->realm || !dc->nonce)
        return DIGEST_LACK;
    return DIGEST_OK;
}

void digest_free(digest_challenge *dc)
{
    for (const digest_field &f : digest_fields) {
        free(dc->*f.member);
        dc->*f.member = nullptr;
    }
}

namespace {

// MD5 over the pieces, in order.
void md5_of(std::initializer_list<std::pair<const void *, size_t>> pieces, unsigned char digest[16])
{
    mbedtls_md5_context c;
    mbedtls_md5_init(&c);
    mbedtls_md5_starts_ret(&c);
    // Feeding the pieces one by one gives the same hash as the joined text, so no buffer has to be
    // sized for a user name or password of unknown length.
    for (const auto &[data, len] : pieces)
        mbedtls_md5_update_ret(&c, static_cast<const unsigned char *>(data), len);
    mbedtls_md5_finish_ret(&c, digest);
    mbedtls_md5_free(&c);
}

std::pair<const void *, size_t> piece(const char *s)
{
    return {s, strlen(s)};
}

void to_hex(const unsigned char digest[16], char out[33])
{
    static constexpr char hexdigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // High half first: the byte 0xaf becomes "af".
        out[2 * i] = hexdigits[digest[i] >> 4];
        out[2 * i + 1] = hexdigits[digest[i] & 15];
    }
    out[32] = '\0';
}

// Appends a formatted piece to out (512 bytes), keeping what fits.
void append(char *out, size_t *used, const char *fmt, ...) VX_PRINTF(3, 4);
void append(char *out, size_t *used, const char *fmt, ...)
{
    if (*used >= 511)
        return;
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole piece would have had. Pinning `used` to 511 after a
    // cut keeps the next offset inside the buffer and makes later calls return at once.
    int n = vsnprintf(out + *used, 512 - *used, fmt, ap);
    va_end(ap);
    if (n > 0)
        *used = *used + static_cast<size_t>(n) > 511 ? 511 : *used + static_cast<size_t>(n);
}

}  // namespace

void digest_answer(const digest_challenge *dc, const char *user, const char *password,
                   const char *method, const char *path, const char *cnonce, char out[512])
{
    const char nc[] = "00000001";
    const char *qop = dc->qop ? dc->qop : "";
    unsigned char ha1[16], ha2[16], resp[16];
    // The HTTP Digest scheme: one hash covers user, realm and password, a second covers method and
    // path, and the response hashes both together with the nonce. The challenge must have come
    // through digest_parse with DIGEST_OK, since realm, nonce and algorithm are used without a
    // null check.
    md5_of({piece(user), piece(":"), piece(dc->realm), piece(":"), piece(password)}, ha1);
    if (strcasecmp(dc->algorithm, "md5-sess") == 0) {
        unsigned char raw[16];
        memcpy(raw, ha1, 16);
        md5_of({{raw, 16}, piece(":"), piece(dc->nonce), piece(":"), piece(cnonce)}, ha1);
    }
    if (strcasecmp(qop, "auth-int") == 0) {
        // The entity hash: the requests carry no body of their own to hash,
        // so it is the hash of the empty entity.
        char empty_hash[33];
        unsigned char e[16];
        md5_of({}, e);
        to_hex(e, empty_hash);
        md5_of({piece(method), piece(":"), piece(path), piece(":"), {empty_hash, 32}}, ha2);
    } else {
        md5_of({piece(method), piece(":"), piece(path)}, ha2);
    }
    char ha1_hex[33], ha2_hex[33], resp_hex[33];
    to_hex(ha1, ha1_hex);
    to_hex(ha2, ha2_hex);
    // Without a qop the older, shorter form applies, which leaves out nc and cnonce. The header
    // below follows the same choice, since the server can only repeat the hash from fields it is
    // sent.
    if (qop[0])
        md5_of({piece(ha1_hex), piece(":"), piece(dc->nonce), piece(":"), piece(nc), piece(":"),
                piece(cnonce), piece(":"), piece(qop), piece(":"), piece(ha2_hex)}, resp);
    else
        md5_of({piece(ha1_hex), piece(":"), piece(dc->nonce), piece(":"), piece(ha2_hex)}, resp);
    to_hex(resp, resp_hex);

    size_t used = 0;
    out[0] = '\0';
    append(out, &used, "%s %s=\"%s\", %s=\"%s\", %s=\"%s\", %s=\"%s\", ", "Digest", "username", user,
           "realm", dc->realm, "nonce", dc->nonce, "uri", path);
    if (dc->qop)
        append(out, &used, "%s=%s, %s=\"%s\", %s=\"%s\", ", "nc", nc, "cnonce", cnonce, "qop", dc->qop);
    append(out, &used, "%s=\"%s\", ", "algorithm", dc->algorithm);
    if (dc->opaque)
        append(out, &used, "%s=\"%s\", ", "opaque", dc->opaque);
    append(out, &used, "%s=\"%s\"", "response", resp_hex);
}

// ---- The applet -------------------------------------------------------------------

namespace {

// Used for the handshake, for sending a request and for waiting on its reply, and for each body
// piece or chunk line.
constexpr int IO_BUDGET = 30;
constexpr int LINE_MAX_CHARS = 511;
constexpr size_t TLS_READER_SIZE = 4096;
constexpr size_t BODY_PIECE = 512;
constexpr size_t OUT_STAGE = 64 * 1024;
constexpr size_t PLAIN_READER_SIZE = 64 * 1024;
// Each run of the request loops stops when the budget has come down to 1, so a value of 5 allows
// four requests.
constexpr int PASS_BUDGET = 5;

const char key_file[] = "/etc/cwmpkey.pem";
const char cert_file[] = "/etc/cwmpcert.pem";
const char ca_file[] = "/etc/cwmproot.pem";
const char upload_boundary[] = "QuorvaVorlixHttpUploader";
const char upload_field[] = "Quorva";

struct http_target {
    char *host_header;
    char *request_path;
    char *auth_user;
    char *auth_password;
    char *local_file;
    uint16_t server_port;
    uint8_t use_tls;
};

struct tls_reader_buf {
    char *data;
    size_t fill;
};

// Plain mode: data[pos..fill) is read and not yet used.
struct plain_reader {
    char *data;
    size_t pos, fill;
};

struct wget_state {
    http_target target;
    // Above 0 means TLS; tls_on() asks this field and not target.use_tls. The value 3 selects a
    // different first argument for SSL_CTX_new, and a redirect during a download sets it to 0 or
    // 1.
    int8_t tls_mode;
    sized_sockaddr *address;
    // -1 when closed. wget_main sets that after clearing the record, because 0 is a valid
    // descriptor that close_connection would close.
    int fd;
    plain_reader plain;    // bytes read from the socket and not yet used (plain mode)
    FILE *out;
    SSL_CTX *ctx;
    SSL *ssl;
    tls_reader_buf reader;
    // Counts 401 replies and the answers given to them; read_status and answer_challenge together
    // use it to stop after a refused answer.
    int auth_rounds;
    char *authorization;
    const char *method;
    // Output file of the download.
    transfer_out file;
    bool file_open;
    transfer_pending_output pending;
    // Heap buffer of OUT_STAGE bytes for plain output. pending.data points to it, so that the exit
    // paths can write what it holds. With gzip output it stays null.
    char *stage;
};

wget_state W;

bool tls_on()
{
    return W.tls_mode > 0;
}

// ---- Connection --------------------------------------------------------------------

void close_connection()
{
    // The closing alert still needs the socket, so TLS is taken down before the descriptor. Each
    // member is reset after its release, which makes the function harmless to call twice or before
    // a connection exists.
    if (W.ssl) {
        mbedtls_ssl_close_notify(&W.ssl->ssl);
        SSL_free(W.ssl);
        W.ssl = nullptr;
    }
    if (W.ctx) {
        SSL_CTX_free(W.ctx);
        W.ctx = nullptr;
    }
    free(W.plain.data);
    W.plain = {};
    if (W.out) {
        fclose(W.out);
        W.out = nullptr;
    }
    if (W.fd >= 0) {
        close(W.fd);
        W.fd = -1;
    }
    free(W.reader.data);
    W.reader.data = nullptr;
    W.reader.fill = 0;
}

void open_connection()
{
    transfer_globals &g = transfer_g();
    close_connection();
    // A failure inside the connect ends the program with whatever status is set here, so the
    // connect status holds for that one call and is replaced right after it.
    xfunc_error_retval = TRANSFER_ERR_CONNECT;
    W.fd = xbind_connect(W.address, g.bind_addr);
    xfunc_error_retval = TRANSFER_ERR_OTHER;
    if (tls_on()) {
        W.ctx = SSL_CTX_new(W.tls_mode == 3 ? 0 : 1, 0);
        if (!W.ctx)
            vx_perror_msg_and_die("ssl obj");
        SSL_LoadCertFile(W.ctx, key_file, cert_file, g.key_password);
        // The CA file and the verify mode are set on the context before SSL_new, so that the
        // connection made from it starts with them.
        SSL_CTX_load_verify_locations(W.ctx, ca_file, nullptr);
        SSL_CTX_set_verify(W.ctx, SSL_VERIFY_PEER);
        W.ssl = SSL_new(W.ctx);
        if (!W.ssl)
            vx_perror_msg_and_die("ssl obj");
        char host[256];
        unsigned port;
        // The name to verify comes from the host the user or the redirect gave, not from the
        // numeric address that was connected to, and is stripped of brackets and port. It has to
        // be set before SSL_connect.
        http_host_origin(W.target.host_header, W.target.server_port, host, sizeof(host), &port);
        SSL_set_verify_host(W.ssl, host);
        SSL_set_fd(W.ssl, W.fd);
        g.watchdog = IO_BUDGET;
        if (SSL_connect(W.fd, W.ctx, W.ssl) <= 0)
            vx_perror_msg_and_die("ssl connect");
        g.watchdog = -1;
    } else {
        // Reading goes through our own buffer, so that body bytes are
        // handed on as they arrive; writing through a stream.
        int fd2 = dup(W.fd);
        W.out = fd2 >= 0 ? fdopen(fd2, "w") : nullptr;
        if (!W.out)
            vx_perror_msg_and_die("fdopen");
        W.plain.data = static_cast<char *>(xmalloc(PLAIN_READER_SIZE));
        W.plain.pos = W.plain.fill = 0;
    }
}

// Sends all of `data` (TLS or plain stream, flushed).
void send_bytes(const char *data, size_t len)
{
    if (tls_on()) {
        const auto *p = reinterpret_cast<const unsigned char *>(data);
        while (len > 0) {
            int n = mbedtls_ssl_write(&W.ssl->ssl, p, len);
            // These two codes ask for the same call again with the same data and length, so p and
            // len stay unchanged.
            if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
                continue;
            if (n <= 0)
                return;  // the reply that does not come tells the rest
            p += n;
            len -= static_cast<size_t>(n);
        }
    } else {
        fwrite(data, 1, len, W.out);
        // Flushing at once keeps the order on the wire: the plain upload writes the file straight
        // to W.fd after its header has gone through this stream.
        fflush(W.out);
    }
}

void alloc_tls_reader()
{
    if (!tls_on())
        return;
    // close_connection frees the reader, so this has to run after open_connection and before the
    // first read_line of each pass.
    free(W.reader.data);
    W.reader.data = static_cast<char *>(malloc(TLS_READER_SIZE));
    W.reader.fill = 0;
    if (!W.reader.data)
        vx_error_msg_and_die("bio new err");
}

// Reads from the socket into the plain-mode buffer (after what is there):
// the count, 0 at end of stream, -1 on error. Interrupted reads are retried.
long plain_fill()
{
    plain_reader &r = W.plain;
    // Unused bytes move to the front to make room behind them. Callers come here only with fewer
    // than LINE_MAX_CHARS bytes waiting, so the read never has a length of 0, which would look
    // like the end of the stream.
    if (r.pos > 0) {
        memmove(r.data, r.data + r.pos, r.fill - r.pos);
        r.fill -= r.pos;
        r.pos = 0;
    }
    ssize_t n = safe_read(W.fd, r.data + r.fill, PLAIN_READER_SIZE - r.fill);
    if (n > 0)
        r.fill += static_cast<size_t>(n);
    return n;
}

size_t plain_available()
{
    return W.plain.fill - W.plain.pos;
}

void plain_consume(size_t n)
{
    plain_reader &r = W.plain;
    r.pos += n;
    // Going back to the start as soon as the buffer is empty saves the memmove in plain_fill.
    if (r.pos == r.fill)
        r.pos = r.fill = 0;
}

// A line as a stream's fgets gives it: up to and including LF, at most
// LINE_MAX_CHARS; the rest of a longer line is read and dropped. A last
// line without LF counts; false at end of stream (or error) with nothing.
bool plain_read_line(char *buf)
{
    plain_reader &r = W.plain;
    for (;;) {
        char *start = r.data + r.pos;
        size_t avail = plain_available();
        char *lf = static_cast<char *>(memchr(start, '\n', avail));
        if (lf) {
            size_t len = static_cast<size_t>(lf - start) + 1;
            // A line that is complete in the buffer can still be too long: of 600 characters 511
            // are copied, but all 600 are consumed, so the next call starts on the next line.
            size_t keep = len > LINE_MAX_CHARS ? LINE_MAX_CHARS : len;
            memcpy(buf, start, keep);
            buf[keep] = '\0';
            plain_consume(len);
            return true;
        }
        if (avail >= LINE_MAX_CHARS) {
            memcpy(buf, start, LINE_MAX_CHARS);
            buf[LINE_MAX_CHARS] = '\0';
            // Drop the rest of the line, up to and including its LF.
            for (;;) {
                // The buffered part belongs to the long line and holds no LF, so it can be thrown
                // away whole before more is read.
                r.pos = r.fill = 0;
                if (plain_fill() <= 0)
                    return true;
                lf = static_cast<char *>(memchr(r.data, '\n', r.fill));
                if (lf) {
                    plain_consume(static_cast<size_t>(lf - r.data) + 1);
                    return true;
                }
            }
        }
        // The data may have been moved to the front by the attempt to read, so the remainder is
        // addressed afresh from r.pos and not through `start`. `avail` still holds its length, as
        // nothing was added.
        if (plain_fill() <= 0) {
            if (avail == 0)
                return false;
            memcpy(buf, r.data + r.pos, avail);
            buf[avail] = '\0';
            r.pos = r.fill = 0;
            return true;
        }
    }
}

// Reads one line into buf (LINE_MAX_CHARS + 1 bytes). Plain mode: up to and
// including LF, the rest of a longer line discarded; false at end of
// stream. TLS mode: up to and including CR LF, cut to LINE_MAX_CHARS; the
// failures are fatal here.
bool read_line(char *buf)
{
    if (!tls_on())
        return plain_read_line(buf);
    tls_reader_buf &r = W.reader;
    for (;;) {
        char *end = nullptr;
        // The CR and the LF may arrive in different reads, so the search runs over the whole
        // buffer again after each one.
        for (size_t i = 0; i + 1 < r.fill; i++) {
            if (r.data[i] == '\r' && r.data[i + 1] == '\n') {
                end = r.data + i + 2;
                break;
            }
        }
        if (end) {
            size_t len = static_cast<size_t>(end - r.data);
            size_t keep = len > LINE_MAX_CHARS ? LINE_MAX_CHARS : len;
            memcpy(buf, r.data, keep);
            buf[keep] = '\0';
            // What follows the line stays at the front of the buffer. After the last header line
            // these are the first body bytes, which read_body hands out before it reads from the
            // connection.
            memmove(r.data, end, r.fill - len);
            r.fill -= len;
            return true;
        }
        // A line that fills the buffer without its CR LF cannot be completed any more, as the next
        // read would have no room.
        if (r.fill >= TLS_READER_SIZE - 1)
            vx_error_msg_and_die("ssl fgets");
        int n;
        do {
            n = mbedtls_ssl_read(&W.ssl->ssl, reinterpret_cast<unsigned char *>(r.data + r.fill),
                                 TLS_READER_SIZE - 1 - r.fill);
        } while (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE);
        if (n <= 0)
            vx_error_msg_and_die("ssl read");
        r.fill += static_cast<size_t>(n);
    }
}

// Reads body bytes: above 0 a count, 0 at end of stream, -1 on error.
// `from_buffer` tells whether they came from the bytes read with the
// headers (TLS).
long read_body(char *buf, size_t want, bool *from_buffer)
{
    *from_buffer = false;
    if (!tls_on()) {
        // Large reads into the buffer, handed on in pieces.
        if (plain_available() == 0) {
            long got = plain_fill();
            if (got <= 0)
                return got;
        }
        size_t avail = plain_available();
        size_t n = avail < want ? avail : want;
        memcpy(buf, W.plain.data + W.plain.pos, n);
        plain_consume(n);
        return static_cast<long>(n);
    }
    tls_reader_buf &r = W.reader;
    // Reading from the connection before this buffer is used up would put the body out of order.
    if (r.fill > 0) {
        size_t n = r.fill < want ? r.fill : want;
        memcpy(buf, r.data, n);
        memmove(r.data, r.data + n, r.fill - n);
        r.fill -= n;
        *from_buffer = true;
        return static_cast<long>(n);
    }
    for (;;) {
        int n = mbedtls_ssl_read(&W.ssl->ssl, reinterpret_cast<unsigned char *>(buf), want);
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
            continue;
        if (n > 0)
            return n;
        // An end without a closing alert counts as a normal end here. For a body of known length
        // copy_body still notices that bytes are missing.
        if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == MBEDTLS_ERR_SSL_CONN_EOF)
            return 0;
        return -1;
    }
}

// ---- Output file -----------------------------------------------------------------------

void flush_stage()
{
    size_t len = W.pending.len;
    // The length is cleared before the write: the record is still registered with the watchdog,
    // and an alarm or a failing write would otherwise send the same bytes a second time on exit.
    W.pending.len = 0;
    if (len)
        xem_zip_write(&W.file, W.stage, static_cast<long>(len));
}

// Every exit after the file was opened keeps what was received.
void close_output_at_exit()
{
    // finish_output clears this flag before its own close, so the exit handler does nothing after
    // a normal end. Clearing it here does the same for a second call.
    if (!W.file_open)
        return;
    W.file_open = false;
    transfer_pending = nullptr;
    if (transfer_g().compress) {
        gzclose(static_cast<gzFile>(W.file.gz));
    } else {
        size_t len = W.pending.len;
        W.pending.len = 0;
        if (len)
            full_write(W.file.fd, W.stage, len);
        close(W.file.fd);
    }
}

void open_output()
{
    transfer_globals &g = transfer_g();
    // Opening the file is not timed; the budget left over from reading the headers must not run
    // out during it.
    g.watchdog = -1;
    if (g.compress) {
        W.file.gz = gzopen(W.target.local_file, "wb9");
        if (!W.file.gz)
            vx_error_msg_and_die("open zip file");
    } else {
        W.file.fd = xopen_mode(W.target.local_file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        W.stage = static_cast<char *>(xmalloc(OUT_STAGE));
        W.pending.fd = W.file.fd;
        W.pending.data = W.stage;
        W.pending.len = 0;
        // Registered only when descriptor, buffer and length are in place, since the alarm handler
        // may use the record from this moment on. Gzip output is not registered, so the watchdog
        // has nothing to write for it.
        transfer_pending = &W.pending;
    }
    W.file_open = true;
    atexit(close_output_at_exit);
}

void write_output(const char *data, size_t len)
{
    if (transfer_g().compress) {
        xem_zip_write(&W.file, data, static_cast<long>(len));
        return;
    }
    // With 65000 bytes waiting, a piece of 512 still fits into the 65536; with 65100 it does not,
    // and the stage is written out first.
    if (W.pending.len + len > OUT_STAGE)
        flush_stage();
    if (len >= OUT_STAGE) {
        xem_zip_write(&W.file, data, static_cast<long>(len));
        return;
    }
    memcpy(W.stage + W.pending.len, data, len);
    // The length grows only after the copy, so that the alarm handler never writes bytes that are
    // not there yet.
    W.pending.len = W.pending.len + len;
}

[[noreturn]] void finish_output()
{
    if (transfer_g().compress) {
        // Cleared before gzclose, which frees the handle even when it reports an error; the exit
        // handler run by the fatal message would otherwise close it again.
        W.file_open = false;
        if (gzclose(static_cast<gzFile>(W.file.gz)) != Z_OK)
            vx_error_msg_and_die("zip write");
    } else {
        // Here the flag stays set during the flush, so if the write is fatal the exit handler
        // still closes the descriptor.
        flush_stage();
        transfer_pending = nullptr;
        W.file_open = false;
        // Some file systems report a failed write only on close, so its result decides whether the
        // download counts as complete.
        if (close(W.file.fd) != 0)
            vx_perror_msg_and_die("%s", vx_msg_write_error);
    }
    close_connection();
    exit(TRANSFER_OK);
}

// ---- Body ----------------------------------------------------------------------

// How received body bytes are written: all of them, or a range cut here.
struct body_cut {
    bool emulate;      // the server ignored the Range line
    int64_t skip;      // bytes to drop first
    bool limited;      // at most `limit` bytes after the skipped ones
    int64_t limit;
    // Counted before the cut, since the position in the full body decides how much is still to be
    // skipped.
    int64_t received;  // every body byte that arrived
    int64_t written;
};

[[noreturn]] void file_too_large()
{
    xfunc_error_retval = TRANSFER_ERR_LOCAL;
    vx_error_msg_and_die("file too large");
}

void take_piece(body_cut &cut, const char *data, size_t len, bool from_buffer)
{
    transfer_globals &g = transfer_g();
    size_t off = 0;
    // With -b 100 -e 50 and a first piece of 512 bytes, 100 are dropped and 412 are left. That is
    // more than the limit, so 50 are written and the transfer is done.
    if (cut.emulate && cut.received < cut.skip) {
        int64_t drop = cut.skip - cut.received;
        off = drop < static_cast<int64_t>(len) ? static_cast<size_t>(drop) : len;
    }
    cut.received += static_cast<int64_t>(len);
    size_t n = len - off;
    bool done = false;
    if (cut.emulate && cut.limited && cut.written + static_cast<int64_t>(n) >= cut.limit) {
        n = static_cast<size_t>(cut.limit - cut.written);
        done = true;
    }
    // The limit applies to what is written, so skipped bytes do not count here. The test comes
    // before the write, and the file never grows past the limit.
    if (g.max_size > 0 && cut.written + static_cast<int64_t>(n) > g.max_size)
        file_too_large();
    if (n)
        write_output(data + off, n);
    cut.written += static_cast<int64_t>(n);
    if (done) {
        if (from_buffer) {
            // The whole range came with the headers.
            if (g.compress) {
                // Taken off the exit handler's hands first, because the fatal message below ends
                // the program through the exit path with the file already closed.
                W.file_open = false;
                gzclose(static_cast<gzFile>(W.file.gz));
            } else {
                flush_stage();
                transfer_pending = nullptr;
                W.file_open = false;
                close(W.file.fd);
            }
            xfunc_error_retval = TRANSFER_OK;
            vx_error_msg_and_die("ok");
        }
        // Does not return: the rest of the body is left unread, which is possible because the
        // connection serves only this request.
        finish_output();
    }
}

// Copies a body of `remaining` bytes (known) or to the end of the stream.
// Returns the bytes still missing when the stream ended early.
int64_t copy_body(body_cut &cut, bool known, int64_t remaining)
{
    transfer_globals &g = transfer_g();
    char buf[BODY_PIECE];
    while (!known || remaining > 0) {
        size_t want = sizeof(buf);
        // Asking for no more than the body has left keeps the line that follows a chunk's data in
        // the reader, where read_chunk_line expects it.
        if (known && remaining < static_cast<int64_t>(want))
            want = static_cast<size_t>(remaining);
        bool from_buffer;
        // Armed anew for each piece, so the limit is on silence, not on the length of the whole
        // download.
        g.watchdog = IO_BUDGET;
        long n = read_body(buf, want, &from_buffer);
        g.watchdog = -1;
        if (n < 0)
            vx_error_msg_and_die("%s", vx_msg_read_error);
        if (n == 0)
            break;
        if (known) {
            remaining -= n;
            g.body_remaining = static_cast<int32_t>(remaining);
        }
        take_piece(cut, buf, static_cast<size_t>(n), from_buffer);
    }
    // A body of unknown length ends where the stream ends, so nothing can be reported as missing.
    return known ? remaining : 0;
}

[[noreturn]] void body_truncated()
{
    xfunc_error_retval = TRANSFER_ERR_OTHER;
    vx_error_msg_and_die("connection closed before the end of the body");
}

// One line of the chunked framing, under the watchdog; traced over TLS.
void read_chunk_line(char *line)
{
    transfer_globals &g = transfer_g();
    g.watchdog = IO_BUDGET;
    if (!read_line(line))
        vx_error_msg_and_die("no response from server");
    g.watchdog = -1;
    if (tls_on()) {
        printf("recv http packet  %s\n", line);
        fflush(stdout);
    }
}

[[noreturn]] void receive_body(int status, bool length_known)
{
    transfer_globals &g = transfer_g();
    body_cut cut = {};
    // Status 206 means the server has cut the range itself. With 200 the whole file is coming, and
    // take_piece has to do the cutting.
    cut.emulate = g.end_pos >= 0 && status == 200;
    cut.skip = g.start_text ? atoi(g.start_text) : 0;
    if (cut.skip < 0)
        cut.skip = 0;
    if (cut.emulate && g.length_text) {
        cut.limited = true;
        cut.limit = atoi(g.length_text);
        if (!g.start_text) {
            // "bytes=-N" asks for the last N bytes: only a known length
            // tells where they start.
            if (!length_known || g.chunked)
                vx_error_msg_and_die("server ignored the range and sent no length");
            // For -e 100 and a length of 1000 the first 900 bytes are skipped. A file shorter than
            // N is taken whole.
            cut.skip = g.body_remaining > cut.limit ? g.body_remaining - cut.limit : 0;
        }
    }
    // The output is created or emptied only now, after a reply that carries the file, so
    // redirects, challenges and refused requests leave an existing file as it was.
    open_output();
    // Chunked framing is asked about first, so it wins over a Content-Length in the same reply.
    if (!g.chunked) {
        if (copy_body(cut, length_known, g.body_remaining) > 0)
            body_truncated();
        finish_output();
    }

    char line[LINE_MAX_CHARS + 1];
    int64_t sum = 0;
    for (;;) {
        read_chunk_line(line);
        int32_t size;
        // An unreadable size and one beyond 31 bits end the same way, since http_chunk_size does
        // not tell them apart.
        if (http_chunk_size(line, &size) != 0)
            file_too_large();
        sum += size;
        // Tested on the announced size, before any of the chunk's data is read. The sum covers the
        // body as sent, including bytes a local range cut would skip.
        if (g.max_size > 0 && sum > g.max_size)
            file_too_large();
        // The chunk of size 0 ends the body. Trailer lines after it are not read, as the
        // connection is not used again.
        if (size == 0)
            finish_output();
        g.body_remaining = size;
        if (copy_body(cut, true, size) > 0)
            body_truncated();
        read_chunk_line(line);  // the line ending the chunk's data
    }
}

// ---- Requests and responses ------------------------------------------------------

// A growing text buffer for requests.
struct text_buf {
    char *data;
    size_t len, cap;
};

void tb_add(text_buf *b, const char *fmt, ...) VX_PRINTF(2, 3);
void tb_add(text_buf *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The first pass only measures. The argument list is used up by it, so it has to be started
    // again for the second.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // The extra byte is for the terminating zero, which len does not count. Doubling keeps the
    // number of reallocations low; a zeroed text_buf starts with realloc on a null pointer, which
    // allocates.
    if (b->len + static_cast<size_t>(n) + 1 > b->cap) {
        b->cap = (b->len + static_cast<size_t>(n) + 1) * 2;
        b->data = static_cast<char *>(realloc(b->data, b->cap));
        if (!b->data)
            vx_error_msg_and_die("bio new err");
    }
    va_start(ap, fmt);
    vsnprintf(b->data + b->len, b->cap - b->len, fmt, ap);
    va_end(ap);
    b->len += static_cast<size_t>(n);
}

void send_get_request()
{
    transfer_globals &g = transfer_g();
    text_buf b = {};
    tb_add(&b, "GET %s HTTP/1.1\r\n", W.target.request_path);
    tb_add(&b, "Host: %s:%d\r\nUser-Agent: Wget\r\n", W.target.host_header, W.target.server_port);
    if (W.authorization)
        tb_add(&b, "Authorization: %s\r\n", W.authorization);
    // -b 100 -e 50 sends "bytes=100-149", -e 50 alone sends "bytes=-50" for the last 50 bytes, and
    // -b 100 alone sends "bytes=100-".
    if (g.length_text && g.end_pos >= 0)
        tb_add(&b, "Range: bytes=%s-%d\r\n", g.start_text ? g.start_text : "", g.end_pos);
    else if (g.start_text)
        tb_add(&b, "Range: bytes=%s-\r\n", g.start_text);
    // The server is asked to close after the reply, which is what ends a body that has neither a
    // length nor chunks.
    tb_add(&b, "Connection: close\r\n\r\n");
    send_bytes(b.data, b.len);
    free(b.data);
}

// The status of the response; interim responses (status 0 or 100) are
// skipped with their headers. Any status that does not go on to the
// headers is fatal here.
int read_status(bool upload)
{
    transfer_globals &g = transfer_g();
    char line[LINE_MAX_CHARS + 1];
    int status;
    for (;;) {
        if (!read_line(line))
            vx_error_msg_and_die("no response from server");
        status = http_status_code(line);
        if (status != 0 && status != 100)
            break;
        for (;;) {
            if (!read_line(line))
                vx_error_msg_and_die("fgets");
            if (http_is_blank_line(line))
                break;
        }
    }
    switch (status) {
    case 200:
        return status;
    case 206:
        if (upload ? !g.start_text : g.end_pos < 0)
            W.auth_rounds++;
        return status;
    case 300:
    case 301:
    case 302:
    case 303:
        // A redirect starts the count of challenges afresh, so the new target may ask for
        // credentials once more.
        W.auth_rounds = 0;
        return status;
    case 401:
        W.auth_rounds++;
        return status;
    case 404:
    case 408:
    case 412:
    case 500:
        // An exit status keeps only the low eight bits, so 404 is seen by the parent process as
        // 148.
        xfunc_error_retval = status;
        vx_error_msg_and_die("%d error", status);
    default:
        break;
    }
    // Cutting at ESC as well as at the line end keeps terminal escape sequences that begin with it
    // out of the message.
    line[strcspn(line, "\r\n\x1b")] = '\0';
    vx_error_msg_and_die("server returned error: %s", line);
}

// Credentials stay with the origin they were given for: a redirect to
// another scheme, host or port drops them.
void drop_credentials_if_origin_changes(const char *new_host, unsigned new_default_port, bool new_tls)
{
    char old_name[256], new_name[256];
    unsigned old_port, new_port;
    http_host_origin(W.target.host_header, W.target.server_port, old_name, sizeof(old_name), &old_port);
    http_host_origin(new_host, new_default_port, new_name, sizeof(new_name), &new_port);
    // Both sides go through http_host_origin, so upper and lower case or a default port written
    // out make no difference: "Host" on default port 80 and "host:80" are the same origin.
    if (tls_on() == new_tls && old_port == new_port && strcmp(old_name, new_name) == 0)
        return;
    free(W.authorization);
    W.authorization = nullptr;
    // Without a password answer_challenge ends the program if the new origin asks for one.
    W.target.auth_password = nullptr;
}

// An absolute Location: the new target and address.
void follow_absolute(const char *value, bool upload)
{
    redirect_url url;
    if (http_parse_redirect(value, &url) != 0)
        vx_error_msg_and_die("not an https or http url: %s", value);
    bool new_tls = upload ? tls_on() : url.use_tls != 0;
    // Has to run before the target is overwritten, because it compares the new origin with the one
    // still stored in W.target and tls_mode.
    drop_credentials_if_origin_changes(url.host, url.port, new_tls);
    W.target.host_header = url.host;
    W.target.request_path = url.path;
    W.target.auth_user = url.user;
    W.target.server_port = url.port;
    W.target.use_tls = url.use_tls;
    // An upload keeps the TLS setting it was started with, and new_tls above is chosen to match,
    // so the scheme alone does not count as a change of origin there.
    if (!upload)
        W.tls_mode = static_cast<int8_t>(url.use_tls);
    free(W.address);
    W.address = xhost2sockaddr(W.target.host_header, W.target.server_port);
}

char *build_authorization(const char *challenge, const http_target &t, const char *method)
{
    if (strncasecmp(challenge, "Basic", 5) == 0)
        return basic_answer(t.auth_user, t.auth_password);
    if (strncasecmp(challenge, "Digest", 6) != 0)
        vx_error_msg_and_die("no response from server");
    digest_challenge dc;
    // The fatal messages do not return, so no case runs into the next one.
    switch (digest_parse(challenge + 6, &dc)) {
    case DIGEST_SYNTAX:
        vx_error_msg_and_die("syntax error");
    case DIGEST_PARSE:
        vx_error_msg_and_die("parse auth header error");
    case DIGEST_LACK:
        vx_error_msg_and_die("lack fields");
    default:
        break;
    }
    // Client nonce: the time and a number from the kernel's random source.
    uint32_t r;
    transfer_random_bytes(&r, sizeof(r));
    char seed[64];
    // The seed is hashed only to get 32 harmless characters that can stand in a quoted header
    // value.
    snprintf(seed, sizeof(seed), "%ld:%u:Quorva", static_cast<long>(time(nullptr)), r & 0x7fffffffu);
    unsigned char d[16];
    md5_of({piece(seed)}, d);
    char cnonce[33];
    to_hex(d, cnonce);
    char *out = static_cast<char *>(xmalloc(512));
    digest_answer(&dc, t.auth_user, t.auth_password, method, t.request_path, cnonce, out);
    digest_free(&dc);
    return out;
}

void answer_challenge(const char *value)
{
    xfunc_error_retval = TRANSFER_ERR_AUTH;
    // A first 401 raises the count to 1 and the answer to 2. If the server refuses that answer,
    // the next 401 makes it 3 and the program ends here. A count of 0 means the challenge came
    // with a reply that was no 401.
    if (W.auth_rounds == 0 || W.auth_rounds > 2 || !W.target.auth_user || !W.target.auth_password)
        vx_error_msg_and_die("auth error");
    W.auth_rounds++;
    xfunc_error_retval = TRANSFER_ERR_OTHER;  // a challenge that cannot be answered
    // One reply may carry two challenge lines. A Digest answer is kept, while a Basic one is
    // replaced by the answer to the later line, so the order in which a server offers Basic and
    // Digest does not matter.
    if (!W.authorization || !strstr(W.authorization, "Digest")) {
        free(W.authorization);
        W.authorization = build_authorization(value, W.target, W.method);
    }
}

// Reads the headers. Returns whether the body length is known.
bool read_headers(bool upload)
{
    transfer_globals &g = transfer_g();
    char line[LINE_MAX_CHARS + 1];
    bool known = false;
    for (;;) {
        if (!read_line(line))
            vx_error_msg_and_die("fgets");
        if (http_is_blank_line(line))
            return known;
        char copy[LINE_MAX_CHARS + 1];
        // http_split_header lowercases and cuts the line in place, so the error message needs the
        // original text.
        memcpy(copy, line, sizeof(copy));
        char *value;
        if (http_split_header(line, &value) != 0) {
            copy[strcspn(copy, "\r\n")] = '\0';
            vx_error_msg_and_die("bad header line: %s", copy);
        }
        if (!upload && strcmp(line, "content-length") == 0) {
            errno = 0;
            unsigned long n = vx_strtoul(value, nullptr, 10);
            // The length has to fit the 32-bit body_remaining, so 2147483647 is the highest value
            // accepted. The -m limit is applied to the announced length, before the output file is
            // opened.
            if (errno != 0 || n >= 0x80000000UL
                || (g.max_size > 0 && static_cast<unsigned long>(g.max_size) < n))
                file_too_large();
            g.body_remaining = static_cast<int32_t>(n);
            known = true;
        } else if (!upload && strcmp(line, "transfer-encoding") == 0) {
            str_tolower(value);
            if (strcmp(value, "chunked") != 0)
                vx_error_msg_and_die("server wants to do %s transfer encoding", value);
            g.chunked = 1;
            known = true;
        } else if (strcmp(line, "location") == 0) {
            // A value starting with '/' changes only the path; host, address and credentials stay.
            // Reading goes on after it, so later header lines still count.
            if (value[0] != '/') {
                follow_absolute(value, upload);
                // The remaining headers are not read: the target has changed and the next pass
                // opens a new connection.
                return known;
            }
            W.target.request_path = xstrdup(value);
        } else if (strcmp(line, "www-authenticate") == 0) {
            answer_challenge(value);
        }
    }
}

[[noreturn]] void http_download()
{
    transfer_globals &g = transfer_g();
    W.method = "GET";
    for (int budget = PASS_BUDGET;; ) {
        if (budget == 1)
            vx_error_msg_and_die("too many redirections");
        budget--;
        // Left over from an earlier reply, the flag would make receive_body look for chunk sizes
        // in a plain body.
        g.chunked = 0;
        open_connection();
        g.watchdog = IO_BUDGET;
        send_get_request();
        alloc_tls_reader();
        // One budget covers the status line and all headers together, because read_line does not
        // set it again.
        g.watchdog = IO_BUDGET;
        int status = read_status(false);
        bool known = read_headers(false);
        // Redirects and challenges have already changed the target or the authorization while
        // their headers were read, so the next pass only has to send the request again.
        if (status > 299) {
            free(W.reader.data);
            W.reader.data = nullptr;
            continue;
        }
        receive_body(status, known);
    }
}

// ---- Upload ------------------------------------------------------------------------

void http_upload()
{
    transfer_globals &g = transfer_g();
    W.method = "POST";
    xfunc_error_retval = TRANSFER_ERR_LOCAL;
    // The file is opened and measured before any connection is made, so a missing file ends with
    // the local status and without traffic.
    int fd = xopen(W.target.local_file, O_RDONLY);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        vx_error_msg_and_die("local file does not exist");
    }
    close(fd);
    xfunc_error_retval = TRANSFER_ERR_OTHER;
    const char *slash = strrchr(W.target.local_file, '/');
    const char *name = slash ? slash + 1 : W.target.local_file;

    text_buf part = {};
    tb_add(&part, "--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n",
           upload_boundary, upload_field, name);
    tb_add(&part, "Content-Type: application/octet-stream\r\n\r\n");
    text_buf tail = {};
    tb_add(&tail, "\r\n--%s--\r\n", upload_boundary);
    // Content-Length covers the part header, the file and the closing boundary line, but not the
    // request header. The closing line is 32 bytes long: the 24 characters of the boundary and 8
    // of dashes and line ends.
    int64_t body_len = static_cast<int64_t>(part.len) + st.st_size + static_cast<int64_t>(tail.len);
    if (body_len > INT32_MAX)
        file_too_large();

    for (int budget = PASS_BUDGET;; ) {
        if (budget == 1)
            vx_error_msg_and_die("too many redirections");
        budget--;
        open_connection();
        // Opened again for each pass, so that a repeated request sends the file from its
        // beginning.
        int file = xopen(W.target.local_file, O_RDONLY);
        g.watchdog = IO_BUDGET;

        text_buf head = {};
        tb_add(&head, "POST %s HTTP/1.1\r\n", W.target.request_path);
        tb_add(&head, "Host: %s:%d\r\nUser-Agent: Wget\r\n", W.target.host_header, W.target.server_port);
        tb_add(&head, "Content-Type: multipart/form-data; boundary=%s\r\nCache-Control:no-cache\r\n",
               upload_boundary);
        if (W.authorization)
            tb_add(&head, "Authorization: %s\r\n", W.authorization);
        tb_add(&head, "Host: %s:%d\r\nUser-Agent: Wget\r\n", W.target.host_header, W.target.server_port);
        tb_add(&head, "Content-Length: %d\r\n\r\n", static_cast<int>(body_len));
        // The part header goes out together with the request header, though it already counts as
        // body.
        tb_add(&head, "%s", part.data);

        if (tls_on()) {
            send_bytes(head.data, head.len);
            char buf[4096];
            int64_t left = st.st_size;
            while (left > 0) {
                g.watchdog = IO_BUDGET;
                // No more than the measured size is sent, even if the file has grown since,
                // because the length has already been announced to the server.
                ssize_t n = safe_read(file, buf, left < static_cast<int64_t>(sizeof(buf))
                                                     ? static_cast<size_t>(left) : sizeof(buf));
                if (n < 0)
                    vx_perror_msg_and_die("%s", vx_msg_read_error);
                if (n == 0)
                    vx_error_msg_and_die("%s", vx_msg_read_error);  // the file shrank
                send_bytes(buf, static_cast<size_t>(n));
                left -= n;
            }
            send_bytes(tail.data, tail.len);
        } else {
            send_bytes(head.data, head.len);
            if (st.st_size > 0) {
                // This copy bypasses the stream and writes to the socket itself. It works only
                // because send_bytes has flushed the header before.
                long copied = xem_copy_fd_with_timeout(file, W.fd, st.st_size);
                if (copied < 0)
                    xfunc_die();  // after the copy loop's own message
                if (copied != st.st_size)
                    vx_error_msg_and_die("%s", vx_msg_read_error);  // the file shrank
            }
            // The copy loop leaves the watchdog switched off, so it has to be armed again for the
            // closing line.
            g.watchdog = IO_BUDGET;
            send_bytes(tail.data, tail.len);
        }
        free(head.data);
        close(file);

        alloc_tls_reader();
        g.watchdog = IO_BUDGET;
        int status = read_status(true);
        read_headers(true);
        // The reply's body is not read; a status below 300 is enough. For a redirect or a
        // challenge the loop sends the whole file again.
        if (status < 300)
            return;
        free(W.reader.data);
        W.reader.data = nullptr;
    }
}

}  // namespace

int wget_main(int, char **argv)
{
    xfunc_error_retval = TRANSFER_ERR_OTHER;
    transfer_globals_init();
    transfer_globals &g = transfer_g();
    // Null pointers in the record make the first close_connection, called from open_connection, do
    // nothing.
    memset(&W, 0, sizeof(W));
    W.tls_mode = -1;
    W.fd = -1;
    signal(SIGPIPE, SIG_IGN);  // a closed peer is a write error, not a kill

    char *opt_u = nullptr, *opt_p = nullptr, *opt_r = nullptr, *opt_l = nullptr, *opt_P = nullptr;
    char *opt_B = nullptr, *opt_A = nullptr, *opt_b = nullptr, *opt_e = nullptr, *opt_m = nullptr;
    char *opt_a = nullptr, *opt_z = nullptr, *opt_k = nullptr;
    // The bit of an option is its position in the option string: g is 0, s is 1, A is 9, c is 13
    // and a is 14. A letter added in the middle shifts all that follow.
    enum : uint32_t {
        OPT_g = 1 << 0, OPT_s = 1 << 1, OPT_A = 1 << 9, OPT_c = 1 << 13, OPT_a = 1 << 14,
    };
    opt_complementary = "=1";
    uint32_t opts = getopt32(argv, "gsvu:p:r:l:P:B:A:b:e:m:ca:z:k:", &opt_u, &opt_p, &opt_r, &opt_l,
                             &opt_P, &opt_B, &opt_A, &opt_b, &opt_e, &opt_m, &opt_a, &opt_z, &opt_k);
    // Secrets leave the argument vector at once.
    opt_p = transfer_take_secret_arg(opt_p);
    opt_k = transfer_take_secret_arg(opt_k);
    const char *host_arg = argv[optind];

    W.target.auth_user = opt_u;
    W.target.auth_password = opt_p;
    W.target.request_path = opt_r ? opt_r : const_cast<char *>("/");
    W.target.local_file = opt_l;
    g.bind_addr = opt_B;
    g.key_password = opt_k;
    // Has to come before the port lookup, which picks 443 or 80 as the default through tls_on().
    if (opts & OPT_a)
        W.tls_mode = static_cast<int8_t>(atoi(opt_a));
    W.target.server_port = vx_lookup_port(opt_P, "tcp", tls_on() ? 443 : 80);
    transfer_set_range(opt_b, opt_e, opt_m, (opts & OPT_c) != 0);
    // When both -s and -g are given, the upload is done.
    bool upload = (opts & OPT_s) != 0;
    if (!upload && !(opts & OPT_g))
        vx_show_usage();
    if (!opt_l)
        vx_show_usage();

    // These texts go into request lines and headers. The check runs on the copies, since the
    // password has already been wiped from the argument vector; options not given are null and
    // pass.
    transfer_refuse_control_bytes(W.target.request_path, "remote path");
    transfer_refuse_control_bytes(host_arg, "host");
    transfer_refuse_control_bytes(opt_A, "host");
    transfer_refuse_control_bytes(W.target.auth_user, "user name");
    transfer_refuse_control_bytes(W.target.auth_password, "password");

    unsigned char probe[16];
    // Bare IPv6 text needs brackets in the Host line, where a port follows it: "::1" becomes
    // "[::1]". http_host_origin takes them off again.
    W.target.host_header = inet_pton(AF_INET6, host_arg, probe) == 1 ? xasprintf("[%s]", host_arg)
                                                                      : xstrdup(host_arg);

    // With -A the connection goes to that host, while the Host line and the name verified over TLS
    // remain those of the host argument.
    const char *resolve = (opts & OPT_A) ? opt_A : host_arg;
    char numeric[64];
    int is_ipv6 = 0;
    if (!XEM_TransHostname2IP(resolve, numeric, sizeof(numeric), &is_ipv6)) {
        int n = printf("Please check your Http URL %s! \n", resolve);
        fflush(stdout);
        // The status is what the printing wrote; a failure must never
        // look like success.
        int status = n < 0 ? TRANSFER_ERR_OTHER : n % 256;
        exit(status == 0 ? TRANSFER_ERR_OTHER : status);
    }
    printf("The IP is [%s]\n", numeric);
    fflush(stdout);
    W.address = xhost2sockaddr(numeric, W.target.server_port);

    g.watchdog = -1;
    // Started only after the name has been resolved, so the lookup is not timed. The watchdog is
    // off until the first connect arms it.
    xem_setup_alarm();
    if (upload) {
        http_upload();
        close_connection();
        return TRANSFER_OK;
    }
    http_download();
}

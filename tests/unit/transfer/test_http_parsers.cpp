// wget's parsers and builders: status and header lines, chunk sizes,
// redirect URLs, Base64, the Digest challenge parser and answer.
#include "libvx.h"
#include "transfer/wget.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds literal strings to wget's parsing and building helpers and compares the results with fixed
// answers, with no connection involved. Most tests walk a table and stream the input, so a failure
// names its row. Results come back in three ways: written into the caller's buffer, as heap
// strings the test frees, or in a digest_challenge that digest_parse fills, digest_answer reads
// and digest_free releases.
TEST(HttpParsers, StatusCode)
{
    // The code is the number after the first space or tab. A missing or non-numeric one gives 0, a
    // huge one stops at 999999, and "X 12x" gives 12: the protocol name is not checked and the
    // first non-digit ends the number.
    struct {
        const char *line;
        int code;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/1.0 404 Not Found\r\n", 404}, {"HTTP/1.1\t206\r\n", 206},
        {"HTTP/1.1\r\n", 0},          {"HTTP/1.1 abc\r\n", 0},             {"", 0},
        {"HTTP/1.1 99999999999\r\n", 999999}, {"X 12x", 12},
    };
    for (const auto &r : rows)
        EXPECT_EQ(http_status_code(r.line), r.code) << r.line;
}

TEST(HttpParsers, HeaderLines)
{
    EXPECT_TRUE(http_is_blank_line("\r\n"));
    EXPECT_TRUE(http_is_blank_line("\r\r\n"));
    EXPECT_TRUE(http_is_blank_line("\n"));
    EXPECT_FALSE(http_is_blank_line(" \r\n"));

    // Names come back in lower case, blanks before the value are skipped, and the value ends at
    // the first CR or LF, so "b\rc" yields "b".
    struct {
        const char *line, *name, *value;
    } good[] = {
        {"Content-Length: 10\r\n", "content-length", "10"},
        {"LOCATION:\t /a b\r\n", "location", "/a b"},
        {"x.y-1:v\n", "x.y-1", "v"},
        {"Empty:\r\n", "empty", ""},
        {"A: b\rc\r\n", "a", "b"},
    };
    for (const auto &g : good) {
        // The parser edits the line in place, lowering the name and ending it where the colon
        // stood, so it needs a writable copy of the literal.
        std::string line = g.line;
        char *value = nullptr;
        ASSERT_EQ(http_split_header(line.data(), &value), 0) << g.line;
        EXPECT_STREQ(line.c_str(), g.name);
        EXPECT_STREQ(value, g.value);
    }
    // Refused names hold a space, an underscore, a leading blank or a byte above 127, or have no
    // colon after them.
    for (const char *bad : {"Bad Name: x\r\n", "X_Y: 1\r\n", "NoColon\r\n", " lead: x\r\n", "\x80: x\r\n"}) {
        std::string line = bad;
        char *value;
        EXPECT_EQ(http_split_header(line.data(), &value), -1) << bad;
    }
}

TEST(HttpParsers, ChunkSize)
{
    // Sizes are hexadecimal and must fit a signed 32-bit integer: 7fffffff passes, 80000000 fails.
    // Leading zeros do not count towards the limit, text after ';' is ignored, and a line without
    // a digit is an error.
    struct {
        const char *line;
        int rc;
        int32_t size;
    } rows[] = {
        {"5\r\n", 0, 5},          {"ff;name=v\r\n", 0, 255}, {"0\r\n", 0, 0},
        {"7fffffff\r\n", 0, 0x7fffffff}, {"80000000\r\n", -1, 0}, {"0000000000001\r\n", 0, 1},
        {"zz\r\n", -1, 0},        {"\r\n", -1, 0},           {"ffffffffffffffffff\r\n", -1, 0},
    };
    for (const auto &r : rows) {
        // No row expects -7, so a success that forgets to store the size is caught.
        int32_t size = -7;
        EXPECT_EQ(http_chunk_size(r.line, &size), r.rc) << r.line;
        if (r.rc == 0) {
            EXPECT_EQ(size, r.size) << r.line;
        }
    }
}

TEST(HttpParsers, RedirectUrl)
{
    // The host keeps its ":8080" text while port holds only the scheme's default, 80 or 443. The
    // host part ends at the first '/', '?' or '#', and the login ends at the last '@' before that
    // point: "a@b@h/x@y" gives user "a@b", host "h" and path "/x@y".
    struct {
        const char *url, *host, *path, *user;
        unsigned port;
        int tls;
    } rows[] = {
        {"https://192.0.2.20/x", "192.0.2.20", "/x", nullptr, 443, 1},
        {"http://h:8080/a/b?c", "h:8080", "/a/b?c", nullptr, 80, 0},
        {"http://h", "h", "", nullptr, 80, 0},
        {"http://h?q=1/2", "h", "?q=1/2", nullptr, 80, 0},
        {"http://h#frag/x", "h", "#frag/x", nullptr, 80, 0},
        {"http://me:pw@h/x", "h", "/x", "me:pw", 80, 0},
        {"http://a@b@h/x@y", "h", "/x@y", "a@b", 80, 0},
        {"https://[fd00::1]:8443/f", "[fd00::1]:8443", "/f", nullptr, 443, 1},
    };
    for (const auto &r : rows) {
        redirect_url u = {};
        ASSERT_EQ(http_parse_redirect(r.url, &u), 0) << r.url;
        EXPECT_STREQ(u.host, r.host) << r.url;
        EXPECT_STREQ(u.path, r.path) << r.url;
        if (r.user) {
            EXPECT_STREQ(u.user, r.user) << r.url;
        } else {
            EXPECT_EQ(u.user, nullptr) << r.url;
        }
        EXPECT_EQ(u.port, r.port) << r.url;
        EXPECT_EQ(u.use_tls, r.tls) << r.url;
        // The three strings belong to the caller. A URL without a login leaves user null, which
        // free accepts.
        free(u.host);
        free(u.path);
        free(u.user);
    }
    // The scheme is matched with its case and needs the full "://".
    for (const char *bad : {"ftp://h/x", "HTTP://h/", "//h/x", "https:/h", ""}) {
        redirect_url u = {};
        EXPECT_EQ(http_parse_redirect(bad, &u), -1) << bad;
    }
}

TEST(HttpParsers, HostOrigin)
{
    // Brackets are dropped and letters lowered. Bare "fd00::1" is taken whole as an address, not
    // split at a colon. An unreadable port becomes 0x10000, one above the largest real port, so it
    // can never equal one.
    struct {
        const char *text;
        const char *name;
        unsigned port;
    } rows[] = {
        {"GW.Test", "gw.test", 80}, {"gw.test:8080", "gw.test", 8080}, {"[FD00::1]:81", "fd00::1", 81},
        {"[fd00::1]", "fd00::1", 80}, {"fd00::1", "fd00::1", 80}, {"h:x", "h", 0x10000},
    };
    for (const auto &r : rows) {
        char name[64];
        unsigned port;
        http_host_origin(r.text, 80, name, sizeof(name), &port);
        EXPECT_STREQ(name, r.name) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
    }
}

TEST(HttpParsers, Base64AndBasic)
{
    // The inputs cover all three remainders modulo 3, hence two, one or no '=' signs. The last row
    // has bytes above 127, which must be encoded as unsigned values.
    struct {
        const char *in, *out;
    } rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (const auto &r : rows) {
        char out[64];
        size_t n = base64_encode(reinterpret_cast<const uint8_t *>(r.in), strlen(r.in), out);
        EXPECT_STREQ(out, r.out) << r.in;
        EXPECT_EQ(n, strlen(r.out));
    }
    char *a = basic_answer("user", "");
    EXPECT_STREQ(a, "Basic dXNlcjo=");
    free(a);
    // "user:password" is cut to 255 characters before encoding.
    std::string longpw(400, 'p');
    a = basic_answer("u", longpw.c_str());
    // 255 bytes make 85 groups of four characters, 340, plus 6 for "Basic ", 346 in all. Uncut,
    // the 402 bytes would give 542.
    EXPECT_EQ(strlen(a), 6 + 4 * ((255 + 2) / 3));
    free(a);
}

TEST(HttpParsers, DigestParse)
{
    // The struct is not initialised here and is reused below, so each digest_parse call, even a
    // failing one, must leave it fit for digest_free.
    digest_challenge dc;
    ASSERT_EQ(digest_parse(" realm=\"r x\", nonce=\"n\", qop=\"auth,auth-int\", opaque=o", &dc), DIGEST_OK);
    EXPECT_STREQ(dc.realm, "r x");
    EXPECT_STREQ(dc.nonce, "n");
    EXPECT_STREQ(dc.qop, "auth,auth-int");
    EXPECT_STREQ(dc.opaque, "o");
    // The challenge named no algorithm, so this is the parser's default.
    EXPECT_STREQ(dc.algorithm, "MD5");
    digest_free(&dc);

    // A key fills the first empty field whose name it begins with.
    ASSERT_EQ(digest_parse(" realmX=a, REALM=b, nonce=n, Algorithm=md5-sess", &dc), DIGEST_OK);
    // "realmX" begins with "realm" and takes the field; the later REALM=b finds it filled and is
    // dropped. Keys match in any case, but values keep theirs.
    EXPECT_STREQ(dc.realm, "a");
    EXPECT_STREQ(dc.algorithm, "md5-sess");
    digest_free(&dc);
    // Unknown keys are ignored; a quoted value may hold commas and spaces.
    ASSERT_EQ(digest_parse(" stale=false, realm=\"a, b\" , nonce=n", &dc), DIGEST_OK);
    EXPECT_STREQ(dc.realm, "a, b");
    digest_free(&dc);

    // Broken form, such as a blank after the last value or a key without '=', is DIGEST_SYNTAX. An
    // overlong key is DIGEST_PARSE. Well-formed input without realm or nonce is DIGEST_LACK, as is
    // the empty string, though blanks alone are a syntax error.
    struct {
        const char *params;
        int rc;
    } bad[] = {
        {" realm=r, nonce=n ", DIGEST_SYNTAX},
        {" realm", DIGEST_SYNTAX},
        {" realm= ", DIGEST_SYNTAX},
        {"  ", DIGEST_SYNTAX},
        {" kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", DIGEST_PARSE},
        {" realm=r", DIGEST_LACK},
        {" nonce=n", DIGEST_LACK},
        {"", DIGEST_LACK},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(digest_parse(b.params, &dc), b.rc) << b.params;
        digest_free(&dc);
    }
    // A value of 128 characters is refused; 127 are still a value.
    std::string v128 = " nonce=n, realm=\"" + std::string(128, 'v') + "\"";
    EXPECT_EQ(digest_parse(v128.c_str(), &dc), DIGEST_PARSE);
    digest_free(&dc);
    std::string v127 = " nonce=n, realm=" + std::string(127, 'v');
    EXPECT_EQ(digest_parse(v127.c_str(), &dc), DIGEST_OK);
    digest_free(&dc);
}

TEST(HttpParsers, DigestAnswer)
{
    // The worked example of the published Digest scheme.
    digest_challenge dc;
    ASSERT_EQ(digest_parse(" realm=\"testrealm@host.com\", qop=\"auth\", "
                           "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                           "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                           &dc),
              DIGEST_OK);
    char out[512];
    // The client nonce is passed in and the count is fixed at 00000001, so the response hash can
    // be compared literally.
    digest_answer(&dc, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b", out);
    EXPECT_STREQ(out,
                 "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                 "nc=00000001, cnonce=\"0a4f113b\", qop=\"auth\", algorithm=\"MD5\", "
                 "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
                 "response=\"6629fae49393a05397450978507c4ef1\"");
    digest_free(&dc);

    // A long challenge: the value stops at 511 characters.
    std::string nonce(120, 'n');
    std::string params = " realm=\"" + std::string(120, 'r') + "\", nonce=\"" + nonce + "\", opaque=\""
                         + std::string(120, 'o') + "\", qop=auth";
    ASSERT_EQ(digest_parse(params.c_str(), &dc), DIGEST_OK);
    digest_answer(&dc, std::string(100, 'u').c_str(), "p", "GET", "/x", "c", out);
    // The values alone take 460 characters and the fixed text pushes the total past 511.
    // digest_answer gets no buffer size, so callers must provide 512 bytes, terminator included.
    EXPECT_EQ(strlen(out), 511u);
    digest_free(&dc);
}

}  // namespace

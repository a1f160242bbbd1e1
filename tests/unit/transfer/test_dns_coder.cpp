// The stub resolver's message coder: the query bytes and the bounded reply
// decoder.
#include "libvx.h"
#include "transfer/xem_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Encodes a dotted name as length-prefixed labels with a zero byte at the end: "fw.example.net"
// becomes 2 fw 7 example 3 net 0, 16 bytes. It checks nothing, so callers must pass nonempty
// labels of at most 63 bytes.
bytes name_bytes(const std::string &name)
{
    bytes out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        // The last label has no dot; its end is the end of the string, and start then moves past
        // the size and stops the loop.
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

TEST(DnsCoder, Query)
{
    uint8_t buf[DNS_QUERY_MAX];
    int n = dns_encode_query("fw.example.net", DNS_TYPE_AAAA, 0xbeef, buf);
    // Id 0xbeef high byte first, flags 0x0100 (recursion desired) and one question. With the
    // 16-byte name, type 28 and class 1, the query is 12 + 16 + 4 = 32 bytes.
    bytes want = {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    bytes name = name_bytes("fw.example.net");
    want.insert(want.end(), name.begin(), name.end());
    want.insert(want.end(), {0, 28, 0, 1});
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(bytes(buf, buf + n), want);
    // A final dot ends the name.
    EXPECT_EQ(dns_encode_query("fw.example.net.", DNS_TYPE_AAAA, 0xbeef, buf), n);

    // A label length has six bits, so 63 fits and 64 does not. Empty labels fail too, inside the
    // name or at its start.
    std::string l63(63, 'a'), l64(64, 'a');
    EXPECT_GT(dns_encode_query(l63.c_str(), DNS_TYPE_A, 1, buf), 0);
    for (const std::string &bad : {l64, std::string("a..b"), std::string(".a")})
        EXPECT_EQ(dns_encode_query(bad.c_str(), DNS_TYPE_A, 1, buf), -1) << bad;
    // The longest name that leaves room for type and class.
    std::string fits;
    // Seven rounds add 64 characters each, giving 448; the final "a" makes 449. With another dot
    // and 63 characters, too_long has 513 and must be refused.
    while (fits.size() + 64 <= 480)
        fits += l63 + ".";
    fits += "a";
    EXPECT_GT(dns_encode_query(fits.c_str(), DNS_TYPE_A, 1, buf), 0);
    std::string too_long = fits + "." + l63;
    EXPECT_EQ(dns_encode_query(too_long.c_str(), DNS_TYPE_A, 1, buf), -1);
}

// Builds a reply piece by piece: the constructor writes the header and question, and rr appends
// one record. ancount is written as given and rr does not update it, so a test can announce more
// records than it adds.
struct reply_builder {
    bytes b;
    explicit reply_builder(uint16_t id, uint16_t ancount, uint16_t flags = 0x8180)
    {
        // The header takes 12 bytes, which puts the question name at offset 12, where question_ptr
        // points. The first record starts at 12 + 16 + 4 = 32.
        b = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(flags >> 8),
             static_cast<uint8_t>(flags), 0, 1, static_cast<uint8_t>(ancount >> 8),
             static_cast<uint8_t>(ancount), 0, 0, 0, 0};
        bytes q = name_bytes("fw.example.net");
        b.insert(b.end(), q.begin(), q.end());
        // The question asks for type A even in replies that carry AAAA records; the decoder
        // accepts those, so the two types need not agree.
        b.insert(b.end(), {0, 1, 0, 1});
    }
    reply_builder &rr(const bytes &owner, uint16_t type, const bytes &data)
    {
        b.insert(b.end(), owner.begin(), owner.end());
        // Type, class 1, a TTL of 60 and the data length, high bytes first. The length follows
        // data.size(), so a record with a wrong address size is still well formed.
        b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
                           static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
};

// The two top bits of a length byte mark a compression pointer; the other 14 bits are the offset,
// here 12.
const bytes question_ptr = {0xc0, 12};

TEST(DnsCoder, ReplyAnswers)
{
    dns_answer a;
    // An alias, then two addresses: both taken, the address owner is the name.
    reply_builder r(7, 3);
    // The alias does not count as an address, so three records give a count of 2. The name comes
    // from the first address record, though the second has another owner.
    r.rr(question_ptr, DNS_TYPE_CNAME, name_bytes("cdn.example.net"))
        .rr(name_bytes("cdn.example.net"), DNS_TYPE_A, {192, 0, 2, 1})
        .rr(question_ptr, DNS_TYPE_A, {192, 0, 2, 2});
    ASSERT_EQ(dns_decode_reply(r.b.data(), r.b.size(), 7, DNS_TYPE_A, &a), dns_status::ok);
    EXPECT_STREQ(a.name, "cdn.example.net");
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.addr_len, 4);
    EXPECT_EQ(a.addrs[1][3], 2);

    // Nine addresses: eight are kept.
    reply_builder nine(7, 9);
    // The ninth address is dropped without an error.
    for (int i = 0; i < 9; i++)
        nine.rr(question_ptr, DNS_TYPE_AAAA, bytes(16, static_cast<uint8_t>(i)));
    ASSERT_EQ(dns_decode_reply(nine.b.data(), nine.b.size(), 7, DNS_TYPE_AAAA, &a), dns_status::ok);
    EXPECT_EQ(a.count, 8);
    EXPECT_STREQ(a.name, "fw.example.net");
}

TEST(DnsCoder, ReplyRejects)
{
    struct row {
        const char *what;
        bytes reply;
        uint16_t type;
        dns_status want;
    };
    std::vector<row> rows;
    // Six bytes cannot hold the 12-byte header.
    rows.push_back({"short", {0, 7, 0x81, 0x80, 0, 1}, DNS_TYPE_A, dns_status::bad_reply});
    rows.push_back({"wrong id", reply_builder(8, 1).rr(question_ptr, 1, {1, 2, 3, 4}).b, DNS_TYPE_A,
                    dns_status::bad_reply});
    // 0x0100 lacks the top bit, which marks a response. In the next row the low four bits of
    // 0x8183 are 3, an error code.
    rows.push_back({"query bit", reply_builder(7, 1, 0x0100).rr(question_ptr, 1, {1, 2, 3, 4}).b, DNS_TYPE_A,
                    dns_status::bad_reply});
    rows.push_back({"rcode", reply_builder(7, 1, 0x8183).rr(question_ptr, 1, {1, 2, 3, 4}).b, DNS_TYPE_A,
                    dns_status::bad_reply});
    rows.push_back({"no answers", reply_builder(7, 0).b, DNS_TYPE_A, dns_status::bad_reply});
    rows.push_back({"count past end", reply_builder(7, 2).rr(question_ptr, 1, {1, 2, 3, 4}).b, DNS_TYPE_A,
                    dns_status::malformed});
    rows.push_back({"A of 16 bytes", reply_builder(7, 1).rr(question_ptr, 1, bytes(16, 1)).b, DNS_TYPE_A,
                    dns_status::malformed});
    rows.push_back({"AAAA of 4 bytes", reply_builder(7, 1).rr(question_ptr, 28, bytes(4, 1)).b, DNS_TYPE_AAAA,
                    dns_status::malformed});
    rows.push_back({"pointer loop", reply_builder(7, 1).rr({0xc0, 32}, 1, {1, 2, 3, 4}).b, DNS_TYPE_A,
                    dns_status::malformed});
    // 0xc1ff points to offset 511, far beyond this 48-byte message. The next row has 01 as the top
    // bits of its length byte, neither a label nor a pointer.
    rows.push_back({"pointer past end", reply_builder(7, 1).rr({0xc1, 0xff}, 1, {1, 2, 3, 4}).b, DNS_TYPE_A,
                    dns_status::malformed});
    rows.push_back({"reserved label bits", reply_builder(7, 1).rr({0x40, 'a', 0}, 1, {1, 2, 3, 4}).b,
                    DNS_TYPE_A, dns_status::malformed});
    // Five labels of 63 characters and the four dots between them make 319.
    bytes n319;
    for (int i = 0; i < 5; i++) {
        n319.push_back(63);
        n319.insert(n319.end(), 63, 'a');
    }
    n319.push_back(0);
    rows.push_back({"name of 319", reply_builder(7, 1).rr(n319, 1, {1, 2, 3, 4}).b, DNS_TYPE_A,
                    dns_status::malformed});
    rows.push_back({"alias only", reply_builder(7, 1).rr(question_ptr, 5, name_bytes("x.net")).b, DNS_TYPE_A,
                    dns_status::no_address});
    rows.push_back({"other type", reply_builder(7, 1).rr(question_ptr, 28, bytes(16, 1)).b, DNS_TYPE_A,
                    dns_status::no_address});
    // One bad record spoils the whole reply, even after a good address.
    rows.push_back({"later length differs",
                    reply_builder(7, 2).rr(question_ptr, 1, {1, 2, 3, 4}).rr(question_ptr, 1, {1, 2, 3}).b,
                    DNS_TYPE_A, dns_status::malformed});
    // The announced count alone decides here: just one record is present, yet the result is
    // too_many and not malformed as in "count past end".
    rows.push_back({"54 after the first", reply_builder(7, 55).rr(question_ptr, 1, {1, 2, 3, 4}).b, DNS_TYPE_A,
                    dns_status::too_many});
    rows.push_back({"23 after the first AAAA", reply_builder(7, 24).rr(question_ptr, 28, bytes(16, 1)).b,
                    DNS_TYPE_AAAA, dns_status::too_many});
    // The pointer loop case points at its own owner name.
    {
        // The index depends on the order of the rows above, so a row added before this case shifts
        // it. From the end of the message go back 4 address bytes, 10 fixed bytes and the 2-byte
        // owner: 48 - 16 = 32.
        bytes &b = rows[8].reply;
        size_t owner = b.size() - (2 + 10 + 4);
        b[owner] = static_cast<uint8_t>(0xc0 | (owner >> 8));
        b[owner + 1] = static_cast<uint8_t>(owner);
    }
    for (const row &r : rows) {
        dns_answer a;
        EXPECT_EQ(dns_decode_reply(r.reply.data(), r.reply.size(), 7, r.type, &a), r.want) << r.what;
    }
    // Every prefix of a good reply is rejected without reading past it.
    reply_builder good(7, 2);
    // The first record's owner takes 2 bytes and its fixed part 10, so its data starts at 32 + 12
    // = 44. The pointer to 44 thus names cdn.example.net.
    good.rr(question_ptr, DNS_TYPE_CNAME, name_bytes("cdn.example.net")).rr({0xc0, 44}, DNS_TYPE_A, {1, 2, 3, 4});
    dns_answer a;
    ASSERT_EQ(dns_decode_reply(good.b.data(), good.b.size(), 7, DNS_TYPE_A, &a), dns_status::ok);
    // The full length is left out, since that reply decodes. Each prefix is copied to a vector of
    // its own size, so the bytes that were cut off do not follow it in memory.
    for (size_t n = 0; n < good.b.size(); n++) {
        bytes cut(good.b.begin(), good.b.begin() + n);
        EXPECT_NE(dns_decode_reply(cut.data(), cut.size(), 7, DNS_TYPE_A, &a), dns_status::ok) << n;
    }
}

}  // namespace

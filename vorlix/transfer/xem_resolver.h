// The gateway's own name resolution: a small stub resolver that asks the
// local DNS proxy on the loopback addresses (127.0.0.1 and ::1, port 53).
// Used by the transfer clients and by ping, ping6 and traceroute6.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netdb.h>

// Resolves `name` for AF_INET or AF_INET6. The entry (official name, family,
// address length 4 or 16, at most 8 addresses) lives in a static area that
// the next call overwrites; null on any failure. `bind` is an optional
// numeric local address for the query socket. Never prints anything.
struct hostent *XEM_GPL_Gethostbyname(const char *name, int family, const char *bind);

// ---- The message coder, for the resolver and its tests ------------------

enum : uint16_t { DNS_TYPE_A = 1, DNS_TYPE_CNAME = 5, DNS_TYPE_AAAA = 28 };
constexpr size_t DNS_QUERY_MAX = 499;   // room for the encoded query
constexpr size_t DNS_REPLY_MAX = 512;   // bytes received per reply
constexpr int DNS_MAX_ADDRS = 8;

// Writes the query for `name` and `type` with identifier `id` into buf
// (at least DNS_QUERY_MAX bytes). Returns its length, or -1 when the name
// does not fit or has an empty label.
int dns_encode_query(const char *name, uint16_t type, uint16_t id, uint8_t *buf);

// What a reply gave: the owner name of the first answer of the asked type,
// and the addresses of that type (all of the same length).
struct dns_answer {
    char name[256];
    int addr_len;
    int count;
    uint8_t addrs[DNS_MAX_ADDRS][16];
};

// Results of dns_decode_reply.
enum class dns_status {
    ok,
    bad_reply,   // too short, wrong id, not a response, error code, no answers
    malformed,   // runs past the end, bad name, bad address length
    no_address,  // well-formed, but no answer of the asked type
    too_many,    // more answers follow the first address than the entry holds
};

// Checks and decodes one reply to the query with `id` and `type`. Never
// reads outside reply[0..len).
dns_status dns_decode_reply(const uint8_t *reply, size_t len, uint16_t id, uint16_t type,
                            dns_answer *out);

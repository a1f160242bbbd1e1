// libFuzzer harness for the stub resolver's reply decoder (both record
// types, the identifier taken from the input) and its query encoder.
#include "transfer/xem_resolver.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
    // Exactly the bytes of the input: the sanitizer sees any read past them.
    uint8_t *copy = new uint8_t[size ? size : 1];
    memcpy(copy, data, size);
    dns_answer answer;
    (void)dns_decode_reply(copy, size, id, DNS_TYPE_A, &answer);
    (void)dns_decode_reply(copy, size, id, DNS_TYPE_AAAA, &answer);
    delete[] copy;

    std::string name(reinterpret_cast<const char *>(data), size);
    uint8_t query[DNS_QUERY_MAX];
    (void)dns_encode_query(name.c_str(), DNS_TYPE_A, id, query);
    return 0;
}

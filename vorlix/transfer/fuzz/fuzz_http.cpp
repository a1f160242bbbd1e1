// libFuzzer harness for wget's response parsers: status lines, header
// lines, chunk sizes, redirect URLs and Digest challenges. Each input is
// cut into lines; every line goes through every parser.
#include "libvx.h"
#include "transfer/wget.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        line = line.c_str();  // up to an embedded zero byte, as the reader hands it on
        start = end + 1;

        (void)http_status_code(line.c_str());
        (void)http_is_blank_line(line.c_str());
        int32_t size32;
        (void)http_chunk_size(line.c_str(), &size32);
        std::string header = line;
        char *value;
        (void)http_split_header(header.data(), &value);

        redirect_url url = {};
        if (http_parse_redirect(line.c_str(), &url) == 0) {
            char name[256];
            unsigned port;
            http_host_origin(url.host, url.port, name, sizeof(name), &port);
            free(url.host);
            free(url.path);
            free(url.user);
        }

        digest_challenge dc;
        if (digest_parse(line.c_str(), &dc) == DIGEST_OK) {
            char out[512];
            digest_answer(&dc, "user", "password", "GET", "/path", "0123456789abcdef0123456789abcdef", out);
        }
        digest_free(&dc);
    }
    return 0;
}

// Feeds arbitrary bytes to the network tools' parsers: the first byte picks
// the parser, the rest is its input.
#include "libvx.h"
#include "net/iface.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t which = data[0] % 3;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (which) {
    case 0: {
        unsigned char mac[6];
        vx_ether_input(text.c_str(), mac);
        break;
    }
    case 1: {
        iface_stats st;
        const int version = procnetdev_version(text.c_str());
        for (int v = 0; v < 3; v++)
            parse_iface_stats(text.c_str(), v, &st);
        (void)version;
        break;
    }
    default: {
        vx_arp_frame f = {};
        memcpy(&f, data + 1, size - 1 < sizeof(f) ? size - 1 : sizeof(f));
        static const uint8_t own[6] = {2, 0, 0, 0, 0, 1};
        vx_arp_conflict(&f, 0x0505FEA9, own);
        break;
    }
    }
    return 0;
}

// A queue message written the tempting way: the type as a `long` and the
// size checked against the build machine. On x86-64 `long` is 8 bytes and
// the assertions hold; on 32-bit MIPS it is 4 and they must fail.
#include <cstddef>
#include <cstdint>

struct broken_msg {
    long mtype;
    uint32_t request;
    char text[20];
};

static_assert(sizeof(broken_msg) == 32, "broken_msg must be 32 bytes");
static_assert(offsetof(broken_msg, request) == 8, "request must sit at offset 8");

int broken_msg_size() { return sizeof(broken_msg); }

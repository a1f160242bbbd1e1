// Records that ferryd shares with other processes and files: the session
// registry record, the login record of /var/log/wtmp and the permission
// query message. Each is a byte image at fixed offsets with 32-bit fields,
// built and read through these functions only (never by casting a struct),
// in the byte order given (the host's for files and messages).
#ifndef FERRYD_RECORDS_H
#define FERRYD_RECORDS_H

#include <bit>
#include <cstddef>
#include <cstdint>

enum class byte_order { little, big };
constexpr byte_order host_order =
    std::endian::native == std::endian::big ? byte_order::big : byte_order::little;

void put_u16(unsigned char *p, uint16_t v, byte_order o);
void put_u32(unsigned char *p, uint32_t v, byte_order o);
uint32_t get_u32(const unsigned char *p, byte_order o);

// Session registry record.
namespace reg {
constexpr size_t size = 532;
constexpr size_t in_use = 0, pid = 4, user_name = 8, user_name_len = 257, host_name = 265,
                 host_name_len = 256, login_time = 524, type_flag = 528;
static_assert(user_name + user_name_len == host_name);
static_assert(host_name + host_name_len + 3 == login_time);
static_assert(login_time + 4 == type_flag && type_flag + 4 == size);
}  // namespace reg

struct registry_entry {
    int in_use;
    int32_t pid;
    char user_name[reg::user_name_len];  // always zero-terminated here
    char host_name[reg::host_name_len];
    int32_t login_time;
    int type_flag;
};

void registry_pack(const registry_entry &e, unsigned char out[reg::size], byte_order o);
void registry_unpack(const unsigned char in[reg::size], registry_entry &e, byte_order o);

// Login record (the system's 384-byte utmp layout).
namespace wtmp {
constexpr size_t size = 384;
constexpr size_t type = 0, pid = 4, line = 8, line_len = 32, id = 40, user = 44, user_len = 32,
                 host = 76, host_len = 256, tv_sec = 340;
constexpr uint16_t user_process = 7, dead_process = 8;
static_assert(line + line_len + 4 == user && user + user_len == host);
static_assert(host + host_len + 8 == tv_sec && tv_sec + 44 == size);
}  // namespace wtmp

void wtmp_pack(uint16_t type, int32_t pid, const char *user, const char *host, int32_t when,
               unsigned char out[wtmp::size], byte_order o);

// Permission query to the configuration manager.
namespace rkv {
constexpr size_t header = 40, body_max = 984, size = header + body_max;
constexpr uint32_t msg_type = 0x00060017;
constexpr size_t type = 0, receiver = 20, receiver_len = 12, body_len = 36, answer = 32;
static_assert(receiver + receiver_len == answer && answer + 4 == body_len);
static_assert(body_len + 4 == header);
}  // namespace rkv

// Builds the query for `path` (the text "/mnt/usb" + path); returns the
// message length, or 0 when the text does not fit the body.
size_t rkv_pack(const char *path, unsigned char out[rkv::size], byte_order o);

#endif

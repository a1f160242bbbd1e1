// Serialisers of the fixed-layout records (see records.h).
#include "records.h"

#include <cstdio>
#include <cstring>

// Writes and reads records byte by byte at the offsets from records.h, so neither structure
// padding nor the processor's byte order affects the layout. The pack functions clear the whole
// record first and then fill the fields through the put helpers; registry_unpack reverses
// registry_pack. Both sides must use the same byte_order.
void put_u16(unsigned char *p, uint16_t v, byte_order o)
{
    if (o == byte_order::big) {
        p[0] = v >> 8;
        p[1] = v & 0xff;
    } else {
        p[0] = v & 0xff;
        p[1] = v >> 8;
    }
}

void put_u32(unsigned char *p, uint32_t v, byte_order o)
{
    for (int i = 0; i < 4; i++) {
        // For 0x01020304, big order starts with shift 24 and stores 01 02 03 04; the other order
        // stores 04 03 02 01.
        int shift = o == byte_order::big ? 8 * (3 - i) : 8 * i;
        p[i] = (v >> shift) & 0xff;
    }
}

uint32_t get_u32(const unsigned char *p, byte_order o)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int shift = o == byte_order::big ? 8 * (3 - i) : 8 * i;
        v |= uint32_t(p[i]) << shift;
    }
    return v;
}

// Fills the field exactly and pads with zeros. Text as long as the field gets no terminator, and
// null counts as empty.
static void put_text(unsigned char *p, size_t room, const char *s)
{
    size_t n = s ? strnlen(s, room) : 0;
    memcpy(p, s ? s : "", n);
    memset(p + n, 0, room - n);
}

// dst needs at least room bytes, as the terminator takes the last one when the field is full.
static void get_text(const unsigned char *p, size_t room, char *dst)
{
    size_t n = strnlen(reinterpret_cast<const char *>(p), room);
    if (n == room)
        n = room - 1;  // the field itself may be full; our copy is terminated
    memcpy(dst, p, n);
    dst[n] = 0;
}

void registry_pack(const registry_entry &e, unsigned char out[reg::size], byte_order o)
{
    memset(out, 0, reg::size);
    out[reg::in_use] = e.in_use ? 1 : 0;
    put_u32(out + reg::pid, uint32_t(e.pid), o);
    put_text(out + reg::user_name, reg::user_name_len, e.user_name);
    put_text(out + reg::host_name, reg::host_name_len, e.host_name);
    put_u32(out + reg::login_time, uint32_t(e.login_time), o);
    out[reg::type_flag] = uint8_t(e.type_flag);
}

void registry_unpack(const unsigned char in[reg::size], registry_entry &e, byte_order o)
{
    e.in_use = in[reg::in_use];
    e.pid = int32_t(get_u32(in + reg::pid, o));
    get_text(in + reg::user_name, reg::user_name_len, e.user_name);
    get_text(in + reg::host_name, reg::host_name_len, e.host_name);
    e.login_time = int32_t(get_u32(in + reg::login_time, o));
    e.type_flag = in[reg::type_flag];
}

void wtmp_pack(uint16_t type, int32_t pid, const char *user, const char *host, int32_t when,
               unsigned char out[wtmp::size], byte_order o)
{
    memset(out, 0, wtmp::size);
    put_u16(out + wtmp::type, type, o);
    put_u32(out + wtmp::pid, uint32_t(pid), o);
    // The extra byte lets the text use the whole field, since put_text stores no terminator then.
    // Pid 1234 gives "ftp1234".
    char line[wtmp::line_len + 1];
    snprintf(line, sizeof line, "ftp%i", int(pid));
    put_text(out + wtmp::line, wtmp::line_len, line);
    put_text(out + wtmp::user, wtmp::user_len, user);
    put_text(out + wtmp::host, wtmp::host_len, host);
    put_u32(out + wtmp::tv_sec, uint32_t(when), o);
}

// Returns the number of bytes to send, or 0 with a cleared buffer if the path does not fit.
size_t rkv_pack(const char *path, unsigned char out[rkv::size], byte_order o)
{
    memset(out, 0, rkv::size);
    char *body = reinterpret_cast<char *>(out + rkv::header);
    int n = snprintf(body, rkv::body_max, "/mnt/usb%s", path);
    if (n < 0 || size_t(n) >= rkv::body_max) {
        memset(out, 0, rkv::size);
        return 0;
    }
    put_u32(out + rkv::type, rkv::msg_type, o);
    memcpy(out + rkv::receiver, "rkv", 3);
    put_u32(out + rkv::body_len, uint32_t(n), o);
    // The terminator is sent but not counted in body_len: "/a.txt" becomes the 14 characters
    // "/mnt/usb/a.txt", so body_len is 14 and the result is the header plus 15.
    return rkv::header + size_t(n) + 1;
}

// Byte images of the registry record, the login record and the permission
// query, in both byte orders.
#include "records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const byte_order orders[] = {byte_order::little, byte_order::big};

// Assembles the value from single bytes, so the check does not depend on the host's own order. The
// top byte is widened before its shift by 24, which could otherwise overflow a signed int. Bytes
// 01 02 03 04 read as big-endian give 0x01020304.
uint32_t at32(const unsigned char *p, byte_order o)
{
    return o == byte_order::big ? (uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
                                : (uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
}

// Pins the offsets: flag at 0, pid at 4, user name at 8, host name at 265, time at 524 and type
// flag at 528. The gaps between them must be zero.
TEST(Records, RegistryLayout)
{
    for (byte_order o : orders) {
        registry_entry e = {};
        e.in_use = 1;
        e.pid = 0x01020304;
        strcpy(e.user_name, "alice");
        strcpy(e.host_name, "192.168.7.1");
        e.login_time = -2;  // beyond 2038 on a 32-bit field
        e.type_flag = 1;
        unsigned char buf[reg::size];
        // A non-zero fill exposes padding bytes that registry_pack fails to write.
        memset(buf, 0xaa, sizeof buf);
        registry_pack(e, buf, o);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[1] | buf[2] | buf[3], 0);
        EXPECT_EQ(at32(buf + 4, o), 0x01020304u);
        EXPECT_STREQ(reinterpret_cast<char *>(buf + 8), "alice");
        EXPECT_STREQ(reinterpret_cast<char *>(buf + 265), "192.168.7.1");
        EXPECT_EQ(buf[521] | buf[522] | buf[523], 0);
        // -2 is stored as 0xfffffffe, and unpacking has to extend the sign again to give back -2.
        EXPECT_EQ(at32(buf + 524, o), 0xfffffffeu);
        EXPECT_EQ(buf[528], 1);
        EXPECT_EQ(buf[529] | buf[530] | buf[531], 0);
        registry_entry back;
        registry_unpack(buf, back, o);
        EXPECT_EQ(back.in_use, 1);
        EXPECT_EQ(back.pid, 0x01020304);
        EXPECT_STREQ(back.user_name, "alice");
        EXPECT_STREQ(back.host_name, "192.168.7.1");
        EXPECT_EQ(back.login_time, -2);
        EXPECT_EQ(back.type_flag, 1);
    }
}

TEST(Records, RegistryFullNamesStayBounded)
{
    registry_entry e = {};
    // Filling one byte less than the array leaves the zero from the initialiser as terminator: 256
    // characters of user name and 255 of host name.
    memset(e.user_name, 'u', sizeof e.user_name - 1);
    memset(e.host_name, 'h', sizeof e.host_name - 1);
    unsigned char buf[reg::size];
    registry_pack(e, buf, host_order);
    EXPECT_EQ(buf[8 + 256], 0);  // the 257-byte field keeps a terminator
    EXPECT_EQ(buf[265], 'h');
    registry_entry back;
    registry_unpack(buf, back, host_order);
    EXPECT_EQ(strlen(back.user_name), 256u);
    EXPECT_EQ(strlen(back.host_name), 255u);
}

TEST(Records, LoginRecord)
{
    for (byte_order o : orders) {
        unsigned char buf[wtmp::size];
        wtmp_pack(wtmp::user_process, 4321, "bob", "10.99.0.1", 0x5f000000, buf, o);
        // The record type is a 16-bit value at offset 0, so its low byte, 7, is the second byte in
        // big-endian order and the first in little-endian order.
        EXPECT_EQ(o == byte_order::big ? buf[1] : buf[0], 7);
        EXPECT_EQ(at32(buf + 4, o), 4321u);
        // The line name is made from the pid: 4321 gives "ftp4321".
        EXPECT_STREQ(reinterpret_cast<char *>(buf + 8), "ftp4321");
        EXPECT_EQ(at32(buf + 40, o), 0u);
        EXPECT_STREQ(reinterpret_cast<char *>(buf + 44), "bob");
        EXPECT_STREQ(reinterpret_cast<char *>(buf + 76), "10.99.0.1");
        EXPECT_EQ(at32(buf + 340, o), 0x5f000000u);
        // The tail after the time must be zero; the buffer was never initialised here, so
        // wtmp_pack has to clear it itself.
        for (size_t i = 344; i < wtmp::size; i++)
            ASSERT_EQ(buf[i], 0) << i;
    }
}

TEST(Records, PermissionQuery)
{
    for (byte_order o : orders) {
        unsigned char buf[rkv::size];
        size_t n = rkv_pack("/sda1/new", buf, o);
        std::string body = "/mnt/usb/sda1/new";
        // The path gets the prefix "/mnt/usb", making 17 characters here. The returned size is 40
        // header bytes + 17 + 1 terminator = 58, while the length field at offset 36 holds 17
        // without the terminator.
        EXPECT_EQ(n, 40 + body.size() + 1);
        EXPECT_EQ(at32(buf, o), 393239u);
        for (size_t i = 4; i < 20; i++)
            ASSERT_EQ(buf[i], 0);
        // The explicit length keeps the embedded zeros in the comparison; without it both strings
        // would end after "rkv".
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 20), 12), std::string("rkv\0\0\0\0\0\0\0\0\0", 12));
        EXPECT_EQ(at32(buf + 32, o), 0u);
        EXPECT_EQ(at32(buf + 36, o), body.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 40)), body);
    }
    std::string longpath(1000, 'x');
    unsigned char buf[rkv::size];
    EXPECT_EQ(rkv_pack(longpath.c_str(), buf, host_order), 0u);
    // Leaves room for the 8-byte prefix and the terminator: 975 + 8 + 1 = 984. The 1000-character
    // path above does not fit and returns 0.
    std::string fits(984 - 8 - 1, 'y');
    // Adding a slash and dropping it again passes the 975 characters unchanged.
    EXPECT_NE(rkv_pack(("/" + fits).substr(1).c_str(), buf, host_order), 0u);
}

}  // namespace

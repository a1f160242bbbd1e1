// The network configuration tools' parsers and tables: Ethernet address
// text, byte scaling, /proc/net/dev counter layouts, route flag letters,
// the hardware-type table, and the VLAN and overlay request records.
#include "libvx.h"
#include "net/iface.h"
#include "net/vdev_req.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if_arp.h>

#include <string>
#include <vector>

using ::testing::ExitedWithCode;

namespace {

// One address text with its expected result; bytes matters just for results of 0.
struct ether_case {
    const char *text;
    int result;
    unsigned char bytes[6];
};

TEST(NetEtherInput, Table)
{
    // With colons, a group may have one or two digits in either case; without them, the twelve
    // digits are taken in pairs. Too few or too many groups, an empty or three-digit group, a
    // trailing colon, a non-hex digit and dashes are refused.
    const ether_case cases[] = {
        {"00:11:22:33:44:55", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"0:1:2:3:4:5", 0, {0, 1, 2, 3, 4, 5}},
        {"aA:Bb:cC:dD:eE:fF", 0, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"001122334455", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"0:11:2:33:4:55", 0, {0, 0x11, 2, 0x33, 4, 0x55}},
        {"00:11:22:33:44", -1, {}},
        {"00:11:22:33:44:55:66", -1, {}},
        {"00:11:22:33:44:55:", -1, {}},
        {"00:11:22:33:44:5g", -1, {}},
        {"00::22:33:44:55", -1, {}},
        {"123:45:67:89:ab:cd", -1, {}},
        {"", -1, {}},
        {"00-11-22-33-44-55", -1, {}},
    };
    for (const ether_case &c : cases) {
        unsigned char out[6] = {};
        EXPECT_EQ(vx_ether_input(c.text, out), c.result) << c.text;
        // After a refusal the contents of out are not checked, so callers should not depend on
        // them.
        if (c.result == 0) {
            EXPECT_EQ(memcmp(out, c.bytes, 6), 0) << c.text;
        }
    }
    char buf[64];
    const unsigned char mac[6] = {0x02, 0x0a, 0xff, 0x00, 0x10, 0x9c};
    EXPECT_STREQ(vx_ether_print(mac, buf), "02:0A:FF:00:10:9C");
}

TEST(NetScaleBytes, Table)
{
    // The single decimal is cut off and not rounded: 1126 / 1024 is 1.0996 and prints 1.0, while
    // 1127 / 1024 is 1.1006 and prints 1.1. TiB is the largest unit, so 5000 TiB stays as it is,
    // and the largest 64-bit value prints 16777215.9 where rounding would give 16777216.0.
    const std::pair<unsigned long long, const char *> cases[] = {
        {0, "0.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KiB"},
        {1126, "1.0 KiB"},
        {1127, "1.1 KiB"},
        {5000000, "4.7 MiB"},
        {1073741824ULL, "1.0 GiB"},
        {1099511627776ULL * 2 + 1099511627776ULL / 2, "2.5 TiB"},
        {1099511627776ULL * 5000, "5000.0 TiB"},
        {~0ULL, "16777215.9 TiB"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(vx_scale_bytes(c.first, buf), c.second) << c.first;
    }
}

TEST(NetProcNetDev, LayoutsAndCounters)
{
    // The layout is told from the column titles: compressed and multicast columns give 2, byte
    // counters without them give 1, and neither gives 0.
    EXPECT_EQ(procnetdev_version(" face |bytes packets errs drop fifo frame compressed multicast|bytes"), 2);
    EXPECT_EQ(procnetdev_version(" face |bytes    packets errs drop fifo frame|bytes"), 1);
    EXPECT_EQ(procnetdev_version(" face |packets errs drop fifo frame|packets"), 0);

    iface_stats st;
    // Layout 2 has eight receive counters followed by eight transmit counters. Numbering the input
    // 1 to 16 makes each field's value its column, and the result is the number of counters read.
    EXPECT_EQ(parse_iface_stats(" 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", 2, &st), 16);
    EXPECT_EQ(st.rx_bytes, 1u);
    EXPECT_EQ(st.rx_multicast, 8u);
    EXPECT_EQ(st.tx_bytes, 9u);
    EXPECT_EQ(st.tx_colls, 14u);
    EXPECT_EQ(st.tx_carrier, 15u);
    EXPECT_EQ(st.tx_compressed, 16u);

    // Layout 1 has six receive columns, so transmit starts at the seventh. st still holds 7 in
    // rx_compressed from the call before; the 0 expected below shows that absent columns are
    // cleared.
    EXPECT_EQ(parse_iface_stats("1 2 3 4 5 6 7 8 9 10 11 12 13", 1, &st), 13);
    EXPECT_EQ(st.rx_frame, 6u);
    EXPECT_EQ(st.rx_compressed, 0u);
    EXPECT_EQ(st.tx_bytes, 7u);
    EXPECT_EQ(st.tx_packets, 8u);
    EXPECT_EQ(st.tx_carrier, 13u);

    // Layout 0 carries no byte counters, so rx_bytes must become 0 and the first number is the
    // packet count.
    EXPECT_EQ(parse_iface_stats("1 2 3 4 5 6 7 8 9 10 11", 0, &st), 11);
    EXPECT_EQ(st.rx_bytes, 0u);
    EXPECT_EQ(st.rx_packets, 1u);
    EXPECT_EQ(st.tx_packets, 6u);
    EXPECT_EQ(st.tx_colls, 10u);
    EXPECT_EQ(st.tx_carrier, 11u);

    // 64-bit byte counters.
    EXPECT_EQ(parse_iface_stats("18446744073709551615 1 0 0 0 0 0 0 4294967296 2 0 0 0 0 0 0", 2, &st), 16);
    EXPECT_EQ(st.rx_bytes, ~0ULL);
    EXPECT_EQ(st.tx_bytes, 4294967296ULL);
}

// The family decides which bits have letters. With 0x01050003 the IPv4 text stops at "UG", since
// the high bits are ignored. For IPv6, 0x00050000 adds "DA" and 0x01000000 adds "C", while the low
// bits 0x38, shown as "RDM" for IPv4, add nothing.
TEST(NetRouteFlags, Table)
{
    struct {
        unsigned flags;
        int family;
        const char *text;
    } cases[] = {
        {0x0001, AF_INET, "U"},
        {0x0003, AF_INET, "UG"},
        {0x0007, AF_INET, "UGH"},
        {0x003F, AF_INET, "UGHRDM"},
        {0x01050003, AF_INET, "UG"},
        {0x00000003, AF_INET6, "UG"},
        {0x00050003, AF_INET6, "UGDA"},
        {0x0100003d, AF_INET6, "UHC"},
        {0x01050007, AF_INET6, "UGHDAC"},
    };
    for (const auto &c : cases) {
        char buf[16];
        EXPECT_STREQ(vx_route_flags(c.flags, c.family, buf), c.text) << std::hex << c.flags;
    }
}

TEST(NetTables, HardwareTypesAndFamilies)
{
    EXPECT_STREQ(get_hwntype(ARPHRD_ETHER)->title, "Ethernet");
    EXPECT_STREQ(get_hwntype(ARPHRD_LOOPBACK)->title, "Local Loopback");
    EXPECT_STREQ(get_hwntype(ARPHRD_PPP)->title, "Point-to-Point Protocol");
    EXPECT_STREQ(get_hwntype(ARPHRD_SIT)->title, "IPv6-in-IPv4");
    EXPECT_STREQ(get_hwntype(ARPHRD_NONE)->name, "unspec");
    // An unknown type number falls back to the "unspec" entry, so the result can be used without a
    // null check; the lookups by name below return null for unknown names instead.
    EXPECT_STREQ(get_hwntype(12345)->name, "unspec");
    EXPECT_EQ(get_hwtype("ether")->alen, 6);
    EXPECT_EQ(get_hwtype("loop")->alen, 0);
    EXPECT_EQ(get_hwtype("tr"), nullptr);
    EXPECT_TRUE(get_hwtype("sit")->hide_zero);
    EXPECT_EQ(get_aftype("inet")->af, AF_INET);
    EXPECT_EQ(get_aftype("inet6")->af, AF_INET6);
    EXPECT_STREQ(get_aftype("unspec")->title, "UNSPEC");
    EXPECT_EQ(get_aftype("ipx"), nullptr);

    char buf[64];
    // Sixteen bytes are needed, because print is given no length and writes out sixteen; the ones
    // not listed here are zero.
    const unsigned char addr[16] = {1, 2, 3};
    EXPECT_STREQ(get_hwntype(-1)->print(addr, buf), "01-02-03-00-00-00-00-00-00-00-00-00-00-00-00-00");
}

TEST(NetArpFrame, RequestBytes)
{
    const uint8_t mac[6] = {0x02, 0x00, 0x12, 0x34, 0x56, 0x78};
    const uint8_t zero[6] = {};
    vx_arp_frame f;
    // The IP addresses are passed in network byte order: 0xA9FE0102 is 169.254.1.2.
    vx_arp_request(&f, mac, htonl(0xA9FE0102), zero, htonl(0xA9FE0304));
    const unsigned char expect[42] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x12, 0x34, 0x56, 0x78, 0x08, 0x06,
        0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,
        0x02, 0x00, 0x12, 0x34, 0x56, 0x78, 169, 254, 1, 2,
        0, 0, 0, 0, 0, 0, 169, 254, 3, 4,
    };
    // The frame is compared as raw memory, which works if the struct has no padding in its first
    // 42 bytes: 14 of Ethernet header and 28 of ARP.
    EXPECT_EQ(memcmp(&f, expect, sizeof(expect)), 0);
}

TEST(NetArpFrame, ConflictsOfACandidate)
{
    const uint8_t own[6] = {0x02, 0, 0, 0, 0, 1};
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 2};
    const uint8_t zero[6] = {};
    const uint32_t cand = htonl(0xA9FE0505), else_ip = htonl(0xA9FE0606);
    // A source conflict is another host's hardware address together with the candidate as sender
    // address. A target conflict needs a request for the candidate whose target hardware address
    // is not ours; a reply never counts as one. An announcement meets both conditions.
    struct {
        const char *what;
        const uint8_t *sha;
        uint32_t spa;
        const uint8_t *tha;
        uint32_t tpa;
        uint16_t op, type;
        // Expected flags. 0 means the frame was ignored, because it is not ARP or its operation is
        // neither 1 nor 2.
        int seen;
    } cases[] = {
        {"reply from another host with the address", other, cand, own, 0, 2, 0x0806,
         ARP_SEEN | ARP_SOURCE_CONFLICT},
        {"our own reply", own, cand, other, 0, 2, 0x0806, ARP_SEEN},
        {"another host probes for it", other, 0, zero, cand, 1, 0x0806,
         ARP_SEEN | ARP_TARGET_CONFLICT},
        {"a request naming us as target hardware", other, 0, own, cand, 1, 0x0806, ARP_SEEN},
        {"a reply is never a target conflict", other, else_ip, zero, cand, 2, 0x0806, ARP_SEEN},
        {"announcement of the address by another host", other, cand, other, cand, 1, 0x0806,
         ARP_SEEN | ARP_SOURCE_CONFLICT | ARP_TARGET_CONFLICT},
        {"unrelated request", other, else_ip, zero, else_ip, 1, 0x0806, ARP_SEEN},
        {"operation 3", other, cand, zero, cand, 3, 0x0806, 0},
        {"not ARP", other, cand, zero, cand, 1, 0x0800, 0},
    };
    for (const auto &c : cases) {
        vx_arp_frame f;
        vx_arp_request(&f, c.sha, c.spa, c.tha, c.tpa);
        // vx_arp_request builds an ordinary request, so the operation and the frame type are
        // replaced afterwards to form the other cases.
        f.op = htons(c.op);
        f.eth_type = htons(c.type);
        EXPECT_EQ(vx_arp_conflict(&f, cand, own), c.seen) << c.what;
    }
}

// ---- Request records ----------------------------------------------------------

class NetRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests change this global to the tool's name, so the old pointer is kept and put back
        // in TearDown.
        saved_ = applet_name;
        // The status that the fatal error paths exit with; the EXPECT_EXIT checks below expect 1.
        xfunc_error_retval = 1;
    }
    void TearDown() override { applet_name = saved_; }

    // Builds an argv-like array ending in a null pointer, which is not counted in the argc that
    // callers pass. The entries point at string literals, so the code under test must not write to
    // them.
    static std::vector<char *> args(std::initializer_list<const char *> words)
    {
        std::vector<char *> v;
        for (const char *w : words)
            v.push_back(const_cast<char *>(w));
        v.push_back(nullptr);
        return v;
    }

private:
    const char *saved_ = nullptr;
};

// Reads a word in host order. memcpy is used because the offset may not be aligned and the
// record's type is not uint32_t.
uint32_t word_at(const void *rec, size_t off)
{
    uint32_t v;
    memcpy(&v, static_cast<const char *>(rec) + off, 4);
    return v;
}

TEST_F(NetRecordTest, VlanRequests)
{
    applet_name = "vconfig";
    // Command words match without regard to case, as "Set_Egress_Map" shows. For set_name_type the
    // device name stays empty and the naming scheme becomes a number in value. 4095 is the highest
    // VLAN number accepted, and 15 characters the longest name.
    struct {
        std::vector<const char *> argv;
        int32_t cmd;
        const char *dev;
        uint32_t value;
        int16_t qos;
    } cases[] = {
        {{"vconfig", "add", "eth0", "4095"}, 0, "eth0", 4095, 0},
        {{"vconfig", "rem", "eth0.5"}, 1, "eth0.5", 0, 0},
        {{"vconfig", "set_ingress_map", "eth0.5", "4294967295", "7"}, 2, "eth0.5", 0xffffffffu, 7},
        {{"vconfig", "Set_Egress_Map", "eth0.5", "0", "3"}, 3, "eth0.5", 0, 3},
        {{"vconfig", "set_name_type", "dev_plus_vid"}, 6, "", 1, 0},
        {{"vconfig", "set_flag", "eth0.5", "1", "6"}, 7, "eth0.5", 1, 6},
        {{"vconfig", "nfmark_to_priority", "eth0.5", "29"}, 10, "eth0.5", 29, 0},
        {{"vconfig", "add", "abcdefghijklmno", "1"}, 0, "abcdefghijklmno", 1, 0},
    };
    for (auto &c : cases) {
        std::vector<char *> v;
        for (const char *w : c.argv)
            v.push_back(const_cast<char *>(w));
        v.push_back(nullptr);
        vlan_request req;
        // The fill makes left-over bytes visible: the builder has to clear the record, not merely
        // set its fields.
        memset(&req, 0xAA, sizeof(req));
        // The argument count comes from c.argv, which lacks the null pointer that v ends with.
        vconfig_build_request(static_cast<int>(c.argv.size()), v.data(), &req);
        // The record is checked by offset and not by member: command at 0, device name at 4, value
        // at 28 and qos at 52.
        const auto *b = reinterpret_cast<const unsigned char *>(&req);
        EXPECT_EQ(static_cast<int32_t>(word_at(b, 0)), c.cmd) << c.argv[1];
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 4)), c.dev);
        EXPECT_EQ(word_at(b, 28), c.value) << c.argv[1];
        int16_t qos;
        memcpy(&qos, b + 52, 2);
        EXPECT_EQ(qos, c.qos) << c.argv[1];
        // Everything else is zero fill.
        for (size_t i = 4 + strlen(c.dev); i < 28; i++)
            EXPECT_EQ(b[i], 0) << i;
        for (size_t i = 32; i < 52; i++)
            EXPECT_EQ(b[i], 0) << i;
        EXPECT_EQ(b[54] | b[55], 0);
    }
}

TEST_F(NetRecordTest, VlanRejects)
{
    applet_name = "vconfig";
    vlan_request req;
    // Sixteen letters, one more than the 16-byte name field can hold with its terminator.
    auto v = args({"vconfig", "add", "abcdefghijklmnop", "1"});
    // The builder ends the process on an error, so EXPECT_EXIT runs it in a child and matches the
    // text against the child's stderr.
    EXPECT_EXIT(vconfig_build_request(4, v.data(), &req), ExitedWithCode(1), "if_name >= 16 chars");
    v = args({"vconfig", "add", "eth0", "4096"});
    EXPECT_EXIT(vconfig_build_request(4, v.data(), &req), ExitedWithCode(1), "not in 0..4095 range");
    v = args({"vconfig", "add", "eth0"});
    EXPECT_EXIT(vconfig_build_request(3, v.data(), &req), ExitedWithCode(1), "Usage");
}

TEST_F(NetRecordTest, OverlayRequests)
{
    applet_name = "smuxctl";
    smux_request req;
    memset(&req, 0xAA, sizeof(req));
    auto v = args({"smuxctl", "add", "pppoe", "eth0", "nas0"});
    // The return value is the mode word for an add. In the record "add" and "pppoe" are both 0, so
    // apart from the two names at offsets 8 and 24 the 40 bytes are zero.
    EXPECT_STREQ(smuxctl_build_request(5, v.data(), &req), "pppoe");
    unsigned char expect[40] = {};
    memcpy(expect + 8, "eth0", 4);
    memcpy(expect + 24, "nas0", 4);
    EXPECT_EQ(memcmp(&req, expect, 40), 0);

    v = args({"smuxctl", "add", "BRIDGE", "eth0", "ovl-fifteen-chr"});
    // The record is reused without a new fill, so what the previous request left must not show.
    // "BRIDGE" is accepted in capitals and becomes mode 2.
    smuxctl_build_request(5, v.data(), &req);
    EXPECT_EQ(word_at(&req, 0), 0u);
    EXPECT_EQ(word_at(&req, 4), 2u);
    EXPECT_EQ(std::string(req.overlay, 15), "ovl-fifteen-chr");
    // Fifteen characters leave just the last byte of the field for the terminator.
    EXPECT_EQ(req.overlay[15], '\0');

    // A removal takes one name, which goes to overlay while lower stays empty. The mode must be
    // back at 0 although the request before left 2 there.
    v = args({"smuxctl", "rem", "nas0"});
    EXPECT_STREQ(smuxctl_build_request(3, v.data(), &req), "rem");
    EXPECT_EQ(word_at(&req, 0), 1u);
    EXPECT_EQ(word_at(&req, 4), 0u);
    EXPECT_EQ(req.lower[0], '\0');
    EXPECT_STREQ(req.overlay, "nas0");

    // The overlay name has exactly 16 characters and is refused like an over-long VLAN device
    // name.
    v = args({"smuxctl", "add", "ipoe", "eth0", "overlay-name-16c"});
    EXPECT_EXIT(smuxctl_build_request(5, v.data(), &req), ExitedWithCode(1), "if_name >= 16 chars");
    // The mode word is absent, so the argument count is wrong for an add and the usage text
    // appears.
    v = args({"smuxctl", "add", "eth0", "nas0"});
    EXPECT_EXIT(smuxctl_build_request(4, v.data(), &req), ExitedWithCode(1), "Usage");
}

}  // namespace

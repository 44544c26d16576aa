#include "desktop/src/install/ip_text.h"

#include <gtest/gtest.h>

namespace quilban::desktop::install {
namespace {

TEST(IpText, Table) {
    struct Case {
        std::string_view text;
        std::size_t bytes;  // 0: not an IP address
    };
    Case const cases[] = {
        {"192.0.2.7", 4},
        {"0.0.0.0", 4},
        {"255.255.255.255", 4},
        {"256.1.1.1", 0},
        {"1.2.3", 0},
        {"01.2.3.4", 0},
        {"2001:db8::1", 16},
        {"::", 16},
        {"::ffff:192.0.2.1", 16},
        {"1:2:3:4:5:6:7:8", 16},
        {"[2001:db8::1]", 0},
        {"fe80::1%eth0", 0},
        {"2001:db8::/32", 0},
        {"1::2::3", 0},
        {"example.org", 0},
        {"", 0},
        {" 192.0.2.7", 0},
        {std::string_view("1.2.3.4\0x", 9), 0},
    };
    for (auto const& c : cases) {
        auto const ip = parse_ip_text(c.text);
        EXPECT_EQ(ip ? ip->size() : 0, c.bytes) << c.text;
    }
    EXPECT_EQ(*parse_ip_text("192.0.2.7"), std::string("\xc0\x00\x02\x07", 4));
    EXPECT_TRUE(is_ipv6_text("::1"));
    EXPECT_FALSE(is_ipv6_text("127.0.0.1"));
}

}  // namespace
}  // namespace quilban::desktop::install

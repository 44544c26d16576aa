#include "common/encoding.h"

#include <gtest/gtest.h>

using namespace quilban::common;

TEST(Base64, EncodesBothAlphabets) {
    std::string const bytes = "\xfb\xff\xbf";
    EXPECT_EQ(base64_encode(bytes, base64_std_raw()), "+/+/");
    EXPECT_EQ(base64_encode(bytes, base64_url_raw()), "-_-_");
    EXPECT_EQ(base64_encode("f", base64_std_padded()), "Zg==");
    EXPECT_EQ(base64_encode("fo", base64_std_raw()), "Zm8");
    EXPECT_EQ(base64_encode("", base64_std_raw()), "");
}

TEST(Base64, StrictDecoder) {
    struct Case {
        std::string in;
        Base64Options opt;
        bool ok;
        std::string want;
    } const cases[] = {
        {"", base64_url_raw(), true, ""},
        {"Zm9v", base64_url_raw(), true, "foo"},
        {"Zm8", base64_url_raw(), true, "fo"},
        {"Zg", base64_url_raw(), true, "f"},
        {"Zh", base64_url_raw(), false, ""},  // non-zero unused bits
        {"Zh", {Base64Alphabet::url, false, false, false}, true, "f"},
        {"Z", base64_url_raw(), false, ""},     // one character left in the last group
        {"Zg==", base64_url_raw(), false, ""},  // padding refused
        {"+/+/", base64_url_raw(), false, ""},  // standard alphabet refused
        {"-_-_", base64_std_raw(), false, ""},
        {"Zm\n9v", base64_url_raw(), false, ""},
        {"Zm\r\n9v", {Base64Alphabet::url, false, true, true}, true, "foo"},
        {"Zg==", base64_std_padded(), true, "f"},
        {"Zg=", base64_std_padded(), false, ""},
        {"Zg", base64_std_padded(), false, ""},
        {"Zg==Zg==", base64_std_padded(), false, ""},
    };
    for (auto const& c : cases) {
        auto const r = base64_decode(c.in, c.opt);
        ASSERT_EQ(r.bytes.has_value(), c.ok) << c.in;
        if (c.ok) EXPECT_EQ(*r.bytes, c.want) << c.in;
    }
    EXPECT_EQ(base64_decode("Zm9v!", base64_url_raw()).error_offset, 4u);
}

TEST(Hex, RoundTrip) {
    EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
    EXPECT_FALSE(hex_decode("0"));
    EXPECT_FALSE(hex_decode("zz"));
}

TEST(FormEncoding, WritesAsUrlLibrariesDo) {
    EXPECT_EQ(form_url_encode("https://[::1]:7443"), "https%3A%2F%2F%5B%3A%3A1%5D%3A7443");
    EXPECT_EQ(form_url_encode("a b*-._~"), "a+b*-._%7E");
    EXPECT_EQ(form_url_encode("\xd0\xaf"), "%D0%AF");
    EXPECT_EQ(percent_encode("a b~"), "a%20b~");
}

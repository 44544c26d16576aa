#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "node/internal/id/id.h"
#include "node/internal/secret/secret.h"

namespace quilban::node {
namespace {

TEST(ID, VersionFourLowerCase) {
    static std::regex const form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto v = id::New();
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(std::regex_match(*v, form)) << *v;
        seen.insert(*v);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Secret, NewIs32BytesURLSafe) {
    auto s = secret::New();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->size(), 43u);
    EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(secret::Validate(*s), "");
}

TEST(Secret, Validate) {
    auto enc = [](std::size_t n) { return common::base64_encode(std::string(n, '\xfb'), common::base64_url_raw()); };
    struct Case {
        std::string text;
        bool ok;
    } const cases[] = {
        {enc(32), true},
        {enc(64), true},
        {" \t" + enc(32) + "\n", true},
        {enc(32).substr(0, 20) + "\n" + enc(32).substr(20), true},  // line breaks are skipped
        {enc(31), false},
        {"", false},
        {"   ", false},
        {enc(32) + "=", false},
        {common::base64_encode(std::string(32, '\xfb'), common::base64_std_raw()), false},  // '+' and '/'
        {enc(32).substr(0, 20) + " " + enc(32).substr(20), false},
    };
    for (auto const& c : cases) EXPECT_EQ(secret::Validate(c.text).empty(), c.ok) << c.text;
    EXPECT_EQ(secret::Validate(enc(31)), "invalid secret");
}

TEST(Secret, HashIsOverTheTextAsGiven) {
    EXPECT_EQ(secret::Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(secret::Hash(" abc"), secret::Hash("abc"));
    EXPECT_EQ(secret::Hash("").size(), 64u);
}

}  // namespace
}  // namespace quilban::node

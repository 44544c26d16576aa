#include "node/internal/config/config.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace quilban::node::config {
namespace {

constexpr char const* kVars[] = {"QUILBAN_NODE_DATA_DIR", "QUILBAN_NODE_MAX_UPLOAD_BYTES", "QUILBAN_NODE_LISTEN",
                                 "QUILBAN_NODE_TLS_CERT", "QUILBAN_NODE_TLS_KEY",          "QUILBAN_NODE_PUBLIC_URL"};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto v : kVars) ::unsetenv(v);
    }
    void TearDown() override {
        for (auto v : kVars) ::unsetenv(v);
    }
};

TEST_F(ConfigTest, Defaults) {
    ::setenv("QUILBAN_NODE_TLS_CERT", "   ", 1);  // blanks only count as unset
    auto r = Load();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->Listen, ":7443");
    EXPECT_EQ(r->DataDir.front(), '/');
    EXPECT_EQ(r->DataDir.substr(r->DataDir.size() - 5), "/data");
    EXPECT_EQ(r->TLSCertFile, "");
    EXPECT_EQ(r->TLSKeyFile, "");
    EXPECT_EQ(r->PublicURL, "");
    EXPECT_EQ(r->MaxUploadBytes, 104857600);
    EXPECT_EQ(r->AccessTokenTTL, std::chrono::minutes(15));
    EXPECT_EQ(r->RefreshTokenTTL, std::chrono::hours(24 * 90));
}

TEST_F(ConfigTest, ValuesAreTrimmedAndCleaned) {
    ::setenv("QUILBAN_NODE_DATA_DIR", "  /var/lib/../lib/quilban-group//data/  ", 1);
    ::setenv("QUILBAN_NODE_LISTEN", " 127.0.0.1:8443\t", 1);
    ::setenv("QUILBAN_NODE_TLS_CERT", " /etc/c.crt ", 1);
    ::setenv("QUILBAN_NODE_TLS_KEY", "/etc/c.key", 1);
    ::setenv("QUILBAN_NODE_PUBLIC_URL", "  https://node.example:7443///  ", 1);
    auto r = Load();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->DataDir, "/var/lib/quilban-group/data");
    EXPECT_EQ(r->Listen, "127.0.0.1:8443");
    EXPECT_EQ(r->TLSCertFile, "/etc/c.crt");
    EXPECT_EQ(r->TLSKeyFile, "/etc/c.key");
    EXPECT_EQ(r->PublicURL, "https://node.example:7443");
}

TEST_F(ConfigTest, UploadLimit) {
    struct Case {
        char const* value;
        bool ok;
        std::int64_t want;
    } const cases[] = {
        {"1048576", true, 1048576},
        {" +1048576 ", true, 1048576},
        {"9223372036854775807", true, INT64_MAX},
        {"1048575", false, 0},
        {"-5", false, 0},
        {"9223372036854775808", false, 0},
        {"1e9", false, 0},
        {"1_048_576", false, 0},
        {"0x100000", false, 0},
        {"abc", false, 0},
        {"+", false, 0},
    };
    for (auto const& c : cases) {
        ::setenv("QUILBAN_NODE_MAX_UPLOAD_BYTES", c.value, 1);
        auto r = Load();
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << c.value;
            EXPECT_EQ(r->MaxUploadBytes, c.want) << c.value;
        } else {
            ASSERT_FALSE(r.has_value()) << c.value;
            EXPECT_EQ(r.error(), "invalid QUILBAN_NODE_MAX_UPLOAD_BYTES") << c.value;
        }
    }
}

TEST(CleanPath, GoRules) {
    struct Case {
        char const* in;
        char const* want;
    } const cases[] = {
        {"", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"/../a", "/a"},
        {"a/../..", ".."},
        {"../../x", "../../x"},
        {"/a/./b/../c", "/a/c"},
        {"./", "."},
    };
    for (auto const& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quilban::node::config

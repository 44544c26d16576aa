// The deployment token's text form and strict JSON reading.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "node/cmd/quilban-group-node/cli.h"

namespace quilban::node::cmd {
namespace {

std::string enc(std::string_view json) { return common::base64_encode(json, common::base64_url_raw()); }

constexpr char kSecret[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string validJSON() {
    return std::string(
               R"({"v":1,"group_id":"g-1","title":"Book club","owner":{"display_name":"Ada","username":"ada","avatar_url":"https://a/x.png"},"secret":")") +
           kSecret + R"("})";
}

TEST(DeploymentToken, Accepted) {
    std::string const good = enc(validJSON());
    struct Case {
        char const* name;
        std::string text;
    } const cases[] = {
        {"plain", good},
        {"blank lines around", "\n\n  " + good + " \r\n\t"},
        {"line breaks inside", good.substr(0, 10) + "\r\n" + good.substr(10, 30) + "\n" + good.substr(40)},
        {"bytes after the object", enc(validJSON() + "} not json at all")},
        {"second object after it", enc(validJSON() + R"({"v":2})")},
        {"keys in other letter case",
         enc(std::string(
                 R"({"V":1,"Group_ID":"g-1","TITLE":"Book club","Owner":{"Display_Name":"Ada","USERNAME":"ada","avatar_URL":"https://a/x.png"},"Secret":")") +
             kSecret + R"("})")},
    };
    for (auto const& c : cases) {
        auto t = decodeDeploymentToken(c.text);
        ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error();
        EXPECT_EQ(t->Version, 1) << c.name;
        EXPECT_EQ(t->GroupID, "g-1") << c.name;
        EXPECT_EQ(t->Title, "Book club") << c.name;
        EXPECT_EQ(t->Owner.DisplayName, "Ada") << c.name;
        EXPECT_EQ(t->Owner.Username, "ada") << c.name;
        EXPECT_EQ(t->Owner.AvatarURL, "https://a/x.png") << c.name;
        EXPECT_EQ(t->Secret, kSecret) << c.name;
    }
}

TEST(DeploymentToken, MissingAndNullLeaveFieldsEmpty) {
    auto t = decodeDeploymentToken(enc(R"({"v":null,"title":null,"owner":null})"));
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->Version, 0);
    EXPECT_EQ(t->GroupID, "");
    EXPECT_EQ(t->Owner.DisplayName, "");
    // A version of 2 or a blank title is read; the store refuses it.
    t = decodeDeploymentToken(enc(R"({"v":2,"title":"  "})"));
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->Version, 2);
}

TEST(DeploymentToken, Refused) {
    std::string const good = enc(validJSON());
    std::string const std64 = common::base64_encode(R"({"title":"??>"})", common::base64_std_raw());  // has '/'
    struct Case {
        char const* name;
        std::string text;
        std::string want;
    } const cases[] = {
        {"padding", common::base64_encode(R"({"v":1})", {common::Base64Alphabet::url, true}),
         "decode deployment token: illegal base64 data at input byte 10"},
        {"padding inside", good.substr(0, 8) + "=" + good.substr(8),
         "decode deployment token: illegal base64 data at input byte 8"},
        {"plus", "e30+", "decode deployment token: illegal base64 data at input byte 3"},
        {"slash", std64,
         "decode deployment token: illegal base64 data at input byte " + std::to_string(std64.find('/'))},
        {"a lone last character", "e30AA", "decode deployment token: illegal base64 data at input byte 4"},
        {"extra key", enc(R"({"v":1,"extra":true})"), R"(parse deployment token: json: unknown field "extra")"},
        {"extra owner key", enc(R"({"owner":{"display_name":"A","email":"a@b"}})"),
         R"(parse deployment token: json: unknown field "email")"},
        {"v as string", enc(R"({"v":"1"})"),
         "parse deployment token: json: cannot unmarshal string into Go struct field DeploymentToken.v of type int"},
        {"v with fraction", enc(R"({"v":1.0})"),
         "parse deployment token: json: cannot unmarshal number 1.0 into Go struct field DeploymentToken.v of type "
         "int"},
        {"v with exponent", enc(R"({"v":1e0})"),
         "parse deployment token: json: cannot unmarshal number 1e0 into Go struct field DeploymentToken.v of type "
         "int"},
        {"v too large", enc(R"({"v":9223372036854775808})"),
         "parse deployment token: json: cannot unmarshal number 9223372036854775808 into Go struct field "
         "DeploymentToken.v of type int"},
        {"title as number", enc(R"({"title":5})"),
         "parse deployment token: json: cannot unmarshal number into Go struct field DeploymentToken.title of type "
         "string"},
        {"owner as string", enc(R"({"owner":"Ada"})"),
         "parse deployment token: json: cannot unmarshal string into Go struct field DeploymentToken.owner of type "
         "model.OwnerProfile"},
        {"display name as object", enc(R"({"owner":{"display_name":{}}})"),
         "parse deployment token: json: cannot unmarshal object into Go struct field OwnerProfile.owner.display_name "
         "of type string"},
        {"array", enc("[]"),
         "parse deployment token: json: cannot unmarshal array into Go value of type model.DeploymentToken"},
        {"first error wins", enc(R"({"zzz":1,"v":"x"})"), R"(parse deployment token: json: unknown field "zzz")"},
        {"not JSON", enc("hello"), "parse deployment token: invalid character 'h' looking for beginning of value"},
        {"cut short", enc(R"({"v":1,"title":"B)"), "parse deployment token: unexpected EOF"},
        {"only blanks inside", enc("   "), "parse deployment token: EOF"},
    };
    for (auto const& c : cases) {
        auto t = decodeDeploymentToken(c.text);
        ASSERT_FALSE(t.has_value()) << c.name;
        EXPECT_EQ(t.error(), c.want) << c.name;
    }
}

}  // namespace
}  // namespace quilban::node::cmd

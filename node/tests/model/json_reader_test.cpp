#include "node/internal/model/json_reader.h"

#include <gtest/gtest.h>

namespace quilban::node::model {
namespace {

TEST(JSONReader, FirstValueOnly) {
    struct Case {
        std::string in;
        bool ok;
        std::string errOrRest;  // the error text, or what follows the value
    } const cases[] = {
        {R"( {"a":1} trailing garbage)", true, " trailing garbage"},
        {R"({"a":1}{"b":2})", true, R"({"b":2})"},
        {"", false, "EOF"},
        {" \n\t\r ", false, "EOF"},
        {R"({"a":)", false, "unexpected EOF"},
        {R"({"a":"x)", false, "unexpected EOF"},
        {"x", false, "invalid character 'x' looking for beginning of value"},
        {R"({a:1})", false, "invalid character 'a' looking for beginning of object key string"},
        {R"({"a" 1})", false, "invalid character '1' after object key"},
        {R"({"a":1 "b":2})", false, "invalid character '\"' after object key:value pair"},
        {R"([1 2])", false, "invalid character '2' after array element"},
        {"[1,]", false, "invalid character ']' looking for beginning of value"},
        {"\"a\nb\"", false, "invalid character '\\n' in string literal"},
        {R"("\q")", false, "invalid character 'q' in string escape code"},
        {R"("\u12x4")", false, "invalid character 'x' in \\u hexadecimal character escape"},
        {"-x", false, "invalid character 'x' in numeric literal"},
        {"1.x", false, "invalid character 'x' after decimal point in numeric literal"},
        {"1ex", false, "invalid character 'x' in exponent of numeric literal"},
        {"tru", false, "unexpected EOF"},
        {"trux", false, "invalid character 'x' in literal true (expecting 'e')"},
        {"nul1", false, "invalid character '1' in literal null (expecting 'l')"},
        {"'a'", false, "invalid character '\\'' looking for beginning of value"},
        {"\x01", false, "invalid character '\\x01' looking for beginning of value"},
        {"\xc3\xa9", false, "invalid character '\xc3\x83' looking for beginning of value"},
        {std::string(10001, '['), false, "exceeded max depth"},
    };
    for (auto const& c : cases) {
        JSONValue v;
        std::size_t end = 0;
        std::string err;
        bool const ok = ReadFirstValue(c.in, v, end, err);
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(ok ? c.in.substr(end) : err, c.errOrRest) << c.in;
    }
}

TEST(JSONReader, DeepButAllowedNesting) {
    std::string in = std::string(10000, '[') + std::string(10000, ']');
    JSONValue v;
    std::size_t end = 0;
    std::string err;
    EXPECT_TRUE(ReadFirstValue(in, v, end, err)) << err;
}

TEST(JSONReader, Strings) {
    struct Case {
        std::string in;
        std::string want;
    } const cases[] = {
        {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u65e5")", "é日"},
        {R"("\ud83d\ude00")", "\U0001F600"},
        {R"("\ud83d x")", "\xef\xbf\xbd x"},  // a lone high surrogate
        {R"("\ude00")", "\xef\xbf\xbd"},      // a lone low surrogate
        {R"("\ud83d\u0041")",
         "\xef\xbf\xbd"
         "A"},                         // high surrogate, then not a low one
        {"\"\xff\"", "\xef\xbf\xbd"},  // invalid UTF-8 replaced
    };
    for (auto const& c : cases) {
        JSONValue v;
        std::size_t end = 0;
        std::string err;
        ASSERT_TRUE(ReadFirstValue(c.in, v, end, err)) << c.in << ": " << err;
        EXPECT_EQ(v.text, c.want) << c.in;
    }
}

TEST(JSONReader, KeyMatching) {
    EXPECT_TRUE(KeyMatches("group_id", "group_id"));
    EXPECT_TRUE(KeyMatches("GROUP_ID", "group_id"));
    EXPECT_TRUE(KeyMatches("Group_Id", "group_id"));
    EXPECT_TRUE(KeyMatches("\u017fecret", "secret"));  // long s folds to s
    EXPECT_FALSE(KeyMatches("groupid", "group_id"));
    EXPECT_FALSE(KeyMatches("group_id ", "group_id"));
}

TEST(JSONReader, GoQuote) {
    EXPECT_EQ(GoQuote("a\"b\\c\n"), R"("a\"b\\c\n")");
    EXPECT_EQ(GoQuote(std::string("\x00\xff", 2)), R"("\x00\xff")");
    EXPECT_EQ(GoQuote("é"), "\"é\"");
}

}  // namespace
}  // namespace quilban::node::model

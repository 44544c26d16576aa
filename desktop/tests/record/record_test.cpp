#include "desktop/src/record/record.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using namespace quilban::desktop::record;
namespace json = boost::json;

TEST(Record, ReaderMessages) {
    struct Case {
        char const* json;
        std::string want;
    } const cases[] = {
        {"null", "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected a string"},
        {"5", "invalid type: integer `5`, expected a string"},
        {"-5", "invalid type: integer `-5`, expected a string"},
        {"1.5", "invalid type: floating point `1.5`, expected a string"},
        {"2.0", "invalid type: floating point `2.0`, expected a string"},
        {"[1]", "invalid type: sequence, expected a string"},
        {"{}", "invalid type: map, expected a string"},
    };
    for (auto const& c : cases) EXPECT_EQ(read_string(json::parse(c.json)).error, c.want) << c.json;
    EXPECT_EQ(read_u16(json::parse("65536")).error, "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(read_u16(json::parse("-1")).error, "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(read_u16(json::parse("\"22\"")).error, "invalid type: string \"22\", expected u16");
    EXPECT_EQ(*read_u16(json::parse("65535")).value, 65535);
    EXPECT_FALSE(read_optional_string(json::parse("null")).value);
    EXPECT_TRUE(read_optional_string(json::parse("null")).error.empty());
}

TEST(Record, CompactWriter) {
    auto const s = ObjectWriter()
                       .field("b", true)
                       .field("a", "q\"\\\n\x01\xd0\xaf")
                       .field("n", 7)
                       .field_json("u", json::parse(R"({"z":1,"a":[null,"x"]})"))
                       .field_null("x")
                       .finish();
    EXPECT_EQ(
        s, "{\"b\":true,\"a\":\"q\\\"\\\\\\n\\u0001\xd0\xaf\",\"n\":7,\"u\":{\"z\":1,\"a\":[null,\"x\"]},\"x\":null}");
}

#pragma once
// The desktop program's JSON record conventions, shared by every command record: the compact
// writer (keys in the order the caller writes them) and the reader's messages, worded as the
// page has always seen them ("invalid type: string \"x\", expected u16", "missing field `host`").
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilban::desktop::record {

// How a reader message names a JSON value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_value(boost::json::value const& v);

std::string invalid_type(boost::json::value const& v, std::string_view expected);
std::string invalid_value(boost::json::value const& v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view field);

// Readers of one field value; each gives the value or the reader's message.
struct Text {
    std::optional<std::string> value;
    std::string error;
};
Text read_string(boost::json::value const& v);           // expected "a string"; null refused
Text read_optional_string(boost::json::value const& v);  // null gives no value and no error
struct Port {
    std::optional<std::uint16_t> value;
    std::string error;
};
Port read_u16(boost::json::value const& v);  // 0..65535; else invalid value / type "u16"

// Compact JSON writer: appends to out. Strings are escaped as serde_json does: '"', '\\', and
// control characters (\b \f \n \r \t, others \u00XX); everything else, non-ASCII included, as is.
void write_string(std::string& out, std::string_view s);
// Writes any JSON value compactly, object members in their stored order.
void write_value(std::string& out, boost::json::value const& v);
std::string to_json(boost::json::value const& v);

// Builds one compact JSON object member by member, in the order written.
class ObjectWriter {
public:
    ObjectWriter& field(std::string_view key, std::string_view text);
    ObjectWriter& field(std::string_view key, char const* text) { return field(key, std::string_view(text)); }
    ObjectWriter& field(std::string_view key, bool b);
    ObjectWriter& field(std::string_view key, std::uint64_t n);
    ObjectWriter& field(std::string_view key, int n) { return field(key, static_cast<std::uint64_t>(n)); }
    ObjectWriter& field_json(std::string_view key, boost::json::value const& v);
    ObjectWriter& field_null(std::string_view key);
    std::string finish();

private:
    void key(std::string_view k);
    std::string out_ = "{";
};

}  // namespace quilban::desktop::record

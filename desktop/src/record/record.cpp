#include "desktop/src/record/record.h"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>

namespace quilban::desktop::record {
namespace json = boost::json;

namespace {

// Rust's Debug form of a string, as the reader's messages quote it.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static constexpr char d[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 16) out += d[c >> 4];
                out += d[c & 15];
                out += '}';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string format_double(double d) {
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
        return std::string(buf, r.ptr) + ".0";
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string describe_value(json::value const& v) {
    switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
    case json::kind::double_: return "floating point `" + format_double(v.get_double()) + "`";
    case json::kind::string: return "string " + debug_quote(v.get_string());
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type(json::value const& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}

std::string invalid_value(json::value const& v, std::string_view expected) {
    return "invalid value: " + describe_value(v) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

Text read_string(json::value const& v) {
    if (v.is_string()) return {std::string(v.get_string()), {}};
    return {std::nullopt, invalid_type(v, "a string")};
}

Text read_optional_string(json::value const& v) {
    if (v.is_null()) return {std::nullopt, {}};
    return read_string(v);
}

Port read_u16(json::value const& v) {
    if (v.is_uint64()) {
        if (v.get_uint64() <= 65535) return {static_cast<std::uint16_t>(v.get_uint64()), {}};
        return {std::nullopt, invalid_value(v, "u16")};
    }
    if (v.is_int64()) {
        auto const n = v.get_int64();
        if (n >= 0 && n <= 65535) return {static_cast<std::uint16_t>(n), {}};
        return {std::nullopt, invalid_value(v, "u16")};
    }
    return {std::nullopt, invalid_type(v, "u16")};
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char d[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += d[c >> 4];
                out += d[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void write_value(std::string& out, json::value const& v) {
    switch (v.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out += std::to_string(v.get_int64()); return;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case json::kind::double_: out += json::serialize(v); return;
    case json::kind::string: write_string(out, v.get_string()); return;
    case json::kind::array: {
        out += '[';
        bool first = true;
        for (auto const& e : v.get_array()) {
            if (!first) out += ',';
            first = false;
            write_value(out, e);
        }
        out += ']';
        return;
    }
    case json::kind::object: {
        out += '{';
        bool first = true;
        for (auto const& m : v.get_object()) {
            if (!first) out += ',';
            first = false;
            write_string(out, m.key());
            out += ':';
            write_value(out, m.value());
        }
        out += '}';
        return;
    }
    }
}

std::string to_json(json::value const& v) {
    std::string out;
    write_value(out, v);
    return out;
}

void ObjectWriter::key(std::string_view k) {
    if (out_.size() > 1) out_ += ',';
    write_string(out_, k);
    out_ += ':';
}

ObjectWriter& ObjectWriter::field(std::string_view k, std::string_view text) {
    key(k);
    write_string(out_, text);
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, bool b) {
    key(k);
    out_ += b ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, std::uint64_t n) {
    key(k);
    out_ += std::to_string(n);
    return *this;
}

ObjectWriter& ObjectWriter::field_json(std::string_view k, json::value const& v) {
    key(k);
    write_value(out_, v);
    return *this;
}

ObjectWriter& ObjectWriter::field_null(std::string_view k) {
    key(k);
    out_ += "null";
    return *this;
}

std::string ObjectWriter::finish() {
    out_ += '}';
    return std::move(out_);
}

}  // namespace quilban::desktop::record

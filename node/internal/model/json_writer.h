#pragma once
// The node's own compact JSON writer. Every answer body, WebSocket frame and the provisioning line
// goes through it, so the escaping is the same everywhere: quote, backslash and control characters
// escaped; "<", ">" and "&" as \u003c, \u003e and \u0026 (so a body can never be read as HTML);
// U+2028 and U+2029 escaped (JavaScript line terminators); each invalid UTF-8 byte written as
// \ufffd. Times are RFC 3339 in UTC with the fraction trimmed of trailing zeros.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilban::node::model {

// An instant in UTC with nanosecond precision (the range of a signed 64-bit nanosecond count).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time as records carry it.
inline Time TimeNow() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Appends s as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// "2026-01-02T15:04:05.12Z": as many fraction digits as needed up to nine, none for whole seconds.
std::string FormatTime(Time t);

// Builds one compact JSON text. Keys and values are written in call order; commas are placed by
// the writer. It does not check that calls are balanced: that is the caller's structure.
class JSONWriter {
public:
    JSONWriter& BeginObject();
    JSONWriter& EndObject();
    JSONWriter& BeginArray();
    JSONWriter& EndArray();
    JSONWriter& Key(std::string_view key);
    JSONWriter& String(std::string_view s);
    JSONWriter& Int(std::int64_t v);
    JSONWriter& Bool(bool v);
    JSONWriter& Null();
    JSONWriter& TimeValue(Time t);
    // An already encoded JSON value, written unchanged (for payloads encoded elsewhere).
    JSONWriter& Raw(std::string_view json);

    // Key and value in one call; the *IfNotEmpty forms leave out the key of an empty text.
    JSONWriter& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
    JSONWriter& FieldIfNotEmpty(std::string_view key, std::string_view s) { return s.empty() ? *this : Field(key, s); }

    // Makes room for n more bytes of output at once (the writer otherwise grows as it writes).
    JSONWriter& Reserve(std::size_t n);

    // How many bytes have been written.
    std::size_t Size() const { return len_; }
    // The text so far; valid until the next write.
    std::string const& str() const;
    std::string Take();

private:
    // Room for n more bytes after the text, written through the pointer and then counted by
    // wrote(end): one size check for a whole piece of output instead of one per byte.
    char* room(std::size_t n);
    void wrote(char const* end) { len_ = static_cast<std::size_t>(end - out_.data()); }
    // Whether the value about to be written needs a comma before it; marks its container as no
    // longer empty.
    bool commaDue();
    // Room for a value of at most n bytes and its comma; returns where the value goes.
    char* beginValue(std::size_t n);

    // The text is the first len_ bytes; the rest is room not yet written, trimmed off when the
    // text is read.
    mutable std::string out_;
    std::size_t len_ = 0;
    // One byte per open object or array, non-zero while it has no element yet. A string rather
    // than a vector: the usual few levels fit in its own storage, so a writer allocates nothing
    // for them.
    std::string first_;
    bool afterKey_ = false;
};

}  // namespace quilban::node::model

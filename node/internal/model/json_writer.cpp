#include "node/internal/model/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "common/text.h"

namespace quilban::node::model {
namespace {

// The bytes that end a run of text copied unchanged: the ones escaped, and every byte of a
// multi-byte (or invalid) sequence, which is checked on its own. One table look-up per byte keeps
// the common case, plain ASCII, to a single test.
constexpr std::array<bool, 256> kStopsRun = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) {
        t[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
    }
    return t;
}();

// Makes room for n more bytes at the end of out and returns where they begin: one size check
// for a piece of output written byte by byte, in place of one per byte.
char* grow(std::string& out, std::size_t n) {
    std::size_t const at = out.size();
    out.append(n, '\0');
    return out.data() + at;
}

// Writes v as exactly n decimal digits ending just before end; returns where they begin.
char* putDigits(char* end, unsigned long long v, int n) {
    while (n-- > 0) {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return end;
}

// Appends t as FormatTime writes it, between quotes when quoted. Works on the nanosecond count
// itself, so that every instant of the range is written, also the first few hours of its first
// day, whose midnight lies below the smallest count.
void appendTime(std::string& out, Time t, bool quoted) {
    using namespace std::chrono;
    constexpr long long kNanosPerSecond = 1'000'000'000;
    constexpr long long kSecondsPerDay = 86'400;
    long long const count = t.time_since_epoch().count();
    long long secs = count / kNanosPerSecond;
    long long nanos = count % kNanosPerSecond;
    if (nanos < 0) {  // floor towards the past, as a calendar counts
        nanos += kNanosPerSecond;
        --secs;
    }
    long long dayNumber = secs / kSecondsPerDay;
    long long daySecs = secs % kSecondsPerDay;
    if (daySecs < 0) {
        daySecs += kSecondsPerDay;
        --dayNumber;
    }
    year_month_day const ymd{sys_days{days{dayNumber}}};
    // The range of the count (years 1677 to 2262) always has four year digits.
    char buf[40];
    char* b = buf;
    if (quoted) *b++ = '"';
    putDigits(b + 4, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    b[4] = '-';
    putDigits(b + 7, static_cast<unsigned>(ymd.month()), 2);
    b[7] = '-';
    putDigits(b + 10, static_cast<unsigned>(ymd.day()), 2);
    b[10] = 'T';
    putDigits(b + 13, static_cast<unsigned long long>(daySecs / 3600), 2);
    b[13] = ':';
    putDigits(b + 16, static_cast<unsigned long long>(daySecs / 60 % 60), 2);
    b[16] = ':';
    putDigits(b + 19, static_cast<unsigned long long>(daySecs % 60), 2);
    char* p = b + 19;
    if (nanos != 0) {
        *p++ = '.';
        if (nanos % 1'000'000 == 0) {  // stored times have whole milliseconds
            p = putDigits(p + 3, static_cast<unsigned long long>(nanos / 1'000'000), 3) + 3;
        } else {
            p = putDigits(p + 9, static_cast<unsigned long long>(nanos), 9) + 9;
        }
        while (p[-1] == '0') --p;  // a non-zero fraction keeps at least one digit
    }
    *p++ = 'Z';
    if (quoted) *p++ = '"';
    out.append(buf, static_cast<std::size_t>(p - buf));
}

// Appends s as a quoted JSON string between the punctuation before and after it (a comma, a
// colon or nothing).
void appendQuoted(std::string& out, std::string_view before, std::string_view s, std::string_view after) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < s.size() && !kStopsRun[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) {
        // Nothing to escape, the usual case: the whole piece in one step.
        char* p = grow(out, before.size() + s.size() + after.size() + 2);
        for (char c : before) *p++ = c;
        *p++ = '"';
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p += s.size();
        *p++ = '"';
        for (char c : after) *p++ = c;
        return;
    }
    out += before;
    out += '"';
    out.append(s.data(), i);
    while (i < s.size()) {
        // Most text needs no escaping: copy each run of such bytes at once.
        std::size_t run = i;
        while (run < s.size() && !kStopsRun[static_cast<unsigned char>(s[run])]) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        auto const c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        auto const step = common::decode_utf8(s, i);
        if (!step.ok) {
            out += "\\ufffd";  // one replacement per invalid byte
            ++i;
            continue;
        }
        if (step.cp == 0x2028 || step.cp == 0x2029) {
            out += step.cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, step.len));
        }
        i += step.len;
    }
    out += '"';
    out += after;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { appendQuoted(out, {}, s, {}); }

std::string FormatTime(Time t) {
    std::string out;
    appendTime(out, t, false);
    return out;
}

bool JSONWriter::commaDue() {
    if (afterKey_) {
        afterKey_ = false;
        return false;
    }
    if (first_.empty()) return false;
    bool const due = first_.back() == 0;
    first_.back() = 0;
    return due;
}

void JSONWriter::beforeValue() {
    if (commaDue()) out_ += ',';
}

JSONWriter& JSONWriter::BeginObject() {
    beforeValue();
    out_ += '{';
    first_.push_back(1);
    return *this;
}

JSONWriter& JSONWriter::EndObject() {
    out_ += '}';
    first_.pop_back();
    return *this;
}

JSONWriter& JSONWriter::BeginArray() {
    beforeValue();
    out_ += '[';
    first_.push_back(1);
    return *this;
}

JSONWriter& JSONWriter::EndArray() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
    appendQuoted(out_, commaDue() ? "," : "", key, ":");
    afterKey_ = true;
    return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
    appendQuoted(out_, commaDue() ? "," : "", s, {});
    return *this;
}

JSONWriter& JSONWriter::Int(std::int64_t v) {
    beforeValue();
    char buf[24];
    auto const r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
    return *this;
}

JSONWriter& JSONWriter::Null() {
    beforeValue();
    out_ += "null";
    return *this;
}

JSONWriter& JSONWriter::TimeValue(Time t) {
    beforeValue();
    // A time's text has nothing to escape: it is written between the quotes as it is.
    appendTime(out_, t, true);
    return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
    beforeValue();
    out_ += json;
    return *this;
}

}  // namespace quilban::node::model

#include "node/internal/model/json_writer.h"

#include <array>
#include <charconv>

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

// Writes v as exactly n decimal digits ending just before end; returns where they begin.
char* putDigits(char* end, unsigned long long v, int n) {
    while (n-- > 0) {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return end;
}

// Appends t as FormatTime writes it. Works on the nanosecond count itself, so that every instant
// of the range is written, also the first few hours of its first day, whose midnight lies below
// the smallest count.
void appendTime(std::string& out, Time t) {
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
    char buf[32];
    putDigits(buf + 4, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    buf[4] = '-';
    putDigits(buf + 7, static_cast<unsigned>(ymd.month()), 2);
    buf[7] = '-';
    putDigits(buf + 10, static_cast<unsigned>(ymd.day()), 2);
    buf[10] = 'T';
    putDigits(buf + 13, static_cast<unsigned long long>(daySecs / 3600), 2);
    buf[13] = ':';
    putDigits(buf + 16, static_cast<unsigned long long>(daySecs / 60 % 60), 2);
    buf[16] = ':';
    putDigits(buf + 19, static_cast<unsigned long long>(daySecs % 60), 2);
    char* p = buf + 19;
    if (nanos != 0) {
        *p++ = '.';
        p = putDigits(p + 9, static_cast<unsigned long long>(nanos), 9) + 9;
        while (p[-1] == '0') --p;  // a non-zero fraction keeps at least one digit
    }
    *p++ = 'Z';
    out.append(buf, static_cast<std::size_t>(p - buf));
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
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
}

std::string FormatTime(Time t) {
    std::string out;
    appendTime(out, t);
    return out;
}

void JSONWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (first_.back() == 0) out_ += ',';
        first_.back() = 0;
    }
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
    beforeValue();
    AppendJSONString(out_, key);
    out_ += ':';
    afterKey_ = true;
    return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
    beforeValue();
    AppendJSONString(out_, s);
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
    out_ += '"';
    appendTime(out_, t);
    out_ += '"';
    return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
    beforeValue();
    out_ += json;
    return *this;
}

}  // namespace quilban::node::model

#include "node/internal/model/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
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

// Whether any of the eight bytes of w stops a run (kStopsRun), tested on all eight at once: a
// byte of 0x80 or above, one below 0x20, or one equal to a character that is escaped. Each test
// is the classic one for "some byte below n", whose answer for the word as a whole is exact.
bool anyStopsRun(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto zeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x; };
    std::uint64_t const hits = w | ((w - 0x20 * kOnes) & ~w) | zeroByte(w ^ ('"' * kOnes)) |
                               zeroByte(w ^ ('\\' * kOnes)) | zeroByte(w ^ ('<' * kOnes)) |
                               zeroByte(w ^ ('>' * kOnes)) | zeroByte(w ^ ('&' * kOnes));
    return (hits & kHighs) != 0;
}

// The end of the run of bytes copied unchanged that starts at s[i].
std::size_t runEnd(std::string_view s, std::size_t i) {
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
        std::memcpy(&w, s.data() + i, 8);
        if (anyStopsRun(w)) break;
    }
    while (i < s.size() && !kStopsRun[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

// The most one input byte becomes: "\u003c" for "<", "\ufffd" for an invalid byte (U+2028's
// three bytes become six).
constexpr std::size_t kMaxEscapedPerByte = 6;

// The room a quoted string may take: its escaped bytes and the two quotes.
constexpr std::size_t quotedBound(std::string_view s) { return kMaxEscapedPerByte * s.size() + 2; }

// The longest time text with its quotes: "1677-09-21T00:12:43.145224192Z".
constexpr std::size_t kTimeBound = 32;

template <std::size_t N>
char* put(char* p, char const (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// Writes s at p as a quoted JSON string; p has room for quotedBound(s). Returns the end.
char* putQuoted(char* p, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Most text needs no escaping: copy each run of such bytes at once.
        std::size_t const run = runEnd(s, i);
        if (run > i) {
            std::memcpy(p, s.data() + i, run - i);
            p += run - i;
            i = run;
            continue;
        }
        auto const c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': p = put(p, "\\\""); break;
            case '\\': p = put(p, "\\\\"); break;
            case '\b': p = put(p, "\\b"); break;
            case '\f': p = put(p, "\\f"); break;
            case '\n': p = put(p, "\\n"); break;
            case '\r': p = put(p, "\\r"); break;
            case '\t': p = put(p, "\\t"); break;
            default:  // the other control characters, "<", ">" and "&"
                p = put(p, "\\u00");
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 15];
            }
            ++i;
            continue;
        }
        auto const step = common::decode_utf8(s, i);
        if (!step.ok) {
            p = put(p, "\\ufffd");  // one replacement per invalid byte
            ++i;
            continue;
        }
        if (step.cp == 0x2028 || step.cp == 0x2029) {
            p = step.cp == 0x2028 ? put(p, "\\u2028") : put(p, "\\u2029");
        } else {
            std::memcpy(p, s.data() + i, step.len);
            p += step.len;
        }
        i += step.len;
    }
    *p++ = '"';
    return p;
}

// Writes v as exactly n decimal digits ending just before end; returns where they begin.
char* putDigits(char* end, unsigned long long v, int n) {
    while (n-- > 0) {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return end;
}

// "2026-01-02T15:04:05" of the second secs after the Unix epoch, at p (19 bytes).
void putSecond(char* p, long long secs) {
    using namespace std::chrono;
    constexpr long long kSecondsPerDay = 86'400;
    long long dayNumber = secs / kSecondsPerDay;
    long long daySecs = secs % kSecondsPerDay;
    if (daySecs < 0) {
        daySecs += kSecondsPerDay;
        --dayNumber;
    }
    year_month_day const ymd{sys_days{days{dayNumber}}};
    // The range of the count (years 1677 to 2262) always has four year digits.
    putDigits(p + 4, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    p[4] = '-';
    putDigits(p + 7, static_cast<unsigned>(ymd.month()), 2);
    p[7] = '-';
    putDigits(p + 10, static_cast<unsigned>(ymd.day()), 2);
    p[10] = 'T';
    putDigits(p + 13, static_cast<unsigned long long>(daySecs / 3600), 2);
    p[13] = ':';
    putDigits(p + 16, static_cast<unsigned long long>(daySecs / 60 % 60), 2);
    p[16] = ':';
    putDigits(p + 19, static_cast<unsigned long long>(daySecs % 60), 2);
}

// The texts of the two seconds last written on this thread. The times of one answer mostly
// share a second or two (a page's messages in one, their sender's joining in another), and the
// calendar is the costly part of a time.
struct RecentSeconds {
    struct Entry {
        long long secs = LLONG_MIN;
        char text[19] = {};
    };
    Entry entries[2];
    int lastUsed = 0;

    char const* text(long long secs) {
        for (int i : {lastUsed, 1 - lastUsed}) {
            if (entries[i].secs == secs) {
                lastUsed = i;
                return entries[i].text;
            }
        }
        lastUsed = 1 - lastUsed;  // the one used less recently
        Entry& e = entries[lastUsed];
        putSecond(e.text, secs);
        e.secs = secs;
        return e.text;
    }
};
thread_local RecentSeconds tlsRecentSeconds;

// Writes t at p as FormatTime writes it, between quotes when quoted; p has room for kTimeBound.
// Works on the nanosecond count itself, so that every instant of the range is written, also the
// first few hours of its first day, whose midnight lies below the smallest count.
char* putTime(char* p, Time t, bool quoted) {
    constexpr long long kNanosPerSecond = 1'000'000'000;
    long long const count = t.time_since_epoch().count();
    long long secs = count / kNanosPerSecond;
    long long nanos = count % kNanosPerSecond;
    if (nanos < 0) {  // floor towards the past, as a calendar counts
        nanos += kNanosPerSecond;
        --secs;
    }
    if (quoted) *p++ = '"';
    constexpr std::size_t kSecondText = sizeof RecentSeconds::Entry::text;
    std::memcpy(p, tlsRecentSeconds.text(secs), kSecondText);
    p += kSecondText;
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
    return p;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
    std::size_t const at = out.size();
    out.resize(at + quotedBound(s));
    char* const end = putQuoted(out.data() + at, s);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string FormatTime(Time t) {
    char buf[kTimeBound];
    return std::string(buf, putTime(buf, t, false));
}

JSONWriter& JSONWriter::Reserve(std::size_t n) {
    if (out_.size() < len_ + n) out_.resize(len_ + n);
    return *this;
}

std::string const& JSONWriter::str() const {
    out_.resize(len_);
    return out_;
}

std::string JSONWriter::Take() {
    out_.resize(len_);
    std::string text = std::move(out_);
    out_.clear();
    len_ = 0;
    return text;
}

char* JSONWriter::room(std::size_t n) {
    // Grown by doubling, so that a long text costs few reallocations; the bytes beyond len_
    // are trimmed off when the text is read.
    if (out_.size() - len_ < n) out_.resize(std::max(out_.size() * 2, len_ + n));
    return out_.data() + len_;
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

char* JSONWriter::beginValue(std::size_t n) {
    char* p = room(n + 1);
    if (commaDue()) *p++ = ',';
    return p;
}

JSONWriter& JSONWriter::BeginObject() {
    char* p = beginValue(1);
    *p++ = '{';
    wrote(p);
    first_.push_back(1);
    return *this;
}

JSONWriter& JSONWriter::EndObject() {
    *room(1) = '}';
    ++len_;
    first_.pop_back();
    return *this;
}

JSONWriter& JSONWriter::BeginArray() {
    char* p = beginValue(1);
    *p++ = '[';
    wrote(p);
    first_.push_back(1);
    return *this;
}

JSONWriter& JSONWriter::EndArray() {
    *room(1) = ']';
    ++len_;
    first_.pop_back();
    return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
    char* p = beginValue(quotedBound(key) + 1);
    p = putQuoted(p, key);
    *p++ = ':';
    wrote(p);
    afterKey_ = true;
    return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
    wrote(putQuoted(beginValue(quotedBound(s)), s));
    return *this;
}

JSONWriter& JSONWriter::Int(std::int64_t v) {
    constexpr std::size_t kDigits = 20;  // "-9223372036854775808"
    char* p = beginValue(kDigits);
    wrote(std::to_chars(p, p + kDigits, v).ptr);
    return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
    char* p = beginValue(5);
    wrote(v ? put(p, "true") : put(p, "false"));
    return *this;
}

JSONWriter& JSONWriter::Null() {
    wrote(put(beginValue(4), "null"));
    return *this;
}

JSONWriter& JSONWriter::TimeValue(Time t) {
    // A time's text has nothing to escape: it is written between the quotes as it is.
    wrote(putTime(beginValue(kTimeBound), t, true));
    return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
    char* p = beginValue(json.size());
    if (!json.empty()) std::memcpy(p, json.data(), json.size());
    wrote(p + json.size());
    return *this;
}

}  // namespace quilban::node::model

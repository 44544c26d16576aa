#include "node/internal/model/json_writer.h"

#include <cstdio>

#include "common/text.h"

namespace quilban::node::model {

void AppendJSONString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Most text needs no escaping: copy each run of such bytes at once.
        std::size_t run = i;
        while (run < s.size()) {
            auto const b = static_cast<unsigned char>(s[run]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
            ++run;
        }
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
    using namespace std::chrono;
    auto const day = floor<days>(t);
    year_month_day const ymd{day};
    auto const rest = t - day;  // non-negative: floor rounds towards the past
    auto const secs = duration_cast<seconds>(rest);
    long long const nanos = duration_cast<nanoseconds>(rest - secs).count();
    long long const s = secs.count();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), s / 3600,
                          (s / 60) % 60, s % 60);
    std::string out(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", nanos);
        std::string_view f(frac, 9);
        while (!f.empty() && f.back() == '0') f.remove_suffix(1);
        out += '.';
        out += f;
    }
    out += 'Z';
    return out;
}

void JSONWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

JSONWriter& JSONWriter::BeginObject() {
    beforeValue();
    out_ += '{';
    first_.push_back(true);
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
    first_.push_back(true);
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
    out_ += std::to_string(v);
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
    AppendJSONString(out_, FormatTime(t));
    return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
    beforeValue();
    out_ += json;
    return *this;
}

}  // namespace quilban::node::model

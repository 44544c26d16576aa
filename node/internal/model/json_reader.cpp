#include "node/internal/model/json_reader.h"

#include <cstdio>

#include "common/text.h"

namespace quilban::node::model {
namespace {

constexpr int kMaxDepth = 10000;

// Go's quoteChar: the offending byte as a character literal.
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string s = "'";
    char buf[8];
    switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        } else if ((c >= 0x80 && c <= 0xa0) || c == 0xad) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);  // not printable in Latin-1
            s += buf;
        } else {
            common::append_utf8(s, c);  // Go turns the byte into the rune of that value
        }
    }
    s += '\'';
    return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Parser {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    bool run(JSONValue& out, std::size_t& end, std::string& error) {
        skipSpace();
        if (pos_ == in_.size()) {
            error = "EOF";
            return false;
        }
        if (!value(out, 0)) {
            error = std::move(error_);
            return false;
        }
        end = pos_;
        return true;
    }

private:
    bool fail(std::string_view context) {
        if (pos_ >= in_.size()) {
            error_ = "unexpected EOF";
        } else {
            error_ =
                "invalid character " + quoteChar(static_cast<unsigned char>(in_[pos_])) + " " + std::string(context);
        }
        return false;
    }
    void skipSpace() {
        while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
    }
    bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

    // Recursion is bounded by kMaxDepth; each level is a small frame.
    bool value(JSONValue& v, int depth) {
        skipSpace();
        if (pos_ >= in_.size()) return fail("");
        char const c = in_[pos_];
        switch (c) {
        case '{': return object(v, depth + 1);
        case '[': return array(v, depth + 1);
        case '"': v.kind = JSONValue::Kind::String; return string(v.text);
        case 't':
            v.kind = JSONValue::Kind::Bool;
            v.boolean = true;
            return literal("true");
        case 'f':
            v.kind = JSONValue::Kind::Bool;
            v.boolean = false;
            return literal("false");
        case 'n': v.kind = JSONValue::Kind::Null; return literal("null");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                v.kind = JSONValue::Kind::Number;
                return number(v.text);
            }
            return fail("looking for beginning of value");
        }
    }

    bool literal(std::string_view word) {
        ++pos_;  // first letter already checked
        for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
            if (pos_ >= in_.size()) return fail("");
            if (in_[pos_] != word[k]) {
                return fail("in literal " + std::string(word) + " (expecting " +
                            quoteChar(static_cast<unsigned char>(word[k])) + ")");
            }
        }
        return true;
    }

    bool digits() {
        bool any = false;
        while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
            ++pos_;
            any = true;
        }
        return any;
    }

    bool number(std::string& out) {
        std::size_t const start = pos_;
        if (at('-')) {
            ++pos_;
            if (pos_ >= in_.size()) return fail("");
            if (!(in_[pos_] >= '0' && in_[pos_] <= '9')) return fail("in numeric literal");
        }
        if (at('0')) {
            ++pos_;
        } else {
            digits();
        }
        if (at('.')) {
            ++pos_;
            if (pos_ >= in_.size()) return fail("");
            if (!digits()) return fail("after decimal point in numeric literal");
        }
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (pos_ >= in_.size()) return fail("");
            if (!digits()) return fail("in exponent of numeric literal");
        }
        out.assign(in_.substr(start, pos_ - start));
        return true;
    }

    bool string(std::string& out) {
        ++pos_;  // opening quote
        std::string raw;
        for (;;) {
            if (pos_ >= in_.size()) return fail("");
            auto const c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c < 0x20) return fail("in string literal");
            if (c != '\\') {
                raw += static_cast<char>(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= in_.size()) return fail("");
            char const e = in_[pos_];
            switch (e) {
            case '"': raw += '"'; break;
            case '\\': raw += '\\'; break;
            case '/': raw += '/'; break;
            case 'b': raw += '\b'; break;
            case 'f': raw += '\f'; break;
            case 'n': raw += '\n'; break;
            case 'r': raw += '\r'; break;
            case 't': raw += '\t'; break;
            case 'u': {
                char32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    // A high surrogate combines with a following \u low surrogate; otherwise
                    // it stands alone and becomes U+FFFD, as Go does.
                    if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '\\' && pos_ + 2 < in_.size() &&
                        in_[pos_ + 2] == 'u') {
                        std::size_t const save = pos_;
                        pos_ += 2;
                        char32_t lo = 0;
                        if (!hex4(lo)) return false;
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            common::append_utf8(raw, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                        } else {
                            common::append_utf8(raw, 0xFFFD);
                            pos_ = save;  // the second escape is read again on its own
                        }
                    } else {
                        common::append_utf8(raw, 0xFFFD);
                    }
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    common::append_utf8(raw, 0xFFFD);
                } else {
                    common::append_utf8(raw, cp);
                }
                break;
            }
            default: return fail("in string escape code");
            }
            ++pos_;
        }
        // Go replaces each invalid byte of a string with U+FFFD.
        out.clear();
        for (std::size_t i = 0; i < raw.size();) {
            auto const step = common::decode_utf8(raw, i);
            if (step.ok) {
                out.append(raw, i, step.len);
                i += step.len;
            } else {
                common::append_utf8(out, 0xFFFD);
                ++i;
            }
        }
        return true;
    }

    // Reads the four digits after "\u"; pos_ is on the 'u' and ends on the last digit.
    bool hex4(char32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            ++pos_;
            if (pos_ >= in_.size()) return fail("");
            int const h = hexVal(in_[pos_]);
            if (h < 0) return fail("in \\u hexadecimal character escape");
            cp = (cp << 4) | static_cast<char32_t>(h);
        }
        return true;
    }

    bool object(JSONValue& v, int depth) {
        if (depth > kMaxDepth) {
            error_ = "exceeded max depth";
            return false;
        }
        v.kind = JSONValue::Kind::Object;
        ++pos_;
        skipSpace();
        if (at('}')) {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!at('"')) return fail("looking for beginning of object key string");
            std::string key;
            if (!string(key)) return false;
            skipSpace();
            if (!at(':')) return fail("after object key");
            ++pos_;
            JSONValue member;
            if (!value(member, depth)) return false;
            v.members.emplace_back(std::move(key), std::move(member));
            skipSpace();
            if (at(',')) {
                ++pos_;
                continue;
            }
            if (at('}')) {
                ++pos_;
                return true;
            }
            return fail("after object key:value pair");
        }
    }

    bool array(JSONValue& v, int depth) {
        if (depth > kMaxDepth) {
            error_ = "exceeded max depth";
            return false;
        }
        v.kind = JSONValue::Kind::Array;
        ++pos_;
        skipSpace();
        if (at(']')) {
            ++pos_;
            return true;
        }
        for (;;) {
            JSONValue item;
            if (!value(item, depth)) return false;
            v.items.push_back(std::move(item));
            skipSpace();
            if (at(',')) {
                ++pos_;
                continue;
            }
            if (at(']')) {
                ++pos_;
                return true;
            }
            return fail("after array element");
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Go's case folding for field names: ASCII letters by case, and the few other letters whose
// simple folding lands on an ASCII letter.
std::u32string foldName(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto const step = common::decode_utf8(s, i);
        char32_t cp = step.ok ? step.cp : 0xFFFD;
        i += step.ok ? step.len : 1;
        if (cp >= 'a' && cp <= 'z')
            cp -= 32;
        else if (cp == 0x17F)
            cp = 'S';  // long s
        else if (cp == 0x212A)
            cp = 'K';  // Kelvin sign
        else if (cp == 0x130 || cp == 0x131)
            cp = 'I';
        out += cp;
    }
    return out;
}

char const* kindName(JSONValue::Kind k) {
    switch (k) {
    case JSONValue::Kind::Null: return "null";
    case JSONValue::Kind::Bool: return "bool";
    case JSONValue::Kind::Number: return "number";
    case JSONValue::Kind::String: return "string";
    case JSONValue::Kind::Array: return "array";
    case JSONValue::Kind::Object: return "object";
    }
    return "value";
}

}  // namespace

bool ReadFirstValue(std::string_view in, JSONValue& out, std::size_t& end, std::string& error) {
    out = JSONValue{};
    return Parser(in).run(out, end, error);
}

std::string GoQuote(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        auto const step = common::decode_utf8(s, i);
        if (!step.ok) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        char32_t const cp = step.cp;
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (cp < 0x20 || cp == 0x7f) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
                out += buf;
            } else if ((cp >= 0x80 && cp <= 0xa0) || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
                       (cp >= 0x200B && cp <= 0x200F)) {
                // The common non-printable characters Go escapes; others pass as they are.
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                out += buf;
            } else {
                out.append(s.substr(i, step.len));
            }
        }
        i += step.len;
    }
    out += '"';
    return out;
}

bool KeyMatches(std::string_view key, std::string_view name) { return key == name || foldName(key) == foldName(name); }

void Binder::typeError(std::string_view value, std::string_view goType) {
    std::string text = "json: cannot unmarshal " + std::string(value);
    if (!struct_.empty() || !fieldStack_.empty()) {
        text += " into Go struct field " + std::string(struct_) + ".";
        for (std::size_t k = 0; k < fieldStack_.size(); ++k) {
            if (k) text += '.';
            text += fieldStack_[k];
        }
    } else {
        text += " into Go value";
    }
    text += " of type " + std::string(goType);
    fail(std::move(text));
}

void Binder::Object(JSONValue const& v, std::string_view goStruct, std::string_view goType,
                    std::initializer_list<Field> fields) {
    if (v.kind == JSONValue::Kind::Null) return;
    if (v.kind != JSONValue::Kind::Object) {
        typeError(kindName(v.kind), goType);
        return;
    }
    for (auto const& [key, member] : v.members) {
        Field const* hit = nullptr;
        for (auto const& f : fields) {
            if (key == f.name) {
                hit = &f;
                break;
            }
        }
        if (!hit) {
            for (auto const& f : fields) {
                if (KeyMatches(key, f.name)) {
                    hit = &f;
                    break;
                }
            }
        }
        if (!hit) {
            if (disallowUnknown_) fail("json: unknown field " + GoQuote(key));
            continue;
        }
        auto const savedStruct = struct_;
        fieldStack_.push_back(hit->name);
        struct_ = goStruct;
        hit->bind(member);
        fieldStack_.pop_back();
        struct_ = savedStruct;
    }
}

void Binder::String(JSONValue const& v, std::string& out) {
    if (v.kind == JSONValue::Kind::Null) return;
    if (v.kind != JSONValue::Kind::String) {
        typeError(kindName(v.kind), "string");
        return;
    }
    out = v.text;
}

void Binder::Int(JSONValue const& v, std::int64_t& out) {
    if (v.kind == JSONValue::Kind::Null) return;
    if (v.kind != JSONValue::Kind::Number) {
        typeError(kindName(v.kind), "int");
        return;
    }
    std::string_view s = v.text;
    bool neg = false;
    if (!s.empty() && s.front() == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    // Accumulate negatively so that the minimum value fits; any '.', 'e' or overflow refuses.
    std::int64_t acc = 0;
    bool ok = !s.empty();
    for (char c : s) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        int const d = c - '0';
        if (acc < (INT64_MIN + d) / 10) {
            ok = false;
            break;
        }
        acc = acc * 10 - d;
    }
    if (ok && !neg && acc == INT64_MIN) ok = false;
    if (!ok) {
        typeError("number " + v.text, "int");
        return;
    }
    out = neg ? acc : -acc;
}

void Binder::Bool(JSONValue const& v, bool& out) {
    if (v.kind == JSONValue::Kind::Null) return;
    if (v.kind != JSONValue::Kind::Bool) {
        typeError(kindName(v.kind), "bool");
        return;
    }
    out = v.boolean;
}

}  // namespace quilban::node::model

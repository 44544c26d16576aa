#include "node/internal/api/mime_params.h"

#include <cctype>

namespace quilban::node::api {
namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool isTSpecial(unsigned char c) { return kTSpecials.find(static_cast<char>(c)) != std::string_view::npos; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::string_view consumeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
    auto tok = s.substr(0, n);
    s.remove_prefix(n);
    return tok;
}

// A token or a quoted string; false when neither is there.
bool consumeValue(std::string_view& s, std::string& out) {
    out.clear();
    if (s.empty()) return false;
    if (s.front() != '"') {
        auto tok = consumeToken(s);
        out.assign(tok);
        return !tok.empty();
    }
    for (std::size_t i = 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\r' || c == '\n') return false;
        if (c == '\\' && i + 1 < s.size() && isTSpecial(static_cast<unsigned char>(s[i + 1]))) {
            out.push_back(s[++i]);
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return false;  // no closing quote
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// charset'language'percent-encoded
std::optional<std::string> decodeExtended(std::string_view v) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    std::string charset = lower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    std::string out;
    auto enc = v.substr(q2 + 1);
    for (std::size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] != '%') {
            out.push_back(enc[i]);
            continue;
        }
        if (i + 2 >= enc.size()) return std::nullopt;
        int hi = hexValue(enc[i + 1]), lo = hexValue(enc[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace

bool isTokenChar(unsigned char c) { return c > ' ' && c < 0x7f && !isTSpecial(c); }

void appendPercentEscape(std::string& out, unsigned char c, bool upper) {
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

std::optional<MediaType> parseMediaType(std::string_view value) {
    MediaType mt;
    auto semi = value.find(';');
    std::string_view type = value.substr(0, semi);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    type = skipBlanks(type);
    // type "/" subtype, or a bare token (dispositions)
    std::string_view t = type;
    auto major = consumeToken(t);
    if (major.empty()) return std::nullopt;
    if (!t.empty()) {
        if (t.front() != '/') return std::nullopt;
        t.remove_prefix(1);
        auto minor = consumeToken(t);
        if (minor.empty() || !t.empty()) return std::nullopt;
    }
    mt.type = lower(type);

    std::map<std::string, std::string, std::less<>> extended;
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
    while (true) {
        rest = skipBlanks(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return std::nullopt;
        rest = skipBlanks(rest.substr(1));
        if (rest.empty()) break;  // a trailing semicolon is tolerated
        auto name = consumeToken(rest);
        bool ext = !name.empty() && name.back() == '*';
        if (ext) name.remove_suffix(1);
        if (name.empty()) return std::nullopt;
        rest = skipBlanks(rest);
        if (rest.empty() || rest.front() != '=') return std::nullopt;
        rest = skipBlanks(rest.substr(1));
        std::string v;
        if (ext) {
            auto tok = consumeToken(rest);  // the extended form is never quoted; ' and % are token chars
            if (tok.empty()) return std::nullopt;
            v.assign(tok);
        } else if (!consumeValue(rest, v)) {
            return std::nullopt;
        }
        auto& dest = ext ? extended : mt.params;
        auto key = lower(name);
        if (dest.count(key)) return std::nullopt;
        dest.emplace(std::move(key), std::move(v));
    }
    for (auto& [k, v] : extended) {
        if (auto dec = decodeExtended(v)) mt.params[k] = std::move(*dec);
    }
    return mt;
}

}  // namespace quilban::node::api

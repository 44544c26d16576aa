#include "common/encoding.h"

#include <array>

namespace quilban::common {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<signed char, 256> make_table(const char* alpha) {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Options opt) {
    const char* a = opt.alphabet == Base64Alphabet::url ? kUrl : kStd;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto const u = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned const v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    std::size_t const rest = bytes.size() - i;
    if (rest == 1) {
        unsigned const v = u(i) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        if (opt.padding) out += "==";
    } else if (rest == 2) {
        unsigned const v = (u(i) << 16) | (u(i + 1) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        if (opt.padding) out += '=';
    }
    return out;
}

Base64Result base64_decode(std::string_view text, Base64Options opt) {
    auto const& table = opt.alphabet == Base64Alphabet::url ? kUrlTable : kStdTable;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned acc = 0;
    int n = 0;             // characters in the current group
    std::size_t last = 0;  // offset of the last data character
    std::size_t pad_at = std::string_view::npos;
    int pads = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (opt.skip_newlines && (c == '\r' || c == '\n')) continue;
        if (c == '=') {
            if (!opt.padding || n < 2) return {std::nullopt, i};
            if (pad_at == std::string_view::npos) pad_at = i;
            ++pads;
            if (n + pads > 4) return {std::nullopt, i};
            continue;
        }
        if (pad_at != std::string_view::npos) return {std::nullopt, i};  // data after padding
        signed char const v = table[static_cast<unsigned char>(c)];
        if (v < 0) return {std::nullopt, i};
        acc = (acc << 6) | static_cast<unsigned>(v);
        last = i;
        if (++n == 4) {
            out += static_cast<char>((acc >> 16) & 0xFF);
            out += static_cast<char>((acc >> 8) & 0xFF);
            out += static_cast<char>(acc & 0xFF);
            acc = 0;
            n = 0;
        }
    }
    if (opt.padding && n != 0 && n + pads != 4) return {std::nullopt, text.size()};
    if (n == 1) return {std::nullopt, last};
    if (n == 2) {
        if (opt.strict_trailing_bits && (acc & 0x0F)) return {std::nullopt, last};
        out += static_cast<char>((acc >> 4) & 0xFF);
    } else if (n == 3) {
        if (opt.strict_trailing_bits && (acc & 0x03)) return {std::nullopt, last};
        out += static_cast<char>((acc >> 10) & 0xFF);
        out += static_cast<char>((acc >> 2) & 0xFF);
    }
    return {std::move(out), 0};
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto const val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const h = val(text[i]), l = val(text[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out += static_cast<char>(h * 16 + l);
    }
    return out;
}

namespace {
bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
void append_pct(std::string& out, unsigned char c) {
    static constexpr char d[] = "0123456789ABCDEF";
    out += '%';
    out += d[c >> 4];
    out += d[c & 15];
}
}  // namespace

std::string form_url_encode(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            append_pct(out, c);
    }
    return out;
}

std::string percent_encode(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            append_pct(out, c);
    }
    return out;
}

}  // namespace quilban::common

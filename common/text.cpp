#include "common/text.h"

namespace quilban::common {

bool is_white_space(char32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

Utf8Step decode_utf8(std::string_view s, std::size_t pos) {
    auto const b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char const c0 = b(pos);
    if (c0 < 0x80) return {c0, 1, true};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) return {0xFFFD, i, false};
        unsigned char const c = b(pos + i);
        unsigned char const l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) return {0xFFFD, i, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto const st = decode_utf8(s, i);
        if (!st.ok) return false;
        i += st.len;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto const st = decode_utf8(s, i);
        if (st.ok)
            out.append(s.substr(i, st.len));
        else
            out += "\xEF\xBF\xBD";
        i += st.len;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto const st = decode_utf8(s, start);
        if (!st.ok || !is_white_space(st.cp)) break;
        start += st.len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the first byte of the last character.
        std::size_t p = end - 1;
        while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
        auto const st = decode_utf8(s, p);
        if (!st.ok || p + st.len != end || !is_white_space(st.cp)) break;
        end = p;
    }
    return s.substr(start, end - start);
}

}  // namespace quilban::common

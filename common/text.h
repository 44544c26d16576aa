#pragma once
// Text helpers shared by both programs: Unicode white-space trimming and UTF-8 decoding/repair.
#include <cstdint>
#include <string>
#include <string_view>

namespace quilban::common {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes characters with the White_Space property from both ends of UTF-8 text. Nothing inside
// the text changes; invalid bytes at the ends are not white space and stop the trim.
std::string_view trim(std::string_view s);

struct Utf8Step {
    char32_t cp;      // decoded code point, or U+FFFD when !ok
    std::size_t len;  // bytes consumed: the whole character, or the maximal invalid subpart (>= 1)
    bool ok;
};

// Decodes the character that starts at s[pos] (pos < s.size()). Invalid input yields the length of
// its maximal subpart, as Unicode recommends for replacement; callers that replace byte by byte
// advance by 1 instead.
Utf8Step decode_utf8(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);

// Replaces every maximal invalid subpart with U+FFFD (the W3C/Unicode practice).
std::string repair_utf8(std::string_view s);

// Appends the UTF-8 form of cp.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quilban::common

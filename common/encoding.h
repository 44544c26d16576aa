#pragma once
// Byte encodings shared by both programs: base64 (RFC 4648, both alphabets), hex and
// form-URL encoding (application/x-www-form-urlencoded).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilban::common {

enum class Base64Alphabet { standard, url };

struct Base64Options {
    Base64Alphabet alphabet = Base64Alphabet::standard;
    bool padding = false;              // emit "=" / require it on input
    bool skip_newlines = false;        // decoder skips CR and LF anywhere
    bool strict_trailing_bits = true;  // decoder refuses non-zero unused bits in the last character
};

std::string base64_encode(std::string_view bytes, Base64Options opt = {});

struct Base64Result {
    std::optional<std::string> bytes;  // empty on failure
    std::size_t error_offset = 0;      // input offset of the first offending character on failure
};

// Strict decoder: any character outside the alphabet, misplaced or missing padding, a final group
// of one character, or (when strict) non-zero unused bits fail.
Base64Result base64_decode(std::string_view text, Base64Options opt = {});

inline Base64Options base64_url_raw() { return {Base64Alphabet::url, false, false, true}; }
inline Base64Options base64_std_raw() { return {Base64Alphabet::standard, false, false, true}; }
inline Base64Options base64_std_padded() { return {Base64Alphabet::standard, true, false, true}; }

std::string hex_encode(std::string_view bytes);  // lower case
std::optional<std::string> hex_decode(std::string_view text);

// Form encoding as browsers and URL libraries write it: alphanumerics and "*-._" stay, space
// becomes "+", every other byte is %XX in upper case.
std::string form_url_encode(std::string_view s);

// Percent-encodes every byte outside RFC 3986's unreserved set ("A-Za-z0-9-._~"); %XX upper case.
std::string percent_encode(std::string_view s);

}  // namespace quilban::common

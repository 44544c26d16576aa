#pragma once
// MIME header values with parameters (RFC 2045 section 5.1, RFC 2231), as they appear in
// Content-Type and Content-Disposition: `type; name=value; name="quoted"; name*=utf-8''%C3%A9`.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quilban::node::api {

struct MediaType {
    std::string type;                                        // lower case
    std::map<std::string, std::string, std::less<>> params;  // names lower case
};

// RFC 2045 token characters: printable ASCII except the blank and the tspecials.
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// Appends "%XX" for the byte, in upper- or lower-case hexadecimal.
void appendPercentEscape(std::string& out, unsigned char c, bool upper);

// Parses `type *(";" parameter)`. A parameter given as name*=charset'lang'value (utf-8 or
// us-ascii) replaces a plain one of the same name. nullopt for a malformed value or a
// repeated parameter. A backslash inside a quoted value escapes only a tspecial, so Windows
// paths sent unescaped ("C:\dir\a.txt") keep their backslashes.
std::optional<MediaType> parseMediaType(std::string_view value);

}  // namespace quilban::node::api

#include "desktop/src/install/ip_text.h"

#include <arpa/inet.h>

namespace quilban::desktop::install {

std::optional<std::string> parse_ip_text(std::string_view text) {
    // inet_pton wants a C string; an embedded NUL would cut the text short and pass a prefix.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string const s(text);
    unsigned char buf[16];
    // glibc's inet_pton takes exactly four dotted decimal parts without leading zeros, and the
    // IPv6 text form with an optional dotted tail; it refuses brackets, zones and prefixes.
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
    return std::nullopt;
}

}  // namespace quilban::desktop::install

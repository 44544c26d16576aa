#pragma once
// The textual IP address test shared by the certificate (which name kind it writes) and the
// install script (whether the host goes into a URL in brackets): IPv4 in dotted-decimal form or
// IPv6 in the RFC 4291 text form, without brackets, zone index or prefix length.
#include <optional>
#include <string>
#include <string_view>

namespace quilban::desktop::install {

// The address bytes (4 for IPv4, 16 for IPv6) when `text` as a whole is an IP address.
std::optional<std::string> parse_ip_text(std::string_view text);

inline bool is_ipv6_text(std::string_view text) {
    auto const ip = parse_ip_text(text);
    return ip && ip->size() == 16;
}

}  // namespace quilban::desktop::install

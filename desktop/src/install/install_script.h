#pragma once
// The root shell script that installs the group node on a host and starts it under systemd.
#include <cstdint>
#include <string>
#include <string_view>

namespace quilban::desktop::install {

// The script with "@NAME@" markers for the six values install_script puts in.
extern std::string_view const INSTALL_SCRIPT_TEMPLATE;

// The install script for `host` (trimmed again here), the node's service port and the four
// uploaded paths on the host. The host must be what the deploy address check accepts (an IP
// address, or ASCII letters, digits, "-" and "."): it goes unquoted into the unit file, so any
// other text is refused with std::invalid_argument rather than written. The paths are quoted for
// the shell, so no path text can change what a command does.
std::string install_script(std::string_view host, std::uint16_t service_port, std::string_view node_path,
                           std::string_view token_path, std::string_view cert_path, std::string_view key_path);

}  // namespace quilban::desktop::install

#include "desktop/src/install/install_script.h"

#include <stdexcept>

#include "common/text.h"
#include "desktop/src/install/ip_text.h"

namespace quilban::desktop::install {

// Every command's status counts (set -e), except where a step says its failure does not matter.
// The unit text sits in a here-document with a quoted delimiter, so the shell changes nothing in it.
std::string_view const INSTALL_SCRIPT_TEMPLATE = R"SCRIPT(#!/bin/sh
set -eu

if ! command -v systemctl >/dev/null 2>&1; then
  echo "systemd is required" >&2
  exit 20
fi

if ! id -u quilban-group >/dev/null 2>&1; then
  useradd --system --home /var/lib/quilban-group --shell /usr/sbin/nologin quilban-group
fi

install -d -m 0755 /opt/quilban-group
install -d -m 0700 -o quilban-group -g quilban-group /var/lib/quilban-group
install -d -m 0755 /etc/quilban-group

# A node that was serving before this run is brought back if the new token is refused.
was_active=0
if systemctl is-active --quiet quilban-group-node.service >/dev/null 2>&1; then
  was_active=1
fi
systemctl stop quilban-group-node.service >/dev/null 2>&1 || true

install -m 0755 @NODE_PATH@ /opt/quilban-group/quilban-group-node

# A host that already has a pair keeps it, and with it the pin its clients know.
if [ ! -s /etc/quilban-group/tls.crt ] || [ ! -s /etc/quilban-group/tls.key ]; then
  install -m 0644 @CERT_PATH@ /etc/quilban-group/tls.crt
  install -m 0600 -o quilban-group -g quilban-group @KEY_PATH@ /etc/quilban-group/tls.key
fi

install -m 0600 @TOKEN_PATH@ /var/lib/quilban-group/.deployment-token

destroy_token() {
  if command -v shred >/dev/null 2>&1; then
    shred -u /var/lib/quilban-group/.deployment-token
  else
    rm -f /var/lib/quilban-group/.deployment-token
  fi
}

provision_status=0
QUILBAN_NODE_DATA_DIR=/var/lib/quilban-group /opt/quilban-group/quilban-group-node provision --token-file /var/lib/quilban-group/.deployment-token || provision_status=$?
if [ "$provision_status" -ne 0 ]; then
  destroy_token || true
  if [ "$was_active" -eq 1 ]; then
    # The refused run may have left database files that root made; the service must own them.
    chown -R quilban-group:quilban-group /var/lib/quilban-group >/dev/null 2>&1 || true
    systemctl start quilban-group-node.service >/dev/null 2>&1 || true
  fi
  exit "$provision_status"
fi
destroy_token

chown -R quilban-group:quilban-group /var/lib/quilban-group

cat > /etc/systemd/system/quilban-group-node.service <<'QUILBAN_UNIT'
[Unit]
Description=Sandrilo self-host group node
Wants=network-online.target
After=network-online.target

[Service]
Type=simple
User=quilban-group
Group=quilban-group
Environment=QUILBAN_NODE_DATA_DIR=/var/lib/quilban-group
Environment=QUILBAN_NODE_LISTEN=:@PORT@
Environment=QUILBAN_NODE_TLS_CERT=/etc/quilban-group/tls.crt
Environment=QUILBAN_NODE_TLS_KEY=/etc/quilban-group/tls.key
Environment=QUILBAN_NODE_PUBLIC_URL=https://@URL_HOST@:@PORT@
ExecStart=/opt/quilban-group/quilban-group-node serve
Restart=on-failure
RestartSec=3
TimeoutStopSec=15
LimitNOFILE=65536
UMask=0077
NoNewPrivileges=true
PrivateTmp=true
PrivateDevices=true
ProtectSystem=strict
ProtectHome=true
ProtectKernelTunables=true
ProtectKernelModules=true
ProtectControlGroups=true
RestrictSUIDSGID=true
RestrictRealtime=true
LockPersonality=true
ReadWritePaths=/var/lib/quilban-group

[Install]
WantedBy=multi-user.target
QUILBAN_UNIT

# A unit that does not run says why only in its journal; its last lines go to standard error.
unit_log() {
  if command -v journalctl >/dev/null 2>&1; then
    journalctl -u quilban-group-node.service -n 20 --no-pager >&2 || true
  fi
}

systemctl daemon-reload
start_status=0
systemctl enable --now quilban-group-node.service || start_status=$?
if [ "$start_status" -ne 0 ]; then
  unit_log
  exit "$start_status"
fi

if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -qi active; then
  ufw allow @PORT@/tcp >/dev/null 2>&1 || true
fi

if command -v firewall-cmd >/dev/null 2>&1 && systemctl is-active --quiet firewalld >/dev/null 2>&1; then
  firewall-cmd --permanent --add-port=@PORT@/tcp >/dev/null 2>&1 || true
  firewall-cmd --reload >/dev/null 2>&1 || true
fi

rm -f @NODE_PATH@ @TOKEN_PATH@ @CERT_PATH@ @KEY_PATH@

# A simple unit counts as started as soon as its process exists; a node that cannot serve (its
# port taken, its key unreadable) exits within moments, and is judged after them.
sleep 2
active_status=0
systemctl is-active --quiet quilban-group-node.service || active_status=$?
if [ "$active_status" -ne 0 ]; then
  unit_log
fi
exit "$active_status"
)SCRIPT";

namespace {

// One word for the shell whatever the text holds: single quotes, each quote written as '\''.
std::string shell_quote(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) throw std::invalid_argument("install path holds a NUL byte");
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool is_host_name_text(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool const ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string install_script(std::string_view host, std::uint16_t service_port, std::string_view node_path,
                           std::string_view token_path, std::string_view cert_path, std::string_view key_path) {
    std::string_view const h = common::trim(host);
    std::string url_host;
    if (auto const ip = parse_ip_text(h)) {
        url_host = ip->size() == 16 ? "[" + std::string(h) + "]" : std::string(h);
    } else if (is_host_name_text(h)) {
        url_host = std::string(h);
    } else {
        throw std::invalid_argument("install script host is neither an IP address nor a host name");
    }

    struct Value {
        std::string_view marker;
        std::string text;
    };
    Value const values[] = {
        {"@NODE_PATH@", shell_quote(node_path)},  {"@TOKEN_PATH@", shell_quote(token_path)},
        {"@CERT_PATH@", shell_quote(cert_path)},  {"@KEY_PATH@", shell_quote(key_path)},
        {"@PORT@", std::to_string(service_port)}, {"@URL_HOST@", url_host},
    };

    // One pass over the template, so that no filled-in value is itself searched for markers.
    std::string out;
    out.reserve(INSTALL_SCRIPT_TEMPLATE.size() + 256);
    std::string_view rest = INSTALL_SCRIPT_TEMPLATE;
    while (!rest.empty()) {
        auto const at = rest.find('@');
        if (at == std::string_view::npos) {
            out += rest;
            break;
        }
        out += rest.substr(0, at);
        rest.remove_prefix(at);
        bool matched = false;
        for (auto const& v : values) {
            if (rest.starts_with(v.marker)) {
                out += v.text;
                rest.remove_prefix(v.marker.size());
                matched = true;
                break;
            }
        }
        if (!matched) {
            out += '@';
            rest.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace quilban::desktop::install

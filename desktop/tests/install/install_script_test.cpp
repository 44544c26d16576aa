#include "desktop/src/install/install_script.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/e2e/testhost/test_host.h"

namespace quilban::desktop::install {
namespace {

using tests::e2e::run_program;

constexpr char const* kNode = "/tmp/quilban-node-0b7e6a52-1c1f-4d36-9a43-3c4f2ad1e0a1";
constexpr char const* kToken = "/tmp/quilban-token-0b7e6a52-1c1f-4d36-9a43-3c4f2ad1e0a1";
constexpr char const* kCert = "/tmp/quilban-cert-0b7e6a52-1c1f-4d36-9a43-3c4f2ad1e0a1";
constexpr char const* kKey = "/tmp/quilban-key-0b7e6a52-1c1f-4d36-9a43-3c4f2ad1e0a1";

std::string script_for(std::string_view host, std::uint16_t port = 7443) {
    return install_script(host, port, kNode, kToken, kCert, kKey);
}

std::string unit_of(std::string const& script) {
    std::string const open = "<<'QUILBAN_UNIT'\n", close = "\nQUILBAN_UNIT\n";
    auto const b = script.find(open);
    auto const e = script.find(close);
    if (b == std::string::npos || e == std::string::npos || e < b) return {};
    return script.substr(b + open.size(), e - b - open.size() + 1);
}

std::string expected_unit(std::string const& port, std::string const& url) {
    return "[Unit]\n"
           "Description=Sandrilo self-host group node\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "User=quilban-group\n"
           "Group=quilban-group\n"
           "Environment=QUILBAN_NODE_DATA_DIR=/var/lib/quilban-group\n"
           "Environment=QUILBAN_NODE_LISTEN=:" +
           port +
           "\n"
           "Environment=QUILBAN_NODE_TLS_CERT=/etc/quilban-group/tls.crt\n"
           "Environment=QUILBAN_NODE_TLS_KEY=/etc/quilban-group/tls.key\n"
           "Environment=QUILBAN_NODE_PUBLIC_URL=" +
           url +
           "\n"
           "ExecStart=/opt/quilban-group/quilban-group-node serve\n"
           "Restart=on-failure\n"
           "RestartSec=3\n"
           "TimeoutStopSec=15\n"
           "LimitNOFILE=65536\n"
           "UMask=0077\n"
           "NoNewPrivileges=true\n"
           "PrivateTmp=true\n"
           "PrivateDevices=true\n"
           "ProtectSystem=strict\n"
           "ProtectHome=true\n"
           "ProtectKernelTunables=true\n"
           "ProtectKernelModules=true\n"
           "ProtectControlGroups=true\n"
           "RestrictSUIDSGID=true\n"
           "RestrictRealtime=true\n"
           "LockPersonality=true\n"
           "ReadWritePaths=/var/lib/quilban-group\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

TEST(InstallScript, UnitLinesForEachKindOfHost) {
    struct Case {
        std::string_view host;
        std::uint16_t port;
        std::string url;
    };
    Case const cases[] = {
        {"192.0.2.7", 7443, "https://192.0.2.7:7443"},
        {"2001:db8::1", 7443, "https://[2001:db8::1]:7443"},
        {"::ffff:192.0.2.1", 9000, "https://[::ffff:192.0.2.1]:9000"},
        {"node.example.org", 65535, "https://node.example.org:65535"},
        {" \tnode.example.org\n", 1, "https://node.example.org:1"},
        {"999.1.1.1", 7443, "https://999.1.1.1:7443"},  // a dotted name that is no IPv4 address
    };
    for (auto const& c : cases) {
        std::string const script = script_for(c.host, c.port);
        EXPECT_EQ(unit_of(script), expected_unit(std::to_string(c.port), c.url)) << c.host;
    }
}

TEST(InstallScript, ShapeAndOrderOfSteps) {
    std::string const s = script_for("192.0.2.7");
    EXPECT_TRUE(s.starts_with("#!/bin/sh\nset -eu\n"));
    EXPECT_TRUE(
        s.ends_with("\nsystemctl is-active --quiet quilban-group-node.service || active_status=$?\n"
                    "if [ \"$active_status\" -ne 0 ]; then\n  unit_log\nfi\nexit \"$active_status\"\n"));
    EXPECT_EQ(s.find('@'), std::string::npos) << "a marker was left in the script";

    // The commands of the install, in the order they must run.
    std::string const steps[] = {
        "if ! command -v systemctl >/dev/null 2>&1; then\n  echo \"systemd is required\" >&2\n  exit 20\n",
        "if ! id -u quilban-group >/dev/null 2>&1; then\n"
        "  useradd --system --home /var/lib/quilban-group --shell /usr/sbin/nologin quilban-group\n",
        "install -d -m 0755 /opt/quilban-group\n",
        "install -d -m 0700 -o quilban-group -g quilban-group /var/lib/quilban-group\n",
        "install -d -m 0755 /etc/quilban-group\n",
        "systemctl stop quilban-group-node.service >/dev/null 2>&1 || true\n",
        std::string("install -m 0755 '") + kNode + "' /opt/quilban-group/quilban-group-node\n",
        "if [ ! -s /etc/quilban-group/tls.crt ] || [ ! -s /etc/quilban-group/tls.key ]; then\n",
        std::string("install -m 0644 '") + kCert + "' /etc/quilban-group/tls.crt\n",
        std::string("install -m 0600 -o quilban-group -g quilban-group '") + kKey + "' /etc/quilban-group/tls.key\n",
        std::string("install -m 0600 '") + kToken + "' /var/lib/quilban-group/.deployment-token\n",
        "QUILBAN_NODE_DATA_DIR=/var/lib/quilban-group /opt/quilban-group/quilban-group-node provision "
        "--token-file /var/lib/quilban-group/.deployment-token || provision_status=$?\n",
        "destroy_token\n\nchown -R quilban-group:quilban-group /var/lib/quilban-group\n",
        "cat > /etc/systemd/system/quilban-group-node.service <<'QUILBAN_UNIT'\n",
        "systemctl daemon-reload\n",
        "systemctl enable --now quilban-group-node.service || start_status=$?\n"
        "if [ \"$start_status\" -ne 0 ]; then\n  unit_log\n  exit \"$start_status\"\nfi\n",
        "if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -qi active; then\n"
        "  ufw allow 7443/tcp >/dev/null 2>&1 || true\n",
        "if command -v firewall-cmd >/dev/null 2>&1 && systemctl is-active --quiet firewalld >/dev/null 2>&1; then\n"
        "  firewall-cmd --permanent --add-port=7443/tcp >/dev/null 2>&1 || true\n"
        "  firewall-cmd --reload >/dev/null 2>&1 || true\n",
        std::string("rm -f '") + kNode + "' '" + kToken + "' '" + kCert + "' '" + kKey + "'\n",
        "sleep 2\n",
    };
    std::size_t at = 0;
    for (auto const& step : steps) {
        auto const found = s.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << step;
        at = found + step.size();
    }
    // A unit that is not running leaves its journal's last lines on standard error.
    EXPECT_NE(s.find("unit_log() {\n  if command -v journalctl >/dev/null 2>&1; then\n"
                     "    journalctl -u quilban-group-node.service -n 20 --no-pager >&2 || true\n"),
              std::string::npos);
    // The token copy goes with shred when the host has it.
    EXPECT_NE(s.find("    shred -u /var/lib/quilban-group/.deployment-token\n  else\n"
                     "    rm -f /var/lib/quilban-group/.deployment-token\n"),
              std::string::npos);
}

TEST(InstallScript, ShellcheckFindsNothing) {
    for (std::string_view host : {"192.0.2.7", "2001:db8::1", "node.example.org"}) {
        auto const r = run_program({"shellcheck", "--severity=style", "--shell=sh", "-"}, script_for(host));
        EXPECT_EQ(r.status, 0) << host << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "") << host;
    }
}

TEST(InstallScript, PathsStayOneWordEach) {
    // Whatever a path holds, the shell sees it as one word and runs nothing in it.
    std::string const odd[] = {"/tmp/a b", "/tmp/it's", "/tmp/$(touch x)", "/tmp/`id`;*"};
    std::string const s = install_script("192.0.2.7", 7443, odd[0], odd[1], odd[2], odd[3]);
    auto const b = s.find("\nrm -f ");
    ASSERT_NE(b, std::string::npos);
    auto const e = s.find('\n', b + 1);
    std::string const args = s.substr(b + 7, e - b - 7);
    auto const r = run_program({"sh", "-c", "printf '%s\\n' " + args});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, odd[0] + "\n" + odd[1] + "\n" + odd[2] + "\n" + odd[3] + "\n");
}

TEST(InstallScript, RefusesHostsTheAddressCheckWouldRefuse) {
    for (std::string_view host :
         {"", "  ", "a b", "x;reboot", "a\nQUILBAN_UNIT\nreboot", "host:7443", "[::1]", "имя.рф", "50%"}) {
        EXPECT_THROW(script_for(host), std::invalid_argument) << host;
    }
}

}  // namespace
}  // namespace quilban::desktop::install

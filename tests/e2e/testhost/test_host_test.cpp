// The test host itself: logins of every kind, sudo as each account promises, the systemctl
// stand-in, the variants, and that nothing reaches the machine.
#include "tests/e2e/testhost/test_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quilban::tests::e2e {
namespace {

bool exists(std::string const& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ssh_args(TestHost const& host, std::string const& user) {
    return {"ssh",
            "-p",
            std::to_string(host.port()),
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            "-o",
            "ConnectTimeout=60",
            "-F",
            "/dev/null",
            user + "@127.0.0.1"};
}

// A password login; the password goes through a pipe, not the command line.
RunResult ssh_password(TestHost const& host, std::string const& user, std::string const& command) {
    std::vector<std::string> argv{"sshpass", "-f", "/dev/stdin"};
    for (auto& a : ssh_args(host, user)) argv.push_back(a);
    argv.insert(argv.end() - 1, {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"});
    argv.push_back(command);
    return run_program(argv, host.password(user) + "\n");
}

RunResult ssh_key(TestHost const& host, std::string const& user, std::string const& kind, std::string const& command) {
    auto argv = ssh_args(host, user);
    argv.insert(argv.end() - 1, {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", host.key_path(kind)});
    argv.push_back(command);
    return run_program(argv);
}

class TestHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_hosts_supported()) GTEST_SKIP() << "needs root, util-linux and sshd";
    }
};

TEST_F(TestHostTest, AccountsSudoAndIsolation) {
    std::string error;
    auto host = TestHost::start("selftest", {}, &error);
    ASSERT_TRUE(host) << error;
    std::string const dir = host->dir();
    ASSERT_TRUE(exists(dir + "/accounts"));

    auto r = ssh_password(*host, "root", "id -u");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    for (std::string kind : {"ed25519", "ecdsa", "rsa"}) {
        r = ssh_key(*host, "root", kind, "echo ok");
        EXPECT_EQ(r.out, "ok\n") << kind << ": " << r.err;
    }

    r = ssh_key(*host, "sudoer", "ed25519", "sudo -n id -u");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    r = ssh_password(*host, "sudoask", "sudo -n true");
    EXPECT_NE(r.status, 0);
    r = ssh_key(*host, "sudoask", "ed25519", "sudo -S -p '' id -u");
    EXPECT_NE(r.status, 0) << "sudo without the password must fail";
    r = run_program(
        [&] {
            auto argv = ssh_args(*host, "sudoask");
            argv.insert(argv.end() - 1,
                        {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", host->key_path("rsa")});
            argv.push_back("sudo -S -p '' id -u");
            return argv;
        }(),
        host->password("sudoask") + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");

    // Writes on the host stay there.
    std::string const mark = "quilban-testhost-mark-" + std::to_string(::getpid());
    r = host->sh(
        "set -e; for d in /etc /opt /var/lib /tmp /var/tmp /root /home /usr/local; do "
        "echo x > $d/" +
        mark + "; done; useradd --system " + mark.substr(0, 20));
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::string d : {"/etc", "/opt", "/var/lib", "/tmp", "/var/tmp", "/root", "/home", "/usr/local"}) {
        EXPECT_FALSE(exists(d + "/" + mark)) << d;
    }
    EXPECT_EQ(run_program({"id", "-u", mark.substr(0, 20)}).status, 1);

    // The stand-in systemctl runs a unit as its user with its environment.
    r = host->sh(R"(set -e
useradd --system unituser
printf '#!/bin/sh\necho "$(id -un) $GREETING"\nexec sleep 600\n' >/opt/unit.sh
chmod 755 /opt/unit.sh
cat >/etc/systemd/system/probe.service <<'EOF'
[Unit]
Description=probe

[Service]
User=unituser
Group=unituser
Environment=GREETING=hello
ExecStart=/opt/unit.sh
NoNewPrivileges=true

[Install]
WantedBy=multi-user.target
EOF
systemctl stop probe.service >/dev/null 2>&1 || true
systemctl is-enabled probe.service || true
systemctl daemon-reload
systemctl enable --now probe.service 2>/dev/null
systemctl is-active probe.service
systemctl is-enabled probe.service
systemctl is-active --quiet firewalld || echo firewalld-inactive
i=0; until grep -q hello /run/quilban-testhost/units/probe.service.log; do i=$((i+1)); [ $i -lt 600 ] || exit 9; sleep 0.1; done
cat /run/quilban-testhost/units/probe.service.log
systemctl stop probe.service
systemctl is-active probe.service || echo stopped
)");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "disabled\nactive\nenabled\nfirewalld-inactive\nunituser hello\ninactive\nstopped\n");

    host->stop();
    EXPECT_FALSE(exists(dir));
}

// As systemd does for a simple unit: the start succeeds, the process fails afterwards, and the
// unit is then failed, with the process's words and systemd's own in its journal.
TEST_F(TestHostTest, StandInFailsAUnitWhoseProcessFails) {
    std::string error;
    auto host = TestHost::start("unitfail", {}, &error);
    ASSERT_TRUE(host) << error;
    auto r = host->sh(R"SH(set -e
printf '#!/bin/sh\nsleep 1\necho "cannot serve: address already in use" >&2\nexit 3\n' >/opt/broken.sh
chmod 755 /opt/broken.sh
printf '[Service]\nExecStart=/opt/broken.sh\n' >/etc/systemd/system/broken.service
journalctl -u broken.service --no-pager
systemctl start broken.service && echo started
systemctl is-active broken.service
i=0; until [ "$(systemctl is-active broken.service)" = failed ]; do i=$((i+1)); [ $i -lt 100 ] || exit 9; sleep 0.1; done
systemctl is-active broken.service || echo "status $?"
journalctl -u broken.service -n 2 --no-pager
systemctl stop broken.service
systemctl is-active broken.service || true
)SH");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "-- No entries --\n"
              "started\n"
              "active\n"
              "failed\n"
              "status 3\n"
              "broken.service: Main process exited, code=exited, status=3/FAILURE\n"
              "broken.service: Failed with result 'exit-code'.\n"
              "inactive\n");
    EXPECT_EQ(host->sh("journalctl -u broken -n 20").out,
              "cannot serve: address already in use\n"
              "broken.service: Main process exited, code=exited, status=3/FAILURE\n"
              "broken.service: Failed with result 'exit-code'.\n");
}

TEST_F(TestHostTest, VariantsSideBySide) {
    std::string error;
    auto plain = TestHost::start("plain", {}, &error);
    ASSERT_TRUE(plain) << error;
    auto odd = TestHost::start("variants", {"nosystemd", "nosudo", "aarch64", "ufw"}, &error);
    ASSERT_TRUE(odd) << error;
    EXPECT_NE(plain->port(), odd->port());

    auto r = ssh_key(*odd, "sudoer", "ed25519",
                     "uname -s && uname -m; command -v systemctl || echo none; command -v journalctl || echo none; "
                     "command -v sudo || echo none");
    EXPECT_EQ(r.out, "Linux\naarch64\nnone\nnone\nnone\n") << r.err;
    r = odd->sh("command -v systemctl >/dev/null 2>&1 || echo none; ufw status; ufw allow 7443/tcp >/dev/null");
    EXPECT_EQ(r.out, "none\nStatus: active\n");
    r = odd->sh("cat /run/testhost/ufw.calls");
    EXPECT_EQ(r.out, "status\nallow 7443/tcp\n");

    r = ssh_key(*plain, "root", "ed25519", "uname -m; command -v systemctl; command -v sudo");
    EXPECT_EQ(r.out, "x86_64\n/usr/bin/systemctl\n/usr/bin/sudo\n") << r.err;
}

}  // namespace
}  // namespace quilban::tests::e2e

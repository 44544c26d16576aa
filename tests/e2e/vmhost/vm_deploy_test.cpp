// The whole deploy, as the page starts it (inspect_host, then deploy), against a Debian 12 virtual
// machine whose PID 1 is real systemd: the hardened unit must be accepted, started and enabled by
// systemd itself, let through the guest's active ufw, and come back after a restart, a kill and a
// reboot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "desktop/src/deploy/commands.h"
#include "desktop/src/deploy/flow.h"
#include "desktop/tests/account/signed_in.h"
#include "tests/e2e/testhost/test_host.h"
#include "tests/e2e/vmhost/vm_host.h"

namespace quilban::desktop::deploy {
namespace {
namespace json = boost::json;
using tests::e2e::free_tcp_port;
using tests::e2e::make_deployment_token;
using tests::e2e::run_program;
using tests::e2e::VmHost;

using Clock = std::chrono::steady_clock;

constexpr char kUnit[] = "quilban-group-node.service";

std::string trimmed(std::string const& s) { return std::string(common::trim(s)); }

int seconds_since(Clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count());
}

struct Outcome {
    Result<std::string> answer = fail("");
    std::vector<std::string> stages;
};

class DeployOnVirtualMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!tests::e2e::vm_hosts_supported(&unsupported_)) return;
        service_port_ = free_tcp_port();
        ASSERT_NE(service_port_, 0);
        std::string error;
        auto const t = Clock::now();
        vm_ = VmHost::start("deploy", {service_port_}, &error).release();
        ASSERT_NE(vm_, nullptr) << error;
        std::cout << "virtual machine: image step " << vm_->image_seconds() << " s (the cached image took "
                  << vm_->image_build_seconds() << " s to build), boot " << vm_->boot_seconds() << " s, start in all "
                  << seconds_since(t) << " s\n";
    }
    static void TearDownTestSuite() {
        delete vm_;
        vm_ = nullptr;
    }
    void SetUp() override {
        if (!unsupported_.empty()) GTEST_SKIP() << "a virtual test machine " << unsupported_;
        ASSERT_NE(vm_, nullptr) << "the virtual machine did not start";
        if (node_build(NodeArch::amd64).empty()) GTEST_SKIP() << "no x86-64 node build embedded";
    }

    // As the page does it: the fingerprint the user accepts is the one the inspection showed. It
    // must be one of the host keys handed to this boot.
    std::string accepted_fingerprint() {
        auto info = inspect_host(pass_, {"127.0.0.1", vm_->ssh_port()});
        EXPECT_TRUE(info) << info.error();
        if (!info) return {};
        std::string const fp(json::parse(info.value()).at("fingerprint").as_string());
        std::string known;
        for (char const* kind : {"ed25519", "ecdsa", "rsa"})
            known += run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", vm_->host_key_path(kind)}).out;
        EXPECT_NE(known.find(" " + fp + " "), std::string::npos) << fp << " is not among\n" << known;
        return fp;
    }

    DeployInput input(std::string const& user) {
        DeployInput in;
        in.host = "127.0.0.1";
        in.sshPort = vm_->ssh_port();
        in.servicePort = service_port_;
        in.username = user;
        in.authKind = "password";
        in.password = vm_->password(user);
        if (user != "root") in.sudoPassword = vm_->password(user);
        in.expectedFingerprint = accepted_fingerprint();
        in.deploymentToken = make_deployment_token(common::uuid_v4(), "VM group");
        return in;
    }

    Outcome run(DeployInput const& in) {
        Outcome o;
        EventSink sink = [&](std::string const&, std::string const& payload) {
            o.stages.emplace_back(json::parse(payload).at("stage").as_string());
        };
        auto const t = Clock::now();
        o.answer = deploy(sink, pass_, in);
        std::cout << "deploy as " << in.username << ": " << seconds_since(t) << " s\n";
        return o;
    }

    static std::string guest(std::string const& script) { return trimmed(vm_->sh(script).out); }

    // The pin of the certificate the node uses on the guest, computed by OpenSSL's own tools.
    static std::string installed_pin() {
        auto cert = vm_->sh("cat /etc/quilban-group/tls.crt").out;
        return run_program({"sh", "-c", "openssl x509 -outform DER | sha256sum"}, cert).out.substr(0, 64);
    }

    // The pin of the certificate the node presents on its port.
    static std::string served_pin() {
        std::string const to = "127.0.0.1:" + std::to_string(service_port_);
        auto r = run_program({"sh", "-c",
                              "timeout 20 openssl s_client -connect " + to +
                                  " </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum"});
        return r.out.substr(0, 64);
    }

    // The HTTP status of /health over TLS that trusts nothing but the installed certificate (with
    // host name checks), asked again until it is 200 or `seconds` have passed.
    static std::string health(int seconds) {
        std::string const cert = "/tmp/quilban-vm-cert-" + std::to_string(::getpid());
        { std::ofstream(cert) << vm_->sh("cat /etc/quilban-group/tls.crt").out; }
        std::string const url = "https://127.0.0.1:" + std::to_string(service_port_) + "/health";
        std::string status;
        auto const t = Clock::now();
        do {
            status = run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cert,
                                  "--connect-timeout", "5", "--max-time", "10", url})
                         .out;
            if (status == "200") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } while (seconds_since(t) < seconds);
        ::unlink(cert.c_str());
        return status;
    }

    static std::string main_pid() { return guest(std::string("systemctl show -p MainPID --value ") + kUnit); }

    // What the deploy leaves behind when it succeeded, seen from inside the guest and from here.
    void expect_deployed(Outcome const& o, DeployInput const& in) {
        ASSERT_TRUE(o.answer) << o.answer.error() << " (last stage " << (o.stages.empty() ? "none" : o.stages.back())
                              << ")\n"
                              << guest(std::string("journalctl -b --no-pager -n 30 -u ") + kUnit);
        auto r = json::parse(o.answer.value()).as_object();
        EXPECT_EQ(o.stages,
                  (std::vector<std::string>{"validate", "connect", "platform", "upload", "install", "verify", "done"}));
        EXPECT_EQ(r.at("serviceStatus").as_string(), "active / enabled");
        EXPECT_TRUE(r.at("reachable").as_bool());
        EXPECT_EQ(r.at("baseUrl").as_string(), "https://127.0.0.1:" + std::to_string(in.servicePort));

        // systemd's own view of the unit, not the flow's.
        EXPECT_EQ(guest(std::string("systemctl is-active ") + kUnit + "; systemctl is-enabled " + kUnit),
                  "active\nenabled");
        EXPECT_EQ(guest(std::string("systemd-analyze verify /etc/systemd/system/") + kUnit + " 2>&1"), "");
        std::string const pid = main_pid();
        ASSERT_NE(pid, "0");
        // The hardening took effect: the service user, no new privileges, a read-only /usr.
        EXPECT_EQ(guest("ps -o user= -p " + pid), "quilban-group");
        EXPECT_EQ(guest("grep '^NoNewPrivs:' /proc/" + pid + "/status | tr -d '\\t '"), "NoNewPrivs:1");
        EXPECT_NE(guest("nsenter -t " + pid + " -m touch /usr/quilban-probe 2>&1"), "");
        // The install opened the node's port in the active firewall; that is how this probe got in.
        std::string const ufw = guest("ufw status");
        EXPECT_NE(ufw.find("Status: active"), std::string::npos) << ufw;
        EXPECT_NE(ufw.find(std::to_string(in.servicePort) + "/tcp"), std::string::npos) << ufw;

        std::string const pin = installed_pin();
        ASSERT_EQ(pin.size(), 64u);
        EXPECT_EQ(r.at("tlsPin").as_string(), pin);
        EXPECT_EQ(served_pin(), pin);
        EXPECT_EQ(health(10), "200");
        EXPECT_EQ(guest("ls /tmp | grep '^quilban-' || true"), "");
    }

    static std::string unsupported_;
    static VmHost* vm_;
    static std::uint16_t service_port_;
    static std::string first_pin_;
    account::SessionPass const pass_ = test_support::signed_in();
};
std::string DeployOnVirtualMachine::unsupported_;
VmHost* DeployOnVirtualMachine::vm_ = nullptr;
std::uint16_t DeployOnVirtualMachine::service_port_ = 0;
std::string DeployOnVirtualMachine::first_pin_;

// The tests below run in this order on one machine: a first install, then its service's life,
// a redeploy, and a reboot.
TEST_F(DeployOnVirtualMachine, RootWithPasswordInstallsAUnitSystemdRuns) {
    auto in = input("root");
    auto o = run(in);
    expect_deployed(o, in);
    if (o.answer) first_pin_ = std::string(json::parse(o.answer.value()).at("tlsPin").as_string());
}

TEST_F(DeployOnVirtualMachine, NodeAnswersAgainAfterRestartAndAfterItsProcessIsKilled) {
    if (first_pin_.empty()) GTEST_SKIP() << "nothing was installed";
    std::string const before = main_pid();
    ASSERT_EQ(vm_->sh(std::string("systemctl restart ") + kUnit).status, 0);
    std::string const restarted = main_pid();
    EXPECT_NE(restarted, before);
    EXPECT_EQ(health(30), "200");

    // Restart=on-failure brings back a process that died by a signal, after RestartSec=3.
    ASSERT_EQ(vm_->sh("kill -KILL " + restarted).status, 0);
    std::string again = restarted;
    auto const t = Clock::now();
    while ((again == restarted || again == "0") && seconds_since(t) < 30) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        again = main_pid();
    }
    EXPECT_NE(again, restarted);
    EXPECT_NE(again, "0");
    EXPECT_EQ(health(30), "200");
    EXPECT_EQ(guest(std::string("systemctl is-active ") + kUnit), "active");
    EXPECT_EQ(installed_pin(), first_pin_);
}

TEST_F(DeployOnVirtualMachine, SudoUserWithPasswordRedeploysAndKeepsThePin) {
    if (first_pin_.empty()) GTEST_SKIP() << "nothing was installed";
    // This account's sudo asks for its password, so the deploy has to send it.
    EXPECT_NE(vm_->sh("su -s /bin/sh sudoask -c 'sudo -n true' 2>/dev/null").status, 0);
    auto in = input("sudoask");
    auto o = run(in);
    expect_deployed(o, in);
    if (o.answer) { EXPECT_EQ(json::parse(o.answer.value()).at("tlsPin").as_string(), first_pin_); }
}

TEST_F(DeployOnVirtualMachine, EnabledUnitStartsAgainAtBoot) {
    if (first_pin_.empty()) GTEST_SKIP() << "nothing was installed";
    std::string error;
    int const seconds = vm_->reboot(&error);
    ASSERT_GE(seconds, 0) << error;
    std::cout << "reboot: " << seconds << " s\n";
    EXPECT_EQ(guest(std::string("systemctl is-active ") + kUnit + "; systemctl is-enabled " + kUnit),
              "active\nenabled");
    EXPECT_EQ(health(30), "200");
    EXPECT_EQ(served_pin(), first_pin_);
}

}  // namespace
}  // namespace quilban::desktop::deploy

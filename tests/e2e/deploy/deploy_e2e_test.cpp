// The whole deploy, as the page starts it (inspect_host, then deploy), against test hosts: real
// sshd, the real install script and the real embedded node, reached over TLS by the probe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text.h"
#include "desktop/src/deploy/commands.h"
#include "desktop/src/deploy/flow.h"
#include "desktop/src/deploy/verify.h"
#include "desktop/src/install/certificate.h"
#include "desktop/tests/account/signed_in.h"
#include "desktop/tests/ssh/loopback.h"
#include "tests/e2e/testhost/test_host.h"

namespace quilban::desktop::deploy {
namespace {
namespace json = boost::json;
using tests::e2e::run_program;
using tests::e2e::TestHost;

using desktop::test_support::free_port;
using desktop::test_support::read_file;

std::string new_token(std::string const& group_id) {
    std::string const text = R"({"v":1,"group_id":")" + group_id +
                             R"(","title":"Клуб любителей","owner":{"display_name":"Owner","username":"owner",)"
                             R"("avatar_url":""},"secret":")" +
                             common::base64_encode(common::random_bytes(32), common::base64_url_raw()) + "\"}";
    return common::base64_encode(text, common::base64_url_raw());
}

struct Outcome {
    Result<std::string> answer = fail("");
    std::vector<std::string> stages;  // in the order sent
    std::vector<std::string> messages;
};

class DeployOnTestHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!tests::e2e::test_hosts_supported()) return;
        std::string error;
        shared_ = TestHost::start("deploy", {}, &error).release();
        ASSERT_NE(shared_, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        if (!shared_) GTEST_SKIP() << "needs root, util-linux and sshd";
    }

    // The node must be there and know `provision` for a deploy to get past the install stage.
    static bool node_ready() {
        if (node_build(NodeArch::amd64).empty()) return false;
        std::string const path = "/tmp/quilban-e2e-node-" + std::to_string(getpid());
        {
            std::ofstream out(path, std::ios::binary);
            auto b = node_build(NodeArch::amd64);
            out.write(b.data(), static_cast<std::streamsize>(b.size()));
        }
        ::chmod(path.c_str(), 0700);
        auto probe = run_program({path, "provision", "--token-file", "/nonexistent/quilban-e2e"});
        ::unlink(path.c_str());
        return probe.status == 1 && probe.out.empty();  // a missing token file is its one failure
    }

    std::string fingerprint(TestHost& host) {
        auto info = inspect_host(pass_, {"127.0.0.1", host.port()});
        EXPECT_TRUE(info) << info.error();
        if (!info) return {};
        return std::string(json::parse(info.value()).at("fingerprint").as_string());
    }

    DeployInput input(TestHost& host, std::string const& user, std::string const& auth) {
        DeployInput in;
        in.host = " 127.0.0.1 ";
        in.sshPort = host.port();
        in.servicePort = service_port_;
        in.username = user;
        in.authKind = auth;
        if (auth == "password")
            in.password = host.password(user);
        else
            in.privateKey = read_file(host.key_path("ed25519"));
        in.expectedFingerprint = " " + fingerprint(host) + " ";
        in.deploymentToken = "\n" + new_token(common::uuid_v4()) + "  ";
        return in;
    }

    Outcome run(DeployInput const& in) {
        Outcome o;
        EventSink sink = [&](std::string const& event, std::string const& payload) {
            EXPECT_EQ(event, "injector-progress");
            auto v = json::parse(payload);
            o.stages.emplace_back(v.at("stage").as_string());
            o.messages.emplace_back(v.at("message").as_string());
        };
        o.answer = deploy(sink, pass_, in);
        return o;
    }

    static std::string leftovers(TestHost& host) { return host.sh("ls /tmp | grep '^quilban-' || true").out; }

    // The pin computed by OpenSSL's own tools from the certificate the node uses.
    static std::string installed_pin(TestHost& host) {
        auto cert = host.sh("cat /etc/quilban-group/tls.crt").out;
        auto r = run_program({"sh", "-c", "openssl x509 -outform DER | sha256sum"}, cert);
        return r.out.substr(0, 64);
    }

    void expect_success(Outcome const& o, TestHost& host, DeployInput const& in, bool reachable,
                        std::string const& service_status = "active / enabled") {
        ASSERT_TRUE(o.answer) << o.answer.error() << " (last stage " << (o.stages.empty() ? "none" : o.stages.back())
                              << ")";
        auto r = json::parse(o.answer.value()).as_object();
        std::vector<std::string> keys;
        for (auto const& m : r) keys.emplace_back(m.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"groupId", "title", "baseUrl", "tlsPin", "connectionLink",
                                                  "reachable", "serviceStatus"}));
        std::string const pin = installed_pin(host);
        std::string const base = "https://127.0.0.1:" + std::to_string(in.servicePort);
        EXPECT_EQ(r.at("tlsPin").as_string(), pin);
        EXPECT_EQ(r.at("baseUrl").as_string(), base);
        EXPECT_EQ(r.at("title").as_string(), "Клуб любителей");
        EXPECT_EQ(
            r.at("connectionLink").as_string(),
            "sandrilo://selfhost/connect?group=" + common::form_url_encode(std::string(r.at("groupId").as_string())) +
                "&base=https%3A%2F%2F127.0.0.1%3A" + std::to_string(in.servicePort) + "&pin=" + pin);
        EXPECT_EQ(r.at("reachable").as_bool(), reachable);
        EXPECT_EQ(r.at("serviceStatus").as_string(), service_status);
        EXPECT_EQ(o.stages,
                  (std::vector<std::string>{"validate", "connect", "platform", "upload", "install", "verify", "done"}));
        EXPECT_EQ(o.messages.back(),
                  reachable ? "Self-host группа доступна извне" : "Сервис запущен; внешний порт требует проверки");
        EXPECT_EQ(o.messages.front(), "Параметры и токен проверены");
        EXPECT_EQ(leftovers(host), "");
    }

    void expect_failure(Outcome const& o, TestHost& host, std::string const& text, std::string const& last_stage) {
        ASSERT_FALSE(o.answer);
        EXPECT_EQ(o.answer.error(), text);
        EXPECT_EQ(o.stages.empty() ? "none" : o.stages.back(), last_stage);
        EXPECT_EQ(leftovers(host), "");
    }

    static TestHost* shared_;
    account::SessionPass const pass_ = test_support::signed_in();
    std::uint16_t service_port_ = free_port();
};
TestHost* DeployOnTestHost::shared_ = nullptr;

TEST_F(DeployOnTestHost, EachLoginKindDeploysAReachableNode) {
    if (!node_ready()) GTEST_SKIP() << "the embedded node cannot provision yet";
    struct Case {
        char const* user;
        char const* auth;
        char const* sudo_password;  // "=" means the account's own password
    };
    Case const cases[] = {
        {"root", "password", "unused"}, {"root", "key", ""},     {"sudoer", "password", "not sent"},
        {"sudoask", "password", "="},   {"sudoask", "key", "="},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.auth);
        auto in = input(*shared_, c.user, c.auth);
        in.sudoPassword = std::string(c.sudo_password) == "=" ? shared_->password("sudoask") : c.sudo_password;
        auto o = run(in);
        expect_success(o, *shared_, in, true);
    }
}

TEST_F(DeployOnTestHost, SecondDeployKeepsThePinAndTheSameTokenIsRefused) {
    if (!node_ready()) GTEST_SKIP() << "the embedded node cannot provision yet";
    auto first = input(*shared_, "root", "password");
    auto o1 = run(first);
    expect_success(o1, *shared_, first, true);
    std::string const pin = std::string(json::parse(o1.answer.value()).at("tlsPin").as_string());

    auto again = run(first);  // the node refuses a token it already holds, and keeps running
    ASSERT_FALSE(again.answer);
    EXPECT_EQ(again.answer.error().rfind("Установка не завершена: ", 0), 0u) << again.answer.error();
    EXPECT_EQ(again.stages.back(), "install");
    EXPECT_EQ(leftovers(*shared_), "");
    EXPECT_EQ(shared_->sh("systemctl is-active quilban-group-node.service").status, 0);

    auto second = input(*shared_, "root", "password");
    auto o2 = run(second);
    expect_success(o2, *shared_, second, true);
    EXPECT_EQ(json::parse(o2.answer.value()).at("tlsPin").as_string(), pin);
}

// A start-up file that prints before its interactive guard puts its words before every
// command's output; the platform and the service status are still read right.
TEST_F(DeployOnTestHost, StartUpFileThatPrintsStillDeploys) {
    if (!node_ready()) GTEST_SKIP() << "the embedded node cannot provision yet";
    std::string const files = "/root/.bashrc /home/sudoask/.bashrc";
    ASSERT_EQ(shared_->sh("for f in " + files + "; do sed -i '1i echo hello' $f; done").status, 0);
    for (char const* user : {"root", "sudoask"}) {
        SCOPED_TRACE(user);
        auto in = input(*shared_, user, "password");
        in.sudoPassword = shared_->password("sudoask");
        auto o = run(in);
        expect_success(o, *shared_, in, true);
    }
    EXPECT_EQ(shared_->sh("for f in " + files + "; do sed -i '1d' $f; done").status, 0);
}

// A listener on a loopback port, held for the life of the object: the node's listener on every
// interface cannot share the port with it.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok_ = false;
};

// The node cannot take its port: the install fails with the unit's journal, which names why.
TEST_F(DeployOnTestHost, NodeThatCannotStartNamesTheCause) {
    if (!node_ready()) GTEST_SKIP() << "the embedded node cannot provision yet";
    PortHolder taken(service_port_);
    ASSERT_TRUE(taken.ok());
    auto in = input(*shared_, "root", "password");
    auto o = run(in);
    ASSERT_FALSE(o.answer);
    std::string const& text = o.answer.error();
    EXPECT_EQ(text.rfind("Установка не завершена: ", 0), 0u) << text;
    EXPECT_NE(text.find("listen tcp :" + std::to_string(service_port_) + ": bind: address already in use"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("quilban-group-node.service: Main process exited, code=exited, status=1/FAILURE"),
              std::string::npos)
        << text;
    EXPECT_EQ(o.stages.back(), "install");
    EXPECT_EQ(leftovers(*shared_), "");
    EXPECT_EQ(shared_->sh("systemctl is-active quilban-group-node.service").out, "failed\n");
}

TEST_F(DeployOnTestHost, WrongFingerprintStopsBeforeAnyLogin) {
    auto in = input(*shared_, "root", "password");
    std::string const real = std::string(common::trim(in.expectedFingerprint));
    in.expectedFingerprint = " SHA256:" + std::string(43, 'A') + " ";
    auto const log_before = read_file(shared_->dir() + "/sshd.log").size();
    auto o = run(in);
    expect_failure(o, *shared_, "Host key изменился. Ожидался " + in.expectedFingerprint + ", сервер прислал " + real,
                   "connect");
    // sshd notes every authentication attempt; this connection made none.
    std::string log;
    for (int i = 0; i < 100 && log.find("[preauth]") == std::string::npos; ++i) {
        log = read_file(shared_->dir() + "/sshd.log").substr(log_before);
        usleep(100'000);
    }
    EXPECT_NE(log.find("[preauth]"), std::string::npos) << log;
    EXPECT_EQ(log.find("authenticating user"), std::string::npos) << log;
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;

    auto lower = input(*shared_, "root", "password");  // letter case matters
    std::string fp = std::string(common::trim(lower.expectedFingerprint));
    for (auto& ch : fp) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lower.expectedFingerprint = fp;
    EXPECT_EQ(run(lower).answer.error().rfind("Host key изменился.", 0), 0u);
}

TEST_F(DeployOnTestHost, FailuresGiveTheirTextAndLastStageAndLeaveNothing) {
    struct Case {
        char const* what;
        char const* variant;  // a fresh host of this variant; nullptr: the shared host
        std::string prepare;  // run as root on the host before the deploy, and
        std::string undo;     // after it
        void (*change)(DeployInput&, TestHost&);
        std::string text;  // empty: the key decoder's own text
        char const* stage;
    };
    // A uname first on root's PATH.
    auto uname = [](std::string const& body) {
        return "printf '#!/bin/sh\\n%s\\n' '" + body + "' > /usr/local/bin/uname && chmod 755 /usr/local/bin/uname";
    };
    std::string const no_uname = "rm -f /usr/local/bin/uname";
    auto const as_sudoask = [](DeployInput& i, TestHost& h) {
        i.username = "sudoask";
        i.password = h.password("sudoask");
        i.sudoPassword = h.password("sudoask");
    };
    Case const cases[] = {
        {"refused password", nullptr, "", "", [](DeployInput& i, TestHost&) { i.password = "wrong"; },
         "SSH-сервер отклонил вход", "connect"},
        {"undecodable key", nullptr, "", "",
         [](DeployInput& i, TestHost&) {
             i.authKind = "key";
             i.privateKey = "not a key";
         },
         "", "connect"},
        {"not Linux", nullptr, uname("[ \"$1\" = -s ] && echo FreeBSD || echo amd64"), no_uname,
         [](DeployInput&, TestHost&) {}, "Self-host узел разворачивается только на Linux VPS", "platform"},
        {"other processor", nullptr,
         uname("[ \"$1\" = -s ] && printf \"Linux\\\\r\\\\n\" || printf \"riscv64\\\\r\\\\n\""), no_uname,
         [](DeployInput&, TestHost&) {}, "Архитектура riscv64 пока не поддерживается", "platform"},
        {"upper-case arch", nullptr, uname("[ \"$1\" = -s ] && echo Linux || echo X86_64"), no_uname,
         [](DeployInput&, TestHost&) {}, "Архитектура X86_64 пока не поддерживается", "platform"},
        {"no arch line", nullptr, uname("[ \"$1\" = -s ] && echo Linux || true"), no_uname,
         [](DeployInput&, TestHost&) {}, "Архитектура  пока не поддерживается", "platform"},
        {"uname fails", nullptr, uname("echo broken >&2; exit 3"), no_uname, [](DeployInput&, TestHost&) {},
         "Команда на сервере завершилась с ошибкой: broken", "platform"},
        // The server's own words, not the library's "Remote channel is closed".
        {"full /tmp", nullptr, "mount -o remount,size=1m /tmp", "mount -o remount,size=50% /tmp",
         [](DeployInput&, TestHost&) {},
         "Не удалось загрузить файл: cat: write error: No space left on device (код завершения 1)", "upload"},
        {"sudo password missing", nullptr, "", "",
         [](DeployInput& i, TestHost& h) {
             i.username = "sudoask";
             i.password = h.password("sudoask");
             i.sudoPassword = "";
         },
         "Для этого пользователя нужен пароль sudo", "install"},
        {"sudo password wrong", nullptr, "", "",
         [](DeployInput& i, TestHost& h) {
             i.username = "sudoask";
             i.password = h.password("sudoask");
             i.sudoPassword = "wrong";
         },
         "Sudo не принял пароль", "install"},
        {"sudo password of two lines", nullptr, "", "",
         [](DeployInput& i, TestHost& h) {
             i.username = "sudoask";
             i.password = h.password("sudoask");
             i.sudoPassword = h.password("sudoask") + "\nreboot";
         },
         "Пароль sudo не должен содержать перевод строки", "none"},
        // The probe fails for another reason than a password: its own words, before any password is sent.
        {"sudo wants a terminal", nullptr,
         "echo 'Defaults:sudoask requiretty' > /etc/sudoers.d/zz-tty && chmod 440 /etc/sudoers.d/zz-tty",
         "rm -f /etc/sudoers.d/zz-tty", as_sudoask,
         "Проверка sudo завершилась с ошибкой: sudo: sorry, you must have a tty to run sudo (код завершения 1)",
         "install"},
        {"no sudo on the host", "nosudo", "", "", as_sudoask,
         "Проверка sudo завершилась с ошибкой: bash: line 1: sudo: command not found (код завершения 127)", "install"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<TestHost> own;
        if (c.variant) {
            std::string error;
            own = TestHost::start(std::string("deploy-") + c.variant, {c.variant}, &error);
            ASSERT_TRUE(own) << error;
        }
        TestHost& host = own ? *own : *shared_;
        if (!c.prepare.empty()) ASSERT_EQ(host.sh(c.prepare).status, 0) << c.prepare;
        auto in = input(host, "root", "password");
        c.change(in, host);
        auto o = run(in);
        if (!c.undo.empty()) EXPECT_EQ(host.sh(c.undo).status, 0) << c.undo;
        if (c.text.empty()) {  // the key decoder's own text
            ASSERT_FALSE(o.answer);
            EXPECT_EQ(o.stages.back(), c.stage);
            continue;
        }
        expect_failure(o, host, c.text, c.stage);
    }
}

// One wrong sudo password is one attempt, as sudo counts them, and nothing runs as root.
TEST(DeploySudo, WrongPasswordIsTriedOnceAndInstallsNothing) {
    if (!tests::e2e::test_hosts_supported()) GTEST_SKIP();
    std::string error;
    auto host = TestHost::start("deploy-sudo", {}, &error);
    ASSERT_TRUE(host) << error;
    auto const pass = test_support::signed_in();
    auto info = inspect_host(pass, {"127.0.0.1", host->port()});
    ASSERT_TRUE(info) << info.error();
    DeployInput in{"127.0.0.1",
                   host->port(),
                   7443,
                   "sudoask",
                   "password",
                   host->password("sudoask"),
                   "",
                   "",
                   "not the password",
                   std::string(json::parse(info.value()).at("fingerprint").as_string()),
                   new_token("g-sudo")};
    std::vector<std::string> stages;
    auto r = deploy(
        [&](std::string const&, std::string const& p) { stages.emplace_back(json::parse(p).at("stage").as_string()); },
        pass, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sudo не принял пароль");
    EXPECT_EQ(stages.back(), "install");
    // sudo's own log: the probe's "a password is required", then one use with one incorrect
    // attempt, and no shell run as root.
    std::string const log = read_file(host->dir() + "/sudo.log");
    std::size_t failures = 0;
    for (auto at = log.find("incorrect password attempt"); at != std::string::npos;
         at = log.find("incorrect password attempt", at + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << log;
    EXPECT_NE(log.find(" : sudoask : 1 incorrect password attempt ; "), std::string::npos) << log;
    EXPECT_EQ(log.find("COMMAND=/usr/bin/sh"), std::string::npos) << log;
    EXPECT_EQ(host->sh("ls -d /opt/quilban-group /etc/quilban-group /etc/systemd/system/quilban-group-node.service "
                       "2>/dev/null; id -u quilban-group 2>/dev/null; ls /tmp | grep '^quilban-'; true")
                  .out,
              "");
}

TEST_F(DeployOnTestHost, CertificateReadHasItsLimitAndTexts) {
    auto c = ssh::connect_ssh("127.0.0.1", shared_->port());
    ASSERT_TRUE(c) << c.error();
    auto login = ssh::authenticate_password(c->session, "root", shared_->password("root"));
    ASSERT_TRUE(login && login.value() == ssh::AuthOutcome::accepted);
    ASSERT_EQ(shared_
                  ->sh("head -c 262144 /dev/zero | tr '\\0' x > /run/cert-limit && "
                       "head -c 262145 /dev/zero | tr '\\0' x > /run/cert-over")
                  .status,
              0);
    auto at_limit = read_remote_certificate(c->session, "/run/cert-limit", kCertificateLimit);
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->size(), 262144u);
    auto over = read_remote_certificate(c->session, "/run/cert-over", kCertificateLimit);
    EXPECT_EQ(over.error(), "Файл сертификата на сервере слишком большой");
    auto missing = read_remote_certificate(c->session, "/run/no-such-cert", kCertificateLimit);
    EXPECT_EQ(missing.error(), "Не удалось прочитать сертификат: cat: /run/no-such-cert: No such file or directory");
}

TEST(DeployVariants, HostWithoutSystemdFailsTheInstallAndCleansUp) {
    if (!tests::e2e::test_hosts_supported()) GTEST_SKIP();
    std::string error;
    auto host = TestHost::start("deploy-nosd", {"nosystemd"}, &error);
    ASSERT_TRUE(host) << error;
    auto const pass = test_support::signed_in();
    auto info = inspect_host(pass, {"127.0.0.1", host->port()});
    ASSERT_TRUE(info) << info.error();
    DeployInput in{"127.0.0.1",
                   host->port(),
                   7443,
                   "root",
                   "password",
                   host->password("root"),
                   "",
                   "",
                   "",
                   std::string(json::parse(info.value()).at("fingerprint").as_string()),
                   new_token("g-nosd")};
    std::vector<std::string> stages;
    auto r = deploy(
        [&](std::string const&, std::string const& p) { stages.emplace_back(json::parse(p).at("stage").as_string()); },
        pass, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Установка не завершена: systemd is required");
    EXPECT_EQ(stages.back(), "install");
    EXPECT_EQ(host->sh("ls /tmp | grep '^quilban-' || true").out, "");
}

class DeployVariantsNode : public DeployOnTestHost {};

TEST_F(DeployVariantsNode, Arm64HostReceivesTheArm64Build) {
    if (!node_ready() || node_build(NodeArch::arm64).empty()) GTEST_SKIP() << "no usable node builds";
    std::string error;
    auto host = TestHost::start("deploy-arm", {"aarch64"}, &error);
    ASSERT_TRUE(host) << error;
    auto in = input(*host, "root", "password");
    auto o = run(in);
    // Without the emulator registered with binfmt_misc the script's own run of the arm64 node fails
    // after the build has been installed; a machine that can run it deploys in full.
    if (o.answer || o.answer.error().find("Exec format error") == std::string::npos)
        expect_success(o, *host, in, true);
    else
        EXPECT_EQ(o.stages.back(), "install");
    EXPECT_EQ(leftovers(*host), "");
    auto sum = host->sh("sha256sum /opt/quilban-group/quilban-group-node").out.substr(0, 64);
    EXPECT_EQ(sum, common::sha256_hex(node_build(NodeArch::arm64)));
}

TEST_F(DeployVariantsNode, UnreachableNodeStillDeploys) {
    if (!node_ready()) GTEST_SKIP() << "the embedded node cannot provision yet";
    struct Case {
        char const* what;
        char const* prepare;  // run on the fresh host before the deploy
    };
    // A systemctl in front of the stand-in that enables the unit without starting it, and says
    // it runs: the deploy succeeds while nothing answers on the node's port.
    std::string const not_started =
        "cat > /usr/local/sbin/systemctl <<'EOF'\n#!/bin/sh\n"
        "case \"$1 $2\" in\n"
        "  'enable --now') exec /usr/bin/systemctl enable \"$3\" ;;\n"
        "  is-active*) echo active; exit 0 ;;\n"
        "esac\nexec /usr/bin/systemctl \"$@\"\nEOF\nchmod 755 /usr/local/sbin/systemctl";
    // A pair made for another address, kept by the script: the probe fails host name checks.
    auto foreign = install::self_signed_certificate("192.0.2.1");
    ASSERT_TRUE(foreign);
    std::string const kept = "install -d /etc/quilban-group && printf '%s' '" + foreign->cert_pem +
                             "' > /etc/quilban-group/tls.crt && printf '%s' '" + foreign->key_pem +
                             "' > /etc/quilban-group/tls.key";
    Case const cases[] = {{"nothing answers", not_started.c_str()}, {"certificate for another address", kept.c_str()}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto host = TestHost::start("deploy-unreach", {}, &error);
        ASSERT_TRUE(host) << error;
        ASSERT_EQ(host->sh(c.prepare).status, 0);
        auto in = input(*host, "root", "password");
        auto o = run(in);
        expect_success(o, *host, in, false);
    }
}

}  // namespace
}  // namespace quilban::desktop::deploy

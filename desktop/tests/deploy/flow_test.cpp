// The deploy flow's pure steps, the certificate pin and the reachability probe (against a real
// TLS server on loopback: OpenSSL's s_server).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/encoding.h"
#include "desktop/src/deploy/flow.h"
#include "desktop/src/deploy/verify.h"
#include "desktop/src/install/certificate.h"
#include "desktop/tests/ssh/loopback.h"

extern char** environ;

namespace quilban::desktop::deploy {
namespace {
namespace fs = std::filesystem;

TEST(ChooseNodeBuild, Table) {
    struct Case {
        char const* out;
        std::optional<NodeArch> arch;
        char const* error;
    };
    Case const cases[] = {
        {"Linux\nx86_64\n", NodeArch::amd64, ""},
        {"Linux\r\nx86_64\r\n", NodeArch::amd64, ""},
        {"  Linux \n  aarch64 \n", NodeArch::arm64, ""},
        {"Linux\namd64", NodeArch::amd64, ""},
        {"Linux\narm64\nextra\n", NodeArch::arm64, ""},
        {"Linux\n", std::nullopt, "Архитектура  пока не поддерживается"},
        {"Linux\nX86_64\n", std::nullopt, "Архитектура X86_64 пока не поддерживается"},
        {"Linux\nARM64\n", std::nullopt, "Архитектура ARM64 пока не поддерживается"},
        {"Darwin\narm64\n", std::nullopt, "Self-host узел разворачивается только на Linux VPS"},
        {"", std::nullopt, "Self-host узел разворачивается только на Linux VPS"},
        {"linux\nx86_64\n", std::nullopt, "Self-host узел разворачивается только на Linux VPS"},
        // A start-up file that prints before the command: only what follows the marker counts.
        {"hello\nquilban-output\nLinux\nx86_64\n", NodeArch::amd64, ""},
        {"Linux\nquilban-output\r\nLinux\r\naarch64\r\n", NodeArch::arm64, ""},
        {"no line end quilban-output\nLinux\nx86_64\n", NodeArch::amd64, ""},
        {"quilban-output\nLinux\n", std::nullopt, "Архитектура  пока не поддерживается"},
        {"Linux\nx86_64\nquilban-output\n", std::nullopt, "Self-host узел разворачивается только на Linux VPS"},
        {"quilban-output\nFreeBSD\namd64\n", std::nullopt, "Self-host узел разворачивается только на Linux VPS"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.out);
        auto r = choose_node_build(c.out);
        if (c.arch) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.value(), *c.arch);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(DeployPathsTest, OneUuidForAllFourAndTheCleanUp) {
    auto p = make_deploy_paths("0b6c1a9e-3f7d-4e2a-9c1b-2d3e4f5a6b7c");
    EXPECT_EQ(p.node, "/tmp/quilban-node-0b6c1a9e-3f7d-4e2a-9c1b-2d3e4f5a6b7c");
    EXPECT_EQ(p.token, "/tmp/quilban-token-0b6c1a9e-3f7d-4e2a-9c1b-2d3e4f5a6b7c");
    EXPECT_EQ(p.cert, "/tmp/quilban-cert-0b6c1a9e-3f7d-4e2a-9c1b-2d3e4f5a6b7c");
    EXPECT_EQ(p.key, "/tmp/quilban-key-0b6c1a9e-3f7d-4e2a-9c1b-2d3e4f5a6b7c");
    EXPECT_EQ(p.cleanup, "rm -f " + p.node + " " + p.token + " " + p.cert + " " + p.key);
}

TEST(ReadSudoProbe, PasswordOnlyWhereSudoSaysSo) {
    using K = SudoProbe::Kind;
    struct Case {
        char const* what;
        Result<ssh::CommandOutput> probe;
        K kind;
        char const* detail;
    };
    Case const cases[] = {
        {"no password", ssh::CommandOutput{"", "", 0}, K::passwordless, ""},
        {"password required", ssh::CommandOutput{"", "sudo: a password is required\n", 1}, K::password_required, ""},
        {"requiretty", ssh::CommandOutput{"", "sudo: sorry, you must have a tty to run sudo\n", 1}, K::failed,
         "sudo: sorry, you must have a tty to run sudo (код завершения 1)"},
        {"no sudo", ssh::CommandOutput{"", "sh: 1: sudo: not found\n", 127}, K::failed,
         "sh: 1: sudo: not found (код завершения 127)"},
        {"only output", ssh::CommandOutput{" odd \n", " \n", 1}, K::failed, "odd (код завершения 1)"},
        {"nothing printed", ssh::CommandOutput{"", "", 255}, K::failed, "код завершения 255"},
        {"the words on standard output", ssh::CommandOutput{"a password is required", "", 1}, K::failed,
         "a password is required (код завершения 1)"},
        {"ssh failure", fail("Socket error: disconnected"), K::failed, "Socket error: disconnected"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = read_sudo_probe(c.probe);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.detail, c.detail);
    }
}

TEST(ChooseInstallShell, Table) {
    using K = SudoProbe::Kind;
    struct Case {
        char const* user;
        SudoProbe probe;
        char const* sudo_password;
        char const* command;
        char const* prefix;
        char const* check;
        char const* error;
    };
    char const* const kCheck = "LC_ALL=C sudo -S -k -p '' true";
    Case const cases[] = {
        {"root", {K::failed, "x"}, "pw", "sh -s", "", "", ""},
        {"  root ", {K::password_required, {}}, "a\nb", "sh -s", "", "", ""},
        {"deploy", {K::passwordless, {}}, "pw", "sudo -n sh -s", "", "", ""},
        {"deploy", {K::password_required, {}}, " pw ", "sudo -S -k -p '' sh -s", " pw \n", kCheck, ""},
        {"deploy", {K::password_required, {}}, "", "", "", "", "Для этого пользователя нужен пароль sudo"},
        {"deploy", {K::password_required, {}}, "pw\nid", "", "", "", "Пароль sudo не должен содержать перевод строки"},
        {"deploy", {K::password_required, {}}, "pw\r", "", "", "", "Пароль sudo не должен содержать перевод строки"},
        {"deploy",
         {K::failed, "sudo: sorry, you must have a tty to run sudo (код завершения 1)"},
         "pw",
         "",
         "",
         "",
         "Проверка sudo завершилась с ошибкой: sudo: sorry, you must have a tty to run sudo (код завершения 1)"},
        {"deploy",
         {K::failed, "sh: 1: sudo: not found (код завершения 127)"},
         "",
         "",
         "",
         "",
         "Проверка sudo завершилась с ошибкой: sh: 1: sudo: not found (код завершения 127)"},
        {"Root", {K::passwordless, {}}, "", "sudo -n sh -s", "", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.sudo_password);
        auto r = choose_install_shell(c.user, c.probe, c.sudo_password);
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->command, c.command);
        EXPECT_EQ(r->input_prefix, c.prefix);
        EXPECT_EQ(r->password_check, c.check);
    }
}

TEST(SudoRefusalText, WrongPasswordAloneElseWhatSudoSaid) {
    // What sudo 1.9 prints for one wrong password line followed by the end of its input.
    ssh::CommandOutput wrong{
        "", "Sorry, try again.\n\nsudo: no password was provided\nsudo: 1 incorrect password attempt\n", 1};
    EXPECT_EQ(sudo_refusal_text(wrong), "Sudo не принял пароль");
    ssh::CommandOutput not_allowed{"", "deploy is not in the sudoers file.\n", 1};
    EXPECT_EQ(sudo_refusal_text(not_allowed), "Sudo отказал: deploy is not in the sudoers file. (код завершения 1)");
}

TEST(Records, ProgressEventAndDeployResultAreCompactInOrder) {
    EXPECT_EQ(write_progress_event({"upload", "Загрузка \"узла\""}),
              R"({"stage":"upload","message":"Загрузка \"узла\""})");
    DeployResult r{"g", "T", "https://h:7443", "ab", "sandrilo://x", true, "active / enabled"};
    EXPECT_EQ(write_deploy_result(r),
              R"({"groupId":"g","title":"T","baseUrl":"https://h:7443","tlsPin":"ab","connectionLink":"sandrilo://x",)"
              R"("reachable":true,"serviceStatus":"active / enabled"})");
}

TEST(ServiceStatus, LinesJoined) {
    EXPECT_EQ(service_status("active\nenabled\n"), "active / enabled");
    EXPECT_EQ(service_status("  active\nenabled\nmore \n\n"), "active / enabled / more");
    EXPECT_EQ(service_status(""), "");
    EXPECT_EQ(service_status("hello\nquilban-output\r\nactive\nenabled\n"), "active / enabled");
}

TEST(BaseUrlAndLink, Table) {
    struct Case {
        char const* host;
        std::uint16_t port;
        char const* base;
        char const* link_base;
    };
    Case const cases[] = {
        {"203.0.113.7", 7443, "https://203.0.113.7:7443", "https%3A%2F%2F203.0.113.7%3A7443"},
        {"  node.example.org ", 8443, "https://node.example.org:8443", "https%3A%2F%2Fnode.example.org%3A8443"},
        {"2001:db8::1", 7443, "https://[2001:db8::1]:7443", "https%3A%2F%2F%5B2001%3Adb8%3A%3A1%5D%3A7443"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(base_url(c.host, c.port), c.base);
        auto link = build_connection_link("g 1/é", c.base, "0f");
        ASSERT_TRUE(link) << link.error();
        EXPECT_EQ(link.value(),
                  std::string("sandrilo://selfhost/connect?group=g+1%2F%C3%A9&base=") + c.link_base + "&pin=0f");
    }
}

TEST(CertificatePin, FirstCertificateSection) {
    auto a = install::self_signed_certificate("127.0.0.1");
    auto b = install::self_signed_certificate("node.example");
    ASSERT_TRUE(a && b);
    auto der_pin = [](std::string const& pem) {
        std::string body;
        for (std::size_t at = 0; at < pem.size();) {
            auto end = pem.find('\n', at);
            std::string line = pem.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("-----", 0) != 0) body += line;
            at = end == std::string::npos ? pem.size() : end + 1;
        }
        return common::sha256_hex(*common::base64_decode(body, common::base64_std_padded()).bytes);
    };
    std::string const pin_a = der_pin(a->cert_pem);
    struct Case {
        std::string pem;
        std::string pin;    // expected pin, or
        std::string error;  // expected failure text ("*": any OpenSSL text)
    };
    Case const cases[] = {
        {a->cert_pem, pin_a, ""},
        {a->key_pem + a->cert_pem, pin_a, ""},
        {"text before\n" + a->cert_pem + b->cert_pem, pin_a, ""},
        {a->key_pem, "", "Сертификат на сервере пуст"},
        {"", "", "Сертификат на сервере пуст"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n", "", "*"},
        {"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n" + a->cert_pem, "", "*"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pem.substr(0, 40));
        auto r = certificate_pin(c.pem);
        if (!c.pin.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r.value(), c.pin);
            EXPECT_EQ(r->size(), 64u);
        } else if (c.error == "*") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().rfind("error:", 0), 0u) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

using test_support::free_port;
using test_support::wait_for_listener;

// OpenSSL's test server answering GET /path with the file ./path, headers included.
class TlsServer {
public:
    TlsServer(fs::path const& dir, install::TlsKeyPair const& pair) : dir_(dir), port_(free_port()) {
        std::ofstream(dir / "cert.pem") << pair.cert_pem;
        std::ofstream(dir / "key.pem") << pair.key_pem;
        std::string accept = "127.0.0.1:" + std::to_string(port_);
        std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
        std::vector<std::string> args{"openssl", "s_server", "-quiet", "-HTTP", "-accept",
                                      accept,    "-cert",    cert,     "-key",  key};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~TlsServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return wait_for_listener(port_); }
    void answer(std::string const& status_line) const {
        std::ofstream(dir_ / "health") << status_line << "\r\nContent-Length: 0\r\n\r\n";
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    fs::path dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

TEST(ProbeHealth, SuccessStatusesOnlyAndNeverFails) {
    fs::path dir = fs::temp_directory_path() / ("quilban-probe-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto pair = install::self_signed_certificate("127.0.0.1");
    auto other = install::self_signed_certificate("127.0.0.1");
    ASSERT_TRUE(pair && other);
    {
        TlsServer server(dir, pair.value());
        ASSERT_TRUE(server.ready());
        struct Case {
            char const* status;
            bool reachable;
        };
        for (auto c : {Case{"HTTP/1.0 200 OK", true}, Case{"HTTP/1.0 204 No Content", true},
                       Case{"HTTP/1.0 404 Not Found", false}, Case{"HTTP/1.0 500 Internal Server Error", false}}) {
            SCOPED_TRACE(c.status);
            server.answer(c.status);
            EXPECT_EQ(probe_health(server.base(), pair->cert_pem), c.reachable);
        }
        server.answer("HTTP/1.0 200 OK");
        EXPECT_FALSE(probe_health(server.base(), other->cert_pem));  // not the certificate it serves
        EXPECT_FALSE(probe_health(server.base(), "not a certificate"));
    }
    EXPECT_FALSE(probe_health("https://127.0.0.1:" + std::to_string(free_port()), pair->cert_pem));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quilban::desktop::deploy

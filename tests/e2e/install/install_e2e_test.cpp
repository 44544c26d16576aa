// The install script on a test host, run as root over SSH with the real node build: a first
// install, a redeploy that keeps the certificate, a refused token that brings the old node back,
// a host without systemd, and a host whose ufw is active.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/encoding.h"
#include "desktop/src/install/certificate.h"
#include "desktop/src/install/install_script.h"
#include "tests/e2e/testhost/test_host.h"

namespace quilban::desktop::install {
namespace {

using tests::e2e::free_tcp_port;
using tests::e2e::read_file;
using tests::e2e::run_program;
using tests::e2e::RunResult;
using tests::e2e::TestHost;

// The node build under test; QUILBAN_E2E_NODE_BUILD names another one.
std::string node_build_path() {
    if (char const* p = std::getenv("QUILBAN_E2E_NODE_BUILD"); p && *p) return p;
    return QUILBAN_E2E_NODE_BUILD;
}

// A token for a new group.
std::string new_token() { return tests::e2e::make_deployment_token(common::uuid_v4(), "Install test"); }

// The DER bytes of a one-block PEM text.
std::string der_of_pem(std::string const& pem) {
    std::string b64;
    for (std::size_t at = 0; at < pem.size();) {
        auto end = pem.find("\r\n", at);
        if (end == std::string::npos) end = pem.size();
        std::string const line = pem.substr(at, end - at);
        if (!line.starts_with("-----")) b64 += line;
        at = end + 2;
    }
    return common::base64_decode(b64, common::base64_std_padded()).bytes.value_or("");
}

// The four uploads of one deploy, as the deploy flow names and writes them.
struct Uploads {
    std::string node, token, cert, key;
    std::string rm_check() const {
        return "for f in '" + node + "' '" + token + "' '" + cert + "' '" + key +
               "'; do [ -e \"$f\" ] && echo \"$f\"; done; true";
    }
};

// Curl's answer to GET /health with `root_pem` as the only trusted root; 0 when no answer came.
long health_status(std::uint16_t port, std::string const& root_pem, std::string* error) {
    CURL* c = curl_easy_init();
    std::string const url = "https://127.0.0.1:" + std::to_string(port) + "/health";
    curl_blob blob{const_cast<char*>(root_pem.data()), root_pem.size(), CURL_BLOB_COPY};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    long code = 0;
    if (curl_easy_perform(c) == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    else if (error)
        *error = errbuf;
    curl_easy_cleanup(c);
    return code;
}

// Waits, within a generous bound, until the node answers /health; a node starts in well under it.
// A unit that has stopped ends the wait at once, with the node's output in the failure.
long wait_for_health(TestHost const& host, std::uint16_t port, std::string const& root_pem) {
    std::string error;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    long code = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        code = health_status(port, root_pem, &error);
        if (code != 0) return code;
        if (host.sh("systemctl is-active --quiet quilban-group-node.service").status != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "no answer from the node: " << error << "\nnode output:\n"
                  << host.sh("cat /run/quilban-testhost/units/quilban-group-node.service.log").out;
    return code;
}

// Whether the node build answers GET /health with success (plain HTTP, outside any test host). The node's
// own tests own that behaviour; here it only tells whether the TLS checks can be made.
bool node_serves_health(std::string const& node) {
    static int const serves = [&] {
        std::uint16_t const port = free_tcp_port();
        auto const r =
            run_program({"sh", "-c",
                         "d=$(mktemp -d ./node-probe.XXXXXX) || exit 2\n"
                         "QUILBAN_NODE_DATA_DIR=$d/data QUILBAN_NODE_LISTEN=127.0.0.1:$1 \"$0\" serve 2>/dev/null &\n"
                         "p=$!; i=0; ok=1\n"
                         "while [ $i -lt 150 ]; do\n"
                         "  c=$(curl -s -o /dev/null -m 5 -w '%{http_code}' http://127.0.0.1:$1/health)\n"
                         "  case $c in 2[0-9][0-9]) ok=0; break ;; [1-5][0-9][0-9]) break ;; esac\n"
                         "  kill -0 $p 2>/dev/null || break\n"
                         "  sleep 0.2; i=$((i+1))\n"
                         "done\n"
                         "kill $p 2>/dev/null; wait $p; rm -rf \"$d\"; exit $ok",
                         node, std::to_string(port)});
        return r.status == 0 ? 1 : 0;
    }();
    return serves == 1;
}

class InstallOnTestHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tests::e2e::test_hosts_supported()) GTEST_SKIP() << "needs root, util-linux and sshd";
        node_ = read_file(node_build_path());
        if (node_.empty()) GTEST_SKIP() << "no node build at " << node_build_path();
        // Until the node has its provision command there is nothing to install.
        auto const probe = run_program({node_build_path(), "provision", "--token-file", "/nonexistent/quilban-e2e"});
        if (probe.err.find("unknown command") != std::string::npos) {
            GTEST_SKIP() << "the node build has no provision command yet";
        }
    }

    std::unique_ptr<TestHost> start(std::vector<std::string> const& variants) {
        std::string error;
        auto host = TestHost::start("install", variants, &error);
        EXPECT_TRUE(host) << error;
        return host;
    }

    // A host with one deploy's uploads on it: a fresh pair and a new group's token.
    std::unique_ptr<TestHost> start_with_uploads(std::vector<std::string> const& variants, Uploads* up) {
        auto host = start(variants);
        auto pair = self_signed_certificate("127.0.0.1");
        EXPECT_TRUE(pair) << pair.error();
        if (!host || !pair) return nullptr;
        *up = upload(*host, new_token(), pair.value());
        return host;
    }

    // Uploads the four files as the deploy flow does (umask 077, then the mode).
    Uploads upload(TestHost const& host, std::string const& token, TlsKeyPair const& pair) {
        std::string const u = common::uuid_v4();
        Uploads up{"/tmp/quilban-node-" + u, "/tmp/quilban-token-" + u, "/tmp/quilban-cert-" + u,
                   "/tmp/quilban-key-" + u};
        struct File {
            std::string const& path;
            std::string_view bytes;
            char const* mode;
        } const files[] = {{up.node, node_, "700"},
                           {up.token, token, "600"},
                           {up.cert, pair.cert_pem, "600"},
                           {up.key, pair.key_pem, "600"}};
        for (auto const& f : files) {
            auto const r =
                host.sh("umask 077 && cat > '" + f.path + "' && chmod " + f.mode + " '" + f.path + "'", f.bytes);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return up;
    }

    // Runs the script as the deploy flow does for root: "sh -s" over SSH with the script as input.
    RunResult run_script(TestHost const& host, std::string const& script) {
        return run_program({"ssh", "-F", "/dev/null", "-p", std::to_string(host.port()), "-i", host.key_path("ed25519"),
                            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
                            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "root@127.0.0.1", "sh -s"},
                           script);
    }

    RunResult install(TestHost const& host, std::uint16_t port, Uploads const& up) {
        return run_script(host, install_script("127.0.0.1", port, up.node, up.token, up.cert, up.key));
    }

    // The host layout after a successful run: modes and owners, the executable, nothing foreign
    // in the data directory, no token copy, none of the uploads, the unit enabled and active.
    void expect_layout(TestHost const& host, Uploads const& up) {
        auto r = host.sh(
            "stat -c '%n %a %U %G' /opt/quilban-group /opt/quilban-group/quilban-group-node /var/lib/quilban-group "
            "/etc/quilban-group /etc/quilban-group/tls.crt /etc/quilban-group/tls.key");
        EXPECT_EQ(r.out,
                  "/opt/quilban-group 755 root root\n"
                  "/opt/quilban-group/quilban-group-node 755 root root\n"
                  "/var/lib/quilban-group 700 quilban-group quilban-group\n"
                  "/etc/quilban-group 755 root root\n"
                  "/etc/quilban-group/tls.crt 644 root root\n"
                  "/etc/quilban-group/tls.key 600 quilban-group quilban-group\n")
            << r.err;
        r = host.sh("sha256sum < /opt/quilban-group/quilban-group-node | cut -c1-64");
        EXPECT_EQ(r.out, common::sha256_hex(node_) + "\n");
        r = host.sh(
            "find /var/lib/quilban-group ! -user quilban-group -print; "
            "find /var/lib/quilban-group ! -group quilban-group -print; "
            "ls -A /var/lib/quilban-group | grep -x .deployment-token; " +
            up.rm_check());
        EXPECT_EQ(r.out, "") << "foreign files, a token copy or uploads left";
        r = host.sh(
            "systemctl is-active quilban-group-node.service && systemctl is-enabled quilban-group-node.service");
        EXPECT_EQ(r.out, "active\nenabled\n");
    }

    // The TLS checks, when the node build can answer them at all.
    void expect_health(TestHost const& host, std::uint16_t port, std::string const& root_pem) {
        if (!node_serves_health(node_build_path())) {
            health_skipped_ = true;
            return;
        }
        EXPECT_EQ(wait_for_health(host, port, root_pem), 200);
    }

    void TearDown() override {
        if (health_skipped_ && !HasFailure()) {
            GTEST_SKIP() << "the node build does not answer GET /health yet: the TLS checks were left out";
        }
    }

    std::string node_;
    bool health_skipped_ = false;
};

TEST_F(InstallOnTestHost, FirstRunRedeployAndRefusedToken) {
    auto host = start({});
    ASSERT_TRUE(host);
    std::uint16_t const port = free_tcp_port();
    ASSERT_NE(port, 0);

    // First run.
    auto first = self_signed_certificate("127.0.0.1");
    ASSERT_TRUE(first) << first.error();
    std::string const first_token = new_token();
    Uploads const up1 = upload(*host, first_token, first.value());
    auto r = install(*host, port, up1);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"status\":\"provisioned\""), std::string::npos) << "the provisioning line passes through";
    r = host->sh("getent passwd quilban-group | cut -d: -f6,7; id -gn quilban-group");
    EXPECT_EQ(r.out, "/var/lib/quilban-group:/usr/sbin/nologin\nquilban-group\n");
    expect_layout(*host, up1);
    EXPECT_EQ(host->sh("cat /etc/quilban-group/tls.crt").out, first->cert_pem);
    EXPECT_EQ(host->sh("cat /etc/quilban-group/tls.key").out, first->key_pem);
    expect_health(*host, port, first->cert_pem);

    // A redeploy with a new group's token: the host keeps its pair, and so its pin.
    std::string const pin = common::sha256_hex(der_of_pem(first->cert_pem));
    auto second = self_signed_certificate("127.0.0.1");
    ASSERT_TRUE(second);
    Uploads const up2 = upload(*host, new_token(), second.value());
    // Directories and files that drifted are brought back to their modes and owners.
    r = host->sh(
        "chmod 0777 /opt/quilban-group /etc/quilban-group && chmod 0755 /var/lib/quilban-group && "
        "chown root:root /var/lib/quilban-group && touch /var/lib/quilban-group/stray");
    ASSERT_EQ(r.status, 0) << r.err;
    r = install(*host, port, up2);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(host->sh("grep -c '^quilban-group:' /etc/passwd").out, "1\n");
    expect_layout(*host, up2);
    EXPECT_EQ(host->sh("cat /etc/quilban-group/tls.crt").out, first->cert_pem);
    EXPECT_EQ(host->sh("cat /etc/quilban-group/tls.key").out, first->key_pem);
    r = host->sh("openssl x509 -in /etc/quilban-group/tls.crt -outform der | sha256sum | cut -c1-64");
    EXPECT_EQ(r.out, pin + "\n");
    expect_health(*host, port, first->cert_pem);

    // The first token again: the node refuses it, and the node that was serving serves again.
    auto third = self_signed_certificate("127.0.0.1");
    ASSERT_TRUE(third);
    Uploads const up3 = upload(*host, first_token, third.value());
    r = install(*host, port, up3);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("quilban-group-node: "), std::string::npos) << r.err;
    EXPECT_EQ(host->sh("ls -A /var/lib/quilban-group | grep -x .deployment-token; "
                       "find /var/lib/quilban-group ! -user quilban-group -print; true")
                  .out,
              "")
        << "a token copy left, or files the restarted service does not own";
    // This path leaves the uploads to the deploy flow's own clean-up.
    EXPECT_EQ(host->sh(up3.rm_check()).out, up3.node + "\n" + up3.token + "\n" + up3.cert + "\n" + up3.key + "\n");
    EXPECT_EQ(host->sh("systemctl is-active quilban-group-node.service").out, "active\n");
    expect_health(*host, port, first->cert_pem);

    // A host whose key file is empty gets the new pair, both files.
    auto fourth = self_signed_certificate("127.0.0.1");
    ASSERT_TRUE(fourth);
    Uploads const up4 = upload(*host, new_token(), fourth.value());
    ASSERT_EQ(host->sh(": > /etc/quilban-group/tls.key").status, 0);
    r = install(*host, port, up4);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(host->sh("cat /etc/quilban-group/tls.crt").out, fourth->cert_pem);
    EXPECT_EQ(host->sh("cat /etc/quilban-group/tls.key").out, fourth->key_pem);
    expect_layout(*host, up4);
    expect_health(*host, port, fourth->cert_pem);
}

TEST_F(InstallOnTestHost, WithoutSystemdNothingChanges) {
    Uploads up;
    auto host = start_with_uploads({"nosystemd"}, &up);
    ASSERT_TRUE(host);
    std::string const before = host->sh("getent passwd; ls -la /opt /etc /var/lib /etc/systemd/system").out;

    auto const r = install(*host, 7443, up);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err, "systemd is required\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(host->sh("getent passwd; ls -la /opt /etc /var/lib /etc/systemd/system").out, before);
    EXPECT_EQ(host->sh(up.rm_check()).out, up.node + "\n" + up.token + "\n" + up.cert + "\n" + up.key + "\n");
}

// A node that cannot serve (its port taken) exits after systemd started it: the script fails,
// with the unit's last journal lines on standard error, which name the cause.
TEST_F(InstallOnTestHost, NodeThatCannotStartLeavesItsJournalOnStandardError) {
    Uploads up;
    auto host = start_with_uploads({}, &up);
    ASSERT_TRUE(host);
    std::uint16_t const port = free_tcp_port();
    ASSERT_NE(port, 0);
    // The hosts share the machine's network: a listener of this process takes the port.
    int const holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto const r = install(*host, port, up);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("listen tcp :" + std::to_string(port) + ": bind: address already in use"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("quilban-group-node.service: Main process exited, code=exited, status=1/FAILURE"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\"status\":\"provisioned\""), std::string::npos) << r.out;
    EXPECT_EQ(
        host->sh("systemctl is-active quilban-group-node.service; systemctl is-enabled quilban-group-node.service").out,
        "failed\nenabled\n");
    EXPECT_EQ(host->sh(up.rm_check()).out, "") << "the uploads were removed before the last check";
    ::close(holder);
}

TEST_F(InstallOnTestHost, ActiveUfwGetsTheRule) {
    Uploads up;
    auto host = start_with_uploads({"ufw"}, &up);
    ASSERT_TRUE(host);
    // The service port the rule names is the default one. The end status is not judged here: on a
    // shared machine something else may hold that port.
    auto const r = install(*host, 7443, up);
    host->sh("systemctl stop quilban-group-node.service");
    EXPECT_EQ(read_file(host->dir() + "/ufw.calls"), "status\nallow 7443/tcp\n") << r.out << r.err;
}

}  // namespace
}  // namespace quilban::desktop::install

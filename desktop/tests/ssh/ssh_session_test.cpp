// The SSH layer against a real OpenSSH sshd on a test host: host keys as OpenSSH prints them,
// every login kind, the exec rules and the connect limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "desktop/src/ssh/private_key.h"
#include "desktop/src/ssh/session.h"
#include "desktop/tests/ssh/loopback.h"
#include "tests/e2e/testhost/test_host.h"

namespace quilban::desktop::ssh {
namespace {
namespace fs = std::filesystem;
using tests::e2e::run_program;
using tests::e2e::TestHost;

using test_support::free_port;
using test_support::read_file;
using test_support::wait_for_listener;

class SshSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        host_ = TestHost::start("ssh", {}, &error).release();
        ASSERT_NE(host_, nullptr) << error;
        dir_ = new fs::path(fs::temp_directory_path() / ("quilban-ssh-" + std::to_string(getpid())));
        fs::create_directories(*dir_);
    }
    static void TearDownTestSuite() {
        delete host_;
        if (dir_) fs::remove_all(*dir_);
        delete dir_;
    }
    void SetUp() override {
        if (!host_) GTEST_SKIP() << "no test host";
    }

    static Session connect_root() {
        auto c = connect_ssh("127.0.0.1", host_->port());
        EXPECT_TRUE(c) << c.error();
        auto login = authenticate_password(c->session, "root", host_->password("root"));
        EXPECT_TRUE(login && login.value() == AuthOutcome::accepted) << (login ? "refused" : login.error());
        return std::move(c->session);
    }
    static std::string local(std::string const& script) {
        auto r = run_program({"sh", "-c", "cd " + dir_->string() + " && " + script});
        EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
        return r.out;
    }

    static TestHost* host_;
    static fs::path* dir_;
};
TestHost* SshSessionTest::host_ = nullptr;
fs::path* SshSessionTest::dir_ = nullptr;

TEST_F(SshSessionTest, HostKeysMatchSshKeygen) {
    struct Case {
        char const* kind;
        char const* offered;  // what the extra sshd offers as host key algorithms
        char const* algorithm;
    };
    Case const cases[] = {
        {"ed25519", "ssh-ed25519", "ssh-ed25519"},
        {"ecdsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
        {"rsa", "rsa-sha2-512,rsa-sha2-256", "ssh-rsa"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kind);
        std::uint16_t port = free_port();
        std::string pid = "/run/sshd-extra-" + std::string(c.kind) + ".pid";
        auto started = host_->sh("/usr/sbin/sshd -f /etc/ssh/sshd_config.testhost -o Port=" + std::to_string(port) +
                                 " -o PidFile=" + pid + " -o HostKeyAlgorithms=" + c.offered);
        ASSERT_EQ(started.status, 0) << started.err;
        ASSERT_TRUE(wait_for_listener(port));
        auto connected = connect_ssh("  127.0.0.1\t", port);  // blanks around the host are trimmed
        host_->sh("kill $(cat " + pid + ")");
        ASSERT_TRUE(connected) << connected.error();
        auto lf = run_program({"ssh-keygen", "-lf", host_->host_key_path(c.kind)});
        std::istringstream words(lf.out);
        std::string bits, fingerprint;
        words >> bits >> fingerprint;
        EXPECT_EQ(connected->algorithm, c.algorithm);
        EXPECT_EQ(connected->fingerprint, fingerprint);
        EXPECT_EQ(connected->fingerprint.size(), 7u + 43u);
    }
}

TEST_F(SshSessionTest, PasswordLogin) {
    struct Case {
        char const* user;
        bool right_password;
        bool accepted;
    };
    Case const cases[] = {{"root", true, true}, {"sudoer", true, true}, {"root", false, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.user);
        auto conn = connect_ssh("127.0.0.1", host_->port());
        ASSERT_TRUE(conn) << conn.error();
        auto login = authenticate_password(conn->session, c.user, c.right_password ? host_->password(c.user) : "nope");
        ASSERT_TRUE(login) << login.error();
        EXPECT_EQ(login.value() == AuthOutcome::accepted, c.accepted);
    }
}

TEST_F(SshSessionTest, KeyLoginWithEveryKeyKind) {
    struct Case {
        char const* name;
        char const* kind;
        char const* convert;  // shell commands turning `in` into `key`
        char const* passphrase;
    };
    Case const cases[] = {
        {"ed25519", "ed25519", "cp in key", nullptr},
        {"ecdsa", "ecdsa", "cp in key", nullptr},
        {"rsa (SHA-2 signatures)", "rsa", "cp in key", nullptr},
        {"ed25519 passphrase", "ed25519", "cp in key && ssh-keygen -q -p -N 'pass word' -f key", "pass word"},
        {"ecdsa passphrase", "ecdsa", "cp in key && ssh-keygen -q -p -N 'pass word' -f key", "pass word"},
        {"rsa passphrase", "rsa", "cp in key && ssh-keygen -q -p -N 'pass word' -f key", "pass word"},
        {"rsa PEM aes128", "rsa", "cp in key && ssh-keygen -q -p -m PEM -N 'pass word' -f key", "pass word"},
        {"ppk v2", "rsa", "puttygen in -O private --ppk-param version=2 -o key", nullptr},
        {"ppk v3", "ed25519", "puttygen in -O private -o key", nullptr},
        {"ppk v3 passphrase", "ecdsa", "printf 'pass word' > pw && puttygen in -O private --new-passphrase pw -o key",
         "pass word"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(host_->key_path(c.kind), *dir_ / "in", fs::copy_options::overwrite_existing);
        fs::permissions(*dir_ / "in", fs::perms::owner_read | fs::perms::owner_write);
        local(std::string("rm -f key && ") + c.convert);
        std::optional<std::string_view> pass;
        if (c.passphrase) pass = c.passphrase;
        auto key = decode_private_key(read_file((*dir_ / "key").string()), pass);
        ASSERT_TRUE(key) << key.error();
        auto conn = connect_ssh("127.0.0.1", host_->port());
        ASSERT_TRUE(conn) << conn.error();
        auto login = authenticate_key(conn->session, "sudoask", key->get());
        ASSERT_TRUE(login) << login.error();
        EXPECT_EQ(login.value(), AuthOutcome::accepted);
    }
}

TEST_F(SshSessionTest, ExecCollectsOutputErrorOutputAndStatus) {
    auto session = connect_root();
    struct Case {
        char const* command;
        std::optional<std::string> input;
        std::string out, err;
        std::uint32_t status;
    };
    Case const cases[] = {
        {"echo only-err >&2", std::nullopt, "", "only-err\n", 0},
        {"exit 3", std::nullopt, "", "", 3},
        {"kill -9 $$", std::nullopt, "", "", 255},  // an exit signal and no exit status
        {"printf 'a\\377b'; printf 'c\\300' >&2", std::nullopt,
         "a\xEF\xBF\xBD"
         "b",
         "c\xEF\xBF\xBD", 0},
        {"cat; echo end", std::nullopt, "end\n", "", 0},  // EOF arrives without any input
        {"wc -c", std::string(), "0\n", "", 0},           // empty input: no data, then EOF
        {"cat", std::string("line\nmore"), "line\nmore", "", 0},
        // Ends without reading an input larger than any window: its result, not a failure.
        {"echo early >&2; exit 3", std::string(8'000'000, 'x'), "", "early\n", 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        std::optional<std::string_view> in;
        if (c.input) in = *c.input;
        auto r = exec_command(session, c.command, in);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->standard_output, c.out);
        EXPECT_EQ(r->error_output, c.err);
        EXPECT_EQ(r->exit_status, c.status);
    }
}

TEST_F(SshSessionTest, LargeInputAndOutputPassWhole) {
    auto session = connect_root();
    std::string big = common::random_bytes(12'500'000);
    auto r = exec_command(session, "sha256sum", big);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->standard_output.substr(0, 64), common::sha256_hex(big));
    auto out = exec_command(
        session, "head -c 6000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2", std::nullopt);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->standard_output, std::string(6'000'000, 'a'));
    EXPECT_EQ(out->error_output, std::string(3'000'000, 'b'));
}

TEST_F(SshSessionTest, RunCheckedTexts) {
    auto session = connect_root();
    struct Case {
        char const* command;
        std::string error;  // empty: succeeds
    };
    Case const cases[] = {
        {"echo warn >&2; true", ""},
        {"echo out; echo ' problem ' >&2; exit 1", "Команда на сервере завершилась с ошибкой: problem"},
        {"echo ' out '; echo '  ' >&2; exit 1", "Команда на сервере завершилась с ошибкой: out"},
        {"exit 1", "Команда на сервере завершилась с ошибкой: "},
        {"kill -9 $$", "Команда на сервере завершилась с ошибкой: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = run_checked(session, c.command);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

TEST_F(SshSessionTest, UploadWritesContentsAndMode) {
    auto session = connect_root();
    struct Case {
        std::uint32_t mode;
        char const* shown;
    };
    for (auto c : {Case{448, "700"}, Case{384, "600"}}) {
        std::string path = "/tmp/quilban-upload-test-" + std::string(c.shown);
        ASSERT_TRUE(upload_remote_file(session, path, "contents\x01\x02", c.mode));
        auto r = run_checked(session, "stat -c %a " + path + " && cat " + path);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->standard_output, std::string(c.shown) + "\ncontents\x01\x02");
    }
    struct Failure {
        char const* path;
        std::string contents;
        std::string text;
    };
    // The server's words and the exit status, also when the command ends while the contents
    // are still on their way.
    Failure const failures[] = {
        {"/nonexistent/dir/file", "x",
         "Не удалось загрузить файл: bash: line 1: /nonexistent/dir/file: No such file or directory (код завершения "
         "1)"},
        {"/dev/full", std::string(6'000'000, 'x'),
         "Не удалось загрузить файл: cat: write error: No space left on device (код завершения 1)"},
        {"/tmp/x; exit 4 #", "x", "Не удалось загрузить файл: код завершения 4"},
    };
    for (auto const& f : failures) {
        SCOPED_TRACE(f.path);
        auto failed = upload_remote_file(session, f.path, f.contents, 384);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), f.text);
    }
}

}  // namespace
}  // namespace quilban::desktop::ssh

namespace quilban::desktop::ssh {
namespace {

// A quiet command on a live server outlasts the keepalive limits (the server answers each
// keepalive); the same wait on a server that stopped answering ends in a failed command.
TEST_F(SshSessionTest, KeepalivesKeepALiveHostAndGiveUpOnAFrozenOne) {
    auto session = connect_root();
    auto quiet = run_checked(session, "sleep 50; echo done");
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(quiet->standard_output, "done\n");

    // Freeze this connection's sshd processes (children of the listener, and theirs) once the
    // command runs; the kernel still acknowledges, but no SSH message comes back.
    std::string const freeze =
        "sleep 1; for m in $(pgrep -P $(cat /run/sshd.pid)); do kill -STOP $m; for c in $(pgrep -P $m); do kill -STOP "
        "$c; done; done";
    auto frozen = std::async(std::launch::async, [&] { return host_->sh(freeze); });
    auto cut = exec_command(session, "sleep 300; echo never", std::nullopt);
    frozen.wait();
    host_->sh(
        "for m in $(pgrep -P $(cat /run/sshd.pid)); do for c in $(pgrep -P $m); do kill -CONT $c; done; kill -CONT $m; "
        "done");
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->exit_status, 255u);
    EXPECT_EQ(cut->standard_output, "");
    EXPECT_FALSE(run_checked(session, "true"));
}

}  // namespace
}  // namespace quilban::desktop::ssh

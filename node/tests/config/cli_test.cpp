// The real executable: exit statuses, standard output and the log lines on standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/encoding.h"

namespace {

namespace fs = std::filesystem;
namespace common = quilban::common;

// Generous: the machine may be loaded; nothing here waits this long when things work.
constexpr auto kDeadline = std::chrono::seconds(60);

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// One run of the node binary with a clean environment, standard input from a file.
class Child {
public:
    Child(std::vector<std::string> args, std::vector<std::string> env, std::string const& stdinFile) {
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> argv, envp;
        args.insert(args.begin(), QUILBAN_NODE_BINARY);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int const in = ::open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
            ::dup2(in, 0);
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    // Reads output until standard error contains `needle` (true) or both pipes end (false).
    bool waitForErr(std::string const& needle) {
        auto const end = std::chrono::steady_clock::now() + kDeadline;
        while (result_.err.find(needle) == std::string::npos) {
            if (!pump(end)) return result_.err.find(needle) != std::string::npos;
        }
        return true;
    }

    void signal(int sig) { ::kill(pid_, sig); }

    Outcome finish() {
        auto const end = std::chrono::steady_clock::now() + kDeadline;
        while (pump(end)) {}
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return result_;
    }

private:
    // One round of reading; false once both pipes have ended or the deadline passed.
    bool pump(std::chrono::steady_clock::time_point end) {
        if (out_ < 0 && err_ < 0) return false;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return true;
        int* fdp[2] = {&out_, &err_};
        std::string* dst[2] = {&result_.out, &result_.err};
        for (int k = 0; k < 2; ++k) {
            if (*fdp[k] < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t const n = ::read(*fdp[k], buf, sizeof buf);
            if (n <= 0) {
                ::close(*fdp[k]);
                *fdp[k] = -1;
            } else {
                dst[k]->append(buf, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool reaped_ = false;
    Outcome result_;
};

std::string tokenFor(std::string const& groupID, int version = 1, std::string const& title = "Book club") {
    std::string const secret = common::base64_encode(common::random_bytes(32), common::base64_url_raw());
    std::string json = R"({"v":)" + std::to_string(version) + R"(,"group_id":")" + groupID + R"(","title":")" + title +
                       R"(","owner":{"display_name":"Ada"},"secret":")" + secret + R"("})";
    return common::base64_encode(json, common::base64_url_raw());
}

// The last log line without its date and time, checking the prefix on the way.
std::string lastLog(std::string const& err) {
    std::string s = err;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    std::string line = s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
    static std::regex const prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::smatch m;
    if (!std::regex_search(line, m, prefix)) return "no time prefix: " + line;
    return m.suffix();
}

class CLITest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quilban-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string file(std::string const& name, std::string const& content) {
        std::string const path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::vector<std::string> env(std::vector<std::string> extra = {}) {
        extra.push_back("QUILBAN_NODE_DATA_DIR=" + root_ + "/data");
        return extra;
    }
    Outcome run(std::vector<std::string> args, std::vector<std::string> environment = {},
                std::string const& stdinFile = "") {
        Child c(std::move(args), env(std::move(environment)), stdinFile);
        return c.finish();
    }
    std::int64_t pendingRows() {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((root_ + "/data/node.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return -1;
        }
        sqlite3_stmt* st = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pending_bootstraps", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }

    std::string root_;
};

TEST_F(CLITest, CommandsAndFlags) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;
        std::string log;    // last log line after its time prefix; empty: no log expected
        std::string usage;  // expected somewhere on standard error
    } const cases[] = {
        {{"version"}, {}, 0, "0.1.0\n", "", ""},
        {{"version", "--bogus", "x"}, {}, 0, "0.1.0\n", "", ""},
        {{""}, {}, 1, "", "quilban-group-node: unknown command \"\"", ""},
        {{"Version"}, {}, 1, "", "quilban-group-node: unknown command \"Version\"", ""},
        {{"-x"},
         {},
         1,
         "",
         "quilban-group-node: flag provided but not defined: -x",
         "flag provided but not defined: -x\nUsage of serve:\n"},
        {{"serve", "--token-file", "x"},
         {},
         1,
         "",
         "quilban-group-node: flag provided but not defined: -token-file",
         ""},
        {{"provision", "-h"},
         {},
         1,
         "",
         "quilban-group-node: flag: help requested",
         "Usage of provision:\n  -token-file string\n    \tdeployment token file; defaults to stdin\n"},
        {{"provision", "--help"}, {}, 1, "", "quilban-group-node: flag: help requested", "Usage of provision:"},
        {{"provision", "-token-file"},
         {},
         1,
         "",
         "quilban-group-node: flag needs an argument: -token-file",
         "Usage of provision:"},
        {{"provision", "---token-file=x"}, {}, 1, "", "quilban-group-node: bad flag syntax: ---token-file=x", ""},
        {{"provision", "-token-file", "/nonexistent/token"},
         {},
         1,
         "",
         "quilban-group-node: open /nonexistent/token: no such file or directory",
         ""},
        {{"provision"}, {}, 1, "", "quilban-group-node: deployment token is empty", ""},
        {{"provision", "-token-file", "/nonexistent/token"},
         {"QUILBAN_NODE_MAX_UPLOAD_BYTES=1048575"},
         1,
         "",
         "quilban-group-node: invalid QUILBAN_NODE_MAX_UPLOAD_BYTES",
         ""},
        {{"serve"},
         {"QUILBAN_NODE_MAX_UPLOAD_BYTES=lots"},
         1,
         "",
         "quilban-group-node: invalid QUILBAN_NODE_MAX_UPLOAD_BYTES",
         ""},
    };
    for (auto const& c : cases) {
        std::string name;
        for (auto const& a : c.args) name += "[" + a + "]";
        auto const r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.out, c.out) << name;
        if (!c.log.empty()) { EXPECT_EQ(lastLog(r.err), c.log) << name << "\n" << r.err; }
        EXPECT_NE(r.err.find(c.usage), std::string::npos) << name << "\n" << r.err;
    }
}

TEST_F(CLITest, ProvisionFlagForms) {
    std::string const tokenFile = file("token", "\n  " + tokenFor("g<1>&") + "\n\n");
    std::string const stdinFile = tokenFile;
    static std::regex const line(
        R"(^\{"group_id":"g\\u003c1\\u003e\\u0026","node_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","status":"provisioned"\}\n$)");
    struct Case {
        std::vector<std::string> args;
        std::string stdinFile;
    } const cases[] = {
        {{"provision", "-token-file", tokenFile}, ""},
        {{"provision", "--token-file", tokenFile}, ""},
        {{"provision", "-token-file=" + tokenFile}, ""},
        {{"provision", "--token-file=" + tokenFile, "ignored", "-x"}, ""},
        {{"provision", "-token-file", "  " + tokenFile + " "}, ""},
        {{"provision"}, stdinFile},
        {{"provision", "-token-file", "   "}, stdinFile},
        {{"provision", "--", "-x"}, stdinFile},
    };
    for (auto const& c : cases) {
        std::string name;
        for (auto const& a : c.args) name += "[" + a + "]";
        std::error_code ec;
        fs::remove_all(root_ + "/data", ec);
        auto const r = run(c.args, {}, c.stdinFile);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_TRUE(std::regex_match(r.out, line)) << name << "\n" << r.out;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(pendingRows(), 1) << name;
    }
}

TEST_F(CLITest, ProvisionRefusalsLeaveNoRow) {
    struct Case {
        char const* name;
        std::string token;
        std::string log;
        bool storeOpened;  // only the field rules are checked after the store is opened
    } const cases[] = {
        {"version 2", tokenFor("g1", 2), "quilban-group-node: invalid deployment token", true},
        {"blank title", tokenFor("g1", 1, "  "), "quilban-group-node: invalid deployment token", true},
        {"padding", tokenFor("g1") + "==",
         "quilban-group-node: decode deployment token: illegal base64 data at input byte ", false},
        {"not JSON", common::base64_encode("nope", common::base64_url_raw()),
         "quilban-group-node: parse deployment token: invalid character 'o' in literal null (expecting 'u')", false},
    };
    for (auto const& c : cases) {
        std::error_code ec;
        fs::remove_all(root_ + "/data", ec);
        auto const r = run({"provision", "-token-file", file("t", c.token)});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(lastLog(r.err).rfind(c.log, 0), 0u) << c.name << "\n" << r.err;
        if (c.storeOpened) {
            EXPECT_EQ(pendingRows(), 0) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(root_ + "/data")) << c.name << ": the database was touched";
        }
    }
}

TEST_F(CLITest, ProvisionTwiceConflicts) {
    std::string const tokenFile = file("token", tokenFor("g1"));
    EXPECT_EQ(run({"provision", "-token-file", tokenFile}).status, 0);
    auto const r = run({"provision", "-token-file", tokenFile});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLog(r.err), "quilban-group-node: conflict");
    EXPECT_EQ(pendingRows(), 1);
}

TEST_F(CLITest, StandardInputIsCutAt64KiB) {
    // A token whose text is longer than 65536 bytes: whole from a file, cut from standard input.
    std::string const token = tokenFor("g1", 1, std::string(60000, 't'));
    ASSERT_GT(token.size(), 65536u);
    std::string const tokenFile = file("token", token);
    auto const cut = run({"provision"}, {}, tokenFile);
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(lastLog(cut.err), "quilban-group-node: parse deployment token: unexpected EOF");
    EXPECT_FALSE(fs::exists(root_ + "/data"));
    EXPECT_EQ(run({"provision", "-token-file", tokenFile}).status, 0);
}

TEST_F(CLITest, ServeStopsOnSignals) {
    struct Case {
        std::vector<std::string> args;
        int sig;
        char const* name;
    } const cases[] = {
        {{}, SIGTERM, "terminated"},
        {{"serve"}, SIGINT, "interrupt"},
        {{"serve", "extra", "words"}, SIGTERM, "terminated"},
    };
    for (auto const& c : cases) {
        Child child(c.args, env({"QUILBAN_NODE_LISTEN=127.0.0.1:0"}), "");
        ASSERT_TRUE(child.waitForErr(" listening on 127.0.0.1:0\n")) << c.name;
        child.signal(c.sig);
        auto const r = child.finish();
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(lastLog(r.err), std::string("shutting down after ") + c.name) << r.err;
        EXPECT_NE(r.err.find("QUILBAN self-host node 0.1.0 listening on 127.0.0.1:0"), std::string::npos) << r.err;
    }
}

TEST_F(CLITest, ServeNeedsBothTLSFiles) {
    auto const r = run({"serve"}, {"QUILBAN_NODE_LISTEN=127.0.0.1:0", "QUILBAN_NODE_TLS_CERT=/etc/ssl/none.crt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("QUILBAN self-host node 0.1.0 listening on 127.0.0.1:0\n"), std::string::npos) << r.err;
    EXPECT_EQ(lastLog(r.err), "quilban-group-node: both QUILBAN_NODE_TLS_CERT and QUILBAN_NODE_TLS_KEY are required");
    // provision does not look at the TLS settings.
    auto const p = run({"provision", "-token-file", file("t", tokenFor("g1"))}, {"QUILBAN_NODE_TLS_CERT=/x"});
    EXPECT_EQ(p.status, 0) << p.err;
}

}  // namespace

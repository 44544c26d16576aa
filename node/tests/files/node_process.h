#pragma once
// The real node executable for black-box tests: provisioned with two groups (A and B), each
// claimed by its owner, and a member who joined A through an invite; served over TLS, or plain
// HTTP when asked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/crypto.h"
#include "common/encoding.h"
#include "node/tests/httpd/test_support.h"

extern char** environ;

namespace quilban::node::testing {

namespace json = boost::json;

inline constexpr std::int64_t kMaxUpload = 1048576;

// Runs the executable with `env` added to this process's environment; its output goes to `log`.
// The node's argument and environment vectors, as exec takes them: `env` added to this process's
// environment, less any node setting of its own. The pointers live as long as the object.
struct NodeExec {
    NodeExec(const std::vector<std::string>& args, const std::vector<std::string>& env) : all(args), envs(env) {
        all.insert(all.begin(), QUILBAN_NODE_BINARY);
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("QUILBAN_NODE_", 0) != 0) envs.emplace_back(*e);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    NodeExec(const NodeExec&) = delete;
    NodeExec& operator=(const NodeExec&) = delete;
    std::vector<std::string> all, envs;
    std::vector<char*> argv, envp;
};

inline pid_t spawnNode(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& log) {
    NodeExec x(args, env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, QUILBAN_NODE_BINARY, &fa, nullptr, x.argv.data(), x.envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string newToken(const std::string& groupID, const std::string& title, std::string& secret) {
    secret = common::base64_encode(common::random_bytes(32), common::base64_url_raw());
    json::value v = {{"v", 1},
                     {"group_id", groupID},
                     {"title", title},
                     {"owner", {{"display_name", "Owner"}, {"username", "owner"}, {"avatar_url", ""}}},
                     {"secret", secret}};
    return common::base64_encode(json::serialize(v), common::base64_url_raw());
}

// One node with two claimed groups (A and B) and a member who joined A. Its data directory is a
// new one of its own unless `dataDir` names one.
class Node {
public:
    // `beforeStart` gets the data directory (not created yet) before the node first runs.
    explicit Node(bool tls = true, std::string titleA = "Group A", std::string dataDir = {},
                  const std::function<void(const std::string&)>& beforeStart = {})
        : tls_(tls) {
        if (tls_) cert_ = makeCertificate(dir_);
        data_ = dataDir.empty() ? dir_.file("data") : std::move(dataDir);
        log_ = dir_.file("node.log");
        port_ = freePort();
        if (beforeStart) beforeStart(data_);
        std::string secretA, secretB;
        for (auto [id, title, secret] : {std::tuple{std::string("group-a"), titleA, &secretA},
                                         std::tuple{std::string("group-b"), std::string("Group B"), &secretB}}) {
            std::string tokenFile = dir_.file(id + ".token");
            writeFile(tokenFile, newToken(id, title, *secret) + "\n");
            pid_t p = spawnNode({"provision", "--token-file", tokenFile}, env(), log_);
            if (p < 0 || waitExit(p) != 0) throw std::runtime_error("provision failed: " + read_file(log_));
        }
        pid_ = spawnNode({"serve"}, env(), log_);
        if (pid_ < 0) throw std::runtime_error("cannot start the node");
        // Wait until it answers, for a minute at most.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (true) {
            Call c = call("GET", "/health", false);
            c.timeoutSeconds = 5;
            if (fetch(c).status == 200) break;
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("node did not start: " + read_file(log_));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ownerA = claim(secretA);
        ownerB = claim(secretB);
        groupA = std::string(ownerA.at("group").at("id").as_string());
        groupB = std::string(ownerB.at("group").at("id").as_string());
        Reply inv = send("POST", "/v1/groups/" + groupA + "/invites", tokenOf(ownerA), R"({"max_uses":10})", false);
        invite = std::string(json::parse(inv.body).at("code").as_string());
        Reply joined = send("POST", "/v1/invites/" + invite + "/join", "", R"({"display_name":"Member"})", false);
        memberA = json::parse(joined.body);
    }
    ~Node() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitExit(pid_);
        }
    }

    Call call(const std::string& method, const std::string& path, bool http2) const {
        Call c;
        c.method = method;
        c.url = base() + path;
        if (tls_) c.caFile = cert_.cert;
        c.http2 = http2;
        return c;
    }
    Reply send(const std::string& method, const std::string& path, const std::string& token,
               std::optional<std::string> body, bool http2, std::vector<std::string> headers = {}) const {
        Call c = call(method, path, http2);
        if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
        c.headers = std::move(headers);
        c.body = std::move(body);
        return fetch(c);
    }
    static std::string tokenOf(const json::value& auth) {
        return std::string(auth.at("tokens").at("access_token").as_string());
    }
    std::size_t blobs() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(data_ + "/files"), {}));
    }
    unsigned short port() const { return port_; }
    const std::string& dataDir() const { return data_; }
    std::string log() const { return read_file(log_); }
    std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

    json::value ownerA, ownerB, memberA;
    std::string groupA, groupB, invite;

private:
    std::vector<std::string> env() const {
        std::vector<std::string> env{"QUILBAN_NODE_DATA_DIR=" + data_,
                                     "QUILBAN_NODE_LISTEN=127.0.0.1:" + std::to_string(port_),
                                     "QUILBAN_NODE_MAX_UPLOAD_BYTES=" + std::to_string(kMaxUpload)};
        if (tls_) {
            env.push_back("QUILBAN_NODE_TLS_CERT=" + cert_.cert);
            env.push_back("QUILBAN_NODE_TLS_KEY=" + cert_.key);
        }
        return env;
    }
    json::value claim(const std::string& secret) {
        Reply r = send("POST", "/v1/bootstrap/claim", "", json::serialize(json::value{{"secret", secret}}), false);
        if (r.status != 201) throw std::runtime_error("claim failed: " + r.body);
        return json::parse(r.body);
    }

    bool tls_;
    TempDir dir_;
    CertPair cert_;
    std::string data_, log_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quilban::node::testing

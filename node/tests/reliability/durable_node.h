#pragma once
// The real node executable over TLS on one data directory that outlives the process: it can be
// killed, stopped and started again on the same port, and its database read afterwards.
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "node/tests/files/node_process.h"

namespace quilban::node::testing {

// Patience for one step on a loaded machine; a bound, not an expectation.
inline constexpr auto kStepPatience = std::chrono::seconds(60);

// What the served node starts with, where a test needs other than the defaults.
struct NodeOptions {
    // The open-file limit (soft, hard) set in the child before it runs the node; 0: inherited.
    rlim_t softFiles = 0;
    rlim_t hardFiles = 0;
    std::int64_t maxUpload = kMaxUpload;
};

// spawnNode with the open-file limit set in the child between fork and exec.
inline pid_t spawnNodeWithFileLimit(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                    const std::string& log, rlim_t soft, rlim_t hard) {
    NodeExec x(args, env);
    const rlimit limit{soft, hard};
    // Only async-signal-safe calls between fork and exec: this process has threads.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    ::execve(x.argv[0], x.argv.data(), x.envp.data());
    ::_exit(127);
}

class DurableNode {
public:
    explicit DurableNode(NodeOptions options = {}) : options_(options) {
        cert_ = makeCertificate(dir_);
        data_ = dir_.file("data");
        log_ = dir_.file("node.log");
        port_ = freePort();
        std::string secret;
        const std::string tokenFile = dir_.file("group.token");
        writeFile(tokenFile, newToken("group-r", "Reliability", secret) + "\n");
        pid_t p = spawnNode({"provision", "--token-file", tokenFile}, env(), log_);
        if (p < 0 || waitExit(p) != 0) throw std::runtime_error("provision failed: " + read_file(log_));
        start();
        Reply r = send("POST", "/v1/bootstrap/claim", "", json::serialize(json::value{{"secret", secret}}));
        if (r.status != 201) throw std::runtime_error("claim failed: " + r.body);
        auto v = json::parse(r.body);
        token_ = std::string(v.at("tokens").at("access_token").as_string());
        group_ = std::string(v.at("group").at("id").as_string());
    }
    ~DurableNode() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitExit(pid_);
        }
    }
    DurableNode(const DurableNode&) = delete;
    DurableNode& operator=(const DurableNode&) = delete;

    // Starts serving and waits until /health answers.
    void start() {
        pid_ = options_.softFiles > 0
                   ? spawnNodeWithFileLimit({"serve"}, env(), log_, options_.softFiles, options_.hardFiles)
                   : spawnNode({"serve"}, env(), log_);
        if (pid_ < 0) throw std::runtime_error("cannot start the node");
        const auto until = std::chrono::steady_clock::now() + kStepPatience;
        while (true) {
            Call c = call("GET", "/health");
            c.timeoutSeconds = 5;
            if (fetch(c).status == 200) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("node exited at start: " + read_file(log_));
            }
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("node did not start: " + read_file(log_));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Sends the signal and gives the exit status (128 + signal when it died of one).
    int signalAndWait(int sig) {
        ::kill(pid_, sig);
        int status = waitExit(pid_);
        pid_ = -1;
        return status;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    // Waits for an exit the process makes on its own, for kStepPatience at most (then kills it).
    int waitForExit() {
        const auto until = std::chrono::steady_clock::now() + kStepPatience;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > until) return signalAndWait(SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool waitForLog(const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + kStepPatience;
        while (read_file(log_).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    Call call(const std::string& method, const std::string& path, bool http2 = false) const {
        Call c;
        c.method = method;
        c.url = "https://127.0.0.1:" + std::to_string(port_) + path;
        c.caFile = cert_.cert;
        c.http2 = http2;
        return c;
    }
    Reply send(const std::string& method, const std::string& path, const std::string& token,
               std::optional<std::string> body, bool http2 = false, std::vector<std::string> headers = {},
               long timeoutSeconds = 60) const {
        Call c = call(method, path, http2);
        if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
        c.headers = std::move(headers);
        c.body = std::move(body);
        c.timeoutSeconds = timeoutSeconds;
        return fetch(c);
    }
    Reply post(const std::string& clientID, const std::string& text = "m", long timeoutSeconds = 60) const {
        return send("POST", messagesPath(), token_,
                    json::serialize(json::value{{"client_id", clientID}, {"kind", "text"}, {"text", text}}), false, {},
                    timeoutSeconds);
    }

    // The whole history, oldest first, as (client id, message id) pairs, read page by page.
    std::vector<std::pair<std::string, std::string>> history() const {
        std::vector<std::pair<std::string, std::string>> all;
        std::string before;
        for (int page = 0; page < 100000; ++page) {
            Reply r = send("GET", messagesPath() + "?limit=100" + (before.empty() ? "" : "&before=" + before), token_,
                           std::nullopt);
            if (r.status != 200) throw std::runtime_error("history page: " + std::to_string(r.status) + " " + r.body);
            const json::value pageValue = json::parse(r.body);
            const auto& msgs = pageValue.at("messages").as_array();
            if (msgs.empty()) break;
            std::vector<std::pair<std::string, std::string>> got;
            for (const auto& m : msgs)
                got.emplace_back(std::string(m.at("client_id").as_string()), std::string(m.at("id").as_string()));
            all.insert(all.begin(), got.begin(), got.end());
            before = got.front().second;
        }
        return all;
    }

    // Rows of one query on the node's database, each column as text; opened read-write so that a
    // crashed node's write-ahead log is recovered as the node itself would.
    std::vector<std::vector<std::string>> query(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::vector<std::vector<std::string>> rows;
        if (sqlite3_open_v2((data_ + "/node.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            throw std::runtime_error("cannot open the database");
        }
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            std::string e = sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error("query: " + e);
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }

    // How many descriptors the process holds, from /proc/<pid>/fd.
    std::size_t openFiles() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
    pid_t pid() const { return pid_; }
    // What each descriptor is (socket, file, pipe), one per line: for a failure message.
    std::string openFileList() const {
        std::string out;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code lec;
            out +=
                it->path().filename().string() + " " + std::filesystem::read_symlink(it->path(), lec).string() + "\n";
        }
        return out;
    }

    // The process's resident set in KiB, from /proc/<pid>/status.
    long rssKiB() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }

    std::string messagesPath() const { return "/v1/groups/" + group_ + "/messages"; }
    const std::string& token() const { return token_; }
    const std::string& group() const { return group_; }
    const std::string& data() const { return data_; }
    const std::string& caFile() const { return cert_.cert; }
    unsigned short port() const { return port_; }
    std::string log() const { return read_file(log_); }

private:
    std::vector<std::string> env() const {
        return {"QUILBAN_NODE_DATA_DIR=" + data_, "QUILBAN_NODE_LISTEN=127.0.0.1:" + std::to_string(port_),
                "QUILBAN_NODE_MAX_UPLOAD_BYTES=" + std::to_string(options_.maxUpload),
                "QUILBAN_NODE_TLS_CERT=" + cert_.cert, "QUILBAN_NODE_TLS_KEY=" + cert_.key};
    }

    NodeOptions options_;
    TempDir dir_;
    CertPair cert_;
    std::string data_, log_, token_, group_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quilban::node::testing

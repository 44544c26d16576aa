// Shared by the node's server, API and black-box tests: scratch directories, a self-signed
// certificate made with the openssl tool, a libcurl client, and an in-process server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/internal/httpd/server.h"

namespace quilban::node::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

void writeFile(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);

// A P-256 certificate for 127.0.0.1 and localhost with its key, in dir/cert.pem and dir/key.pem.
struct CertPair {
    std::string cert;
    std::string key;
};
CertPair makeCertificate(const TempDir& dir);

struct Reply {
    long status = 0;
    long httpVersion = 0;                             // 11 or 20
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // libcurl's text when the transfer failed

    std::string header(const std::string& name) const;  // first value or ""
    std::size_t count(const std::string& name) const { return headers.count(name); }
};

struct Call {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    bool http2 = false;
    std::string caFile;  // trust this certificate (and verify the peer)
    long timeoutSeconds = 60;
};

Reply fetch(const Call& call);

// Settings for an in-process server on 127.0.0.1 (port 0) with a quiet error log: TLS with this
// pair, plain HTTP when there is none.
httpd::Settings loopbackSettings(const CertPair* tls);

// A port that was free a moment ago on 127.0.0.1.
unsigned short freePort();

// Runs a Server on a thread of its own; the destructor stops it gracefully.
class ServerThread {
public:
    explicit ServerThread(httpd::Settings settings, httpd::Handler handler);
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    unsigned short port() const { return port_; }
    // Stops the server and gives run()'s result.
    std::optional<std::string> stop();
    // run()'s result when it ended on its own (a start failure); waits for it.
    std::optional<std::string> wait();

private:
    std::unique_ptr<httpd::Server> server_;
    std::thread thread_;
    unsigned short port_ = 0;
    bool done_ = false;
    std::optional<std::string> result_;
};

}  // namespace quilban::node::testing

namespace quilban::node::testing {

// The node executable under test (QUILBAN_NODE_BIN overrides the one built beside the tests).
std::string nodeBinary();

struct RunResult {
    int exitStatus = -1;  // -1 when killed by a signal
    std::string out, err;
};

// Runs the executable to its end with exactly these environment entries ("NAME=value") and PATH.
RunResult runNode(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& stdin_text = "");

// A deployment token for a fresh group; `secret` receives the secret it carries.
std::string makeDeploymentToken(const std::string& group_id, const std::string& title, const std::string& ownerName,
                                std::string* secret);

// `quilban-group-node serve` as a child process.
class NodeProcess {
public:
    // Starts serving with these environment entries; stderr goes to a file in `logDir`.
    NodeProcess(const std::vector<std::string>& env, const std::string& logDir);
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Waits until GET url answers (any status), or the process ends. False on an early exit.
    bool waitUntilAnswering(const std::string& url, const std::string& caFile);
    // Sends the signal and waits for the exit status (-1 when it died of a signal).
    int signalAndWait(int sig);
    void signal(int sig);
    // Waits until the log holds `text`, or the process ends. False when it never came.
    bool waitForLog(const std::string& text);
    // Waits for an exit the process makes on its own.
    int wait();
    bool running();
    std::string log() const;

private:
    int pid_ = -1;
    int status_ = -1;
    std::string logPath_;
};

}  // namespace quilban::node::testing

#include "node/tests/httpd/test_support.h"

#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <curl/curl.h>

namespace quilban::node::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilban-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view content) {
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

CertPair makeCertificate(const TempDir& dir) {
    CertPair p{dir.file("cert.pem"), dir.file("key.pem")};
    // The directory comes from mkdtemp: no character in it needs quoting.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
        " -keyout " +
        p.key + " -out " + p.cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return p;
}

std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

std::once_flag curlOnce;

size_t on_body(char* p, size_t size, size_t n, void* u) {
    static_cast<Reply*>(u)->body.append(p, size * n);
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* u) {
    auto* r = static_cast<Reply*>(u);
    std::string line(p, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new header block (after 100 Continue): keep only the last one.
        r->headers.clear();
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return size * n;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.pop_back();
    }
    r->headers.emplace(std::move(name), std::move(value));
    return size * n;
}

}  // namespace

Reply fetch(const Call& call) {
    std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Reply r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, call.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, call.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!call.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, call.caFile.c_str());
    if (call.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET" || call.body) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    if (call.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    curl_slist* hs = nullptr;
    for (const auto& h : call.headers) hs = curl_slist_append(hs, h.c_str());
    if (hs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        r.error = curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        long v = 0;
        curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &v);
        r.httpVersion = v == CURL_HTTP_VERSION_2_0 ? 20 : 11;
    }
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    return r;
}

httpd::Settings loopbackSettings(const CertPair* tls) {
    httpd::Settings s;
    s.listen = "127.0.0.1:0";
    if (tls) {
        s.tlsCertFile = tls->cert;
        s.tlsKeyFile = tls->key;
    }
    s.errorLog = [](std::string_view) {};
    return s;
}

unsigned short freePort() { return quilban::tests::FreeLoopbackPort(); }

ServerThread::ServerThread(httpd::Settings settings, httpd::Handler handler) {
    auto ready = std::make_shared<std::promise<unsigned short>>();
    auto fut = ready->get_future();
    auto once = std::make_shared<std::once_flag>();
    settings.onServing = [ready, once](const std::vector<unsigned short>& ports) {
        std::call_once(*once, [&] { ready->set_value(ports.empty() ? 0 : ports.front()); });
    };
    if (settings.threads == 0) settings.threads = 2;
    server_ = std::make_unique<httpd::Server>(std::move(settings), std::move(handler));
    thread_ = std::thread([this, ready, once] {
        result_ = server_->run();
        std::call_once(*once, [&] { ready->set_value(0); });
    });
    port_ = fut.get();
    if (port_ == 0) {
        thread_.join();
        done_ = true;
    }
}

ServerThread::~ServerThread() {
    if (!done_) stop();
}

std::optional<std::string> ServerThread::stop() {
    if (!done_) {
        server_->shutdown();
        thread_.join();
        done_ = true;
    }
    return result_;
}

std::optional<std::string> ServerThread::wait() {
    if (!done_) {
        thread_.join();
        done_ = true;
    }
    return result_;
}

}  // namespace quilban::node::testing

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/crypto.h"
#include "common/encoding.h"

#ifndef QUILBAN_NODE_BIN
#define QUILBAN_NODE_BIN "quilban-group-node"
#endif

namespace quilban::node::testing {

namespace {

std::vector<char*> cStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int decodeStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

int spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, posix_spawn_file_actions_t* fa) {
    std::vector<std::string> argv{nodeBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv{"PATH=/usr/bin:/bin"};
    envv.insert(envv.end(), env.begin(), env.end());
    auto a = cStrings(argv);
    auto e = cStrings(envv);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), fa, nullptr, a.data(), e.data()) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

}  // namespace

std::string nodeBinary() {
    const char* env = std::getenv("QUILBAN_NODE_BIN");
    return env && *env ? env : QUILBAN_NODE_BIN;
}

RunResult runNode(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& stdin_text) {
    TempDir io;
    writeFile(io.file("in"), stdin_text);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, io.file("in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int pid = spawn(args, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    return {decodeStatus(st), read_file(io.file("out")), read_file(io.file("err"))};
}

std::string makeDeploymentToken(const std::string& group_id, const std::string& title, const std::string& ownerName,
                                std::string* secret) {
    std::string s = common::base64_encode(common::random_bytes(32), common::base64_url_raw());
    if (secret) *secret = s;
    // Test names are plain ASCII without quotes: no escaping needed.
    std::string json = "{\"v\":1,\"group_id\":\"" + group_id + "\",\"title\":\"" + title +
                       "\",\"owner\":{\"display_name\":\"" + ownerName + "\"},\"secret\":\"" + s + "\"}";
    return common::base64_encode(json, common::base64_url_raw());
}

NodeProcess::NodeProcess(const std::vector<std::string>& env, const std::string& logDir)
    : logPath_(logDir + "/node.log") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_ = spawn({"serve"}, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
}

NodeProcess::~NodeProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
}

bool NodeProcess::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = decodeStatus(st);
        pid_ = -1;
        return false;
    }
    return true;
}

bool NodeProcess::waitUntilAnswering(const std::string& url, const std::string& caFile) {
    for (int i = 0; i < 3000; ++i) {
        if (!running()) return false;
        Call c;
        c.url = url;
        c.caFile = caFile;
        c.timeoutSeconds = 5;
        if (fetch(c).error.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int NodeProcess::signalAndWait(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
    return wait();
}

void NodeProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

bool NodeProcess::waitForLog(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
        if (log().find(text) != std::string::npos) return true;
        if (!running()) return log().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int NodeProcess::wait() {
    if (pid_ > 0) {
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = decodeStatus(st);
        pid_ = -1;
    }
    return status_;
}

std::string NodeProcess::log() const { return read_file(logPath_); }

}  // namespace quilban::node::testing

#include "tests/e2e/testhost/test_host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/crypto.h"
#include "common/encoding.h"

extern char** environ;

namespace quilban::tests::e2e {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

std::string testhost_script() { return QUILBAN_TESTHOST_SCRIPT; }

}  // namespace

RunResult run_program(std::vector<std::string> const& argv, std::string_view input) {
    RunResult result;
    // A program that stops reading its input must not take the test down with SIGPIPE.
    static bool const ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int const rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    in_r.reset();
    out_w.reset();
    err_w.reset();
    if (rc != 0) {
        result.err = argv[0] + ": " + std::strerror(rc);
        result.status = 127;
        return result;
    }

    std::size_t written = 0;
    if (input.empty()) in_w.reset();
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_w.fd) {
                ssize_t const w = ::write(in_w.fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EINTR && errno != EAGAIN) in_w.reset();
                if (written == input.size()) in_w.reset();
                continue;
            }
            char buf[65536];
            ssize_t const r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out_r.fd ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                (fds[i].fd == out_r.fd ? out_r : err_r).reset();
            }
        }
    }
    in_w.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

KeyValues parse_key_values(std::string const& text) {
    KeyValues kv;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto const eq = line.find('=');
        if (eq != std::string::npos) kv.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return kv;
}

std::string value_of(KeyValues const& kv, std::string const& key) {
    for (auto const& [k, v] : kv)
        if (k == key) return v;
    return {};
}

bool test_hosts_supported() {
    if (::geteuid() != 0) return false;
    for (char const* p : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/sshd", "/usr/bin/setpriv"}) {
        if (::access(p, X_OK) != 0) return false;
    }
    return true;
}

std::uint16_t free_tcp_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string make_deployment_token(std::string const& group_id, std::string const& title) {
    std::string const json = R"({"v":1,"group_id":")" + group_id + R"(","title":")" + title +
                             R"(","owner":{"display_name":"Owner","username":"owner","avatar_url":""},"secret":")" +
                             common::base64_encode(common::random_bytes(32), common::base64_url_raw()) + "\"}";
    return common::base64_encode(json, common::base64_url_raw());
}

std::unique_ptr<TestHost> TestHost::start(std::string const& name, std::vector<std::string> const& variants,
                                          std::string* error) {
    static std::atomic<int> counter{0};
    std::unique_ptr<TestHost> host(new TestHost());
    host->name_ = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::vector<std::string> argv{testhost_script(), "start", host->name_, "--owner", std::to_string(::getpid())};
    for (auto const& v : variants) {
        argv.push_back("--variant");
        argv.push_back(v);
    }
    RunResult const r = run_program(argv);
    if (r.status != 0) {
        if (error) *error = r.err.empty() ? r.out : r.err;
        return nullptr;
    }
    host->running_ = true;
    for (auto const& [key, value] : parse_key_values(r.out)) {
        if (key == "port") host->port_ = static_cast<std::uint16_t>(std::stoi(value));
        if (key == "dir") host->dir_ = value;
    }
    std::ifstream accounts(host->dir_ + "/accounts");
    host->accounts_ = parse_key_values(std::string(std::istreambuf_iterator<char>(accounts), {}));
    if (host->port_ == 0 || host->accounts_.empty()) {
        if (error) *error = "testhost start printed no port or accounts: " + r.out;
        return nullptr;  // the destructor stops what was started
    }
    return host;
}

TestHost::~TestHost() { stop(); }

void TestHost::stop() {
    if (!running_) return;
    running_ = false;
    run_program({testhost_script(), "stop", name_});
}

std::string TestHost::password(std::string const& user) const { return value_of(accounts_, user); }

std::string TestHost::key_path(std::string const& kind) const { return password("key_" + kind); }

std::string TestHost::host_key_path(std::string const& kind) const {
    return dir_ + "/keys/ssh_host_" + kind + "_key.pub";
}

RunResult TestHost::exec(std::vector<std::string> const& argv, std::string_view input) const {
    std::vector<std::string> full{testhost_script(), "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full, input);
}

RunResult TestHost::sh(std::string const& script, std::string_view input) const {
    return exec({"sh", "-c", script}, input);
}

}  // namespace quilban::tests::e2e

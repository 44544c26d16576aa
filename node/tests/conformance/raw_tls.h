#pragma once
// A TLS client that sends exactly the bytes a test gives it and hands back exactly what comes,
// for requests and frames no well-behaved client library would send. Blocking, on loopback; every
// read gives up after its patience, which is a limit for a loaded machine, not an expectation.
#include <netinet/in.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quilban::node::testing {

inline constexpr auto kRawPatience = std::chrono::seconds(20);

class RawTls {
public:
    // Connects to 127.0.0.1:port and offers these ALPN protocols (none when empty).
    explicit RawTls(unsigned short port, const std::vector<std::string>& alpn = {"http/1.1"}) {
        // A write after the node has closed must fail, not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot connect to the node");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setPatience(kRawPatience);
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        std::string wire;
        for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
        if (!wire.empty()) {
            SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
        }
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake with the node failed");
    }
    ~RawTls() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;

    std::string alpn() const {
        const unsigned char* p = nullptr;
        unsigned n = 0;
        SSL_get0_alpn_selected(ssl_, &p, &n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }

    void setPatience(std::chrono::milliseconds d) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(d.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000 * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Until `buffered()` holds at least n bytes; false when the peer closed or went quiet first.
    bool fill(std::size_t n) {
        char buf[16384];
        while (buf_.size() < n) {
            int got = SSL_read(ssl_, buf, sizeof buf);
            if (got <= 0) {
                closed_ = true;
                return false;
            }
            buf_.append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Bytes received and not yet taken.
    std::string& buffered() { return buf_; }
    std::string take(std::size_t n) {
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    // Everything until the peer closes (or goes quiet for the patience).
    std::string readToEnd() {
        while (fill(buf_.size() + 1)) {}
        return take(buf_.size());
    }
    // True when the connection ended (the peer closed, reset or went quiet).
    bool closed() const { return closed_; }

    struct Answer {
        bool complete = false;
        int status = 0;
        std::string statusLine;
        std::multimap<std::string, std::string> fields;  // names in lower case
        std::string body;
        std::string field(const std::string& name) const {
            auto it = fields.find(name);
            return it == fields.end() ? std::string() : it->second;
        }
    };
    // One HTTP/1.1 answer: the head, then a body of its Content-Length (none without one, nor for
    // an answer to HEAD).
    Answer readAnswer(bool noBody = false) {
        Answer a;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(buf_.size() + 1)) return a;
        }
        std::string head = take(end + 4);
        std::size_t eol = head.find("\r\n");
        a.statusLine = head.substr(0, eol);
        if (a.statusLine.size() >= 12) a.status = std::stoi(a.statusLine.substr(9, 3));
        for (std::size_t pos = eol + 2; pos < head.size() - 2;) {
            std::size_t next = head.find("\r\n", pos);
            std::string line = head.substr(pos, next - pos);
            pos = next + 2;
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t v = line.find_first_not_of(" \t", colon + 1);
            a.fields.emplace(name, v == std::string::npos ? std::string() : line.substr(v));
        }
        std::size_t length = !noBody && a.fields.count("content-length") ? std::stoul(a.field("content-length")) : 0;
        if (!fill(length)) return a;
        a.body = take(length);
        a.complete = true;
        return a;
    }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buf_;
    bool closed_ = false;
};

}  // namespace quilban::node::testing

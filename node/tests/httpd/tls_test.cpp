// What the listener's TLS accepts, seen by an OpenSSL client that offers one protocol version and
// one cipher at a time, and how much the error log grows when many handshakes fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "node/internal/httpd/router.h"
#include "node/tests/httpd/test_support.h"

namespace quilban::node::httpd {
namespace {

using testing::CertPair;
using testing::ServerThread;
using testing::TempDir;

CertPair rsaCertificate(const TempDir& dir) {
    CertPair p{dir.file("rsa-cert.pem"), dir.file("rsa-key.pem")};
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -keyout " +
        p.key + " -out " + p.cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return p;
}

int connectLoopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Handshake {
    bool ok = false;
    std::string cipher;            // negotiated, when ok
    bool refusedByServer = false;  // the server answered with a handshake_failure alert
    std::string error;
};

// One handshake offering only `ciphers` at exactly `version`. The client verifies nothing: what
// is tested is what the server agrees to.
Handshake handshake(unsigned short port, int version, const std::string& ciphers) {
    Handshake h;
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    // Level 0: the client itself must not drop any suite it is told to offer.
    SSL_CTX_set_security_level(ctx, 0);
    bool set = version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(ctx, ciphers.c_str()) == 1
                                         : SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) == 1;
    if (!set) {
        SSL_CTX_free(ctx);
        h.error = "client cannot offer " + ciphers;
        return h;
    }
    int fd = connectLoopback(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
        h.ok = true;
        h.cipher = SSL_get_cipher_name(ssl);
        SSL_shutdown(ssl);
    } else {
        unsigned long e = ERR_peek_last_error();
        h.refusedByServer = ERR_GET_REASON(e) == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE;
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        h.error = buf;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
    ERR_clear_error();
    return h;
}

// Error-log lines of an in-process server, as they are written.
struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;

    void add(std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return lines;
    }
};

Handler hello() {
    auto router = std::make_shared<Router>();
    router->handle("GET /hello",
                   [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "hello\n"); });
    // Router::handler() does not own the router: this one does.
    return [router](Request& req) { return (*router)(req); };
}

TEST(Tls, OffersOnlyForwardSecretAeadSuites) {
    TempDir dir;
    CertPair ec = testing::makeCertificate(dir);
    CertPair rsa = rsaCertificate(dir);
    ServerThread ecServer(testing::loopbackSettings(&ec), hello());
    ServerThread rsaServer(testing::loopbackSettings(&rsa), hello());

    struct Case {
        const char* key;  // "ec" or "rsa"
        int version;
        const char* offer;
        bool accepted;
    } cases[] = {
        {"ec", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ec", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"ec", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"ec", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},     // CBC
        {"ec", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},  // CBC
        {"ec", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-CCM", false},     // AEAD, but not one of ours
        {"rsa", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {"rsa", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
        {"rsa", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        {"rsa", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},       // CBC
        {"rsa", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", false},    // CBC
        {"rsa", TLS1_2_VERSION, "AES128-GCM-SHA256", false},          // no forward secrecy
        {"rsa", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},  // finite-field DH
        {"ec", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
        {"ec", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
        {"ec", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
        {"rsa", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.version == TLS1_3_VERSION ? "TLS 1.3 " : "TLS 1.2 ") + c.offer);
        unsigned short port = std::string_view(c.key) == "ec" ? ecServer.port() : rsaServer.port();
        Handshake h = handshake(port, c.version, c.offer);
        if (c.accepted) {
            EXPECT_TRUE(h.ok) << h.error;
            EXPECT_EQ(h.cipher, c.offer);
        } else {
            EXPECT_FALSE(h.ok) << h.cipher;
            EXPECT_TRUE(h.refusedByServer) << h.error;
        }
    }
}

// Counts what the log says of `total` failed handshakes: each line in full counts one, each
// "N more" line counts N.
std::uint64_t failuresTold(const std::vector<std::string>& lines) {
    static const std::regex full(R"(^http: TLS handshake error from 127\.0\.0\.1:\d+: .+$)");
    static const std::regex more(R"(^http: (\d+) more TLS handshake errors in the last \d+s$)");
    std::uint64_t n = 0;
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, more)) {
            n += std::stoull(m[1]);
        } else if (std::regex_match(l, full)) {
            ++n;
        } else {
            ADD_FAILURE() << "unexpected log line: " << l;
        }
    }
    return n;
}

// A client that connects and never starts its handshake is cut at the header limit, not before,
// and the cut is logged as a timeout.
TEST(Tls, SilentClientIsCutAtTheHeaderLimit) {
    TempDir dir;
    CertPair ec = testing::makeCertificate(dir);
    auto log = std::make_shared<LogLines>();
    Settings s = testing::loopbackSettings(&ec);
    s.errorLog = [log](std::string_view l) { log->add(l); };
    s.readHeaderTimeout = std::chrono::milliseconds(1000);
    auto srv = std::make_unique<ServerThread>(s, hello());
    int fd = connectLoopback(srv->port());
    ASSERT_GE(fd, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto start = std::chrono::steady_clock::now();
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(n, 0) << "the connection stayed open";
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool told = false;
    while (!told && std::chrono::steady_clock::now() < until) {
        for (const auto& l : log->snapshot()) told = told || l.find("timeout") != std::string::npos;
        if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(told);
}

// Plaintext read from `ssl` until `want` answers (counted by their status lines) are in, or the
// connection ends.
std::string readAnswers(SSL* ssl, std::size_t want) {
    std::string got;
    char buf[4096];
    auto answers = [&got] {
        std::size_t n = 0;
        for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1)) ++n;
        return n;
    };
    while (answers() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Requests in TLS records that arrive together: OpenSSL reads them all at once and holds the later
// ones, which are answered in order before the connection waits on its socket again. The idle
// connection then still answers the next request, and the keep-alive limit still ends it.
TEST(Tls, RecordsReadAheadAreAnsweredBeforeTheConnectionIdles) {
    TempDir dir;
    CertPair ec = testing::makeCertificate(dir);
    Settings s = testing::loopbackSettings(&ec);
    s.idleTimeout = std::chrono::milliseconds(1000);
    ServerThread srv(s, hello());
    int fd = connectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

    // Three records, one send.
    BIO* socketBio = SSL_get_rbio(ssl);
    BIO_up_ref(socketBio);
    BIO* mem = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, mem);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    char* records = nullptr;
    long size = BIO_get_mem_data(mem, &records);
    ASSERT_EQ(::send(fd, records, static_cast<std::size_t>(size), 0), size);
    SSL_set0_wbio(ssl, socketBio);
    std::string got = readAnswers(ssl, 3);
    std::size_t bodies = 0;
    for (auto at = got.find("hello\n"); at != std::string::npos; at = got.find("hello\n", at + 1)) ++bodies;
    EXPECT_EQ(bodies, 3u) << got;

    // Idle for a moment, then one more request on the same connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    got = readAnswers(ssl, 1);
    EXPECT_NE(got.find("hello\n"), std::string::npos) << got;

    // Then nothing: the keep-alive limit closes the connection.
    const auto start = std::chrono::steady_clock::now();
    char byte;
    const int n = SSL_read(ssl, &byte, 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LE(n, 0) << "the connection stayed open";
    EXPECT_GE(waited, std::chrono::milliseconds(800));
    EXPECT_LT(waited, std::chrono::seconds(8));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
}

TEST(Tls, FailedHandshakesAreCountedNotEachLogged) {
    TempDir dir;
    CertPair ec = testing::makeCertificate(dir);
    auto log = std::make_shared<LogLines>();
    Settings s = testing::loopbackSettings(&ec);
    s.errorLog = [log](std::string_view l) { log->add(l); };
    const auto interval = std::chrono::milliseconds(400);
    s.tlsErrorLogInterval = interval;
    auto srv = std::make_unique<ServerThread>(s, hello());

    // The failing kinds a scanner produces: a refused suite, plain HTTP on the TLS port, and a
    // client that closes at once. Bounded in count and in time.
    constexpr int kFailures = 150;
    auto start = std::chrono::steady_clock::now();
    int made = 0;
    for (; made < kFailures && std::chrono::steady_clock::now() - start < std::chrono::seconds(60); ++made) {
        if (made % 3 == 0) {
            EXPECT_FALSE(handshake(srv->port(), TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA").ok);
            continue;
        }
        int fd = connectLoopback(srv->port());
        ASSERT_GE(fd, 0);
        if (made % 3 == 1) {
            static constexpr std::string_view kPlain = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
            (void)::send(fd, kPlain.data(), kPlain.size(), MSG_NOSIGNAL);
            char buf[256];
            (void)::recv(fd, buf, sizeof buf, 0);  // until the server gives up on it
        }
        ::close(fd);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Every failure is told, in full or in a count, once the last interval has ended.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (failuresTold(log->snapshot()) < static_cast<std::uint64_t>(made) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto lines = log->snapshot();
    EXPECT_EQ(failuresTold(lines), static_cast<std::uint64_t>(made));
    // One line per interval, and the first of them at once.
    const auto intervals = static_cast<std::size_t>(elapsed / interval) + 1;
    EXPECT_LE(lines.size(), intervals + 1)
        << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    EXPECT_LT(lines.size(), static_cast<std::size_t>(made) / 4);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("http: TLS handshake error from 127.0.0.1:", 0), 0u) << lines.front();

    // After a quiet interval a failure is logged in full again, and a good client was never
    // turned away meanwhile.
    std::this_thread::sleep_for(interval * 2);
    std::size_t before = log->snapshot().size();
    EXPECT_FALSE(handshake(srv->port(), TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384").ok);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log->snapshot().size() == before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lines = log->snapshot();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("TLS handshake error from 127.0.0.1:"), std::string::npos) << lines.back();
    EXPECT_TRUE(handshake(srv->port(), TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256").ok);

    // Failures still held back when the server stops are told at the stop.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(handshake(srv->port(), TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA").ok);
    srv.reset();
    lines = log->snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(failuresTold(lines), static_cast<std::uint64_t>(made) + 6);
}

}  // namespace
}  // namespace quilban::node::httpd

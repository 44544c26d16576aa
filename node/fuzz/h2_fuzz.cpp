// Input: the bytes a client sends after the HTTP/2 connection preface. They go over TLS on
// loopback to a server running in this process, whose handler reads each request body to its
// end, so frames, headers, flow control and resets all reach the connection's code. The client
// then closes its side; the server must end the connection by itself, without a crash or a
// sanitizer report (a hang shows as a libFuzzer timeout).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "node/internal/httpd/server.h"

namespace httpd = quilban::node::httpd;

namespace {

// A throwaway self-signed P-256 certificate in a fresh directory; nothing trusts it but this
// process, which does not check it at all.
void writeCertificate(const std::string& cert, const std::string& key) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
}

struct Target {
    std::unique_ptr<httpd::Server> srv;
    std::thread thread;
    unsigned short port = 0;
    SSL_CTX* client = nullptr;

    Target() {
        char tmpl[] = "/tmp/h2-fuzz-XXXXXX";
        const std::string dir = ::mkdtemp(tmpl);
        writeCertificate(dir + "/cert.pem", dir + "/key.pem");
        httpd::Settings s;
        s.listen = "127.0.0.1:0";
        s.tlsCertFile = dir + "/cert.pem";
        s.tlsKeyFile = dir + "/key.pem";
        s.threads = 2;
        s.errorLog = [](std::string_view) {};
        std::promise<unsigned short> ready;
        s.onServing = [&ready](const std::vector<unsigned short>& ports) { ready.set_value(ports.at(0)); };
        srv = std::make_unique<httpd::Server>(
            std::move(s), [](httpd::Request& req) -> boost::asio::awaitable<httpd::Response> {
                std::error_code ec;
                std::string body = co_await req.readAll(1 << 20, ec);
                co_return httpd::Response::text(ec ? 400 : 200, std::to_string(body.size()));
            });
        thread = std::thread([this] { srv->run(); });
        port = ready.get_future().get();
        std::filesystem::remove_all(dir);  // the server has read its files
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        static const unsigned char alpn[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(client, alpn, sizeof alpn);
    }
};

Target& target() {
    static Target* t = new Target();  // lives to the end of the process
    return *t;
}

// The server stopped taking connections: say how before aborting, so the report tells a refused
// connection from a handshake the server dropped or let time out.
[[noreturn]] void fail(const char* what, SSL* ssl, int r) {
    const int err = errno;
    char text[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    std::fprintf(stderr, "h2_fuzz: %s failed: SSL error %d, errno %d (%s), %s\n", what, ssl ? SSL_get_error(ssl, r) : 0,
                 err, std::strerror(err), text);
    std::abort();
}

// A blocking SSL call, again when a signal cut into it (libFuzzer's timeout alarm interrupts the
// socket calls); anything else, the patience running out included, is its answer.
template <class F>
int sslRetry(SSL* ssl, F f) {
    for (;;) {
        errno = 0;
        const int r = f();
        if (r > 0) return r;
        const int e = SSL_get_error(ssl, r);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_SYSCALL) || errno != EINTR)
            return r;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Target& t = target();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval patience{30, 0};  // far beyond libFuzzer's -timeout, so a hang is reported as one
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(t.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int c;
    while ((c = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 && errno == EINTR) {}
    if (c != 0) fail("connect", nullptr, -1);
    SSL* ssl = SSL_new(t.client);
    SSL_set_fd(ssl, fd);
    if (int r = sslRetry(ssl, [&] { return SSL_connect(ssl); }); r != 1) fail("TLS handshake", ssl, r);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (len != 2) std::abort();  // the server must have chosen h2
    static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string out(kPreface, sizeof kPreface - 1);
    out.append(reinterpret_cast<const char*>(data), size);
    // The server may close early (a protocol error); the rest of the input is then not sent.
    for (std::size_t off = 0; off < out.size();) {
        int n = sslRetry(ssl, [&] {
            return SSL_write(ssl, out.data() + off, static_cast<int>(std::min<std::size_t>(out.size() - off, 16384)));
        });
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl);  // close_notify: nothing more comes from this client
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    while (sslRetry(ssl, [&] { return SSL_read(ssl, buf, sizeof buf); }) > 0) {}
    SSL_free(ssl);
    ::close(fd);
    return 0;
}

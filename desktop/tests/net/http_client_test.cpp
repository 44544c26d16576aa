#include "desktop/src/net/http_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quilban::desktop::net {
namespace {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Pem {
    std::string cert, key;
};

// A self-signed certificate for 127.0.0.1, as a node makes for itself.
Pem make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto const& [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    auto to_pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        long const n = BIO_get_mem_data(b, &data);
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    };
    Pem pem{to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
            to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

enum class Mode { answer, stall_before_head, stall_in_body };

// One TLS (or plain) server on loopback that serves a fixed number of connections.
class Server {
public:
    Server(Pem const* pem, Mode mode)
        : pem_(pem), mode_(mode), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        if (pem) {
            tls_.use_certificate_chain(asio::buffer(pem->cert));
            tls_.use_private_key(asio::buffer(pem->key), ssl::context::pem);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept loop
        thread_.join();
    }
    std::string url(std::string const& path = "/x") const {
        return std::string(pem_ ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

private:
    template <class Stream>
    void serve(Stream& s) {
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(s, buf, req, ec);
        if (ec) return;
        if (mode_ == Mode::stall_before_head) {
            wait_for_peer_close(s);
            return;
        }
        if (mode_ == Mode::stall_in_body) {
            std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":";
            asio::write(s, asio::buffer(head), ec);
            wait_for_peer_close(s);
            return;
        }
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"method":")" + std::string(req.method_string()) + R"(","ua":")" +
                     std::string(req[http::field::user_agent]) + R"(","body":)" +
                     (req.body().empty() ? "null" : req.body()) + "}";
        res.prepare_payload();
        http::write(s, res, ec);
    }
    template <class Stream>
    void wait_for_peer_close(Stream& s) {
        char c;
        boost::system::error_code ec;
        asio::read(s, asio::buffer(&c, 1), ec);  // ends when the client gives up
    }
    void run() {
        while (!stop_) {
            tcp::socket sock(io_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            if (ec || stop_) return;
            if (pem_) {
                ssl::stream<tcp::socket> s(std::move(sock), tls_);
                s.handshake(ssl::stream_base::server, ec);
                if (!ec) serve(s);
            } else {
                serve(sock);
            }
        }
    }

    Pem const* pem_;
    Mode mode_;
    asio::io_context io_;
    ssl::context tls_{ssl::context::tls_server};
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HttpClient, ExtraRootIsTrustedBesideTheDefaults) {
    Pem const pem = make_certificate();
    Server server(&pem, Mode::answer);

    auto plain = HttpClient::make({});
    ASSERT_TRUE(plain);
    auto const refused = plain->get(server.url());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("error sending request for url (" + server.url() + "): ", 0), 0u)
        << refused.error();

    auto pinned = HttpClient::make(
        {.connect_timeout = 8s, .total_timeout = 30s, .user_agent = "QUILBANtovik/0.1", .extra_root_pem = pem.cert});
    ASSERT_TRUE(pinned);
    auto const got = pinned->post_json(server.url(), R"({"a":1})");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, R"({"method":"POST","ua":"QUILBANtovik/0.1","body":{"a":1}})");
}

TEST(HttpClient, BuilderAndDecodingTexts) {
    EXPECT_EQ(
        HttpClient::make({.connect_timeout = {}, .total_timeout = {}, .user_agent = {}, .extra_root_pem = "not a pem"})
            .error(),
        "builder error: the trusted root is not a PEM certificate");
    auto c = HttpClient::make({});
    struct Row {
        char const* url;
        char const* error;
    } const rows[] = {
        {"", "builder error: relative URL without a base"},
        {"/api/v1/auth/login", "builder error: relative URL without a base"},
        {"ftp://127.0.0.1/x", "builder error: URL scheme is not allowed"},
        {"file:///etc/passwd", "builder error: URL scheme is not allowed"},
        {"http:///x", "builder error: empty host"},
    };
    for (auto const& row : rows) EXPECT_EQ(c->get(row.url).error(), row.error) << row.url;
    EXPECT_EQ(decode_json("<html>").error(), "error decoding response body");
    EXPECT_EQ(decode_json("").error(), "error decoding response body");
    EXPECT_TRUE(decode_json(R"({"ok":true})"));
}

TEST(HttpClient, TimeLimitsBeforeAndAfterTheHead) {
    struct Row {
        Mode mode;
        char const* prefix;
    } const rows[] = {
        {Mode::stall_before_head, "error sending request for url ("},
        {Mode::stall_in_body, "request or response body error: "},
    };
    for (auto const& row : rows) {
        Server server(nullptr, row.mode);
        auto c = HttpClient::make({.connect_timeout = 8s, .total_timeout = 1s, .user_agent = {}, .extra_root_pem = {}});
        auto const r = c->get(server.url());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(row.prefix, 0), 0u) << r.error();
    }
}

}  // namespace
}  // namespace quilban::desktop::net

#pragma once
// A WebSocket client for the tests, plain or over TLS, on an io_context of its own. Every call
// gives up after kPatience, which is a limit for a loaded machine, not an expectation.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

namespace quilban::node::testing {

namespace wsAsio = boost::asio;
namespace wsBeast = boost::beast;

inline constexpr auto kPatience = std::chrono::seconds(30);

template <class Pred>
bool waitFor(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Where to connect, and with which headers.
struct WsTarget {
    unsigned short port = 0;
    std::string path;           // target of the handshake request, query included
    std::string authorization;  // Authorization header value, none when empty
    std::string caFile;         // TLS trusting this certificate; plain TCP when empty
};

// The handshake failed: the server's HTTP answer instead of the upgrade.
struct WsRefused : std::runtime_error {
    WsRefused(const std::string& what, unsigned status, std::string body)
        : std::runtime_error(what), status(status), body(std::move(body)) {}
    unsigned status;
    std::string body;
};

class WsClient {
    using Plain = wsBeast::websocket::stream<wsBeast::tcp_stream>;
    using Tls = wsBeast::websocket::stream<wsBeast::ssl_stream<wsBeast::tcp_stream>>;

    // Defined first: the members below deduce their types from it.
    template <class F>
    decltype(auto) visit(F&& f) {
        if (plain_) return f(*plain_);
        return f(*secure_);
    }

public:
    explicit WsClient(const WsTarget& target) {
        namespace websocket = wsBeast::websocket;
        if (target.caFile.empty()) {
            plain_.emplace(ioc_);
        } else {
            tls_.load_verify_file(target.caFile);
            tls_.set_verify_mode(wsAsio::ssl::verify_peer);
            secure_.emplace(ioc_, tls_);
        }
        wsAsio::ip::tcp::endpoint endpoint(wsAsio::ip::make_address("127.0.0.1"), target.port);
        visit([&](auto& ws) {
            wsBeast::get_lowest_layer(ws).async_connect(endpoint, [this](wsBeast::error_code ec) { finish(ec); });
        });
        waitDone("connect");
        if (secure_) {
            secure_->next_layer().async_handshake(wsAsio::ssl::stream_base::client,
                                                  [this](wsBeast::error_code ec) { finish(ec); });
            waitDone("TLS handshake");
        }
        visit([&](auto& ws) {
            ws.set_option(
                websocket::stream_base::decorator([auth = target.authorization](websocket::request_type& req) {
                    req.set(wsBeast::http::field::origin, "https://elsewhere.example");
                    if (!auth.empty()) req.set(wsBeast::http::field::authorization, auth);
                }));
            ws.async_handshake(handshakeAnswer_, "127.0.0.1", target.path,
                               [this](wsBeast::error_code ec) { finish(ec); });
        });
        runUntil([this] { return done_; });
        done_ = false;
        if (lastError_) {
            throw WsRefused("handshake: " + lastError_.message(), handshakeAnswer_.result_int(),
                            handshakeAnswer_.body());
        }
        visit([&](auto& ws) {
            ws.control_callback([this](websocket::frame_type kind, wsBeast::string_view) {
                if (kind == websocket::frame_type::pong) ++pongs_;
                if (kind == websocket::frame_type::ping) pings_.push_back(std::chrono::steady_clock::now());
            });
        });
    }

    // The next text message, or nothing once the connection has ended (see error()).
    std::optional<std::string> read() {
        startRead();
        runUntil([this] { return readDone_; });
        if (!readDone_) return std::nullopt;
        readDone_ = false;
        reading_ = false;
        if (readError_) return std::nullopt;
        std::string text = wsBeast::buffers_to_string(buffer_.data());
        buffer_.clear();
        return text;
    }

    wsBeast::error_code error() const { return readError_; }
    wsBeast::websocket::close_reason closeReason() {
        return visit([](auto& ws) { return ws.reason(); });
    }

    void send(const std::string& bytes) {
        visit([&](auto& ws) {
            ws.text(true);
            ws.async_write(wsAsio::buffer(bytes), [this](wsBeast::error_code ec, std::size_t) { finish(ec); });
        });
        waitDone("write");
    }

    // Sends a ping without waiting for its pong; pongs() counts the pongs seen while reading.
    void ping() {
        visit([&](auto& ws) { ws.async_ping({}, [this](wsBeast::error_code ec) { finish(ec); }); });
        waitDone("ping");
    }
    int pongs() const { return pongs_; }
    // When each of the server's pings was seen while reading (the library answers them itself).
    const std::vector<std::chrono::steady_clock::time_point>& pings() const { return pings_; }

    // Pings and waits for the pong, which the peer sends only after reading everything before it.
    bool pingAndWaitForPong() {
        const int before = pongs_;
        visit([&](auto& ws) { ws.async_ping({}, [this](wsBeast::error_code ec) { finish(ec); }); });
        waitDone("ping");
        startRead();
        runUntil([&] { return pongs_ > before || readDone_; });
        return pongs_ > before;
    }

    void close() {
        visit([&](auto& ws) {
            ws.async_close(wsBeast::websocket::close_code::normal, [this](wsBeast::error_code ec) { finish(ec); });
        });
        runUntil([this] { return done_; });
        done_ = false;
    }

private:
    void finish(wsBeast::error_code ec) {
        lastError_ = ec;
        done_ = true;
    }

    void waitDone(const char* what) {
        runUntil([this] { return done_; });
        if (!done_) throw std::runtime_error(std::string(what) + ": no answer from the server");
        done_ = false;
        if (lastError_) throw std::runtime_error(std::string(what) + ": " + lastError_.message());
    }

    void startRead() {
        if (reading_) return;
        reading_ = true;
        visit([&](auto& ws) {
            ws.async_read(buffer_, [this](wsBeast::error_code ec, std::size_t) {
                readError_ = ec;
                readDone_ = true;
            });
        });
    }

    template <class Pred>
    void runUntil(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        ioc_.restart();
        while (!pred() && std::chrono::steady_clock::now() < deadline) ioc_.run_one_for(std::chrono::milliseconds(50));
    }

    wsAsio::io_context ioc_;
    wsAsio::ssl::context tls_{wsAsio::ssl::context::tls_client};
    std::optional<Plain> plain_;  // exactly one of the two is set
    std::optional<Tls> secure_;
    wsBeast::websocket::response_type handshakeAnswer_;
    wsBeast::flat_buffer buffer_;
    wsBeast::error_code lastError_, readError_;
    bool done_ = false, reading_ = false, readDone_ = false;
    int pongs_ = 0;
    std::vector<std::chrono::steady_clock::time_point> pings_;
};

}  // namespace quilban::node::testing

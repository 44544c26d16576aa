#include "node/internal/server/ws.h"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quilban::node::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// A registered socket over NextLayer (a TCP stream, or TLS over one). Everything that touches
// the stream or the timers runs on the stream's executor.
template <class NextLayer>
class wsConnection final : public wsClient {
public:
    wsConnection(Hub& hub, NextLayer&& stream, std::string groupID, std::string memberID)
        : wsClient(std::move(groupID), std::move(memberID)),
          hub_(hub),
          ws_(std::move(stream)),
          executor_(ws_.get_executor()),
          wake_(ws_.get_executor()),
          writeTimer_(ws_.get_executor()),
          readTimer_(ws_.get_executor()) {}

    asio::any_io_executor executor() const override { return executor_; }

    void closeConnection() override {
        asio::dispatch(executor_, [self = self()] { self->closeNow(); });
    }

    asio::awaitable<void> serve(beast::http::request<beast::http::empty_body> req, beast::flat_buffer early) {
        auto self = this->self();
        // The HTTP side's time limits end here: the socket keeps its own.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = kWsHandshakeTimeout;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.set_option(websocket::permessage_deflate{});  // compression is never offered
        ws_.read_message_max(kWsReadLimit);

        beast::error_code ec;
        if (early.size() == 0) {
            std::tie(ec) = co_await ws_.async_accept(req, useTuple);
        } else {
            // The client sent frames before it saw our answer. The library takes such bytes
            // only together with the request they follow, and only as much as its read buffer
            // holds, so the request is written back in front of them with just the fields the
            // handshake looks at.
            beast::http::request<beast::http::empty_body> handshake{req.method(), req.target(), req.version()};
            for (auto field : {beast::http::field::host, beast::http::field::connection, beast::http::field::upgrade,
                               beast::http::field::sec_websocket_key, beast::http::field::sec_websocket_version}) {
                if (auto it = req.find(field); it != req.end()) handshake.set(field, it->value());
            }
            // Written out by hand: the library's stream operator would drag the iostreams and
            // locales into the node for this one line.
            std::string headText;
            headText.append(handshake.method_string()).append(" ").append(handshake.target());
            headText.append(" HTTP/").append(1, char('0' + handshake.version() / 10));
            headText.append(".").append(1, char('0' + handshake.version() % 10)).append("\r\n");
            for (const auto& f : handshake) headText.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
            headText.append("\r\n");
            std::tie(ec) = co_await ws_.async_accept(
                beast::buffers_cat(asio::buffer(headText), early.data()), useTuple);
        }
        if (ec) co_return;

        // Should the server's io_context go away while the socket is open, its coroutines are
        // destroyed without returning; the hub must then let go of the socket without posting
        // anything to an executor that no longer runs. An exception on the way out still ends
        // the socket the ordinary way, so its writer does not keep it alive.
        struct Registration {
            Hub& hub;
            std::shared_ptr<wsConnection> client;
            bool ended = false;
            ~Registration() {
                if (ended) return;
                if (std::uncaught_exceptions() > 0) {
                    hub.Unregister(client);
                } else {
                    hub.Forget(client);
                }
            }
        } registration{hub_, self};
        hub_.Register(self);
        asio::co_spawn(executor_, writeLoop(self), asio::detached);
        co_await readLoop(self);
        registration.ended = true;
        hub_.Unregister(self);
    }

private:
    std::shared_ptr<wsConnection> self() { return std::static_pointer_cast<wsConnection>(shared_from_this()); }

    void wakeWriter() override {
        asio::post(executor_, [self = self()] { self->wake_.cancel(); });
    }

    // Pending operations fail with the closed socket, which ends both loops.
    void closeNow() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        wake_.cancel();
    }

    asio::awaitable<void> readLoop(std::shared_ptr<wsConnection> self) {
        readDeadline_ = Clock::now() + kWsReadTimeout;
        // Only pongs keep the socket alive: a client that sends data but never answers pings is
        // treated like a silent one.
        ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
            if (kind == websocket::frame_type::pong) readDeadline_ = Clock::now() + kWsReadTimeout;
        });
        asio::co_spawn(executor_, watchReadDeadline(self), asio::detached);

        beast::flat_buffer incoming;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(incoming, useTuple);
            if (ec) break;
            incoming.clear();
        }
        readerDone_ = true;
        readTimer_.cancel();
        ws_.control_callback();
    }

    // Sleeps until the read deadline, following it as pongs move it on.
    asio::awaitable<void> watchReadDeadline(std::shared_ptr<wsConnection> self) {
        while (!readerDone_) {
            readTimer_.expires_at(readDeadline_);
            co_await readTimer_.async_wait(useTuple);
            if (readerDone_) break;
            if (Clock::now() >= readDeadline_) {
                closeNow();
                break;
            }
        }
    }

    // The only writer of data frames and pings; the library writes pongs and close frames itself.
    asio::awaitable<void> writeLoop(std::shared_ptr<wsConnection> self) {
        auto nextPing = Clock::now() + kWsPingInterval;
        for (;;) {
            // Frames left in an unregistered client's queue are dropped: its connection is gone.
            if (queueClosed()) break;
            if (auto frame = take()) {
                ws_.text(true);
                armWriteDeadline();
                auto [ec, n] = co_await ws_.async_write(asio::buffer(**frame), useTuple);
                disarmWriteDeadline();
                if (ec) break;
                continue;
            }
            if (Clock::now() >= nextPing) {
                armWriteDeadline();
                auto [ec] = co_await ws_.async_ping({}, useTuple);
                disarmWriteDeadline();
                if (ec) break;
                nextPing = Clock::now() + kWsPingInterval;
                continue;
            }
            // offer() and closeQueue() cut this wait short; the queue is looked at again first.
            wake_.expires_at(nextPing);
            co_await wake_.async_wait(useTuple);
        }
        hub_.Unregister(self);
    }

    // A write still pending when the limit passes is ended by closing the connection.
    void armWriteDeadline() {
        writeTimer_.expires_after(kWsWriteTimeout);
        writeTimer_.async_wait([self = self(), generation = ++writeGeneration_](beast::error_code ec) {
            if (ec || generation != self->writeGeneration_) return;
            self->closeNow();
        });
    }

    void disarmWriteDeadline() {
        ++writeGeneration_;
        writeTimer_.cancel();
    }

    Hub& hub_;
    // Without the compression extension compiled in: it is never offered, and its deflate and
    // inflate code was a sizeable part of the node's executable.
    websocket::stream<NextLayer, false> ws_;
    const asio::any_io_executor executor_;  // the stream's, which the library gives only to a non-const caller
    // Used only on the stream's executor, like ws_.
    asio::steady_timer wake_;
    asio::steady_timer writeTimer_;
    asio::steady_timer readTimer_;
    Clock::time_point readDeadline_{};
    unsigned long writeGeneration_ = 0;
    bool readerDone_ = false;
};

template <class NextLayer>
asio::awaitable<void> serveOver(Hub& hub, NextLayer stream, beast::http::request<beast::http::empty_body> req,
                                beast::flat_buffer early, std::string groupID, std::string memberID) {
    auto executor = stream.get_executor();
    auto connection =
        std::make_shared<wsConnection<NextLayer>>(hub, std::move(stream), std::move(groupID), std::move(memberID));
    co_await asio::co_spawn(executor, connection->serve(std::move(req), std::move(early)), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ServeWebSocket(Hub& hub, UpgradedStream upgraded, std::string groupID, std::string memberID) {
    if (auto* plain = std::get_if<UpgradedStream::Plain>(&upgraded.stream)) {
        co_await serveOver(hub, std::move(*plain), std::move(upgraded.request), std::move(upgraded.buffer),
                           std::move(groupID), std::move(memberID));
    } else {
        co_await serveOver(hub, std::move(std::get<UpgradedStream::Tls>(upgraded.stream)),
                           std::move(upgraded.request), std::move(upgraded.buffer), std::move(groupID),
                           std::move(memberID));
    }
}

Response WebSocketUpgrade(Hub& hub, std::string groupID, std::string memberID) {
    // Not a coroutine lambda: the coroutine's arguments are copied into its own frame, so it does
    // not depend on this function object outliving it.
    return Response::upgrade([&hub, groupID = std::move(groupID), memberID = std::move(memberID)](UpgradedStream s) {
        return ServeWebSocket(hub, std::move(s), groupID, memberID);
    });
}

}  // namespace quilban::node::server

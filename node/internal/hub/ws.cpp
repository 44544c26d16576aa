#include "node/internal/hub/ws.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "node/internal/httpd/deadline.h"
#include "node/internal/hub/ws_handshake.h"

namespace quilban::node::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The stream under the WebSocket library. Frames put ahead go out in front of the library's next
// write, in the same write to the connection: that is how the writer sends a batch of events at
// once while the library still does every write itself, so that the pongs and close frames it
// writes on its own never land in the middle of a frame of ours.
template <class Next>
class batchingStream {
public:
    using executor_type = typename Next::executor_type;

    explicit batchingStream(Next&& next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // A whole text message to send in front of the next write; the frame's bytes are shared,
    // not copied.
    void putAhead(Frame frame) { ahead_.push_back(std::move(frame)); }
    void dropAhead() { ahead_.clear(); }
    // While on, the library's writes complete without sending anything: its own answer to the
    // handshake, which the node has already answered itself.
    void dropWrites(bool on) { dropWrites_ = on; }

    // Both directions reach the layer below through one buffer type and a type-erased handler:
    // the library has dozens of handler and buffer types, and each would otherwise build its own
    // copy of the TLS stream's operations into the node.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto&& handler, const MutableBuffers& b) {
                readBuffers_.clear();
                for (auto m : beast::buffers_range_ref(b)) readBuffers_.push_back(m);
                next_.async_read_some(std::span<const asio::mutable_buffer>(readBuffers_),
                                      Handler{Erased(std::forward<decltype(handler)>(handler)), get_executor()});
            },
            token, buffers);
    }

    // Writes all of the caller's bytes, never a part of them: each of the library's writes then
    // begins where a frame begins, which is where frames put ahead may go.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto&& handler, const ConstBuffers& b) {
                if (dropWrites_) {
                    asio::post(get_executor(), beast::bind_front_handler(std::forward<decltype(handler)>(handler),
                                                                         beast::error_code{}, beast::buffer_bytes(b)));
                    return;
                }
                gather(b);
                writeAll(Handler{Erased(std::forward<decltype(handler)>(handler)), get_executor()});
            },
            token, buffers);
    }

private:
    using Erased = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
    // The caller's handler, run on the stream's executor: the library's handlers all run there,
    // and a type-erased executor could not be required never to block, as the TCP stream asks.
    struct Handler {
        using executor_type = typename Next::executor_type;
        Erased handler;
        executor_type executor;
        executor_type get_executor() const noexcept { return executor; }
        void operator()(beast::error_code ec, std::size_t n) { std::move(handler)(ec, n); }
    };

    struct writeOp {
        batchingStream& stream;
        std::size_t size;
        bool started = false;

        template <class Self>
        void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
            if (!started) {
                started = true;
                asio::async_write(stream.next_, std::span<const asio::const_buffer>(stream.gather_), std::move(self));
                return;
            }
            stream.sending_.clear();
            stream.gather_.clear();
            self.complete(ec, ec ? 0 : size);
        }
    };

    // The gathered frames and the caller's bytes; completes with the caller's byte count.
    void writeAll(Handler handler) {
        asio::async_compose<Handler, void(beast::error_code, std::size_t)>(writeOp{*this, callerBytes_}, handler,
                                                                           next_);
    }

    static constexpr std::size_t kHeaderBytes = 10;  // the longest header of an unmasked frame

    // One final, unmasked text frame's header for a payload of `size` bytes.
    static std::size_t encodeHeader(unsigned char* out, std::size_t size) {
        out[0] = 0x81;
        if (size < 126) {
            out[1] = static_cast<unsigned char>(size);
            return 2;
        }
        if (size <= 0xffff) {
            out[1] = 126;
            out[2] = static_cast<unsigned char>(size >> 8);
            out[3] = static_cast<unsigned char>(size);
            return 4;
        }
        out[1] = 127;
        for (int i = 0; i < 8; ++i)
            out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
        return 10;
    }

    // The frames put ahead, then the caller's bytes, as one sequence. The frames stay held until
    // the write completes, whatever becomes of the writer meanwhile.
    template <class ConstBuffers>
    void gather(const ConstBuffers& buffers) {
        callerBytes_ = beast::buffer_bytes(buffers);
        sending_.swap(ahead_);
        headers_.resize(sending_.size() * kHeaderBytes);
        gather_.clear();
        for (std::size_t i = 0; i < sending_.size(); ++i) {
            unsigned char* header = headers_.data() + i * kHeaderBytes;
            gather_.push_back(asio::buffer(header, encodeHeader(header, sending_[i]->size())));
            gather_.push_back(asio::buffer(*sending_[i]));
        }
        for (auto b : beast::buffers_range_ref(buffers)) gather_.push_back(b);
    }

    Next next_;
    std::vector<Frame> ahead_;
    // Only while a write that took frames ahead is under way.
    std::vector<Frame> sending_;
    std::vector<unsigned char> headers_;
    std::vector<asio::const_buffer> gather_;
    std::size_t callerBytes_ = 0;
    std::vector<asio::mutable_buffer> readBuffers_;  // only while a read is under way
    bool dropWrites_ = false;
};

// The library tears a connection down through the stream it was given; ours passes that on.
template <class Next>
void teardown(beast::role_type role, batchingStream<Next>& stream, beast::error_code& ec) {
    using websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, batchingStream<Next>& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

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
          writerTimer_(ws_.get_executor()),
          writeDeadline_(executor_, *this, &wsConnection::closeNow),
          readDeadline_(executor_, *this, &wsConnection::closeNow) {}

    asio::any_io_executor executor() const override { return executor_; }

    void closeConnection() override {
        asio::dispatch(executor_, [self = self()] { self->closeNow(); });
    }

    // The socket's whole life; `self` keeps the connection for as long as it runs.
    asio::awaitable<void> serve(std::shared_ptr<wsConnection> self, beast::http::request<beast::http::empty_body> req,
                                beast::flat_buffer early, Headers answerFields) {
        // The HTTP side's time limits end here: the socket keeps its own.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = kWsHandshakeTimeout;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.set_option(websocket::permessage_deflate{});  // compression is never offered
        ws_.read_message_max(kWsReadLimit);

        // The answer to the handshake is the node's own; the library then takes the request only
        // to set itself up, and its copy of the answer is dropped unsent.
        if (!co_await answerHandshake(req, answerFields)) co_return;
        ws_.next_layer().dropWrites(true);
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
            for (const auto& f : handshake)
                headText.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
            headText.append("\r\n");
            std::tie(ec) =
                co_await ws_.async_accept(beast::buffers_cat(asio::buffer(headText), early.data()), useTuple);
        }
        ws_.next_layer().dropWrites(false);
        if (ec) co_return;
        // The handshake's request and early bytes would otherwise stay in this frame for as long
        // as the socket is open.
        req = {};
        early = beast::flat_buffer();
        answerFields = Headers();

        // Should the server's io_context go away while the socket is open, its coroutine and its
        // reader's handler are destroyed without running on; the hub must then let go of the
        // socket without posting anything to an executor that no longer runs. An exception on the way out still ends
        // the socket the ordinary way, so its reader does not keep it alive.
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
        startReading();
        co_await writeLoop(self);
        registration.ended = true;
        hub_.Unregister(self);
    }

private:
    std::shared_ptr<wsConnection> self() { return std::static_pointer_cast<wsConnection>(shared_from_this()); }

    // Writes the 101, or the refusal of a request that is no handshake; true when it accepted.
    asio::awaitable<bool> answerHandshake(const beast::http::request<beast::http::empty_body>& req,
                                          const Headers& answerFields) {
        Headers fields;
        for (const auto& f : req) fields.add(f.name_string(), f.value());
        HandshakeAnswer answer =
            answerWebSocketHandshake(req.method_string(), static_cast<int>(req.version()), fields, answerFields);
        // Under the write deadline (as long as the handshake's): the TLS stream's waits are not
        // bounded by the TCP stream's expiry.
        static_assert(kWsWriteTimeout == kWsHandshakeTimeout);
        armWriteDeadline();
        auto [ec, n] = co_await asio::async_write(ws_.next_layer().next_layer(), asio::buffer(answer.head), useTuple);
        disarmWriteDeadline();
        co_return !ec && answer.accepted;
    }

    // The writer's timer is used only on the stream's executor, where the hub's wakes already
    // come from; a wake from anywhere else (a queue closed by another socket's registration or by
    // a member's removal) goes there first.
    void wakeWriter() override {
        if (onOwnExecutor()) {
            wakeHere();
            return;
        }
        asio::post(executor_, [self = self()] { self->wakeHere(); });
    }

    // One wake is enough however many come before the writer looks: it takes everything there is
    // each time it runs.
    void wakeHere() {
        wakePending_ = true;
        writerTimer_.cancel();
    }

    bool onOwnExecutor() const {
        using loopExecutor = asio::io_context::executor_type;
        if (const auto* e = executor_.target<loopExecutor>()) return e->running_in_this_thread();
        if (const auto* s = executor_.target<asio::strand<loopExecutor>>()) return s->running_in_this_thread();
        return false;
    }

    // Pending operations fail with the closed socket, which ends both loops.
    void closeNow() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        wakeWriter();
    }

    // A socket without a pong for the read limit is closed; the deadline follows the pongs. The
    // reader runs on its own completions, beside the writer's coroutine: its waiting read then
    // holds only a handler, not a coroutine of its own. Its end leaves the hub, which ends the
    // writer.
    void startReading() {
        readDeadline_.set(Clock::now() + kWsReadTimeout);
        // Only pongs keep the socket alive: a client that sends data but never answers pings is
        // treated like a silent one.
        ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
            if (kind == websocket::frame_type::pong) readDeadline_.set(Clock::now() + kWsReadTimeout);
        });
        readSome();
    }

    // Incoming messages are thrown away, so they are read in small pieces: a whole message would
    // have the library prepare a buffer of 1.5 KB for the read, which waits for as long as the
    // socket is open. The library's checks (the size limit, UTF-8, the framing) are the same for a
    // message read so.
    void readSome() {
        ws_.async_read_some(asio::buffer(sink_), [self = self()](beast::error_code ec, std::size_t) {
            if (!ec) {
                self->readSome();
                return;
            }
            self->readDeadline_.stop();
            self->ws_.control_callback();
            self->hub_.Unregister(self);
        });
    }

    // The only writer of data frames and pings; the library writes pongs and close frames itself.
    asio::awaitable<void> writeLoop(std::shared_ptr<wsConnection> self) {
        // The next ping is due a ping interval after the last one was written.
        auto nextPing = Clock::now() + kWsPingInterval;
        std::vector<Frame> batch;
        // takeAll() refuses once the client is unregistered: what is left queued is dropped.
        while (takeAll(batch)) {
            if (!batch.empty()) {
                // Every frame but the last goes ahead of the last one's write: the batch leaves in
                // one write to the connection, not one write and one system call per event.
                for (std::size_t i = 0; i + 1 < batch.size(); ++i) ws_.next_layer().putAhead(batch[i]);
                ws_.text(true);
                armWriteDeadline();
                auto [ec, n] = co_await ws_.async_write(asio::buffer(*batch.back()), useTuple);
                disarmWriteDeadline();
                batch.clear();
                batchWritten();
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
            // Until the ping's time, or a wake: a frame for the waiting writer, the queue closed,
            // the connection closed. The queue is looked at again first.
            if (!std::exchange(wakePending_, false)) {
                writerTimer_.expires_at(nextPing);
                co_await writerTimer_.async_wait(useTuple);
                wakePending_ = false;
            }
        }
        ws_.next_layer().dropAhead();
        if (superseded()) {
            // The member opened one socket too many and this, the oldest, makes room: the client
            // is told why, so that it does not simply come back.
            armWriteDeadline();
            co_await ws_.async_close(
                websocket::close_reason(websocket::close_code::policy_error, "too many sockets for this member"),
                useTuple);
            disarmWriteDeadline();
        }
        writeDeadline_.stop();
        hub_.Unregister(self);
    }

    // A write still pending when the limit passes is ended by closing the connection.
    void armWriteDeadline() { writeDeadline_.set(Clock::now() + kWsWriteTimeout); }
    void disarmWriteDeadline() { writeDeadline_.clear(); }

    Hub& hub_;
    // Without the compression extension compiled in: it is never offered, and its deflate and
    // inflate code was a sizeable part of the node's executable.
    websocket::stream<batchingStream<NextLayer>, false> ws_;
    const asio::any_io_executor executor_;  // the stream's, which the library gives only to a non-const caller
    // Used only on the stream's executor, like ws_. The writer waits on its timer until the next
    // ping is due; a wake cancels the wait.
    asio::steady_timer writerTimer_;
    bool wakePending_ = false;  // a wake the writer has not seen yet
    httpd::Deadline<wsConnection> writeDeadline_;
    httpd::Deadline<wsConnection> readDeadline_;
    char sink_[64];  // where the reader drops what it reads
};

// Not a coroutine: the socket's only frame is its own serve's, which takes what it needs along.
template <class NextLayer>
asio::awaitable<void> serveOver(Hub& hub, NextLayer stream, UpgradedStream& upgraded, std::string groupID,
                                std::string memberID) {
    auto connection =
        std::make_shared<wsConnection<NextLayer>>(hub, std::move(stream), std::move(groupID), std::move(memberID));
    auto& c = *connection;
    return c.serve(std::move(connection), std::move(upgraded.request), std::move(upgraded.buffer),
                   std::move(upgraded.answer));
}

}  // namespace

asio::awaitable<void> ServeWebSocket(Hub& hub, UpgradedStream upgraded, std::string groupID, std::string memberID) {
    if (auto* plain = std::get_if<UpgradedStream::Plain>(&upgraded.stream)) {
        return serveOver(hub, std::move(*plain), upgraded, std::move(groupID), std::move(memberID));
    }
    return serveOver(hub, std::move(std::get<UpgradedStream::Tls>(upgraded.stream)), upgraded, std::move(groupID),
                     std::move(memberID));
}

Response WebSocketUpgrade(Hub& hub, std::string groupID, std::string memberID) {
    // Not a coroutine lambda: the socket's coroutine takes copies of the IDs into its own
    // connection, so it does not depend on this function object outliving it.
    return Response::upgrade([&hub, groupID = std::move(groupID), memberID = std::move(memberID)](UpgradedStream s) {
        return ServeWebSocket(hub, std::move(s), groupID, memberID);
    });
}

}  // namespace quilban::node::hub

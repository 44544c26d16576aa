#include "node/internal/hub/ws.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <type_traits>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/text.h"
#include "node/internal/httpd/deadline.h"
#include "node/internal/hub/ws_handshake.h"

namespace quilban::node::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Close codes the node sends (RFC 6455 section 7.4.1).
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseBadText = 1007;
constexpr std::uint16_t kClosePolicy = 1008;
constexpr std::uint16_t kCloseTooBig = 1009;

// The codes a client's close frame may carry: the registered ones an endpoint may send, and
// everything from 3000 on.
bool closeCodeAllowed(std::uint16_t code) {
    if (code >= 3000) return true;
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013);
}

// Checks UTF-8 as it arrives in pieces: a character may be split across reads and fragments,
// which the whole-text check (common::is_valid_utf8) cannot follow. The same rules as that one.
// Refuses overlong forms, surrogates and code points past U+10FFFF as soon as their first bytes
// show it.
class utf8Checker {
public:
    bool write(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = p[i];
            if (need_ > 0) {
                if (c < lo_ || c > hi_) return false;
                lo_ = 0x80;
                hi_ = 0xBF;
                --need_;
                continue;
            }
            if (c < 0x80) continue;
            if (c >= 0xC2 && c <= 0xDF) {
                need_ = 1;
            } else if (c == 0xE0) {
                need_ = 2;
                lo_ = 0xA0;
            } else if (c == 0xED) {
                need_ = 2;
                hi_ = 0x9F;
            } else if (c >= 0xE1 && c <= 0xEF) {
                need_ = 2;
            } else if (c == 0xF0) {
                need_ = 3;
                lo_ = 0x90;
            } else if (c == 0xF4) {
                need_ = 3;
                hi_ = 0x8F;
            } else if (c >= 0xF1 && c <= 0xF3) {
                need_ = 3;
            } else {
                return false;
            }
        }
        return true;
    }
    // No character left unfinished.
    bool complete() const { return need_ == 0; }
    void reset() { *this = utf8Checker(); }

private:
    unsigned char need_ = 0;   // continuation bytes still to come
    unsigned char lo_ = 0x80;  // the range of the next one
    unsigned char hi_ = 0xBF;
};

// The client's side of the framing (RFC 6455 section 5), taken in whatever pieces the reads
// bring. Messages are checked and dropped as they pass: only a frame header and a control
// frame's payload are ever held, never a message.
class frameReader {
public:
    enum class Found {
        more,  // every byte given was taken; the next frame is not complete yet
        ping,  // payload() is the ping's
        pong,
        close,  // the client's close frame; closeCode() is the code to answer with
        fail,   // the framing is broken; closeCode() says how
    };

    // Takes bytes from the front of `in` up to the end of the next control frame (or of `in`).
    // After close or fail the reader is done.
    Found next(std::span<const unsigned char>& in) {
        while (!in.empty()) {
            if (remain_ > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, in.size()));
                if (text_ && !checkText(in.data(), n)) return fail(kCloseBadText);
                in = in.subspan(n);
                remain_ -= n;
                if (remain_ == 0 && !endFrame()) return fail(kCloseBadText);
                continue;
            }
            if (!hold(in, 2)) return Found::more;
            const std::size_t head = headerBytes();
            if (!hold(in, head)) return Found::more;
            if (!checked_) {
                if (const std::uint16_t code = checkHeader()) return fail(code);
                checked_ = true;
            }
            const bool control = (held_[0] & 0x08) != 0;
            if (!control) {
                startData(head);
                if (remain_ == 0 && !endFrame()) return fail(kCloseBadText);
                continue;
            }
            const std::size_t size = held_[1] & 0x7f;
            if (!hold(in, head + size)) return Found::more;
            unsigned char* payload = held_ + head;
            for (std::size_t i = 0; i < size; ++i) payload[i] ^= held_[head - 4 + i % 4];
            payload_ = {payload, size};
            heldBytes_ = 0;
            checked_ = false;
            switch (held_[0] & 0x0f) {
            case 0x9: return Found::ping;
            case 0xA: return Found::pong;
            default: return closeFrame();
            }
        }
        return Found::more;
    }

    std::span<const unsigned char> payload() const { return payload_; }
    std::uint16_t closeCode() const { return code_; }

private:
    // Until `held_` has n bytes; false when `in` ran out first.
    bool hold(std::span<const unsigned char>& in, std::size_t n) {
        if (heldBytes_ >= n) return true;
        const std::size_t k = std::min(n - heldBytes_, in.size());
        std::memcpy(held_ + heldBytes_, in.data(), k);
        heldBytes_ += k;
        in = in.subspan(k);
        return heldBytes_ >= n;
    }

    std::size_t headerBytes() const {
        const std::size_t size = held_[1] & 0x7f;
        return 2 + (size == 126 ? 2 : size == 127 ? 8 : 0) + ((held_[1] & 0x80) != 0 ? 4 : 0);
    }

    // The header's first bytes, then its length; 0 when it is fine, or the close code.
    std::uint16_t checkHeader() {
        const bool fin = (held_[0] & 0x80) != 0;
        const bool reserved = (held_[0] & 0x70) != 0;  // no extension is ever agreed on
        const unsigned op = held_[0] & 0x0f;
        const std::size_t size7 = held_[1] & 0x7f;
        switch (op) {
        case 0x1:
        case 0x2:
            if (inMessage_ || reserved) return kCloseProtocolError;
            break;
        case 0x0:
            if (!inMessage_ || reserved) return kCloseProtocolError;
            break;
        case 0x8:
        case 0x9:
        case 0xA:
            if (!fin || size7 > 125 || reserved) return kCloseProtocolError;
            break;
        default: return kCloseProtocolError;
        }
        if ((held_[1] & 0x80) == 0) return kCloseProtocolError;  // every client frame is masked
        std::uint64_t size = size7;
        if (size7 == 126) {
            size = (std::uint64_t{held_[2]} << 8) | held_[3];
            if (size < 126) return kCloseProtocolError;
        } else if (size7 == 127) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = (size << 8) | held_[2 + i];
            if ((size >> 63) != 0 || size < 65536) return kCloseProtocolError;
        }
        if ((held_[0] & 0x08) != 0) return 0;
        const std::uint64_t before = op == 0x0 ? messageBytes_ : 0;  // of the message this frame belongs to
        if (size > kWsReadLimit - before) return kCloseTooBig;
        size_ = size;
        return 0;
    }

    void startData(std::size_t head) {
        const unsigned op = held_[0] & 0x0f;
        if (op != 0x0) {
            text_ = op == 0x1;
            utf8_.reset();
            messageBytes_ = 0;
        }
        fin_ = (held_[0] & 0x80) != 0;
        inMessage_ = !fin_;
        messageBytes_ += size_;
        remain_ = size_;
        std::memcpy(key_, held_ + head - 4, 4);
        keyAt_ = 0;
        heldBytes_ = 0;
        checked_ = false;
    }

    // Unmasks a piece of a text message's payload, a few bytes at a time, to check it.
    bool checkText(const unsigned char* p, std::size_t n) {
        unsigned char chunk[64];
        while (n > 0) {
            const std::size_t k = std::min(n, sizeof chunk);
            for (std::size_t i = 0; i < k; ++i) chunk[i] = p[i] ^ key_[(keyAt_ + i) & 3];
            keyAt_ = (keyAt_ + k) & 3;
            if (!utf8_.write(chunk, k)) return false;
            p += k;
            n -= k;
        }
        return true;
    }

    // A data frame's payload has all passed. The last frame of a text message, empty or not, must
    // not leave a character unfinished.
    bool endFrame() {
        if (!fin_ || !text_) return true;
        return utf8_.complete();
    }

    Found closeFrame() {
        if (payload_.empty()) {
            code_ = kCloseNormal;
            return Found::close;
        }
        if (payload_.size() == 1) return fail(kCloseProtocolError);
        const auto code = static_cast<std::uint16_t>((payload_[0] << 8) | payload_[1]);
        if (!closeCodeAllowed(code)) return fail(kCloseProtocolError);
        const std::string_view reason(reinterpret_cast<const char*>(payload_.data()) + 2, payload_.size() - 2);
        if (!common::is_valid_utf8(reason)) return fail(kCloseProtocolError);
        code_ = code;
        return Found::close;
    }

    Found fail(std::uint16_t code) {
        code_ = code;
        return Found::fail;
    }

    // A header (at most 14 bytes) and a control frame's payload (at most 125).
    unsigned char held_[14 + 125];
    std::size_t heldBytes_ = 0;
    bool checked_ = false;  // the header in held_ has passed its checks
    std::span<const unsigned char> payload_;
    std::uint16_t code_ = 0;
    // The data frame under way, and the message it belongs to.
    std::uint64_t size_ = 0;
    std::uint64_t remain_ = 0;
    std::uint64_t messageBytes_ = 0;
    unsigned char key_[4] = {};
    unsigned keyAt_ = 0;
    bool fin_ = false;
    bool text_ = false;
    bool inMessage_ = false;  // a message's last frame is still to come
    utf8Checker utf8_;
};

// One final, unmasked frame's header for a payload of `size` bytes; returns its length.
constexpr std::size_t kHeaderBytes = 10;  // the longest header of an unmasked frame
std::size_t encodeHeader(unsigned char* out, unsigned char first, std::size_t size) {
    out[0] = first;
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

// A close frame with the code and the reason.
std::string encodeClose(std::uint16_t code, std::string_view reason = {}) {
    std::string out(2, '\0');
    out[0] = '\x88';
    out[1] = static_cast<char>(2 + reason.size());
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xff);
    out += reason;
    return out;
}

constexpr unsigned char kPingFrame[] = {0x89, 0x00};

// A registered socket over NextLayer (a TCP stream, or TLS over one), which it frames itself.
// Everything that touches the stream, the timers or the state below runs on the stream's
// executor. The reader runs on its own completions; the writer is the only one that writes,
// started by a wake, a write's end, a pong or close to send and the ping timer: a batch of events
// goes out as one gathered write of the headers and the shared payloads, with any pongs or ping
// in front of it.
template <class NextLayer>
class wsConnection final : public wsClient {
public:
    wsConnection(Hub& hub, NextLayer&& stream, std::string groupID, std::string memberID)
        : wsClient(std::move(groupID), std::move(memberID)),
          hub_(hub),
          stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          pingTimer_(stream_.get_executor()),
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
        beast::get_lowest_layer(stream_).expires_never();
        if (!co_await answerHandshake(req, answerFields)) co_return;
        // The handshake's request would otherwise stay in this frame for as long as the socket
        // is open; frames the client sent before it saw the answer are read first.
        req = {};
        answerFields = Headers();
        early_ = std::move(early);

        // Should the server's io_context go away while the socket is open, its coroutine and its
        // reader's handler are destroyed without running on; the hub must then let go of the
        // socket without posting anything to an executor that no longer runs. An exception on
        // the way out still ends the socket the ordinary way, so its reader does not keep it alive.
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
        readDeadline_.set(Clock::now() + kWsReadTimeout);
        nextPing_ = Clock::now() + kWsPingInterval;
        in_ = {static_cast<const unsigned char*>(early_.data().data()), early_.size()};
        parse();
        pump();
        // The coroutine keeps the ping's time and waits for the writer's end: its wait is the
        // only one that holds it, so a wake costs it nothing. The next ping is due a ping
        // interval after the last one was written.
        while (!ended_) {
            pingTimer_.expires_at(nextPing_);
            co_await pingTimer_.async_wait(useTuple);
            if (ended_) break;
            if (Clock::now() >= nextPing_) {
                nextPing_ = httpd::kNoDeadline;  // until the ping is written
                pingDue_ = true;
                pump();
            }
        }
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
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(answer.head), useTuple);
        disarmWriteDeadline();
        co_return !ec && answer.accepted;
    }

    // A wake from anywhere but the stream's executor (a queue closed by another socket's
    // registration or by a member's removal, the hub's task for a loop) goes there first.
    void wakeWriter() override {
        if (onOwnExecutor()) {
            pump();
            return;
        }
        asio::post(executor_, [self = self()] { self->pump(); });
    }

    bool onOwnExecutor() const {
        using loopExecutor = asio::io_context::executor_type;
        if (const auto* e = executor_.target<loopExecutor>()) return e->running_in_this_thread();
        if (const auto* s = executor_.target<asio::strand<loopExecutor>>()) return s->running_in_this_thread();
        return false;
    }

    // Pending operations fail with the closed socket, which ends the reader and the writer.
    void closeNow() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
        wakeWriter();
    }

    // ---- The reader.

    // Frames are checked and dropped as they pass, read through a small buffer of the
    // connection's own: a socket waiting for its client holds nothing more.
    void readMore() {
        stream_.async_read_some(asio::buffer(readBuffer_), [self = self()](beast::error_code ec, std::size_t n) {
            if (ec) {
                self->readerEnded();
                return;
            }
            self->in_ = {self->readBuffer_, n};
            self->parse();
        });
    }

    // Goes through the bytes in in_, then reads on; stops at the client's close or a broken
    // frame, or while too many pongs wait for the writer.
    void parse() {
        while (!in_.empty()) {
            switch (frames_.next(in_)) {
            case frameReader::Found::more: break;
            case frameReader::Found::ping:
                // Answered only while the socket is open: a close frame ends what the node sends.
                if (closeFrame_.empty() && !closeSent_) {
                    auto payload = frames_.payload();
                    unsigned char header[2] = {0x8A, static_cast<unsigned char>(payload.size())};
                    control_.append(reinterpret_cast<const char*>(header), 2);
                    control_.append(reinterpret_cast<const char*>(payload.data()), payload.size());
                }
                if (control_.size() > kControlBacklog) {
                    readPaused_ = true;
                    pump();
                    return;
                }
                break;
            case frameReader::Found::pong:
                // Only pongs keep the socket alive: a client that sends data but never answers
                // pings is treated like a silent one.
                if (closeFrame_.empty() && !closeSent_) readDeadline_.set(Clock::now() + kWsReadTimeout);
                break;
            case frameReader::Found::close:
            case frameReader::Found::fail:
                // The close is answered (a broken frame gets one that says why) unless the node
                // has sent its own, and the connection is torn down once it is out.
                if (closeFrame_.empty() && !closeSent_) closeFrame_ = encodeClose(frames_.closeCode());
                teardownWanted_ = true;
                releaseEarly();
                pump();
                return;
            }
        }
        releaseEarly();
        if (!control_.empty()) pump();
        readMore();
    }

    void releaseEarly() {
        if (early_.capacity() > 0) early_ = beast::flat_buffer();
    }

    // The connection is closed, or the client ended it.
    void readerEnded() {
        finished_ = true;
        readDeadline_.stop();
        hub_.Unregister(self());
    }

    // ---- The writer.

    // Starts the next write when there is something to send and no write under way. A write the
    // connection takes at once is done on the spot, and the writer looks again; only the rest of
    // one that would wait goes out through an asynchronous write.
    void pump() {
        while (!writing_ && !tearingDown_ && !ended_) {
            if (finished_) {
                endWriter();
                return;
            }
            if (closeSent_) {
                if (teardownWanted_) startTeardown();
                return;  // waiting for the client's close
            }
            const bool closing = !closeFrame_.empty();
            // takeAll() refuses once the client is unregistered: what is left queued is dropped.
            if (!closing && !takeAll(batch_)) {
                if (!superseded()) {
                    endWriter();
                    return;
                }
                // The member opened one socket too many and this, the oldest, makes room: the
                // client is told why, so that it does not simply come back. The close handshake
                // as a whole then has the write's time limit.
                closeFrame_ = encodeClose(kClosePolicy, "too many sockets for this member");
                holdWriteDeadline_ = true;
                armWriteDeadline();
                continue;
            }
            const bool ping = pingDue_ && !closing;
            if (batch_.empty() && control_.empty() && !ping && !closing) return;

            sendingControl_.swap(control_);
            gather_.clear();
            if (!sendingControl_.empty()) gather_.push_back(asio::buffer(sendingControl_));
            if (ping) {
                pingDue_ = false;
                pingSending_ = true;
                gather_.push_back(asio::buffer(kPingFrame));
            }
            if (closing) {
                gather_.push_back(asio::buffer(closeFrame_));
            } else {
                headers_.resize(batch_.size() * kHeaderBytes);
                for (std::size_t i = 0; i < batch_.size(); ++i) {
                    unsigned char* header = headers_.data() + i * kHeaderBytes;
                    gather_.push_back(asio::buffer(header, encodeHeader(header, 0x81, batch_[i]->size())));
                    gather_.push_back(asio::buffer(*batch_[i]));
                }
            }
            if (writeNow()) {
                finishWrite({}, closing);
                continue;
            }
            writing_ = true;
            armWriteDeadline();
            asio::async_write(stream_, std::span<const asio::const_buffer>(gather_),
                              [self = self(), closing](beast::error_code ec, std::size_t) {
                                  self->writing_ = false;
                                  self->finishWrite(ec, closing);
                                  self->pump();
                              });
            return;
        }
    }

    // Writes what the connection takes without waiting and drops it from gather_; true when that
    // was all of it. Anything else (a full socket, an error) is left to the asynchronous write,
    // which finds the same bytes in front: over TLS, the same first record, as OpenSSL asks of a
    // write it retries.
    bool writeNow() {
        const std::span<const asio::const_buffer> buffers(gather_);
        beast::error_code ec;
        std::size_t n = 0;
        if constexpr (std::is_same_v<NextLayer, UpgradedStream::Tls>) {
            n = stream_.writeNow(buffers, ec);
        } else {
            auto& socket = beast::get_lowest_layer(stream_).socket();
            if (!socket.non_blocking()) socket.non_blocking(true, ec);
            if (!ec) n = socket.write_some(buffers, ec);
        }
        if (ec) return false;
        auto it = gather_.begin();
        while (it != gather_.end() && n >= it->size()) {
            n -= it->size();
            ++it;
        }
        if (it != gather_.end()) *it += n;
        gather_.erase(gather_.begin(), it);
        return gather_.empty();
    }

    // After a write of what pump() gathered, done or failed.
    void finishWrite(beast::error_code ec, bool closing) {
        if (!holdWriteDeadline_) disarmWriteDeadline();
        sendingControl_.clear();
        if (!batch_.empty()) {
            batch_.clear();
            batchWritten();
        }
        if (ec) {
            endWriter();
            return;
        }
        if (std::exchange(pingSending_, false)) {
            nextPing_ = Clock::now() + kWsPingInterval;
            pingTimer_.expires_at(nextPing_);  // wakes the coroutine, which waits on for the new time
        }
        if (closing) {
            closeSent_ = true;
            closeFrame_.clear();
            closeFrame_.shrink_to_fit();
        }
        if (readPaused_ && control_.size() <= kControlBacklog) {
            readPaused_ = false;
            parse();
        }
    }

    // The close handshake's end, as the WebSocket library's servers end it: over TLS the
    // close_notify both ways, then the TCP stream shut for sending and read until the client
    // ends it.
    void startTeardown() {
        tearingDown_ = true;
        using beast::websocket::async_teardown;
        async_teardown(beast::role_type::server, stream_, [self = self()](beast::error_code) {
            self->tearingDown_ = false;
            self->readerEnded();
            self->pump();
        });
    }

    // Ends the coroutine, which leaves the hub: that closes the connection, which ends the reader.
    void endWriter() {
        ended_ = true;
        writeDeadline_.stop();
        pingTimer_.cancel();
    }

    // A write still pending when the limit passes is ended by closing the connection.
    void armWriteDeadline() { writeDeadline_.set(Clock::now() + kWsWriteTimeout); }
    void disarmWriteDeadline() { writeDeadline_.clear(); }

    // Pongs owed while a write is under way; past this, the reader waits for the writer.
    static constexpr std::size_t kControlBacklog = 4096;

    Hub& hub_;
    NextLayer stream_;
    const asio::any_io_executor executor_;  // the stream's, which it gives only to a non-const caller
    // The ping's time while the socket is open; cancelled when the writer ends.
    asio::steady_timer pingTimer_;
    Clock::time_point nextPing_ = httpd::kNoDeadline;
    httpd::Deadline<wsConnection> writeDeadline_;
    httpd::Deadline<wsConnection> readDeadline_;

    // The reader's.
    frameReader frames_;
    beast::flat_buffer early_;           // frames the client sent right behind the handshake
    std::span<const unsigned char> in_;  // bytes read and not yet parsed
    bool readPaused_ = false;            // for the writer to send the pongs owed
    unsigned char readBuffer_[256];

    // The writer's.
    std::vector<Frame> batch_;  // the events of the write under way
    std::vector<unsigned char> headers_;
    std::vector<asio::const_buffer> gather_;
    std::string control_;         // pongs owed, in the order of their pings
    std::string sendingControl_;  // the pongs of the write under way
    std::string closeFrame_;      // the close frame to send next
    bool writing_ = false;
    bool pingDue_ = false;
    bool pingSending_ = false;
    bool closeSent_ = false;
    bool holdWriteDeadline_ = false;  // the superseded socket's close handshake is under way
    bool teardownWanted_ = false;     // the client's close, or a broken frame, has been read
    bool tearingDown_ = false;
    bool finished_ = false;  // the connection is over: nothing more can be sent
    bool ended_ = false;     // the writer is done, and the coroutine with it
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

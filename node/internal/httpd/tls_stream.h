#pragma once
// TLS over an accepted TCP stream, with OpenSSL reading and writing the socket itself and the
// stream waiting for the socket to be ready when it would block. Asio's own TLS stream keeps two
// 17 KiB staging buffers and a 34 KiB BIO pair for every connection, idle or not; here an idle
// connection holds only OpenSSL's session state (its record buffers are released while empty),
// which is what lets a small machine hold thousands of members.
//
// The operations and their errors are those of boost::asio::ssl::stream: a peer that ends the TCP
// stream without a close_notify gives ssl::error::stream_truncated, a close_notify gives eof,
// TLS failures come in the ssl category, and cancelling or closing the socket ends the pending
// waits with operation_aborted. The TCP stream's expiry does not reach the waits: callers that
// need a deadline keep their own (and every caller in the node does). One reader and one writer
// may be pending at once, on the stream's executor.
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quilban::node::httpd::detail {

// A TLS stream's session and what OpenSSL's socket callbacks saw; on the heap, so that it stays
// put when the stream moves.
struct TlsSocketState {
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    std::unique_ptr<SSL, SslFree> ssl;
    boost::asio::ip::tcp::socket* socket = nullptr;  // the TCP stream's
    bool eof = false;                                // the peer ended the TCP stream
    int error = 0;                                   // errno of a failed send or receive
    // The last read filled its buffer, or a wait for the socket has just seen it readable: the
    // next read goes straight to OpenSSL instead of waiting first.
    bool readMore = false;
};

class TlsStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    // Throws std::bad_alloc when OpenSSL cannot make the session.
    TlsStream(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& ctx);
    // The TCP stream stays where it is when this stream moves: it makes a new copy of its state
    // each time it moves itself, and the old one would stay allocated in every coroutine frame
    // the connection passed through.
    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) noexcept = default;
    ~TlsStream() = default;

    executor_type get_executor() noexcept { return next_->get_executor(); }
    next_layer_type& next_layer() noexcept { return *next_; }
    const next_layer_type& next_layer() const noexcept { return *next_; }
    SSL* native_handle() noexcept { return st_->ssl.get(); }

    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        if (type == boost::asio::ssl::stream_base::server) {
            SSL_set_accept_state(native_handle());
        } else {
            SSL_set_connect_state(native_handle());
        }
        return run<void(boost::system::error_code)>(handshakeStep{}, std::forward<Token>(token));
    }

    // Sends a close_notify and waits for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return run<void(boost::system::error_code)>(shutdownStep{}, std::forward<Token>(token));
    }

    // Into the first non-empty buffer of the sequence, as Asio's TLS stream reads.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
            if (b.size() > 0) {
                first = b;
                break;
            }
        }
        return run<void(boost::system::error_code, std::size_t)>(readStep{first}, std::forward<Token>(token));
    }

    // Completes once a read would find something: bytes OpenSSL already holds, or the socket's.
    // A connection can wait so for its next request without holding a buffer for it.
    template <class Token>
    auto asyncWaitReadable(Token&& token) {
        return run<void(boost::system::error_code)>(readableStep{}, std::forward<Token>(token));
    }

    // What a read would give right now, without waiting: the bytes read into `buffer`, or 0 with
    // `ec` set (would_block when the read has to wait for the socket, otherwise the error the
    // read would complete with). Like a read, it asks OpenSSL only when bytes are held or the
    // last read or wait says the socket has some. A caller that can go on at once saves the
    // post and the turn of the event loop that a read completed at its first try costs.
    std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);

    // The same for a write of `buffers`, gathered as async_write_some gathers them: the bytes
    // taken, or 0 with `ec` set. A write that has to wait is to be retried with the same bytes,
    // which async_write_some does.
    template <class ConstBuffers>
    std::size_t writeNow(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return stepNow(writeStep<ConstBuffers>{buffers}, ec);
    }

    // asyncWaitReadable for a plain completion handler `void(error_code)`, with nothing around
    // it but the socket's own wait: the smallest operation an idle connection can hold pending.
    // Like every wait, it completes through the executor, never inside this call.
    template <class Handler>
    void waitReadable(Handler&& handler) {
        if (SSL_has_pending(native_handle()) == 1) {
            boost::asio::post(get_executor(),
                              [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code()); });
            return;
        }
        // The state stays put while the stream lives, and the stream outlives its waits.
        st_->socket->async_wait(
            boost::asio::socket_base::wait_read,
            [st = st_.get(), h = std::forward<Handler>(handler)](const boost::system::error_code& ec) mutable {
                if (!ec) st->readMore = true;
                h(ec);
            });
    }

    // Small buffers are gathered into one record of up to kStage bytes; a large first buffer is
    // written on its own.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return run<void(boost::system::error_code, std::size_t)>(writeStep<ConstBuffers>{buffers},
                                                                 std::forward<Token>(token));
    }

private:
    static constexpr std::size_t kStage = 16384;  // the most plaintext one record carries

    // One try of a read or write step on an open stream, for readNow and writeNow: the bytes it
    // moved, or 0 with `ec` set (would_block when it has to wait).
    template <class Step>
    std::size_t stepNow(Step step, boost::system::error_code& ec) {
        ec.clear();
        std::size_t n = 0;
        if (!st_->socket->is_open()) {
            ec = boost::asio::error::bad_descriptor;
            return 0;
        }
        if (step(*st_, ec, n) != Want::nothing) ec = boost::asio::error::would_block;
        return ec ? 0 : n;
    }

    using State = TlsSocketState;

    enum class Want { nothing, read, write };

    // Clears the thread's OpenSSL error queue first, so that only this call's errors are read.
    static void clearErrors();
    // After an OpenSSL call that returned `r` <= 0: what to wait for, or the error that ends it.
    static Want classify(State& st, int r, boost::system::error_code& ec);

    struct handshakeStep {
        Want operator()(State& st, boost::system::error_code& ec, std::size_t& n) const;
    };
    struct shutdownStep {
        Want operator()(State& st, boost::system::error_code& ec, std::size_t& n) const;
    };
    struct readableStep {
        bool waited = false;
        Want operator()(State& st, boost::system::error_code&, std::size_t&) {
            if (waited) {
                st.readMore = true;
                return Want::nothing;
            }
            if (SSL_has_pending(st.ssl.get()) == 1) return Want::nothing;
            waited = true;
            return Want::read;
        }
    };
    // Reads only once there is something to read: OpenSSL takes its 16 KiB record buffer for a
    // read that finds nothing, and keeps it until a record comes, so an idle connection that tried
    // would hold one. A read goes straight on when bytes are held, the last read filled its
    // buffer (as in a busy stream) or a wait for readability has just completed.
    struct readStep {
        boost::asio::mutable_buffer buffer;
        bool waited = false;
        Want operator()(State& st, boost::system::error_code& ec, std::size_t& n);
    };
    template <class ConstBuffers>
    struct writeStep {
        ConstBuffers buffers;
        Want operator()(State& st, boost::system::error_code& ec, std::size_t& n) const {
            // The same bytes on every try, as OpenSSL asks of a write it is retrying.
            unsigned char stage[kStage];
            const void* data = nullptr;
            std::size_t size = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                if (b.size() == 0) continue;
                if (data == nullptr && b.size() >= kStage) {
                    data = b.data();
                    size = b.size();
                    break;
                }
                std::size_t take = std::min(b.size(), kStage - size);
                std::memcpy(stage + size, b.data(), take);
                data = stage;
                size += take;
                if (size == kStage) break;
            }
            return write(st, data, size, ec, n);
        }
    };
    static Want write(State& st, const void* data, std::size_t size, boost::system::error_code& ec, std::size_t& n);

    // Tries the step; waits for the socket as it asks and tries again; completes. A step done at
    // its first try completes through a post, never inside the initiating call.
    template <class Step, bool Bytes>
    struct op {
        State* st;
        Step step;
        boost::system::error_code ec{};
        std::size_t n = 0;
        bool first = true;
        bool posted = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code wait = {}) {
            if (!posted) {
                if (wait) {
                    ec = wait;
                } else {
                    Want w = st->socket->is_open() ? step(*st, ec, n)
                                                   : (ec = boost::asio::error::bad_descriptor, Want::nothing);
                    if (w != Want::nothing) {
                        first = false;
                        st->socket->async_wait(w == Want::read ? boost::asio::socket_base::wait_read
                                                               : boost::asio::socket_base::wait_write,
                                               std::move(self));
                        return;
                    }
                }
                if (first) {
                    posted = true;
                    boost::asio::post(std::move(self));
                    return;
                }
            }
            if constexpr (Bytes) {
                self.complete(ec, ec ? 0 : n);
            } else {
                self.complete(ec);
            }
        }
    };

    template <class Signature, class Step, class Token>
    auto run(Step step, Token&& token) {
        constexpr bool bytes = !std::is_same_v<Signature, void(boost::system::error_code)>;
        return boost::asio::async_compose<Token, Signature>(op<Step, bytes>{st_.get(), std::move(step)}, token,
                                                            next_->socket());
    }

    std::unique_ptr<next_layer_type> next_;
    std::unique_ptr<State> st_;
};

namespace tlsDetail {

// The close_notify both ways, then the TCP teardown, as the WebSocket library tears down its own
// TLS streams.
struct teardownOp : boost::asio::coroutine {
    TlsStream& stream;
    boost::beast::role_type role;
    boost::system::error_code first{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        BOOST_ASIO_CORO_REENTER(*this) {
            BOOST_ASIO_CORO_YIELD stream.async_shutdown(std::move(self));
            first = ec;
            {
                using boost::beast::websocket::async_teardown;
                BOOST_ASIO_CORO_YIELD async_teardown(role, stream.next_layer(), std::move(self));
            }
            self.complete(first ? first : ec);
        }
    }
};

}  // namespace tlsDetail

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(tlsDetail::teardownOp{{}, stream, role},
                                                                         handler, stream.next_layer().socket());
}

}  // namespace quilban::node::httpd::detail

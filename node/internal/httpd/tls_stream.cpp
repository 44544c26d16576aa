#include "node/internal/httpd/tls_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace quilban::node::httpd::detail {
namespace {

TlsSocketState& stateOf(BIO* b) { return *static_cast<TlsSocketState*>(BIO_get_data(b)); }

// OpenSSL's reads and writes go straight to the socket, never blocking and never raising
// SIGPIPE. One that would block asks OpenSSL to retry; the stream then waits on the socket.
int bioWrite(BIO* b, const char* data, int len) {
    TlsSocketState& st = stateOf(b);
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = ::send(st.socket->native_handle(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(b);
    } else {
        st.error = errno;
    }
    return -1;
}

int bioRead(BIO* b, char* out, int len) {
    TlsSocketState& st = stateOf(b);
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = ::recv(st.socket->native_handle(), out, static_cast<std::size_t>(len), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        st.eof = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(b);
    } else {
        st.error = errno;
    }
    return -1;
}

// Only a flush is answered (there is nothing to flush). Every other control, end of file
// included, is "not supported": the stream tells a peer's end from a retry by itself.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "node socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

int clampInt(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

TlsStream::TlsStream(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& ctx)
    : next_(std::make_unique<next_layer_type>(std::move(socket))), st_(std::make_unique<State>()) {
    st_->socket = &next_->socket();
    st_->ssl.reset(SSL_new(ctx.native_handle()));
    BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr && st_->ssl ? BIO_new(method) : nullptr;
    if (bio == nullptr) throw std::bad_alloc();
    BIO_set_data(bio, st_.get());
    SSL_set_bio(st_->ssl.get(), bio, bio);
    // A write may be retried from another address (the caller's gathered bytes are staged anew
    // each time) and may complete in part, a record at a time, as with Asio's TLS stream.
    SSL_set_mode(st_->ssl.get(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Whatever the socket holds is read at once, not a record header and then its body: one
    // receive per burst instead of two per record.
    SSL_set_read_ahead(st_->ssl.get(), 1);
}

void TlsStream::clearErrors() { ERR_clear_error(); }

TlsStream::Want TlsStream::classify(State& st, int r, boost::system::error_code& ec) {
    const int e = SSL_get_error(st.ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ) return Want::read;
    if (e == SSL_ERROR_WANT_WRITE) return Want::write;
    if (e == SSL_ERROR_ZERO_RETURN) {
        ec = boost::asio::error::eof;
    } else if (st.eof) {
        ec = (SSL_get_shutdown(st.ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0
                 ? boost::system::error_code(boost::asio::error::eof)
                 : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
    } else if (st.error != 0) {
        ec = boost::system::error_code(st.error, boost::system::system_category());
    } else if (e == SSL_ERROR_SSL) {
        ec = boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
    } else {
        ec = boost::asio::ssl::error::unspecified_system_error;
    }
    ERR_clear_error();
    return Want::nothing;
}

TlsStream::Want TlsStream::handshakeStep::operator()(State& st, boost::system::error_code& ec, std::size_t&) const {
    clearErrors();
    int r = SSL_do_handshake(st.ssl.get());
    return r == 1 ? Want::nothing : classify(st, r, ec);
}

TlsStream::Want TlsStream::shutdownStep::operator()(State& st, boost::system::error_code& ec, std::size_t&) const {
    clearErrors();
    int r = SSL_shutdown(st.ssl.get());
    // 0: ours is sent; the second call waits for the peer's.
    if (r == 0) r = SSL_shutdown(st.ssl.get());
    return r == 1 ? Want::nothing : classify(st, r, ec);
}

TlsStream::Want TlsStream::readStep::operator()(State& st, boost::system::error_code& ec, std::size_t& n) {
    n = 0;
    if (buffer.size() == 0) return Want::nothing;
    if (!waited && !st.readMore && SSL_has_pending(st.ssl.get()) != 1) {
        waited = true;
        return Want::read;
    }
    clearErrors();
    int r = SSL_read(st.ssl.get(), buffer.data(), clampInt(buffer.size()));
    if (r > 0) {
        n = static_cast<std::size_t>(r);
        st.readMore = n == buffer.size();
        return Want::nothing;
    }
    st.readMore = false;
    return classify(st, r, ec);
}

std::size_t TlsStream::readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    // As a read that has already waited once when the socket was seen readable; otherwise it
    // waits first, which here is the caller's to do.
    readStep step{buffer, st_->readMore};
    if (st_->socket->is_open() && !step.waited && SSL_has_pending(st_->ssl.get()) != 1) {
        ec = boost::asio::error::would_block;
        return 0;
    }
    return stepNow(step, ec);
}

TlsStream::Want TlsStream::write(State& st, const void* data, std::size_t size, boost::system::error_code& ec,
                                 std::size_t& n) {
    n = 0;
    if (size == 0) return Want::nothing;
    clearErrors();
    int r = SSL_write(st.ssl.get(), data, clampInt(size));
    if (r > 0) {
        n = static_cast<std::size_t>(r);
        return Want::nothing;
    }
    return classify(st, r, ec);
}

}  // namespace quilban::node::httpd::detail

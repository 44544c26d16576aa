// HTTP/1.1 over a plain or TLS stream, with Beast's parser for the request header and a streaming
// body. Answers are written by hand: the header and a small body in one write, a larger body
// after it, or the body in chunks from a file.
#include <charconv>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "node/internal/httpd/answer.h"
#include "node/internal/httpd/conn.h"
#include "node/internal/httpd/deadline.h"
#include "node/internal/httpd/h1_request.h"

namespace quilban::node::httpd::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A handler that leaves at most this much of a body unread still lets the connection be reused:
// the rest is read and dropped. A larger remainder closes the connection after the answer.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
// A string body up to this size goes out in the same write as the header (one TLS record, one
// send); a larger one is written after it rather than copied.
constexpr std::size_t kCoalesceBody = 16 * 1024;
// The answer buffer is kept between requests, but not when one answer made it this large.
constexpr std::size_t kKeepOutCapacity = 64 * 1024;

using Clock = std::chrono::steady_clock;

void appendNumber(std::string& out, std::uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
}

// Status line and header fields of an answer, appended to `out`.
void appendHead(std::string& out, const Response& resp, bool keepAlive) {
    out += "HTTP/1.1 ";
    appendNumber(out, static_cast<std::uint64_t>(resp.status));
    out += ' ';
    out += statusText(resp.status);
    out += "\r\n";
    forEachAnswerField(resp, Protocol::http1, [&out](std::string_view k, std::string_view v) {
        out += k;
        out += ": ";
        appendHeaderValue(out, v);
        out += "\r\n";
    });
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
}

void splitTarget(std::string_view target, Request& req) {
    std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    req.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

template <class Stream>
class Http1Conn : public Connection, public std::enable_shared_from_this<Http1Conn<Stream>> {
public:
    Http1Conn(std::shared_ptr<ServerState> state, Stream stream, std::string remote, std::shared_ptr<FileSlots> files,
              Seat seat)
        : state_(std::move(state)),
          stream_(std::move(stream)),
          remote_(std::move(remote)),
          files_(std::move(files)),
          seat_(std::move(seat)),
          executor_(stream_.get_executor()) {}

    // Serves the connection from here on; it lives as long as its pending work holds it.
    // `headerDeadline` bounds the first request's header.
    void start(Clock::time_point headerDeadline);

    void drain() override {
        draining_ = true;
        if (idle_) lowest().cancel();
    }
    void closeNow() override {
        if (closed_) return;
        if (req_) req_->cancel();
        beast::error_code ec;
        socket().close(ec);
    }
    asio::any_io_executor executor() override { return executor_; }

    awaitable<std::size_t> readBody(asio::mutable_buffer buf, std::error_code& ec);

private:
    static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    asio::ip::tcp::socket& socket() { return lowest().socket(); }
    // Waits for the next request with no coroutine running: what an idle keep-alive connection
    // holds is this object and the socket's wait, no coroutine frames, no read buffer.
    void awaitRequest();
    void onReadable(const beast::error_code& ec);
    // Serves requests while they come back to back (pipelined), in a coroutine of their own that
    // ends when the connection goes idle or ends.
    void spawnServe();
    awaitable<void> serveRequests();
    // The end of the connection (unless an upgrade took the stream).
    void finish();
    // Reads what the connection has after a wait for it: at once when TLS has it ready, without
    // the turn of the event loop a completed read would take.
    awaitable<std::tuple<beast::error_code, std::size_t>> readAfterWait(asio::mutable_buffer buf);

    awaitable<bool> serveOne(Clock::time_point headerDeadline);
    beast::error_code parseBuffered();
    awaitable<beast::error_code> readHeader();
    awaitable<bool> writeResponse(const Request& req, Response& resp, bool keepAlive);
    // Writes all of `buffers`, under the send deadline. With `now`, as much as the socket takes
    // at once is written right here, and only the rest waits; not for the chunks of a large
    // body, which would keep the event loop from every other connection for as long as the
    // client keeps reading. (By value: g++ 12 may destroy a temporary argument of a co_awaited
    // call too early.)
    template <class Buffers>
    awaitable<bool> send(Buffers buffers, bool now = false);
    void setDeadline(Clock::time_point d) { watchdog_.set(d); }
    // Past the deadline: the wait in progress ends with operation_aborted.
    void onWatchdog();
    // The connection is done with HTTP/1.1 (closed, or handed over by an upgrade): no deadline is
    // watched any more and the server stops counting it.
    void leave();
    awaitable<void> lingerClose();
    void watchDisconnect(std::stop_source stop);
    awaitable<void> watchLoop(std::stop_source stop);
    awaitable<void> stopWatch();

    std::shared_ptr<ServerState> state_;
    Stream stream_;
    std::string remote_;
    std::shared_ptr<FileSlots> files_;
    Seat seat_;  // the connection's own descriptor; an upgrade takes it along
    asio::any_io_executor executor_;
    std::uint64_t id_ = 0;
    Clock::time_point firstDeadline_;  // of the first request's header, counted from the accept
    bool first_ = true;                // the first request is still to come
    beast::flat_buffer buffer_;
    std::string out_;  // the answer being written; given back while the connection is idle
    // The deadline of the wait in progress (first byte, rest of a header, body, send, dropped
    // body, linger). Once it has expired the stream is no longer usable.
    Deadline<Http1Conn> watchdog_{executor_, *this, &Http1Conn::onWatchdog};
    bool closed_ = false;  // leave() ran: the stream may be an upgrade's now
    // Of the request being served; not kept while the connection is idle.
    std::unique_ptr<http::request_parser<http::buffer_body>> parser_;
    bool idle_ = false;
    bool draining_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool watching_ = false;
    bool watchWanted_ = false;  // the handler asked for the stop token
    bool peerGone_ = false;
    std::unique_ptr<asio::steady_timer> watchDone_;  // made by the first stopWatch that waits
    bool upgraded_ = false;
    bool unsupportedVersion_ = false;  // the request line named HTTP/2 or later
    std::unique_ptr<Request> req_;     // the request being served, if any
};

// Not an owner of the connection: the request it belongs to is the connection's own, and a body
// source that held the connection would make a cycle that nothing breaks when the request's
// coroutine is destroyed instead of finished (at a server stop) or leaves early (a body cut at
// its deadline).
template <class Stream>
class H1Body : public BodySource {
public:
    explicit H1Body(Http1Conn<Stream>& c) : conn_(c) {}
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) override {
        return conn_.readBody(buf, ec);
    }

private:
    Http1Conn<Stream>& conn_;
};

template <class Stream>
void Http1Conn<Stream>::start(Clock::time_point headerDeadline) {
    id_ = state_->addConnection(this->shared_from_this());
    firstDeadline_ = headerDeadline;
    awaitRequest();
}

template <class Stream>
void Http1Conn<Stream>::awaitRequest() {
    // Wait for the first byte of the next request: the header limit for the first request, the
    // keep-alive limit for the ones after it. A stop closes the connection here.
    idle_ = true;
    if (draining_ || state_->draining.load()) {
        finish();
        return;
    }
    setDeadline(first_ ? firstDeadline_ : Clock::now() + state_->settings.idleTimeout);
    // The next request takes a read buffer only once its first bytes are there.
    buffer_.shrink_to_fit();
    std::string().swap(out_);
    parser_.reset();
    auto onReady = [self = this->shared_from_this()](const beast::error_code& ec) { self->onReadable(ec); };
    if constexpr (kTls) {
        stream_.waitReadable(std::move(onReady));
    } else {
        socket().async_wait(asio::socket_base::wait_read, std::move(onReady));
    }
}

template <class Stream>
void Http1Conn<Stream>::onReadable(const beast::error_code& ec) {
    if (ec) {
        finish();
        return;
    }
    spawnServe();
}

template <class Stream>
void Http1Conn<Stream>::spawnServe() {
    asio::co_spawn(executor_, serveRequests(), [self = this->shared_from_this()](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            self->state_->log("http: connection error from " + self->remote_ + ": " + x.what());
        }
        self->finish();
    });
}

template <class Stream>
awaitable<void> Http1Conn<Stream>::serveRequests() {
    auto self = this->shared_from_this();
    for (;;) {
        if (buffer_.size() == 0) {
            auto [ec, n] = co_await readAfterWait(buffer_.prepare(4096));
            buffer_.commit(n);
            if (ec) {
                finish();
                co_return;
            }
        }
        idle_ = false;
        Clock::time_point headerDeadline = first_ ? firstDeadline_ : Clock::now() + state_->settings.readHeaderTimeout;
        first_ = false;
        bool again = co_await serveOne(headerDeadline);
        if (!again || upgraded_) {
            finish();
            co_return;
        }
        if (buffer_.size() == 0) break;
        // The next request is already here (pipelined): served at once, unless a stop came.
        idle_ = true;
        if (draining_ || state_->draining.load()) {
            finish();
            co_return;
        }
    }
    awaitRequest();
}

template <class Stream>
void Http1Conn<Stream>::finish() {
    leave();
    if (!upgraded_) {
        beast::error_code ec;
        socket().close(ec);
    }
}

template <class Stream>
awaitable<std::tuple<beast::error_code, std::size_t>> Http1Conn<Stream>::readAfterWait(asio::mutable_buffer buf) {
    if constexpr (kTls) {
        beast::error_code ec;
        std::size_t n = stream_.readNow(buf, ec);
        if (ec != asio::error::would_block) co_return std::tuple(ec, n);
    }
    co_return co_await stream_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
}

template <class Stream>
awaitable<bool> Http1Conn<Stream>::serveOne(Clock::time_point headerDeadline) {
    parser_ = std::make_unique<http::request_parser<http::buffer_body>>();
    parser_->header_limit(static_cast<std::uint32_t>(state_->settings.maxHeaderBytes));
    parser_->body_limit(boost::none);
    // A header that is already in the buffer (the usual case, and every pipelined request) is
    // parsed right here; only a header still on its way needs reads, under the header deadline.
    beast::error_code ec = parseBuffered();
    if (ec == http::error::need_more) {
        setDeadline(headerDeadline);
        ec = co_await readHeader();
    }
    setDeadline(kNoDeadline);
    if (ec) {
        Request dummy;
        dummy.method = "GET";
        if (ec == http::error::header_limit) {
            Response r = refusal(431);
            co_await writeResponse(dummy, r, false);
            co_await lingerClose();
        } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
                   ec != asio::error::connection_reset && ec != http::error::partial_message &&
                   ec != asio::ssl::error::stream_truncated) {
            Response r = refusal(unsupportedVersion_ ? 505 : 400);
            co_await writeResponse(dummy, r, false);
            co_await lingerClose();
        }
        co_return false;
    }

    InFlight inFlight(*state_);
    auto& hdr = parser_->get();
    req_ = std::make_unique<Request>();
    Request& req = *req_;
    req.method = std::string(hdr.method_string());
    req.target = std::string(hdr.target());
    splitTarget(req.target, req);
    req.headers.reserve(static_cast<std::size_t>(std::distance(hdr.begin(), hdr.end())));
    for (const auto& f : hdr) req.headers.add(f.name_string(), f.value());
    req.remoteAddress = remote_;
    req.tls = kTls;
    req.setFileSlots(files_);
    req.httpVersion = static_cast<int>(hdr.version());
    if (int refused = conformHTTP1Request(req)) {
        Response r = refusal(refused);
        co_await writeResponse(req, r, false);
        co_await lingerClose();
        co_return false;
    }
    expectContinue_ = hdr.version() >= 11 && iequals(req.headers.value("Expect"), "100-continue");
    continueSent_ = false;
    watchWanted_ = false;
    if (!parser_->is_done()) { req.setBodySource(std::make_shared<H1Body<Stream>>(*this)); }
    req.onStopWanted([this] {
        // The connection is read again only once the body is through (readBody starts it then).
        watchWanted_ = true;
        if (parser_ && parser_->is_done() && req_) watchDisconnect(req_->stopSource());
    });

    Response resp = co_await callHandler(*state_, req, "http", remote_);
    co_await stopWatch();
    // A body that stopped coming ended the request; the client gets no answer, only the close.
    if (peerGone_ || watchdog_.expired()) co_return false;

    if (resp.isUpgrade()) {
        inFlight.release();
        upgraded_ = true;
        leave();
        UpgradedStream up{
            std::variant<UpgradedStream::Plain, UpgradedStream::Tls>(std::in_place_type<Stream>, std::move(stream_)),
            std::move(buffer_), http::request<http::empty_body>(std::move(parser_->get().base())),
            std::move(resp.headers)};
        UpgradeHandler fn = std::move(resp.upgradeHandler);
        req_.reset();
        parser_.reset();
        // The upgraded socket runs on without this connection and the coroutines above it, which
        // return now and free what they hold. Its own coroutine keeps the connection's seat in the
        // descriptor budget, and its failure is still reported here.
        try {
            asio::co_spawn(executor_, fn(std::move(up)),
                           [state = state_, remote = remote_, seat = std::move(seat_)](std::exception_ptr e) {
                               if (!e) return;
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& x) { logPanic(*state, "http", remote, x); }
                           });
        } catch (const std::exception& e) { logPanic(*state_, "http", remote_, e); }
        co_return false;
    }

    bool keepAlive = hdr.keep_alive() && !draining_ && !state_->draining.load();
    if (!parser_->is_done()) {
        if (expectContinue_ && !continueSent_) {
            // The client is still waiting for leave to send the body; it will not come.
            keepAlive = false;
        } else if (keepAlive) {
            // Read and drop a small rest of the body, so the connection can serve the next request.
            // (The sink is not on the frame: this coroutine runs for every request.)
            constexpr std::size_t kSink = 8192;
            std::unique_ptr<char[]> sink(new char[kSink]);
            std::uint64_t dropped = 0;
            setDeadline(Clock::now() + state_->settings.readHeaderTimeout);
            while (!parser_->is_done() && dropped <= kMaxDrain) {
                auto& b = parser_->get().body();
                b.data = sink.get();
                b.size = kSink;
                auto [rec, rn] =
                    co_await http::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
                if (rec && rec != http::error::need_buffer) break;
                dropped += kSink - b.size;
            }
            setDeadline(kNoDeadline);
            if (!parser_->is_done()) keepAlive = false;
        }
    }
    bool ok = co_await writeResponse(req, resp, keepAlive);
    req_.reset();
    inFlight.release();
    if (!ok) co_return false;
    if (!keepAlive) {
        co_await lingerClose();
        co_return false;
    }
    co_return true;
}

template <class Stream>
awaitable<std::size_t> Http1Conn<Stream>::readBody(asio::mutable_buffer buf, std::error_code& ec) {
    ec.clear();
    if (!parser_ || parser_->is_done()) co_return 0;
    if (expectContinue_ && !continueSent_) {
        continueSent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await send(asio::buffer(kContinue), true)) {
            ec = BodyError::aborted;
            co_return 0;
        }
    }
    for (;;) {
        auto& b = parser_->get().body();
        b.data = buf.data();
        b.size = buf.size();
        // Each read of the body must bring something within the body limit, however long the
        // whole body takes.
        setDeadline(Clock::now() + state_->settings.bodyReadTimeout);
        auto [rec, rn] =
            co_await http::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
        setDeadline(kNoDeadline);
        std::size_t n = buf.size() - b.size;
        if (rec && rec != http::error::need_buffer) {
            ec = BodyError::aborted;
            if (req_) req_->cancel();
            co_return 0;
        }
        if (parser_->is_done() && req_ && watchWanted_) watchDisconnect(req_->stopSource());
        if (n > 0 || parser_->is_done()) co_return n;
    }
}

template <class Stream>
beast::error_code Http1Conn<Stream>::parseBuffered() {
    if (!parser_->is_header_done()) {
        // The parser takes neither empty lines before the request line nor a later HTTP/1.x.
        auto front = buffer_.data();
        RequestLineFix fix = fixRequestLine(static_cast<char*>(front.data()), front.size());
        buffer_.consume(fix.drop);
        if (fix.unsupportedVersion) {
            unsupportedVersion_ = true;
            return http::error::bad_version;
        }
    }
    if (buffer_.size() == 0) return http::error::need_more;
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    return ec;
}

template <class Stream>
awaitable<beast::error_code> Http1Conn<Stream>::readHeader() {
    for (;;) {
        std::size_t want = beast::read_size(buffer_, 65536);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want), asio::as_tuple(asio::use_awaitable));
        buffer_.commit(n);
        if (ec == asio::error::eof) {
            // A stream that ends inside a header is a cut message; one that ends before any byte of
            // it is the client closing between requests.
            if (!parser_->got_some()) co_return http::error::end_of_stream;
            beast::error_code eec;
            parser_->put_eof(eec);
            co_return eec ? eec : beast::error_code(http::error::partial_message);
        }
        if (ec) co_return ec;
        beast::error_code pec = parseBuffered();
        if (pec != http::error::need_more) co_return pec;
    }
}

template <class Stream>
void Http1Conn<Stream>::leave() {
    closed_ = true;
    watchdog_.stop();
    state_->removeConnection(id_);
}

template <class Stream>
void Http1Conn<Stream>::onWatchdog() {
    beast::error_code ec;
    socket().cancel(ec);
}

template <class Stream>
template <class Buffers>
awaitable<bool> Http1Conn<Stream>::send(Buffers buffers, bool now) {
    beast::buffers_suffix<Buffers> rest(buffers);
    if constexpr (kTls) {
        // A write the socket takes at once needs no deadline: only what has to wait is watched.
        while (now && beast::buffer_bytes(rest) > 0) {
            beast::error_code ec;
            std::size_t n = stream_.writeNow(rest, ec);
            if (ec == asio::error::would_block) break;
            if (ec) co_return false;
            rest.consume(n);
        }
        if (beast::buffer_bytes(rest) == 0) co_return true;
    }
    setDeadline(Clock::now() + state_->settings.sendTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, rest, asio::as_tuple(asio::use_awaitable));
    setDeadline(kNoDeadline);
    co_return !ec;
}

template <class Stream>
awaitable<bool> Http1Conn<Stream>::writeResponse(const Request& req, Response& resp, bool keepAlive) {
    const bool sendBody = !bodylessStatus(resp.status) && req.method != "HEAD";

    out_.clear();
    appendHead(out_, resp, keepAlive);
    if (auto* s = std::get_if<std::string>(&resp.body)) {
        if (!sendBody || s->size() <= kCoalesceBody) {
            if (sendBody) out_ += *s;
            bool ok = co_await send(asio::buffer(out_), true);
            if (out_.capacity() > kKeepOutCapacity) std::string().swap(out_);
            co_return ok;
        }
        // The send deadline counts per chunk: a client that keeps taking bytes keeps its answer
        // coming, however large it is.
        std::string_view rest(*s);
        std::size_t first = std::min(rest.size(), kChunk);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(rest.data(), first)};
        bool ok = co_await send(bufs);
        if (out_.capacity() > kKeepOutCapacity) std::string().swap(out_);
        rest.remove_prefix(first);
        while (ok && !rest.empty()) {
            std::size_t n = std::min(rest.size(), kChunk);
            ok = co_await send(asio::buffer(rest.data(), n));
            rest.remove_prefix(n);
        }
        co_return ok;
    }
    bool headOk = co_await send(asio::buffer(out_), true);
    if (out_.capacity() > kKeepOutCapacity) std::string().swap(out_);
    if (!headOk) co_return false;
    if (!sendBody) co_return true;
    const FileBody& fb = std::get<FileBody>(resp.body);
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    FileBodyReader reader;
    while (!reader.done(fb)) {
        std::optional<std::string_view> bytes = reader.next(fb, chunk.get(), kChunk);
        if (!bytes) {
            // The header promised more bytes than the file gives: the only honest end is a cut.
            state_->log("http: file read failed while serving " + remote_);
            co_return false;
        }
        if (!co_await send(asio::buffer(bytes->data(), bytes->size()))) co_return false;
    }
    co_return true;
}

template <class Stream>
awaitable<void> Http1Conn<Stream>::lingerClose() {
    // Half-close first and read what the client still sends for a moment, so that closing with
    // unread bytes does not reset the connection and lose the answer on the client's side.
    beast::error_code ec;
    socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    setDeadline(Clock::now() + std::chrono::milliseconds(500));
    char sink[4096];
    std::size_t total = 0;
    while (total < kMaxDrain) {
        auto [rec, n] = co_await lowest().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        total += n;
    }
    setDeadline(kNoDeadline);
}

template <class Stream>
void Http1Conn<Stream>::watchDisconnect(std::stop_source stop) {
    // While the handler works, nothing reads the connection; a peer that closes meanwhile would go
    // unnoticed. So read on: an end of stream (or a TLS close) cancels the request, and bytes of a
    // pipelined next request simply wait in the buffer for the parser.
    if (watching_ || buffer_.size() > 0) return;
    watching_ = true;
    asio::co_spawn(executor_, watchLoop(std::move(stop)), asio::detached);
}

template <class Stream>
awaitable<void> Http1Conn<Stream>::watchLoop(std::stop_source stop) {
    auto self = this->shared_from_this();
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), asio::as_tuple(asio::use_awaitable));
    buffer_.commit(n);
    if (ec && ec != asio::error::operation_aborted) {
        peerGone_ = true;
        stop.request_stop();
    }
    watching_ = false;
    if (watchDone_) watchDone_->cancel();
}

template <class Stream>
awaitable<void> Http1Conn<Stream>::stopWatch() {
    if (!watching_) co_return;
    lowest().cancel();
    if (!watchDone_) watchDone_ = std::make_unique<asio::steady_timer>(executor_);
    while (watching_) {
        watchDone_->expires_at(asio::steady_timer::time_point::max());
        co_await watchDone_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

template <class Stream>
void runHTTP1(std::shared_ptr<ServerState> state, Stream stream, std::string remote, std::shared_ptr<FileSlots> files,
              Seat seat, std::chrono::steady_clock::time_point headerDeadline) {
    auto conn = std::make_shared<Http1Conn<Stream>>(std::move(state), std::move(stream), std::move(remote),
                                                    std::move(files), std::move(seat));
    conn->start(headerDeadline);
}

}  // namespace

void startHTTP1(std::shared_ptr<ServerState> state, PlainStream stream, std::string remote,
                std::shared_ptr<FileSlots> files, Seat seat, std::chrono::steady_clock::time_point headerDeadline) {
    runHTTP1(std::move(state), std::move(stream), std::move(remote), std::move(files), std::move(seat), headerDeadline);
}

void startHTTP1(std::shared_ptr<ServerState> state, TlsStream stream, std::string remote,
                std::shared_ptr<FileSlots> files, Seat seat, std::chrono::steady_clock::time_point headerDeadline) {
    runHTTP1(std::move(state), std::move(stream), std::move(remote), std::move(files), std::move(seat), headerDeadline);
}

}  // namespace quilban::node::httpd::detail

// HTTP/2 over TLS with nghttp2. One session per connection; every nghttp2 call, every callback
// and every stream's handler run on the connection's strand, so the session needs no lock.
// Request bodies use manual flow control: bytes are acknowledged to the peer (WINDOW_UPDATE)
// only as a handler reads them, so an upload never sits in memory beyond the window.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <forward_list>
#include <map>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

#include "node/internal/httpd/answer.h"
#include "node/internal/httpd/conn.h"
#include "node/internal/httpd/h2_stream_order.h"
#include "node/internal/httpd/router.h"

namespace quilban::node::httpd::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;

namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::int32_t kStreamWindow = 1 << 20;      // per-stream receive window
constexpr std::int32_t kConnectionWindow = 1 << 20;  // whole-connection receive window
constexpr std::size_t kWriteBatch = 64 * 1024;
// After a complete answer, this much more of an unread request body is taken and dropped before
// the stream is reset; clients that treat a reset as a failure then still see small remainders
// through, the same rule as on HTTP/1.1.
constexpr std::size_t kMaxDiscard = 256 * 1024;

class H2Session;

using Clock = std::chrono::steady_clock;

struct H2Stream {
    std::int32_t id = 0;
    Request req;
    bool ready = false;  // the request's header block is complete
    // The last time this stream moved: header or body bytes in, answer bytes out, or a change of
    // state. A stream that waits on its client for too long after it is reset.
    Clock::time_point progress = Clock::now();
    std::string authority;
    std::size_t headerBytes = 0;
    bool headerTooLarge = false;
    bool remoteEnded = false;   // the peer sent END_STREAM
    bool closed = false;        // nghttp2 closed the stream
    bool handlerDone = false;   // no more reads will come
    bool counted = false;       // counted in the server's in-flight requests
    bool responseSent = false;  // our END_STREAM went out
    bool resetSent = false;
    std::size_t discarded = 0;  // body bytes dropped unread
    std::string bodyBuf;        // received and not yet read
    std::size_t bodyPos = 0;
    std::unique_ptr<asio::steady_timer> bodyWake;  // a reader waits on it
    bool readerWaiting = false;
    bool expectContinue = false;  // the client waits for a 100 before it sends the body
    bool continueSent = false;

    // The answer being sent.
    Response resp;
    bool headOnly = false;
    std::size_t bodyOff = 0;  // of a string body
    FileBodyReader fileBody;
};

// Owns neither its session nor its stream: it lives in the stream's request, and the stream in
// the session, so owning them would make cycles that a stream coroutine destroyed unfinished (at
// a server stop) never breaks. The handler that reads it runs in serveStream, which holds both.
class H2Body : public BodySource {
public:
    H2Body(H2Session& s, H2Stream& st) : session_(s), stream_(st) {}
    awaitable<std::size_t> read_some(asio::mutable_buffer buf, std::error_code& ec) override;

private:
    H2Session& session_;
    H2Stream& stream_;
};

class H2Session : public Connection, public std::enable_shared_from_this<H2Session> {
public:
    H2Session(std::shared_ptr<ServerState> state, TlsStream stream, std::string remote,
              std::shared_ptr<FileSlots> files)
        : state_(std::move(state)),
          stream_(std::move(stream)),
          remote_(std::move(remote)),
          files_(std::move(files)),
          executor_(stream_.get_executor()),
          writeWake_(executor_),
          idleTimer_(executor_),
          stallTimer_(executor_) {}

    ~H2Session() override {
        if (session_) nghttp2_session_del(session_);
    }

    awaitable<void> run();

    void drain() override {
        if (!session_ || draining_) return;
        draining_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        wakeWriter();
        if (streams_.empty()) finishSoon();
    }
    void closeNow() override { closeAll(); }
    asio::any_io_executor executor() override { return executor_; }

    awaitable<std::size_t> readBody(H2Stream& st, asio::mutable_buffer buf, std::error_code& ec);

private:
    bool setup();
    awaitable<void> reader();
    awaitable<void> writer();
    awaitable<void> idleWatch();
    awaitable<void> stallWatch();
    void resetStalled();
    awaitable<void> serveStream(std::shared_ptr<H2Stream> st);
    void submitResponse(H2Stream& st);
    void wakeWriter() { writeWake_.cancel(); }
    void wakeReader(H2Stream& st) {
        if (st.bodyWake) st.bodyWake->cancel();
    }
    void updateIdle() {
        if (streams_.empty()) {
            idleTimer_.expires_after(state_->settings.idleTimeout);
        } else {
            idleTimer_.expires_at(asio::steady_timer::time_point::max());
        }
    }
    void finishSoon() {
        // Nothing more to do once the queued frames (GOAWAY) are out; the writer ends then.
        done_ = true;
        wakeWriter();
    }
    void closeAll() {
        done_ = true;
        for (auto& [id, st] : streams_) {
            st->closed = true;
            st->req.cancel();
            wakeReader(*st);
            if (st->counted) {
                st->counted = false;
                state_->requestFinished();
            }
        }
        streams_.clear();
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().close(ec);
        writeWake_.cancel();
        idleTimer_.cancel();
        stallTimer_.cancel();
    }
    H2Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    // nghttp2 callbacks.
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
    static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
    static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* u);
    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u);
    static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u);
    static ssize_t readData(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source* src, void* u);
    static int sendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t len,
                        nghttp2_data_source* src, void* u);

    static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u);

    void requestReady(std::shared_ptr<H2Stream> st);
    void sendContinue(H2Stream& st);
    void resetIfUnwanted(H2Stream& st) {
        // The answer is complete and the client still sends a body nobody reads: stop it.
        if (st.responseSent && !st.remoteEnded && !st.resetSent && st.discarded > kMaxDiscard) {
            st.resetSent = true;
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
        }
    }

    std::shared_ptr<ServerState> state_;
    TlsStream stream_;
    std::string remote_;
    std::shared_ptr<FileSlots> files_;
    asio::any_io_executor executor_;
    asio::steady_timer writeWake_;
    asio::steady_timer idleTimer_;
    asio::steady_timer stallTimer_;
    bool writing_ = false;  // a write to the connection is under way
    // The bytes the writer sends next: nghttp2's frames, and a string body's DATA frames written
    // here straight from the body (sendData), not through nghttp2's own buffer.
    std::string out_;
    Clock::time_point writeSince_{};
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    StreamOrder order_;
    bool draining_ = false;
    bool done_ = false;
    std::uint64_t id_ = 0;
};

awaitable<std::size_t> H2Body::read_some(asio::mutable_buffer buf, std::error_code& ec) {
    return session_.readBody(stream_, buf, ec);
}

bool H2Session::setup() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, onBeginFrame);
    nghttp2_session_callbacks_set_send_data_callback(cbs, sendData);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(state_->settings.maxHeaderBytes)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) { return false; }
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
}

awaitable<void> H2Session::run() {
    auto self = shared_from_this();
    if (!setup()) {
        state_->log("http2: cannot set up a session for " + remote_);
        co_return;
    }
    id_ = state_->addConnection(self);
    if (state_->draining.load()) drain();
    updateIdle();
    asio::co_spawn(executor_, writer(), asio::detached);
    asio::co_spawn(executor_, idleWatch(), asio::detached);
    asio::co_spawn(executor_, stallWatch(), asio::detached);
    co_await reader();
    state_->removeConnection(id_);
    closeAll();
}

awaitable<void> H2Session::reader() {
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[16384]);
    while (!done_) {
        auto [ec, n] =
            co_await stream_.async_read_some(asio::buffer(buf.get(), 16384), asio::as_tuple(asio::use_awaitable));
        if (ec || !session_) co_return;
        ssize_t rv = nghttp2_session_mem_recv(session_, buf.get(), n);
        if (rv < 0) {
            // A protocol error: nghttp2 has queued a GOAWAY; let the writer send it, then stop.
            finishSoon();
            co_return;
        }
        wakeWriter();
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    }
}

awaitable<void> H2Session::writer() {
    auto self = shared_from_this();
    for (;;) {
        if (!session_) co_return;
        out_.clear();
        while (out_.size() < kWriteBatch) {
            const std::uint8_t* data = nullptr;
            // May add DATA frames to out_ itself (sendData) before it gives the next frame.
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                closeAll();
                co_return;
            }
            if (n == 0) break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out_.empty()) {
            writing_ = true;
            writeSince_ = Clock::now();
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
            writing_ = false;
            if (ec) {
                closeAll();
                co_return;
            }
            continue;
        }
        if (done_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
            // Everything queued is out: end the connection.
            beast::error_code ec;
            beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            beast::get_lowest_layer(stream_).socket().cancel(ec);
            co_return;
        }
        writeWake_.expires_at(asio::steady_timer::time_point::max());
        co_await writeWake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

awaitable<void> H2Session::idleWatch() {
    auto self = shared_from_this();
    while (!done_) {
        auto [ec] = co_await idleTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (done_) co_return;
        if (!ec && streams_.empty() && idleTimer_.expiry() <= asio::steady_timer::clock_type::now()) {
            // Idle past the keep-alive limit: say goodbye and close.
            draining_ = true;
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            finishSoon();
            co_return;
        }
    }
}

awaitable<void> H2Session::stallWatch() {
    auto self = shared_from_this();
    const auto& cfg = state_->settings;
    // Stalls are looked for a few times per time limit: a stalled stream goes between one limit
    // and a quarter more after its last move.
    const auto every = std::clamp<Clock::duration>(std::min(cfg.bodyReadTimeout, cfg.sendTimeout) / 4,
                                                   std::chrono::milliseconds(10), std::chrono::seconds(5));
    while (!done_) {
        stallTimer_.expires_after(every);
        co_await stallTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (done_ || !session_) co_return;
        resetStalled();
    }
}

void H2Session::resetStalled() {
    const auto now = Clock::now();
    const auto& cfg = state_->settings;
    if (writing_ && now - writeSince_ > cfg.sendTimeout) {
        // The client takes nothing at all: every stream is stuck behind the connection.
        closeAll();
        return;
    }
    bool sent = false;
    for (auto& [id, st] : streams_) {
        if (st->closed || st->resetSent) continue;
        const auto quiet = now - st->progress;
        if (!st->ready) {
            // A header block that was never finished holds up the whole connection.
            if (quiet > cfg.readHeaderTimeout) {
                closeAll();
                return;
            }
            continue;
        }
        std::uint32_t code = 0;
        if (!st->handlerDone) {
            // The handler's own work has no limit here; only its wait for the client's body has.
            if (!st->readerWaiting || quiet <= cfg.bodyReadTimeout) continue;
            code = NGHTTP2_CANCEL;
        } else if (!st->responseSent) {
            // The answer, its window closed, or the connection's, makes no way.
            if (quiet <= cfg.sendTimeout) continue;
            code = NGHTTP2_CANCEL;
        } else if (!st->remoteEnded) {
            // Answered, and the client neither ends nor sends the rest of its request.
            if (quiet <= cfg.bodyReadTimeout) continue;
            code = NGHTTP2_NO_ERROR;
        } else {
            continue;
        }
        st->resetSent = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, code);
        sent = true;
    }
    if (sent) wakeWriter();
}

int H2Session::onBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* u) {
    // nghttp2 ignores a HEADERS frame that would open a stream below one already opened; it is a
    // connection error. nghttp2 still ignores the frame itself, and its GOAWAY then ends the
    // connection as one of its own would.
    auto* s = static_cast<H2Session*>(u);
    if (hd->type == NGHTTP2_HEADERS && !s->order_.accepts(hd->stream_id)) {
        nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    }
    return 0;
}

int H2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* s = static_cast<H2Session*>(u);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = f->hd.stream_id;
    st->req.remoteAddress = s->remote_;
    st->req.tls = true;
    st->req.httpVersion = 20;
    st->req.setFileSlots(s->files_);
    // Room for a usual request's fields (the Host made from :authority among them) at once, in
    // place of the vector growing three times while the header block comes in.
    st->req.headers.reserve(8);
    s->streams_[st->id] = st;
    s->updateIdle();
    return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    auto* s = static_cast<H2Session*>(u);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Stream* st = s->find(f->hd.stream_id);
    if (!st) return 0;
    st->progress = Clock::now();
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > s->state_->settings.maxHeaderBytes) {
        st->headerTooLarge = true;
        return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = st->req;
    if (n == ":method") {
        r.method = std::string(v);
    } else if (n == ":path") {
        r.target = std::string(v);
        std::size_t q = v.find('?');
        r.path = std::string(v.substr(0, q));
        r.rawQuery = q == std::string_view::npos ? std::string() : std::string(v.substr(q + 1));
    } else if (n == ":authority") {
        st->authority = std::string(v);
    } else if (!n.empty() && n[0] != ':') {
        r.headers.add(n, v);
    }
    return 0;
}

int H2Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* s = static_cast<H2Session*>(u);
    auto it = s->streams_.find(f->hd.stream_id);
    if (it == s->streams_.end()) return 0;
    auto st = it->second;
    switch (f->hd.type) {
    case NGHTTP2_HEADERS:
        if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->remoteEnded = true;
            s->requestReady(st);
        } else if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            // Trailers end the body.
            st->remoteEnded = true;
            s->wakeReader(*st);
        }
        break;
    case NGHTTP2_DATA:
        if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            st->remoteEnded = true;
            s->wakeReader(*st);
        }
        break;
    default: break;
    }
    return 0;
}

int H2Session::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    auto* s = static_cast<H2Session*>(u);
    H2Stream* st = s->find(id);
    if (st) st->progress = Clock::now();
    if (!st || st->handlerDone) {
        // Nobody will read it: give the window back at once.
        nghttp2_session_consume(session, id, len);
        if (st) {
            st->discarded += len;
            s->resetIfUnwanted(*st);
        }
        return 0;
    }
    if (st->bodyPos > 0 && st->bodyPos == st->bodyBuf.size()) {
        st->bodyBuf.clear();
        st->bodyPos = 0;
    }
    st->bodyBuf.append(reinterpret_cast<const char*>(data), len);
    s->wakeReader(*st);
    return 0;
}

int H2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
    auto* s = static_cast<H2Session*>(u);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    auto st = it->second;
    st->closed = true;
    st->req.cancel();
    s->wakeReader(*st);
    if (st->counted) {
        st->counted = false;
        s->state_->requestFinished();
    }
    s->streams_.erase(it);
    s->updateIdle();
    if (s->draining_ && s->streams_.empty()) s->finishSoon();
    return 0;
}

int H2Session::onFrameSend(nghttp2_session* session, const nghttp2_frame* f, void* u) {
    auto* s = static_cast<H2Session*>(u);
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        return 0;
    }
    H2Stream* st = s->find(f->hd.stream_id);
    if (!st) return 0;
    if (st->counted) {
        st->counted = false;
        s->state_->requestFinished();
    }
    st->responseSent = true;
    st->progress = Clock::now();
    s->resetIfUnwanted(*st);
    return 0;
}

ssize_t H2Session::readData(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source*, void* u) {
    auto* s = static_cast<H2Session*>(u);
    H2Stream* st = s->find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (const auto* str = std::get_if<std::string>(&st->resp.body)) {
        // Only the frame's length is told here; sendData copies its bytes once the frame goes.
        std::size_t n = std::min(str->size() - st->bodyOff, len);
        if (st->bodyOff + n == str->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        return static_cast<ssize_t>(n);
    }
    const FileBody& fb = std::get<FileBody>(st->resp.body);
    std::size_t written = 0;
    while (written < len && !st->fileBody.done(fb)) {
        char* to = reinterpret_cast<char*>(buf) + written;
        std::optional<std::string_view> bytes = st->fileBody.next(fb, to, len - written);
        if (!bytes) {
            s->state_->log("http2: file read failed while serving " + s->remote_);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (bytes->data() != to) std::memcpy(to, bytes->data(), bytes->size());
        written += bytes->size();
    }
    if (st->fileBody.done(fb)) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (written > 0) st->progress = Clock::now();
    return static_cast<ssize_t>(written);
}

int H2Session::sendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t len, nghttp2_data_source*,
                        void* u) {
    // The whole frame at once, into the writer's bytes: its header, the pad length and the
    // padding nghttp2 chose (none, as the node asks for none), and the body's next bytes.
    auto* s = static_cast<H2Session*>(u);
    H2Stream* st = s->find(f->hd.stream_id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const auto& str = std::get<std::string>(st->resp.body);
    if (len > str.size() - st->bodyOff) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t pad = f->data.padlen;
    s->out_.append(reinterpret_cast<const char*>(framehd), 9);
    if (pad > 0) s->out_.push_back(static_cast<char>(pad - 1));
    s->out_.append(str, st->bodyOff, len);
    if (pad > 1) s->out_.append(pad - 1, '\0');
    st->bodyOff += len;
    if (len > 0) st->progress = Clock::now();
    return 0;
}

void H2Session::requestReady(std::shared_ptr<H2Stream> st) {
    st->ready = true;
    st->progress = Clock::now();
    if (draining_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
        return;
    }
    if (st->headerTooLarge) {
        st->resp = refusal(431);
        st->handlerDone = true;
        submitResponse(*st);
        return;
    }
    if (st->req.method.empty() || st->req.path.empty()) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    if (!st->authority.empty() && !st->req.headers.has("Host")) { st->req.headers.add("Host", st->authority); }
    st->expectContinue = !st->remoteEnded && iequals(st->req.headers.value("expect"), "100-continue");
    if (!st->remoteEnded) {
        st->bodyWake = std::make_unique<asio::steady_timer>(executor_);
        st->req.setBodySource(std::make_shared<H2Body>(*this, *st));
    }
    st->counted = true;
    state_->requestStarted();
    asio::co_spawn(executor_, serveStream(std::move(st)), asio::detached);
}

awaitable<void> H2Session::serveStream(std::shared_ptr<H2Stream> st) {
    auto self = shared_from_this();
    Response resp = co_await callHandler(*state_, st->req, "http2", remote_);
    st->handlerDone = true;
    // Whatever the handler left unread is acknowledged now, so the connection window stays open.
    if (session_ && !st->closed && st->bodyPos < st->bodyBuf.size()) {
        nghttp2_session_consume(session_, st->id, st->bodyBuf.size() - st->bodyPos);
        st->discarded += st->bodyBuf.size() - st->bodyPos;
    }
    st->bodyBuf.clear();
    st->bodyPos = 0;
    st->req.setBodySource(nullptr);
    // The stream lives on until its answer is out, but its request's fields are done with: freed
    // now, their memory serves the next stream of the same read instead of piling up beside it.
    st->req.headers = Headers();
    if (st->closed || !session_ || done_) co_return;
    if (resp.isUpgrade()) {
        resp = Response::text(400, "websocket upgrade requires HTTP/1.1\n");
        setSecurityHeaders(resp.headers);
    }
    st->resp = std::move(resp);
    st->headOnly = st->req.method == "HEAD";
    st->progress = Clock::now();
    submitResponse(*st);
}

void H2Session::submitResponse(H2Stream& st) {
    // nghttp2 copies every name and value and lower-cases the names itself, so the fields go to it
    // from where they are. Only the status, Content-Length's digits and a value that must be made
    // safe first are written out here; an answer usually needs no allocation for its header.
    auto field = [](std::string_view k, std::string_view v) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    boost::container::small_vector<nghttp2_nv, 12> nva;
    std::forward_list<std::string> rewritten;
    char status[12];
    auto statusEnd = std::to_chars(status, status + sizeof status, st.resp.status).ptr;
    nva.push_back(field(":status", std::string_view(status, static_cast<std::size_t>(statusEnd - status))));
    char length[24];
    forEachAnswerField(st.resp, Protocol::http2, [&](std::string_view k, std::string_view v) {
        if (k == "Content-Length") {
            // The connection's own field (the handler's are dropped): its digits live only for this
            // call.
            v = std::string_view(length, v.copy(length, sizeof length));
        } else if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            v = rewritten.emplace_front(sanitizeHeaderValue(v));
        }
        nva.push_back(field(k, v));
    });
    const bool body = !bodylessStatus(st.resp.status) && !st.headOnly && st.resp.bodySize() > 0;
    nghttp2_data_provider prd{};
    prd.read_callback = readData;
    st.bodyOff = 0;
    st.fileBody = FileBodyReader();
    int rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), body ? &prd : nullptr);
    if (rv != 0) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR); }
    // nghttp2 holds its own copy of the fields; only the body is still to be read from here.
    st.resp.headers = Headers();
    wakeWriter();
}

void H2Session::sendContinue(H2Stream& st) {
    // As over HTTP/1.1: the interim answer goes out when the handler first wants the body, and not
    // once the client has begun to send it anyway.
    st.continueSent = true;
    if (!session_ || st.closed || !st.bodyBuf.empty() || st.discarded > 0) return;
    std::string status = "100";
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(status.data()),
                  7, status.size(), NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, st.id, nullptr, &nv, 1, nullptr);
    wakeWriter();
}

awaitable<std::size_t> H2Session::readBody(H2Stream& st, asio::mutable_buffer buf, std::error_code& ec) {
    auto self = shared_from_this();
    if (st.expectContinue && !st.continueSent) sendContinue(st);
    for (;;) {
        if (st.bodyPos < st.bodyBuf.size()) {
            std::size_t n = std::min(buf.size(), st.bodyBuf.size() - st.bodyPos);
            std::memcpy(buf.data(), st.bodyBuf.data() + st.bodyPos, n);
            st.bodyPos += n;
            if (session_ && !st.closed) {
                nghttp2_session_consume(session_, st.id, n);
                wakeWriter();
            }
            co_return n;
        }
        if (st.remoteEnded) co_return 0;
        if (st.closed || done_ || !session_) {
            ec = BodyError::aborted;
            co_return 0;
        }
        st.bodyWake->expires_at(asio::steady_timer::time_point::max());
        // The body's time limit counts from here: the handler may have worked a while first.
        st.progress = Clock::now();
        st.readerWaiting = true;
        co_await st.bodyWake->async_wait(asio::as_tuple(asio::use_awaitable));
        st.readerWaiting = false;
    }
}

}  // namespace

awaitable<void> serveHTTP2(std::shared_ptr<ServerState> state, TlsStream stream, std::string remote,
                           std::shared_ptr<FileSlots> files) {
    auto s = std::make_shared<H2Session>(std::move(state), std::move(stream), std::move(remote), std::move(files));
    co_await s->run();
}

}  // namespace quilban::node::httpd::detail

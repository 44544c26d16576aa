// HTTP/1.1 over a plain or TLS stream, with Beast's parser for the request header and a streaming
// body. Answers are written by hand: the header and a small body in one write, a larger body
// after it, or the body in chunks from a file.
#include <charconv>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Status line and header fields of an answer, appended to `out`.
void append_head(std::string& out, const Response& resp, bool keep_alive) {
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(resp.status));
  out += ' ';
  out += status_text(resp.status);
  out += "\r\n";
  for_each_answer_field(resp, Protocol::http1, [&out](std::string_view k, std::string_view v) {
    out += k;
    out += ": ";
    append_header_value(out, v);
    out += "\r\n";
  });
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
}

void split_target(std::string_view target, Request& req) {
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

template <class Stream>
class Http1Conn : public Connection, public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  Http1Conn(std::shared_ptr<ServerState> state, Stream stream, std::string remote,
            std::shared_ptr<FileSlots> files)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        files_(std::move(files)),
        executor_(stream_.get_executor()) {}

  awaitable<void> run(std::chrono::steady_clock::time_point header_deadline);

  void drain() override {
    draining_ = true;
    if (idle_) lowest().cancel();
  }
  void close_now() override {
    if (closed_) return;
    if (req_) req_->cancel();
    beast::error_code ec;
    socket().close(ec);
  }
  asio::any_io_executor executor() override { return executor_; }

  awaitable<std::size_t> read_body(asio::mutable_buffer buf, std::error_code& ec);

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  // Completes when a read would find bytes (or the connection's end), holding no buffer.
  auto wait_readable() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return stream_.async_wait_readable(asio::as_tuple(asio::use_awaitable));
    } else {
      return socket().async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::tcp::socket& socket() { return lowest().socket(); }

  awaitable<bool> serve_one(Clock::time_point header_deadline);
  beast::error_code parse_buffered();
  awaitable<beast::error_code> read_header();
  awaitable<bool> write_response(const Request& req, Response& resp, bool keep_alive);
  // Writes all of `buffers`, under the send deadline. (By value: g++ 12 may destroy a
  // temporary argument of a co_awaited call too early.)
  template <class Buffers>
  awaitable<bool> send(Buffers buffers);
  void set_deadline(Clock::time_point d) { watchdog_.set(d); }
  // Past the deadline: the wait in progress ends with operation_aborted.
  void on_watchdog();
  // The connection is done with HTTP/1.1 (closed, or handed over by an upgrade): no deadline is
  // watched any more and the server stops counting it.
  void leave();
  awaitable<void> linger_close();
  void watch_disconnect(std::stop_source stop);
  awaitable<void> watch_loop(std::stop_source stop);
  awaitable<void> stop_watch();

  std::shared_ptr<ServerState> state_;
  Stream stream_;
  std::string remote_;
  std::shared_ptr<FileSlots> files_;
  asio::any_io_executor executor_;
  std::uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::string out_;  // the answer being written: reused, so a keep-alive request costs no new one
  // The deadline of the wait in progress (first byte, rest of a header, body, send, dropped
  // body, linger). Once it has expired the stream is no longer usable.
  Deadline<Http1Conn> watchdog_{executor_, *this, &Http1Conn::on_watchdog};
  bool closed_ = false;  // leave() ran: the stream may be an upgrade's now
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool idle_ = false;
  bool draining_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool watching_ = false;
  bool watch_wanted_ = false;  // the handler asked for the stop token
  bool peer_gone_ = false;
  asio::steady_timer watch_done_{executor_};
  bool upgraded_ = false;
  bool unsupported_version_ = false;  // the request line named HTTP/2 or later
  std::optional<Request> req_;  // the request being served, if any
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
    return conn_.read_body(buf, ec);
  }

 private:
  Http1Conn<Stream>& conn_;
};

template <class Stream>
awaitable<void> Http1Conn<Stream>::run(std::chrono::steady_clock::time_point header_deadline) {
  auto self = this->shared_from_this();
  id_ = state_->add_connection(self);
  bool first = true;
  for (;;) {
    // Wait for the first byte of the next request: the header limit for the first request,
    // the keep-alive limit for the ones after it. A stop closes the connection here.
    idle_ = true;
    if (draining_ || state_->draining.load()) break;
    if (buffer_.size() == 0) {
      set_deadline(first ? header_deadline : Clock::now() + state_->settings.idle_timeout);
      // An idle connection holds no read buffer: it waits until the next request's first bytes
      // are there, and only then takes a buffer to read them into.
      buffer_.shrink_to_fit();
      auto [wec] = co_await wait_readable();
      if (wec) break;
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096),
                                                      asio::as_tuple(asio::use_awaitable));
      buffer_.commit(n);
      if (ec) break;
    }
    idle_ = false;
    if (!first) header_deadline = Clock::now() + state_->settings.read_header_timeout;
    first = false;
    bool again = co_await serve_one(header_deadline);
    if (!again || upgraded_) break;
  }
  leave();
  if (!upgraded_) {
    beast::error_code ec;
    socket().close(ec);
  }
}

template <class Stream>
awaitable<bool> Http1Conn<Stream>::serve_one(Clock::time_point header_deadline) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(state_->settings.max_header_bytes));
  parser_->body_limit(boost::none);
  // A header that is already in the buffer (the usual case, and every pipelined request) is
  // parsed right here; only a header still on its way needs reads, under the header deadline.
  beast::error_code ec = parse_buffered();
  if (ec == http::error::need_more) {
    set_deadline(header_deadline);
    ec = co_await read_header();
  }
  set_deadline(kNoDeadline);
  if (ec) {
    Request dummy;
    dummy.method = "GET";
    if (ec == http::error::header_limit) {
      Response r = refusal(431);
      co_await write_response(dummy, r, false);
      co_await linger_close();
    } else if (ec != http::error::end_of_stream &&
               ec != asio::error::eof && ec != asio::error::operation_aborted &&
               ec != asio::error::connection_reset && ec != http::error::partial_message &&
               ec != asio::ssl::error::stream_truncated) {
      Response r = refusal(unsupported_version_ ? 505 : 400);
      co_await write_response(dummy, r, false);
      co_await linger_close();
    }
    co_return false;
  }

  InFlight in_flight(*state_);
  auto& hdr = parser_->get();
  req_.emplace();
  Request& req = *req_;
  req.method = std::string(hdr.method_string());
  req.target = std::string(hdr.target());
  split_target(req.target, req);
  req.headers.reserve(static_cast<std::size_t>(std::distance(hdr.begin(), hdr.end())));
  for (const auto& f : hdr) req.headers.add(f.name_string(), f.value());
  req.remote_address = remote_;
  req.tls = kTls;
  req.set_file_slots(files_);
  req.http_version = static_cast<int>(hdr.version());
  if (int refused = conform_http1_request(req)) {
    Response r = refusal(refused);
    co_await write_response(req, r, false);
    co_await linger_close();
    co_return false;
  }
  expect_continue_ = hdr.version() >= 11 && iequals(req.headers.value("Expect"), "100-continue");
  continue_sent_ = false;
  watch_wanted_ = false;
  if (!parser_->is_done()) {
    req.set_body_source(std::make_shared<H1Body<Stream>>(*this));
  }
  req.on_stop_wanted([this] {
    // The connection is read again only once the body is through (read_body starts it then).
    watch_wanted_ = true;
    if (parser_ && parser_->is_done() && req_) watch_disconnect(req_->stop_source());
  });

  Response resp = co_await call_handler(*state_, req, "http", remote_);
  co_await stop_watch();
  // A body that stopped coming ended the request; the client gets no answer, only the close.
  if (peer_gone_ || watchdog_.expired()) co_return false;

  if (resp.is_upgrade()) {
    in_flight.release();
    upgraded_ = true;
    leave();
    UpgradedStream up{std::variant<UpgradedStream::Plain, UpgradedStream::Tls>(
                          std::in_place_type<Stream>, std::move(stream_)),
                      std::move(buffer_),
                      http::request<http::empty_body>(std::move(parser_->get().base())),
                      std::move(resp.headers)};
    UpgradeHandler fn = std::move(resp.upgrade_handler);
    req_.reset();
    parser_.reset();
    try {
      co_await fn(std::move(up));
    } catch (const std::exception& e) {
      log_panic(*state_, "http", remote_, e);
    }
    co_return false;
  }

  bool keep_alive = hdr.keep_alive() && !draining_ && !state_->draining.load();
  if (!parser_->is_done()) {
    if (expect_continue_ && !continue_sent_) {
      // The client is still waiting for leave to send the body; it will not come.
      keep_alive = false;
    } else if (keep_alive) {
      // Read and drop a small rest of the body, so the connection can serve the next request.
      // (The sink is not on the frame: this coroutine runs for every request.)
      constexpr std::size_t kSink = 8192;
      std::unique_ptr<char[]> sink(new char[kSink]);
      std::uint64_t dropped = 0;
      set_deadline(Clock::now() + state_->settings.read_header_timeout);
      while (!parser_->is_done() && dropped <= kMaxDrain) {
        auto& b = parser_->get().body();
        b.data = sink.get();
        b.size = kSink;
        auto [rec, rn] = co_await http::async_read_some(stream_, buffer_, *parser_,
                                                        asio::as_tuple(asio::use_awaitable));
        if (rec && rec != http::error::need_buffer) break;
        dropped += kSink - b.size;
      }
      set_deadline(kNoDeadline);
      if (!parser_->is_done()) keep_alive = false;
    }
  }
  bool ok = co_await write_response(req, resp, keep_alive);
  req_.reset();
  in_flight.release();
  if (!ok) co_return false;
  if (!keep_alive) {
    co_await linger_close();
    co_return false;
  }
  co_return true;
}

template <class Stream>
awaitable<std::size_t> Http1Conn<Stream>::read_body(asio::mutable_buffer buf, std::error_code& ec) {
  ec.clear();
  if (!parser_ || parser_->is_done()) co_return 0;
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await send(asio::buffer(kContinue))) {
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
    set_deadline(Clock::now() + state_->settings.body_read_timeout);
    auto [rec, rn] = co_await http::async_read_some(stream_, buffer_, *parser_,
                                                    asio::as_tuple(asio::use_awaitable));
    set_deadline(kNoDeadline);
    std::size_t n = buf.size() - b.size;
    if (rec && rec != http::error::need_buffer) {
      ec = BodyError::aborted;
      if (req_) req_->cancel();
      co_return 0;
    }
    if (parser_->is_done() && req_ && watch_wanted_) watch_disconnect(req_->stop_source());
    if (n > 0 || parser_->is_done()) co_return n;
  }
}

template <class Stream>
beast::error_code Http1Conn<Stream>::parse_buffered() {
  if (!parser_->is_header_done()) {
    // The parser takes neither empty lines before the request line nor a later HTTP/1.x.
    auto front = buffer_.data();
    RequestLineFix fix = fix_request_line(static_cast<char*>(front.data()), front.size());
    buffer_.consume(fix.drop);
    if (fix.unsupported_version) {
      unsupported_version_ = true;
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
awaitable<beast::error_code> Http1Conn<Stream>::read_header() {
  for (;;) {
    std::size_t want = beast::read_size(buffer_, 65536);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want),
                                                    asio::as_tuple(asio::use_awaitable));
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
    beast::error_code pec = parse_buffered();
    if (pec != http::error::need_more) co_return pec;
  }
}

template <class Stream>
void Http1Conn<Stream>::leave() {
  closed_ = true;
  watchdog_.stop();
  state_->remove_connection(id_);
}

template <class Stream>
void Http1Conn<Stream>::on_watchdog() {
  beast::error_code ec;
  socket().cancel(ec);
}

template <class Stream>
template <class Buffers>
awaitable<bool> Http1Conn<Stream>::send(Buffers buffers) {
  set_deadline(Clock::now() + state_->settings.send_timeout);
  auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
  set_deadline(kNoDeadline);
  co_return !ec;
}

template <class Stream>
awaitable<bool> Http1Conn<Stream>::write_response(const Request& req, Response& resp,
                                                  bool keep_alive) {
  const bool send_body = !bodyless_status(resp.status) && req.method != "HEAD";

  out_.clear();
  append_head(out_, resp, keep_alive);
  if (auto* s = std::get_if<std::string>(&resp.body)) {
    if (!send_body || s->size() <= kCoalesceBody) {
      if (send_body) out_ += *s;
      bool ok = co_await send(asio::buffer(out_));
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
  bool head_ok = co_await send(asio::buffer(out_));
  if (out_.capacity() > kKeepOutCapacity) std::string().swap(out_);
  if (!head_ok) co_return false;
  if (!send_body) co_return true;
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
awaitable<void> Http1Conn<Stream>::linger_close() {
  // Half-close first and read what the client still sends for a moment, so that closing with
  // unread bytes does not reset the connection and lose the answer on the client's side.
  beast::error_code ec;
  socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  set_deadline(Clock::now() + std::chrono::milliseconds(500));
  char sink[4096];
  std::size_t total = 0;
  while (total < kMaxDrain) {
    auto [rec, n] = co_await lowest().async_read_some(asio::buffer(sink),
                                                      asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
  set_deadline(kNoDeadline);
}

template <class Stream>
void Http1Conn<Stream>::watch_disconnect(std::stop_source stop) {
  // While the handler works, nothing reads the connection; a peer that closes meanwhile would go
  // unnoticed. So read on: an end of stream (or a TLS close) cancels the request, and bytes of a
  // pipelined next request simply wait in the buffer for the parser.
  if (watching_ || buffer_.size() > 0) return;
  watching_ = true;
  asio::co_spawn(executor_, watch_loop(std::move(stop)), asio::detached);
}

template <class Stream>
awaitable<void> Http1Conn<Stream>::watch_loop(std::stop_source stop) {
  auto self = this->shared_from_this();
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096),
                                                  asio::as_tuple(asio::use_awaitable));
  buffer_.commit(n);
  if (ec && ec != asio::error::operation_aborted) {
    peer_gone_ = true;
    stop.request_stop();
  }
  watching_ = false;
  watch_done_.cancel();
}

template <class Stream>
awaitable<void> Http1Conn<Stream>::stop_watch() {
  if (!watching_) co_return;
  lowest().cancel();
  while (watching_) {
    watch_done_.expires_at(asio::steady_timer::time_point::max());
    co_await watch_done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

template <class Stream>
awaitable<void> run_http1(std::shared_ptr<ServerState> state, Stream stream, std::string remote,
                          std::shared_ptr<FileSlots> files,
                          std::chrono::steady_clock::time_point header_deadline) {
  auto conn = std::make_shared<Http1Conn<Stream>>(std::move(state), std::move(stream),
                                                  std::move(remote), std::move(files));
  co_await conn->run(header_deadline);
}

}  // namespace

awaitable<void> serve_http1(std::shared_ptr<ServerState> state, PlainStream stream,
                            std::string remote, std::shared_ptr<FileSlots> files,
                            std::chrono::steady_clock::time_point header_deadline) {
  return run_http1(std::move(state), std::move(stream), std::move(remote), std::move(files),
                   header_deadline);
}

awaitable<void> serve_http1(std::shared_ptr<ServerState> state, TlsStream stream,
                            std::string remote, std::shared_ptr<FileSlots> files,
                            std::chrono::steady_clock::time_point header_deadline) {
  return run_http1(std::move(state), std::move(stream), std::move(remote), std::move(files),
                   header_deadline);
}

}  // namespace quilban::node::httpd::detail

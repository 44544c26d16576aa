// The accept loop, TLS with ALPN, the signal-driven graceful stop, and the bits every protocol
// layer shares (error log, in-flight count).
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/processors.h"
#include "node/internal/httpd/conn.h"
#include "node/internal/httpd/log_limiter.h"

namespace quilban::node::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::ip::tcp;

void log_line(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix, n);
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

namespace detail {

void ServerState::log(std::string_view line) const {
  if (settings.error_log) {
    settings.error_log(line);
  } else {
    log_line(line);
  }
}

std::uint64_t ServerState::add_connection(std::weak_ptr<Connection> c) {
  std::lock_guard lock(conns_mu);
  std::uint64_t id = ++next_conn_id;
  conns.emplace(id, std::move(c));
  return id;
}

void ServerState::remove_connection(std::uint64_t id) {
  {
    std::lock_guard lock(conns_mu);
    conns.erase(id);
  }
  conns_changed.notify_all();
}

void ServerState::request_finished() {
  if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1 && draining.load() && on_all_done) {
    on_all_done();
  }
}

}  // namespace detail

namespace {

std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(e);
  text = reason ? reason : "unknown TLS error";
  ERR_clear_error();
  return text;
}

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // Our preference order: HTTP/2 first, then HTTP/1.1.
  static constexpr std::array<std::string_view, 2> kOurs{"h2", "http/1.1"};
  for (auto proto : kOurs) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == proto) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

struct Server::Impl {
  Impl(Settings s, Handler root)
      : ioc(1),
        state(std::make_shared<detail::ServerState>()),
        strand(asio::make_strand(ioc)),
        shutdown_timer(strand) {
    unsigned n = thread_count(s);
    contexts.push_back(&ioc);
    for (unsigned i = 1; i < n; ++i) {
      own_contexts.push_back(std::make_unique<asio::io_context>(1));
      contexts.push_back(own_contexts.back().get());
    }
    state->settings = std::move(s);
    state->handler = std::move(root);
    handshake_errors = std::make_unique<detail::LogLimiter>(
        strand, state->settings.tls_error_log_interval, "TLS handshake errors",
        [st = state](std::string_view line) { st->log(line); });
  }

  // Coroutines still parked when the event loops go are destroyed with them; what they would
  // report by then must not reach the finished stop.
  ~Impl() { state->on_all_done = nullptr; }

  static unsigned thread_count(const Settings& s) {
    if (s.threads > 0) return s.threads;
    return common::usable_processors();
  }

  std::optional<std::string> run();
  std::optional<std::string> listen();
  std::optional<std::string> load_tls();
  awaitable<void> accept_loop(tcp::acceptor& acceptor);
  awaitable<void> handle_connection(tcp::socket sock, detail::Seat seat);
  void begin_shutdown();
  void finish(std::optional<std::string> result);
  void close_connections();

  // One event loop per thread, each run by its own thread only: a connection lives on one of
  // them from its accept to its end, so its reads, writes and handlers stay on one thread and no
  // completion is handed to another thread through a shared queue (a futex wake and a context
  // switch each time). `ioc` is the first of them and also holds the acceptors, the signals and
  // the stop. Work from outside (the store's thread, the hub) is posted to a connection's own
  // executor, as before. The other loops are declared first so that they outlive `ioc`: an
  // accept still pending there holds a socket that belongs to one of them.
  std::vector<std::unique_ptr<asio::io_context>> own_contexts;  // contexts[1..]
  asio::io_context ioc;
  std::vector<asio::io_context*> contexts;
  std::size_t next_context = 0;  // on strand (the accept loops)
  std::shared_ptr<detail::ServerState> state;
  asio::strand<asio::io_context::executor_type> strand;  // the stop's own work runs here
  asio::steady_timer shutdown_timer;
  // Anyone can make a handshake fail, so those lines are rate-limited.
  std::unique_ptr<detail::LogLimiter> handshake_errors;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unique_ptr<asio::ssl::context> tls;
  bool shutting_down = false;  // on strand

  std::mutex result_mu;
  bool result_set = false;
  std::promise<std::optional<std::string>> result;
};

std::optional<std::string> Server::Impl::listen() {
  const std::string& addr = state->settings.listen;
  std::string fail = "listen tcp " + addr + ": ";
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail + "address " + addr + ": missing port in address";
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail + "address " + addr + ": too many colons in address";
  }

  std::vector<tcp::endpoint> endpoints;
  bool port_numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  unsigned long port_num = 0;
  if (port_numeric) {
    if (port.size() > 5 || (port_num = std::stoul(port)) > 65535) {
      return fail + "address " + port + ": invalid port";
    }
  }
  boost::system::error_code ec;
  if (port_numeric && host.empty()) {
    // Every address: IPv6 with IPv4 mapped when the host has IPv6, plain IPv4 otherwise.
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(port_num));
  } else if (port_numeric && host == "localhost") {
    endpoints.emplace_back(asio::ip::make_address_v4("127.0.0.1"),
                           static_cast<unsigned short>(port_num));
  } else {
    auto a = port_numeric ? asio::ip::make_address(host, ec) : asio::ip::address();
    if (port_numeric && !ec) {
      endpoints.emplace_back(a, static_cast<unsigned short>(port_num));
    } else {
      // Only a real name goes to the resolver.
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                      tcp::resolver::passive | tcp::resolver::address_configured,
                                      ec);
      if (ec || results.empty()) return fail + lower_first(ec ? ec.message() : "no such host");
      endpoints.push_back(results.begin()->endpoint());
    }
  }

  for (const auto& ep : endpoints) {
    auto acc = std::make_unique<tcp::acceptor>(ioc);
    acc->open(ep.protocol(), ec);
    if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
      // No IPv6 on this host: all IPv4 addresses instead.
      tcp::endpoint v4(tcp::v4(), ep.port());
      ec.clear();
      acc->open(v4.protocol(), ec);
      if (ec) return fail + "socket: " + lower_first(ec.message());
      acc->set_option(asio::socket_base::reuse_address(true), ec);
      acc->bind(v4, ec);
    } else {
      if (ec) return fail + "socket: " + lower_first(ec.message());
      acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
      ec.clear();
      acc->bind(ep, ec);
    }
    if (ec) return fail + "bind: " + lower_first(ec.message());
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail + "listen: " + lower_first(ec.message());
    acceptors.push_back(std::move(acc));
  }
  return std::nullopt;
}

std::optional<std::string> Server::Impl::load_tls() {
  const auto& cert = state->settings.tls_cert_file;
  const auto& key = state->settings.tls_key_file;
  for (const auto* path : {&cert, &key}) {
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open " + *path + ": " + lower_first(std::strerror(errno));
    ::close(fd);
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 only with forward secrecy and AEAD ciphers: its CBC suites are open to padding-oracle
  // timing attacks (Lucky Thirteen). TLS 1.3 suites are all AEAD and stay as OpenSSL has them.
  if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1) return "tls: " + openssl_error_text();
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1) {
    return "tls: failed to load certificate " + cert + ": " + openssl_error_text();
  }
  if (SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return "tls: failed to load private key " + key + ": " + openssl_error_text();
  }
  if (SSL_CTX_check_private_key(c) != 1) return "tls: private key does not match public key";
  SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
  tls = std::move(ctx);
  return std::nullopt;
}

awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
  using std::chrono::milliseconds;
  // Accept failures (out of descriptors, mostly) are reported once per interval with a count,
  // not once each: a node at its limit would otherwise fill the log as fast as it retries.
  constexpr auto kReportEvery = std::chrono::seconds(10);
  milliseconds delay{0};
  std::uint64_t unreported = 0;
  auto last_report = std::chrono::steady_clock::time_point::min();
  for (;;) {
    // The loop's own executor is the connection's strand: one thread runs it, so its handlers
    // never run at once, and a strand object on top would only add a lock to every handler.
    auto conn_strand = contexts[next_context++ % contexts.size()]->get_executor();
    auto [ec, sock] = co_await acceptor.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || state->draining.load() || !acceptor.is_open()) {
        co_return;
      }
      // Wait a little, longer each time while it lasts, rather than spin on the error.
      delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
      ++unreported;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report >= kReportEvery) {
        std::string line = "http: Accept error: " + lower_first(ec.message());
        if (unreported > 1) {
          line += " (" + std::to_string(unreported) + " times since the last report)";
        }
        state->log(line + "; retrying in " + std::to_string(delay.count()) + "ms");
        last_report = now;
        unreported = 0;
      }
      asio::steady_timer t(acceptor.get_executor(), delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = milliseconds(0);
    boost::system::error_code rec;
    tcp::endpoint peer = sock.remote_endpoint(rec);
    // A client address at its share, or a server at its total, gets the connection closed
    // before anything is read or written on it: the newest connection is refused, so those
    // already open, with answers in flight, keep going.
    detail::Seat seat(state->budget, detail::address_key(rec ? asio::ip::address() : peer.address()));
    if (!seat) {
      boost::system::error_code cec;
      sock.close(cec);
      continue;
    }
    boost::system::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    sock.set_option(asio::socket_base::keep_alive(true), oec);
    asio::co_spawn(conn_strand, handle_connection(std::move(sock), std::move(seat)), asio::detached);
  }
}

awaitable<void> Server::Impl::handle_connection(tcp::socket sock, detail::Seat seat) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : endpoint_text(ep);
  auto st = state;
  const auto header_limit = st->settings.read_header_timeout;
  auto files = std::make_shared<detail::ConnectionFiles>(
      st->budget, detail::address_key(ec ? asio::ip::address() : ep.address()), detail::kFilesPerConnection,
      sock.get_executor());
  try {
    if (!tls) {
      beast::tcp_stream plain(std::move(sock));
      co_await detail::serve_http1(st, std::move(plain), std::move(remote), std::move(files),
                                   std::chrono::steady_clock::now() + header_limit);
      co_return;
    }
    detail::TlsStream s(std::move(sock), *tls);
    // The handshake waits on the socket itself, where the TCP stream's expiry does not reach: a
    // timer of its own closes the connection, as the expiry did. Its handler may still be queued
    // after the handshake, when the stream has moved on, so it touches the stream only while
    // `handshaking` holds.
    auto handshaking = std::make_shared<bool>(true);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer limit(s.get_executor(), header_limit);
    limit.async_wait([&s, handshaking, timed_out](const boost::system::error_code& tec) {
      if (tec || !*handshaking) return;
      *timed_out = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(s).socket().close(ignored);
    });
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                            asio::as_tuple(asio::use_awaitable));
    *handshaking = false;
    limit.cancel();
    if (*timed_out) hec = beast::error::timeout;
    if (hec) {
      std::string why = hec.message();
      if (hec == asio::error::eof || hec == asio::ssl::error::stream_truncated) why = "EOF";
      handshake_errors->line("http: TLS handshake error from " + remote + ": " + why);
      co_return;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") {
      co_await detail::serve_http2(st, std::move(s), std::move(remote), std::move(files));
    } else {
      co_await detail::serve_http1(st, std::move(s), std::move(remote), std::move(files),
                                   std::chrono::steady_clock::now() + header_limit);
    }
  } catch (const std::exception& e) {
    st->log("http: connection error from " + remote + ": " + e.what());
  }
}

void Server::Impl::finish(std::optional<std::string> r) {
  std::lock_guard lock(result_mu);
  if (result_set) return;
  result_set = true;
  result.set_value(std::move(r));
}

void Server::Impl::begin_shutdown() {
  asio::post(strand, [this] {
    if (shutting_down) return;
    shutting_down = true;
    state->on_all_done = [this] { finish(std::nullopt); };
    state->draining.store(true);
    for (auto& a : acceptors) {
      boost::system::error_code ec;
      a->close(ec);
    }
    std::vector<std::shared_ptr<detail::Connection>> live;
    {
      std::lock_guard lock(state->conns_mu);
      for (auto& [id, w] : state->conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) asio::post(c->executor(), [c] { c->drain(); });
    shutdown_timer.expires_after(state->settings.shutdown_timeout);
    shutdown_timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) finish(std::string(kShutdownDeadline));
    });
    if (state->in_flight.load() == 0) finish(std::nullopt);
  });
}

void Server::Impl::close_connections() {
  // Closed sockets end their reads and writes at once and cancelled requests end their handlers'
  // waits, so this is short; a handler that ignores its cancellation is not waited for long.
  constexpr auto kCloseWait = std::chrono::seconds(2);
  std::vector<std::shared_ptr<detail::Connection>> live;
  {
    std::lock_guard lock(state->conns_mu);
    for (auto& [id, w] : state->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) asio::post(c->executor(), [c] { c->close_now(); });
  live.clear();
  std::unique_lock lock(state->conns_mu);
  state->conns_changed.wait_for(lock, kCloseWait, [&] {
    return std::all_of(state->conns.begin(), state->conns.end(),
                       [](const auto& e) { return e.second.expired(); });
  });
}

std::optional<std::string> Server::Impl::run() {
  // Subscribe before anything is announced, so that a signal sent right after the start line is
  // never left to its default action.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> on_sig;
  bool got_signal = false;
  on_sig = [&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (!got_signal) {
      got_signal = true;
      if (state->settings.on_signal) state->settings.on_signal(sig == SIGINT ? "interrupt" : "terminated");
      begin_shutdown();
    }
    // Later signals change nothing, but stay caught so they cannot end the process.
    signals.async_wait(on_sig);
  };
  signals.async_wait(on_sig);
  // A caller may have blocked the two signals (to sigwait for them itself); the threads started
  // below inherit this thread's mask, and at least they must be able to take them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  if (state->settings.on_listening) state->settings.on_listening();
  const bool has_cert = !state->settings.tls_cert_file.empty();
  const bool has_key = !state->settings.tls_key_file.empty();
  if (has_cert != has_key) return std::string(kBothTlsFilesRequired);
  if (auto err = listen()) return err;
  std::uint64_t open_files = state->settings.max_open_files;
  if (open_files == 0) {
    rlimit rl{};
    open_files = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1024;
  }
  state->budget = std::make_shared<detail::AddressBudget>(detail::DescriptorLimits::for_open_files(open_files));
  if (has_cert) {
    if (auto err = load_tls()) return err;
  }
  for (auto& a : acceptors) asio::co_spawn(strand, accept_loop(*a), asio::detached);
  if (state->settings.on_serving) {
    std::vector<unsigned short> ports;
    for (auto& a : acceptors) {
      boost::system::error_code ec;
      ports.push_back(a->local_endpoint(ec).port());
    }
    state->settings.on_serving(ports);
  }

  auto fut = result.get_future();
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto* c : contexts) keep.push_back(asio::make_work_guard(*c));
  for (auto* c : contexts) {
    threads.emplace_back([this, c] {
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          state->log(std::string("http: unexpected error: ") + e.what());
        }
      }
    });
  }
  std::optional<std::string> r = fut.get();
  close_connections();
  for (auto* c : contexts) c->stop();
  for (auto& t : threads) t.join();
  handshake_errors->flush();
  return r;
}

Server::Server(Settings settings, Handler root) : impl_(std::make_unique<Impl>(std::move(settings), std::move(root))) {
  // The node must not depend on the host's OpenSSL configuration file.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

Server::~Server() = default;

std::optional<std::string> Server::run() { return impl_->run(); }

void Server::shutdown() { impl_->begin_shutdown(); }

asio::io_context& Server::io_context() { return impl_->ioc; }

}  // namespace quilban::node::httpd

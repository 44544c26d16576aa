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

void logLine(std::string_view line) {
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
    if (settings.errorLog) {
        settings.errorLog(line);
    } else {
        logLine(line);
    }
}

std::uint64_t ServerState::addConnection(std::weak_ptr<Connection> c) {
    std::lock_guard lock(connsMu);
    std::uint64_t id = ++nextConnID;
    conns.emplace(id, std::move(c));
    return id;
}

void ServerState::removeConnection(std::uint64_t id) {
    {
        std::lock_guard lock(connsMu);
        conns.erase(id);
    }
    connsChanged.notify_all();
}

void ServerState::requestFinished() {
    if (inFlight.fetch_sub(1, std::memory_order_acq_rel) == 1 && draining.load() && onAllDone) { onAllDone(); }
}

}  // namespace detail

namespace {

std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string endpointText(const tcp::endpoint& ep) {
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) { a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()); }
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

std::string opensslErrorText() {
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

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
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
          shutdownTimer(strand) {
        unsigned n = threadCount(s);
        contexts.push_back(&ioc);
        for (unsigned i = 1; i < n; ++i) {
            ownContexts.push_back(std::make_unique<asio::io_context>(1));
            contexts.push_back(ownContexts.back().get());
        }
        state->settings = std::move(s);
        state->handler = std::move(root);
        handshakeErrors =
            std::make_unique<detail::LogLimiter>(strand, state->settings.tlsErrorLogInterval, "TLS handshake errors",
                                                 [st = state](std::string_view line) { st->log(line); });
    }

    // Coroutines still parked when the event loops go are destroyed with them; what they would
    // report by then must not reach the finished stop.
    ~Impl() { state->onAllDone = nullptr; }

    static unsigned threadCount(const Settings& s) {
        if (s.threads > 0) return s.threads;
        return common::usable_processors();
    }

    std::optional<std::string> run();
    std::optional<std::string> listen();
    std::optional<std::string> loadTLS();
    awaitable<void> acceptLoop(tcp::acceptor& acceptor);
    awaitable<void> handleConnection(tcp::socket sock, detail::Seat seat);
    void beginShutdown();
    void finish(std::optional<std::string> result);
    void closeConnections();

    // One event loop per thread, each run by its own thread only: a connection lives on one of
    // them from its accept to its end, so its reads, writes and handlers stay on one thread and no
    // completion is handed to another thread through a shared queue (a futex wake and a context
    // switch each time). `ioc` is the first of them and also holds the acceptors, the signals and
    // the stop. Work from outside (the store's thread, the hub) is posted to a connection's own
    // executor, as before. The other loops are declared first so that they outlive `ioc`: an
    // accept still pending there holds a socket that belongs to one of them.
    std::vector<std::unique_ptr<asio::io_context>> ownContexts;  // contexts[1..]
    asio::io_context ioc;
    std::vector<asio::io_context*> contexts;
    std::size_t nextContext = 0;  // on strand (the accept loops)
    std::shared_ptr<detail::ServerState> state;
    asio::strand<asio::io_context::executor_type> strand;  // the stop's own work runs here
    asio::steady_timer shutdownTimer;
    // Anyone can make a handshake fail, so those lines are rate-limited.
    std::unique_ptr<detail::LogLimiter> handshakeErrors;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::unique_ptr<asio::ssl::context> tls;
    bool shuttingDown = false;  // on strand

    std::mutex resultMu;
    bool resultSet = false;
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
    bool portNumeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    unsigned long portNum = 0;
    if (portNumeric) {
        if (port.size() > 5 || (portNum = std::stoul(port)) > 65535) {
            return fail + "address " + port + ": invalid port";
        }
    }
    boost::system::error_code ec;
    if (portNumeric && host.empty()) {
        // Every address: IPv6 with IPv4 mapped when the host has IPv6, plain IPv4 otherwise.
        endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(portNum));
    } else if (portNumeric && host == "localhost") {
        endpoints.emplace_back(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(portNum));
    } else {
        auto a = portNumeric ? asio::ip::make_address(host, ec) : asio::ip::address();
        if (portNumeric && !ec) {
            endpoints.emplace_back(a, static_cast<unsigned short>(portNum));
        } else {
            // Only a real name goes to the resolver.
            tcp::resolver resolver(ioc);
            auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                            tcp::resolver::passive | tcp::resolver::address_configured, ec);
            if (ec || results.empty()) return fail + lowerFirst(ec ? ec.message() : "no such host");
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
            if (ec) return fail + "socket: " + lowerFirst(ec.message());
            acc->set_option(asio::socket_base::reuse_address(true), ec);
            acc->bind(v4, ec);
        } else {
            if (ec) return fail + "socket: " + lowerFirst(ec.message());
            acc->set_option(asio::socket_base::reuse_address(true), ec);
            if (ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
            ec.clear();
            acc->bind(ep, ec);
        }
        if (ec) return fail + "bind: " + lowerFirst(ec.message());
        acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail + "listen: " + lowerFirst(ec.message());
        acceptors.push_back(std::move(acc));
    }
    return std::nullopt;
}

std::optional<std::string> Server::Impl::loadTLS() {
    const auto& cert = state->settings.tlsCertFile;
    const auto& key = state->settings.tlsKeyFile;
    for (const auto* path : {&cert, &key}) {
        int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "open " + *path + ": " + lowerFirst(std::strerror(errno));
        ::close(fd);
    }
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // TLS 1.2 only with forward secrecy and AEAD ciphers: its CBC suites are open to padding-oracle
    // timing attacks (Lucky Thirteen). TLS 1.3 suites are all AEAD and stay as OpenSSL has them.
    if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1) return "tls: " + opensslErrorText();
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1) {
        return "tls: failed to load certificate " + cert + ": " + opensslErrorText();
    }
    if (SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        return "tls: failed to load private key " + key + ": " + opensslErrorText();
    }
    if (SSL_CTX_check_private_key(c) != 1) return "tls: private key does not match public key";
    SSL_CTX_set_alpn_select_cb(c, selectALPN, nullptr);
    tls = std::move(ctx);
    return std::nullopt;
}

awaitable<void> Server::Impl::acceptLoop(tcp::acceptor& acceptor) {
    using std::chrono::milliseconds;
    // Accept failures (out of descriptors, mostly) are reported once per interval with a count,
    // not once each: a node at its limit would otherwise fill the log as fast as it retries.
    constexpr auto kReportEvery = std::chrono::seconds(10);
    milliseconds delay{0};
    std::uint64_t unreported = 0;
    auto lastReport = std::chrono::steady_clock::time_point::min();
    for (;;) {
        // The loop's own executor is the connection's strand: one thread runs it, so its handlers
        // never run at once, and a strand object on top would only add a lock to every handler.
        auto connStrand = contexts[nextContext++ % contexts.size()]->get_executor();
        auto [ec, sock] = co_await acceptor.async_accept(connStrand, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || state->draining.load() || !acceptor.is_open()) { co_return; }
            // Wait a little, longer each time while it lasts, rather than spin on the error.
            delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
            ++unreported;
            const auto now = std::chrono::steady_clock::now();
            if (now - lastReport >= kReportEvery) {
                std::string line = "http: Accept error: " + lowerFirst(ec.message());
                if (unreported > 1) { line += " (" + std::to_string(unreported) + " times since the last report)"; }
                state->log(line + "; retrying in " + std::to_string(delay.count()) + "ms");
                lastReport = now;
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
        detail::Seat seat(state->budget, detail::addressKey(rec ? asio::ip::address() : peer.address()));
        if (!seat) {
            boost::system::error_code cec;
            sock.close(cec);
            continue;
        }
        boost::system::error_code oec;
        sock.set_option(tcp::no_delay(true), oec);
        sock.set_option(asio::socket_base::keep_alive(true), oec);
        asio::co_spawn(connStrand, handleConnection(std::move(sock), std::move(seat)), asio::detached);
    }
}

awaitable<void> Server::Impl::handleConnection(tcp::socket sock, detail::Seat seat) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    std::string remote = ec ? std::string("unknown") : endpointText(ep);
    auto st = state;
    const auto headerLimit = st->settings.readHeaderTimeout;
    auto files = std::make_shared<detail::ConnectionFiles>(st->budget,
                                                           detail::addressKey(ec ? asio::ip::address() : ep.address()),
                                                           detail::kFilesPerConnection, sock.get_executor());
    try {
        if (!tls) {
            beast::tcp_stream plain(std::move(sock));
            detail::startHTTP1(st, std::move(plain), std::move(remote), std::move(files), std::move(seat),
                               std::chrono::steady_clock::now() + headerLimit);
            co_return;
        }
        detail::TlsStream s(std::move(sock), *tls);
        // The handshake waits on the socket itself, where the TCP stream's expiry does not reach: a
        // timer of its own closes the connection, as the expiry did. Its handler may still be queued
        // after the handshake, when the stream has moved on, so it touches the stream only while
        // `handshaking` holds.
        auto handshaking = std::make_shared<bool>(true);
        auto timedOut = std::make_shared<bool>(false);
        asio::steady_timer limit(s.get_executor(), headerLimit);
        limit.async_wait([&s, handshaking, timedOut](const boost::system::error_code& tec) {
            if (tec || !*handshaking) return;
            *timedOut = true;
            boost::system::error_code ignored;
            beast::get_lowest_layer(s).socket().close(ignored);
        });
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        *handshaking = false;
        limit.cancel();
        if (*timedOut) hec = beast::error::timeout;
        if (hec) {
            std::string why = hec.message();
            if (hec == asio::error::eof || hec == asio::ssl::error::stream_truncated) why = "EOF";
            handshakeErrors->line("http: TLS handshake error from " + remote + ": " + why);
            co_return;
        }
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
        if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") {
            co_await detail::serveHTTP2(st, std::move(s), std::move(remote), std::move(files));
        } else {
            // This coroutine ends here: the connection runs on without its frame.
            detail::startHTTP1(st, std::move(s), std::move(remote), std::move(files), std::move(seat),
                               std::chrono::steady_clock::now() + headerLimit);
        }
    } catch (const std::exception& e) { st->log("http: connection error from " + remote + ": " + e.what()); }
}

void Server::Impl::finish(std::optional<std::string> r) {
    std::lock_guard lock(resultMu);
    if (resultSet) return;
    resultSet = true;
    result.set_value(std::move(r));
}

void Server::Impl::beginShutdown() {
    asio::post(strand, [this] {
        if (shuttingDown) return;
        shuttingDown = true;
        state->onAllDone = [this] { finish(std::nullopt); };
        state->draining.store(true);
        for (auto& a : acceptors) {
            boost::system::error_code ec;
            a->close(ec);
        }
        std::vector<std::shared_ptr<detail::Connection>> live;
        {
            std::lock_guard lock(state->connsMu);
            for (auto& [id, w] : state->conns) {
                if (auto c = w.lock()) live.push_back(std::move(c));
            }
        }
        for (auto& c : live) asio::post(c->executor(), [c] { c->drain(); });
        shutdownTimer.expires_after(state->settings.shutdownTimeout);
        shutdownTimer.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) finish(std::string(kShutdownDeadline));
        });
        if (state->inFlight.load() == 0) finish(std::nullopt);
    });
}

void Server::Impl::closeConnections() {
    // Closed sockets end their reads and writes at once and cancelled requests end their handlers'
    // waits, so this is short; a handler that ignores its cancellation is not waited for long.
    constexpr auto kCloseWait = std::chrono::seconds(2);
    std::vector<std::shared_ptr<detail::Connection>> live;
    {
        std::lock_guard lock(state->connsMu);
        for (auto& [id, w] : state->conns) {
            if (auto c = w.lock()) live.push_back(std::move(c));
        }
    }
    for (auto& c : live) asio::post(c->executor(), [c] { c->closeNow(); });
    live.clear();
    std::unique_lock lock(state->connsMu);
    state->connsChanged.wait_for(lock, kCloseWait, [&] {
        return std::all_of(state->conns.begin(), state->conns.end(), [](const auto& e) { return e.second.expired(); });
    });
}

std::optional<std::string> Server::Impl::run() {
    // Subscribe before anything is announced, so that a signal sent right after the start line is
    // never left to its default action.
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    std::function<void(const boost::system::error_code&, int)> onSig;
    bool gotSignal = false;
    onSig = [&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        if (!gotSignal) {
            gotSignal = true;
            if (state->settings.onSignal) state->settings.onSignal(sig == SIGINT ? "interrupt" : "terminated");
            beginShutdown();
        }
        // Later signals change nothing, but stay caught so they cannot end the process.
        signals.async_wait(onSig);
    };
    signals.async_wait(onSig);
    // A caller may have blocked the two signals (to sigwait for them itself); the threads started
    // below inherit this thread's mask, and at least they must be able to take them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    if (state->settings.onListening) state->settings.onListening();
    const bool hasCert = !state->settings.tlsCertFile.empty();
    const bool has_key = !state->settings.tlsKeyFile.empty();
    if (hasCert != has_key) return std::string(kBothTlsFilesRequired);
    if (auto err = listen()) return err;
    std::uint64_t openFiles = state->settings.maxOpenFiles;
    if (openFiles == 0) {
        rlimit rl{};
        openFiles = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1024;
    }
    state->budget = std::make_shared<detail::AddressBudget>(detail::DescriptorLimits::forOpenFiles(openFiles));
    if (hasCert) {
        if (auto err = loadTLS()) return err;
    }
    for (auto& a : acceptors) asio::co_spawn(strand, acceptLoop(*a), asio::detached);
    if (state->settings.onServing) {
        std::vector<unsigned short> ports;
        for (auto& a : acceptors) {
            boost::system::error_code ec;
            ports.push_back(a->local_endpoint(ec).port());
        }
        state->settings.onServing(ports);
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
                } catch (const std::exception& e) { state->log(std::string("http: unexpected error: ") + e.what()); }
            }
        });
    }
    std::optional<std::string> r = fut.get();
    closeConnections();
    for (auto* c : contexts) c->stop();
    for (auto& t : threads) t.join();
    handshakeErrors->flush();
    return r;
}

Server::Server(Settings settings, Handler root) : impl_(std::make_unique<Impl>(std::move(settings), std::move(root))) {
    // The node must not depend on the host's OpenSSL configuration file.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

Server::~Server() = default;

std::optional<std::string> Server::run() { return impl_->run(); }

void Server::shutdown() { impl_->beginShutdown(); }

asio::io_context& Server::io_context() { return impl_->ioc; }

}  // namespace quilban::node::httpd

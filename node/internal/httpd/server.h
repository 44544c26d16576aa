// The node's HTTP listener: HTTP/1.1 and, over TLS, HTTP/2 (ALPN "h2"), serving one root
// handler until SIGINT or SIGTERM.
//
// Use from `serve`:
//     httpd::Settings s;
//     s.listen = cfg.Listen; s.tlsCertFile = cfg.TLSCertFile; s.tlsKeyFile = cfg.TLSKeyFile;
//     s.onListening = [&] { log("QUILBAN self-host node 0.1.0 listening on " + cfg.Listen); };
//     s.onSignal = [&](std::string_view name) { log("shutting down after " + name); };
//     httpd::Server srv(std::move(s), api.Handler());
//     std::optional<std::string> err = srv.run();   // blocks; nullopt after a clean stop
//
// `run` takes SIGINT and SIGTERM itself (it unblocks them in the calling thread and the threads
// it starts): the first one calls onSignal and starts the graceful stop (stop accepting, close
// idle connections, wait up to 10 s for requests in flight); later ones change nothing.
// `run` logs through onListening first and only then checks the TLS settings, so the start
// line comes before the "both ... are required" failure. Objects the handler uses (store, hub)
// must outlive the Server: coroutines still parked on its io_context (open WebSockets) are
// destroyed with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "node/internal/httpd/http.h"

namespace quilban::node::httpd {

struct Settings {
    std::string listen = ":7443";  // host:port; an empty host listens on every address
    std::string tlsCertFile;       // both set: HTTPS; neither: plain HTTP; one: error
    std::string tlsKeyFile;

    std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(8)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(75)};
    std::size_t maxHeaderBytes = 32768;
    std::chrono::milliseconds shutdownTimeout{std::chrono::seconds(10)};
    // A request body that brings no new byte for this long ends its request (and, over HTTP/1.1,
    // its connection); an answer that the client takes no byte of for this long is given up
    // (over HTTP/2 its stream is reset, over HTTP/1.1 the connection closed).
    std::chrono::milliseconds bodyReadTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds sendTimeout{std::chrono::seconds(30)};
    // Descriptors the clients may hold in all and per address are sized from this (see
    // limits.h); 0: the process's soft open-file limit when run() starts.
    std::uint64_t maxOpenFiles = 0;
    unsigned threads = 0;  // 0: one per processor the process may run on
    // At most one line per this interval tells of failed TLS handshakes; the others are counted.
    std::chrono::milliseconds tlsErrorLogInterval{std::chrono::seconds(60)};

    // Called once, before the TLS settings are checked.
    std::function<void()> onListening;
    // Called once the listening sockets accept connections, with their local ports (useful with
    // port 0).
    std::function<void(const std::vector<unsigned short>& ports)> onServing;
    // Called on the first SIGINT ("interrupt") or SIGTERM ("terminated").
    std::function<void(std::string_view signalName)> onSignal;
    // One line of the server's own error log (failed handshakes, broken requests), without the
    // time prefix. Default: written to stderr behind the local date and time.
    std::function<void(std::string_view line)> errorLog;
};

// The text of a failed start or a shutdown past its time limit.
inline constexpr std::string_view kBothTlsFilesRequired =
    "both QUILBAN_NODE_TLS_CERT and QUILBAN_NODE_TLS_KEY are required";
inline constexpr std::string_view kShutdownDeadline = "context deadline exceeded";

class Server {
public:
    Server(Settings settings, Handler root);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens and serves until a stop signal and the graceful stop that follows, or a failure.
    // nullopt: clean stop. Otherwise the error text.
    std::optional<std::string> run();

    // Starts the same graceful stop as a signal would, from any thread (for tests and tools).
    void shutdown();

    // The executor handlers and upgraded connections run on.
    boost::asio::io_context& io_context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes "YYYY/MM/DD HH:MM:SS " (local time) and the line to stderr, in one write.
void logLine(std::string_view line);

}  // namespace quilban::node::httpd

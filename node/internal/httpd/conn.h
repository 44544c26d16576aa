// What the listener shares with the protocol layers: the settings, the root handler, the count of
// requests in flight and the set of open connections for the graceful stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "node/internal/httpd/http.h"
#include "node/internal/httpd/limits.h"
#include "node/internal/httpd/server.h"

namespace quilban::node::httpd::detail {

// One open connection as the graceful stop sees it.
class Connection {
public:
    virtual ~Connection() = default;
    // Runs on the connection's own executor: close when idle, otherwise after the answers in
    // progress.
    virtual void drain() = 0;
    // Runs on the connection's own executor, once the stop is over: ends every wait at once (the
    // request in progress is cancelled, the socket closed), so the connection's coroutines run to
    // their end rather than being left for the event loop's destruction.
    virtual void closeNow() = 0;
    virtual boost::asio::any_io_executor executor() = 0;
};

struct ServerState {
    Settings settings;
    Handler handler;
    // Sockets and open files of the clients, per address and in all; set before serving starts.
    std::shared_ptr<AddressBudget> budget;

    std::atomic<bool> draining{false};
    std::atomic<std::int64_t> inFlight{0};
    // Called (from any thread) when the stop is under way and the last request in flight ended.
    std::function<void()> onAllDone;

    std::mutex connsMu;                    // guards conns and nextConnID
    std::condition_variable connsChanged;  // a connection left conns
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> conns;
    std::uint64_t nextConnID = 0;

    void log(std::string_view line) const;

    std::uint64_t addConnection(std::weak_ptr<Connection> c);
    void removeConnection(std::uint64_t id);

    void requestStarted() { inFlight.fetch_add(1, std::memory_order_relaxed); }
    void requestFinished();
};

// Marks one request in flight for as long as it lives (or until release()).
class InFlight {
public:
    explicit InFlight(ServerState& s) : s_(&s) { s.requestStarted(); }
    ~InFlight() { release(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    void release() {
        if (s_) s_->requestFinished();
        s_ = nullptr;
    }

private:
    ServerState* s_;
};

using PlainStream = boost::beast::tcp_stream;

// How many files one connection's requests may hold open at once; more wait for their turn.
inline constexpr std::size_t kFilesPerConnection = 8;

// Starts HTTP/1.1 on an accepted connection (TLS already handshaken for TlsStream) and returns:
// the connection then runs on its own pending work until it ends, or until an upgrade hands it
// over and the upgraded socket runs on by itself. No coroutine of the caller's waits on it, so an
// idle keep-alive connection holds no coroutine frames. `headerDeadline` bounds the first
// request's header (counted from the accept). Every request takes its file permits from `files`;
// `seat` is the connection's own descriptor, held until the connection (upgraded or not) ends.
// An unexpected failure of the connection is logged as the connection's error.
void startHTTP1(std::shared_ptr<ServerState> state, PlainStream stream, std::string remote,
                std::shared_ptr<FileSlots> files, Seat seat, std::chrono::steady_clock::time_point headerDeadline);
void startHTTP1(std::shared_ptr<ServerState> state, TlsStream stream, std::string remote,
                std::shared_ptr<FileSlots> files, Seat seat, std::chrono::steady_clock::time_point headerDeadline);

// Runs HTTP/2 on a TLS connection whose ALPN chose "h2".
boost::asio::awaitable<void> serveHTTP2(std::shared_ptr<ServerState> state, TlsStream stream, std::string remote,
                                        std::shared_ptr<FileSlots> files);

}  // namespace quilban::node::httpd::detail

// The node's request/response model. Handlers see only these types; whether a request came
// over HTTP/1.1 or HTTP/2, with or without TLS, is the listener's business.
//
// Handler shape (one style throughout):
//     boost::asio::awaitable<Response> handler(Request& req);
// A handler runs on its connection's strand. It may await anything (the store, timers); while it
// waits, other connections and other HTTP/2 streams of the same connection go on.
//
// Request bodies are streamed: `co_await req.read_some(buf)` gives the next bytes, 0 at the end.
// Over HTTP/2 the flow-control window is reopened only as the handler consumes, so a slow reader
// slows the client instead of filling memory. `readAll(limit)` collects a whole small body.
//
// Response bodies are a string or a FileBody (an open fd plus the pieces to send: byte ranges
// of the file and literal strings between them, for multipart/byteranges). The listener sends
// a FileBody in chunks straight from the file and computes Content-Length for both kinds. HEAD
// answers keep every header, Content-Length included, and drop the body.
//
// WebSocket hand-off (HTTP/1.1 only): a handler answers with `Response::upgrade(fn)`. The
// listener then stops treating the connection as HTTP, calls `fn(UpgradedStream)`, moving the TCP
// or TLS stream, the bytes it had already read past the request, the parsed request (for
// websocket::stream::async_accept) and the header fields of the upgrade answer into it, and
// starts the coroutine fn gives back on the connection's strand, on its own: the HTTP/1.1 side
// is done with the connection at once. fn writes the 101 itself. When fn's coroutine returns, the
// connection is done. An upgraded connection no longer counts as a request in flight, so the
// graceful stop does not wait for it. Over HTTP/2 an upgrade answer becomes a plain 400
// (WebSocket over HTTP/2 is not offered).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "node/internal/httpd/tls_stream.h"

namespace quilban::node::httpd {

// Header fields with case-insensitive names, in the order they were added.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // First value of `name`, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    // Value of `name`, or "" when absent.
    std::string_view value(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every value of `name` with this one.
    void set(std::string_view name, std::string_view value);
    // Adds one more value of `name` (for repeatable fields).
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void reserve(std::size_t n) { fields_.reserve(n); }

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// %XX escapes decoded (and "+" as a blank when asked); nullopt on a broken escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// Errors of the request body reader.
enum class BodyError {
    too_large = 1,  // the body goes past the limit set for it
    aborted,        // the peer went away or reset the stream before the body ended
};
const std::error_category& bodyErrorCategory();
std::error_code make_error_code(BodyError e);

// Room for one more open file (a blob being sent or written) on behalf of a request: while it
// lives, the file's descriptor counts against the request's connection and its client address.
using FilePermit = std::shared_ptr<const void>;

// Where a request takes its file permits from. Implemented by the listener, one per connection.
class FileSlots {
public:
    virtual ~FileSlots() = default;
    // With `queue`, waits while the connection already holds its share of open files; nullptr when
    // the client's address or the server has no room left, or once `stop` is requested.
    virtual boost::asio::awaitable<FilePermit> acquire(std::stop_token stop, bool queue) = 0;
};

// What a protocol layer gives the request to read its body from. Implemented by the listener.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Next bytes of the body into `buf`; 0 at the end of the body. Sets `ec` on a failure.
    virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, std::error_code& ec) = 0;
};

class Request {
public:
    std::string method;    // as sent, e.g. "GET"
    std::string target;    // request target as sent: path and query, still escaped
    std::string path;      // path part of the target, still escaped
    std::string rawQuery;  // text after the first "?", without it; "" when none
    Headers headers;
    std::string remoteAddress;  // "ip:port" of the peer ("[v6]:port" for IPv6)
    bool tls = false;
    int httpVersion = 11;  // 11 for HTTP/1.1, 20 for HTTP/2

    // Values of the route pattern's {name} segments, percent-decoded; "" when absent.
    std::string_view pathValue(std::string_view name) const;
    std::map<std::string, std::string, std::less<>> pathValues;

    // First value of `key` in the query string, form-decoded; nullopt when absent.
    std::optional<std::string> queryValue(std::string_view key) const;

    // Requested once the peer is gone (connection closed or stream reset) or the server gives up
    // on the request. Pass it to anything that may wait for long.
    std::stop_token stopToken() const {
        wantStop();
        return source().get_token();
    }
    bool cancelled() const {
        wantStop();
        return stop_.stop_requested();
    }

    // Reading past `limit` bytes of body fails with BodyError::too_large (the first `limit` bytes
    // are still delivered). Without a call there is no limit.
    void setBodyLimit(std::uint64_t limit) { bodyLimit_ = limit; }

    // Next bytes of the body; 0 at its end. On failure sets `ec` and gives 0.
    boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, std::error_code& ec);
    // The whole body when it is at most `limit` bytes; BodyError::too_large when it has one more.
    boost::asio::awaitable<std::string> readAll(std::size_t limit, std::error_code& ec);

    // A permit to open one file for this request (see FilePermit); nullptr means there is no room
    // for it now, and the request should be refused. An answer queues behind the connection's
    // other open files (queue true); a request whose body is on its way must not wait (queue
    // false): over HTTP/2 its unread body would hold the connection's window the others need.
    // Without file slots (a handler called on its own) every request gets one.
    boost::asio::awaitable<FilePermit> filePermit(bool queue = true);

    // For the listener.
    void setBodySource(std::shared_ptr<BodySource> src) { body_ = std::move(src); }
    void setFileSlots(std::shared_ptr<FileSlots> slots) { files_ = std::move(slots); }
    void cancel() { source().request_stop(); }
    std::stop_source stopSource() const { return source(); }
    // Watching for the peer to go away costs work per request, so it begins only when the
    // handler first asks for the stop token: `fn` runs then, once.
    void onStopWanted(std::function<void()> fn) { stopWanted_ = std::move(fn); }
    std::uint64_t bodyBytesRead() const { return bodyRead_; }

private:
    std::shared_ptr<BodySource> body_;
    std::shared_ptr<FileSlots> files_;
    std::uint64_t bodyLimit_ = UINT64_MAX;
    std::uint64_t bodyRead_ = 0;
    void wantStop() const {
        if (stopWanted_) {
            auto fn = std::move(stopWanted_);
            stopWanted_ = nullptr;
            fn();
        }
    }

    // The stop state is made on first use: most requests never ask for it, and making it costs an
    // allocation. (Everything here runs on the request's strand.)
    const std::stop_source& source() const {
        if (!stop_.stop_possible()) stop_ = std::stop_source();
        return stop_;
    }
    mutable std::stop_source stop_{std::nostopstate};
    mutable std::function<void()> stopWanted_;
};

// An open file, closed when the last FileBody holding it goes.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A body sent from a file: the pieces in order, each a range of the file or literal bytes
// (multipart/byteranges boundaries and part headers).
struct FileBody {
    std::shared_ptr<FileHandle> file;
    std::vector<std::variant<FileRange, std::string>> pieces;
    FilePermit permit;  // given back when the body is done with

    std::uint64_t size() const;
};

// Everything the WebSocket side needs to take over an HTTP/1.1 connection.
struct UpgradedStream {
    using Plain = boost::beast::tcp_stream;
    using Tls = detail::TlsStream;
    std::variant<Plain, Tls> stream;
    boost::beast::flat_buffer buffer;  // bytes already read after the request header
    boost::beast::http::request<boost::beast::http::empty_body> request;
    Headers answer;  // the fields the handler and its wrappers set on the upgrade answer
};
using UpgradeHandler = std::function<boost::asio::awaitable<void>(UpgradedStream)>;

class Response {
public:
    int status = 200;
    Headers headers;
    std::variant<std::string, FileBody> body;
    UpgradeHandler upgradeHandler;  // set only by upgrade()

    Response() = default;
    explicit Response(int st) : status(st) {}
    // A plain-text answer ("text/plain; charset=utf-8").
    static Response text(int status, std::string body);
    static Response upgrade(UpgradeHandler fn);

    bool isUpgrade() const { return static_cast<bool>(upgradeHandler); }
    std::uint64_t bodySize() const;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Standard reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view statusText(int status);

}  // namespace quilban::node::httpd

template <>
struct std::is_error_code_enum<quilban::node::httpd::BodyError> : std::true_type {};

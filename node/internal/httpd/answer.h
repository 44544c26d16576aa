// What an answer is on either protocol, apart from how it is framed: which of the handler's
// header fields go out and which the connection adds, the statuses without a body, the handler's
// exception boundary, the connection's own refusals, and the walk through a body sent from a
// file. HTTP/1.1 writes the fields as text lines and HTTP/2 as an nghttp2 header list; both take
// them from here.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "node/internal/httpd/conn.h"
#include "node/internal/httpd/http.h"

namespace quilban::node::httpd::detail {

enum class Protocol { http1, http2 };

// Statuses whose answers carry neither a body nor Content-Length: 1xx, 204 and 304.
constexpr bool bodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// True for a field of the handler's answer that is not sent. Content-Length, Transfer-Encoding
// and Connection are the connection's own on both protocols; HTTP/2 also has no place for the
// other fields that concern one connection only (Keep-Alive, Upgrade, Proxy-Connection).
bool droppedField(std::string_view name, Protocol p);

// "Date" value for now (RFC 9110 IMF-fixdate), cached per second.
std::string_view httpDate();

// Calls `emit(name, value)` for each header field of the answer, in the order they go out: the
// handler's fields that are kept, Date when the handler set none, and Content-Length unless the
// status has no body. Values are as the handler gave them, not yet made safe to send; the status
// and HTTP/1.1's own "Connection: close" are not among the fields. Allocates nothing.
template <class Emit>
void forEachAnswerField(const Response& resp, Protocol p, Emit&& emit) {
    bool hasDate = false;
    for (const auto& [k, v] : resp.headers.fields()) {
        if (droppedField(k, p)) continue;
        if (iequals(k, "Date")) hasDate = true;
        emit(std::string_view(k), std::string_view(v));
    }
    if (!hasDate) emit(std::string_view("Date"), httpDate());
    if (!bodylessStatus(resp.status)) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, resp.bodySize());
        emit(std::string_view("Content-Length"), std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
}

// A header value made safe to send: CR and LF become blanks, NUL is dropped.
std::string sanitizeHeaderValue(std::string_view v);
// The same, appended to `out`.
void appendHeaderValue(std::string& out, std::string_view v);

// Runs the root handler on `req`. An exception from it becomes the 500 answer, logged as
// "<proto>: panic serving <remote>: <what>" unless the request had been cancelled (its peer went
// away), whose failure is expected.
boost::asio::awaitable<Response> callHandler(const ServerState& state, Request& req, std::string_view proto,
                                             std::string_view remote);

// Logs a failure that escaped the handling of a request from `remote`, in the form above.
void logPanic(const ServerState& state, std::string_view proto, std::string_view remote, const std::exception& e);

// The answer to a handler that threw: 500 with the node's error body.
Response internalErrorResponse();

// The plain-text answer ("<status> <reason>") with which the connection refuses a request it
// does not pass to the handler: 400 for a malformed one, 431 for a header past the limit, 505 for
// an HTTP version it does not speak. It carries the security headers every answer carries.
Response refusal(int status);

// Where the sending of a FileBody has got to. The body goes out a buffer at a time: a literal
// piece's bytes from where they are, a range's bytes read from the file.
class FileBodyReader {
public:
    // True once every piece is through.
    bool done(const FileBody& body) const { return piece_ >= body.pieces.size(); }
    // The next bytes of `body`, at most `cap` (more than 0): a literal's in place, a range's read
    // into `buf`. Empty only when done. nullopt when the file gives no bytes where its range
    // promised some (it shrank, or the read failed): the header has promised more than can come.
    std::optional<std::string_view> next(const FileBody& body, char* buf, std::size_t cap);

private:
    std::size_t piece_ = 0;
    std::uint64_t off_ = 0;  // within the current piece
};

}  // namespace quilban::node::httpd::detail

#include "node/internal/httpd/answer.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <variant>

#include "node/internal/httpd/json_answer.h"
#include "node/internal/httpd/router.h"

namespace quilban::node::httpd::detail {

bool droppedField(std::string_view name, Protocol p) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) {
        return true;
    }
    return p == Protocol::http2 &&
           (iequals(name, "Keep-Alive") || iequals(name, "Upgrade") || iequals(name, "Proxy-Connection"));
}

std::string_view httpDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local char buf[40];
    thread_local std::size_t len = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedAt = now;
    }
    return {buf, len};
}

void appendHeaderValue(std::string& out, std::string_view v) {
    // A CR or LF inside a value would end the field (or the header) early and let the value write
    // fields of its own; they become blanks, and NUL is dropped. Values are nearly always clean,
    // so a clean one is copied whole.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
        out += v;
        return;
    }
    for (char c : v) {
        if (c == '\r' || c == '\n') {
            out.push_back(' ');
        } else if (c != '\0') {
            out.push_back(c);
        }
    }
}

std::string sanitizeHeaderValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    appendHeaderValue(out, v);
    return out;
}

boost::asio::awaitable<Response> callHandler(const ServerState& state, Request& req, std::string_view proto,
                                             std::string_view remote) {
    try {
        co_return co_await state.handler(req);
    } catch (const std::exception& e) {
        // A request whose peer went away is expected to fail: only other failures are news.
        if (!req.stopSource().stop_requested()) logPanic(state, proto, remote, e);
    }
    co_return internalErrorResponse();
}

void logPanic(const ServerState& state, std::string_view proto, std::string_view remote, const std::exception& e) {
    std::string line(proto);
    line += ": panic serving ";
    line += remote;
    line += ": ";
    line += e.what();
    state.log(line);
}

Response internalErrorResponse() { return writeStatusError(500, "internal_error", "internal server error"); }

Response refusal(int status) {
    std::string body = std::to_string(status);
    body += ' ';
    body += statusText(status);
    Response r = Response::text(status, std::move(body));
    setSecurityHeaders(r.headers);
    return r;
}

std::optional<std::string_view> FileBodyReader::next(const FileBody& body, char* buf, std::size_t cap) {
    while (piece_ < body.pieces.size()) {
        const auto& p = body.pieces[piece_];
        std::uint64_t pieceSize;
        std::string_view got;
        if (const auto* lit = std::get_if<std::string>(&p)) {
            pieceSize = lit->size();
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize - off_, cap));
            got = std::string_view(lit->data() + off_, n);
        } else {
            const FileRange& r = std::get<FileRange>(p);
            pieceSize = r.length;
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(r.length - off_, cap));
            if (want > 0) {
                ssize_t n = ::pread(body.file->fd(), buf, want, static_cast<off_t>(r.offset + off_));
                if (n <= 0) return std::nullopt;
                got = std::string_view(buf, static_cast<std::size_t>(n));
            }
        }
        off_ += got.size();
        // A finished piece is left at once, so that done() is true as soon as the last byte is out.
        if (off_ == pieceSize) {
            ++piece_;
            off_ = 0;
        }
        if (!got.empty()) return got;
    }
    return std::string_view();
}

}  // namespace quilban::node::httpd::detail

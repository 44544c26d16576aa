#include "node/internal/httpd/http.h"

#include <unistd.h>

namespace quilban::node::httpd {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class BodyErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "request body"; }
    std::string message(int ev) const override {
        switch (static_cast<BodyError>(ev)) {
        case BodyError::too_large: return "http: request body too large";
        case BodyError::aborted: return "request body aborted";
        }
        return "request body error";
    }
};

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const std::error_category& bodyErrorCategory() {
    static const BodyErrorCategory cat;
    return cat;
}

std::error_code make_error_code(BodyError e) { return {static_cast<int>(e), bodyErrorCategory()}; }

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::string_view Headers::value(std::string_view name) const { return get(name).value_or(""); }

void Headers::set(std::string_view name, std::string_view value) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (iequals(it->first, name)) {
            it->second = std::string(value);
            // Drop any further values of the same name.
            for (auto jt = it + 1; jt != fields_.end();) { jt = iequals(jt->first, name) ? fields_.erase(jt) : jt + 1; }
            return;
        }
    }
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::string_view Request::pathValue(std::string_view name) const {
    auto it = pathValues.find(name);
    return it == pathValues.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int h = hex(s[i + 1]), l = hex(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> Request::queryValue(std::string_view key) const {
    // Pairs split at "&"; a pair with a ";" in its key or a broken escape is skipped, as
    // browsers' and Go's form readers do.
    std::string_view rest = rawQuery;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (k.find(';') != std::string_view::npos) continue;
        auto dk = percentDecode(k, true);
        if (!dk || *dk != key) continue;
        auto dv = percentDecode(v, true);
        if (!dv) continue;
        return dv;
    }
    return std::nullopt;
}

boost::asio::awaitable<std::size_t> Request::read_some(boost::asio::mutable_buffer buf, std::error_code& ec) {
    ec.clear();
    if (!body_ || buf.size() == 0) co_return 0;
    // Read at most one byte past the limit, so that a body of exactly `limit` bytes ends cleanly
    // and one byte more is seen as too large.
    if (bodyLimit_ != UINT64_MAX) {
        std::uint64_t room = bodyLimit_ - std::min(bodyLimit_, bodyRead_) + 1;
        if (buf.size() > room) buf = boost::asio::mutable_buffer(buf.data(), room);
    }
    std::size_t n = co_await body_->read_some(buf, ec);
    if (ec) co_return 0;
    bodyRead_ += n;
    if (bodyRead_ > bodyLimit_) {
        ec = BodyError::too_large;
        std::size_t over = static_cast<std::size_t>(bodyRead_ - bodyLimit_);
        co_return n - over;
    }
    co_return n;
}

boost::asio::awaitable<std::string> Request::readAll(std::size_t limit, std::error_code& ec) {
    std::string out;
    char chunk[16384];
    for (;;) {
        std::size_t want = sizeof chunk;
        if (out.size() + want > limit + 1) want = limit + 1 - out.size();
        std::size_t n = co_await read_some(boost::asio::buffer(chunk, want), ec);
        if (ec) co_return out;
        if (n == 0) co_return out;
        out.append(chunk, n);
        if (out.size() > limit) {
            ec = BodyError::too_large;
            co_return out;
        }
    }
}

boost::asio::awaitable<FilePermit> Request::filePermit(bool queue) {
    if (!files_) co_return std::make_shared<const int>(0);
    std::stop_token stop = stopToken();
    co_return co_await files_->acquire(std::move(stop), queue);
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t FileBody::size() const {
    std::uint64_t n = 0;
    for (const auto& p : pieces) {
        if (const auto* r = std::get_if<FileRange>(&p)) {
            n += r->length;
        } else {
            n += std::get<std::string>(p).size();
        }
    }
    return n;
}

Response Response::text(int status, std::string body) {
    Response r(status);
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::upgrade(UpgradeHandler fn) {
    Response r(101);
    r.upgradeHandler = std::move(fn);
    return r;
}

std::uint64_t Response::bodySize() const {
    if (const auto* s = std::get_if<std::string>(&body)) return s->size();
    return std::get<FileBody>(body).size();
}

std::string_view statusText(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    }
    return "";
}

}  // namespace quilban::node::httpd

#include "node/internal/httpd/router.h"

#include <algorithm>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

namespace quilban::node::httpd {

namespace {

bool isWildcard(std::string_view seg) { return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}'; }

// Room for the segments of every route without an allocation.
template <class T>
using Segments = boost::container::small_vector<T, 8>;

// Splits "/a/b" into {"a", "b"}; "/" gives one empty segment.
Segments<std::string_view> splitPath(std::string_view path) {
    Segments<std::string_view> out;
    std::size_t pos = 1;
    for (;;) {
        std::size_t slash = path.find('/', pos);
        out.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

boost::asio::awaitable<Response> ready(Response r) { co_return r; }

// `inner` is owned by the handler that securityHeaders gave, which outlives its requests. (A
// shared_ptr copy here would be a count that every request on every thread writes to.)
boost::asio::awaitable<Response> withSecurityHeaders(const Handler* inner, Request& req) {
    Response r = co_await (*inner)(req);
    setSecurityHeaders(r.headers);
    co_return r;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
    std::size_t blank = pattern.find(' ');
    if (blank == std::string_view::npos || blank == 0 || pattern.size() <= blank + 1 || pattern[blank + 1] != '/') {
        throw std::invalid_argument("bad route pattern: " + std::string(pattern));
    }
    Route r;
    r.method = std::string(pattern.substr(0, blank));
    for (auto seg : splitPath(pattern.substr(blank + 1))) r.segments.emplace_back(seg);
    for (const auto& other : routes_) {
        if (other.method == r.method && other.segments == r.segments) {
            throw std::invalid_argument("duplicate route pattern: " + std::string(pattern));
        }
    }
    r.handler = std::move(handler);
    routes_.push_back(std::move(r));
}

boost::asio::awaitable<Response> Router::operator()(Request& req) const {
    if (req.path.empty() || req.path.front() != '/') { return ready(Response::text(404, "404 page not found\n")); }
    auto raw = splitPath(req.path);
    // Each segment is matched after its escapes are decoded, so "%2F" stays inside one segment.
    Segments<std::string> segs;
    for (auto s : raw) {
        std::optional<std::string> d;
        if (s.find('%') == std::string_view::npos) {
            d.emplace(s);
        } else {
            d = percentDecode(s, false);
        }
        // A broken escape or a dot segment names no route: there is nothing sensible to match.
        if (!d || *d == "." || *d == "..") return ready(Response::text(404, "404 page not found\n"));
        segs.push_back(std::move(*d));
    }

    const Route* best = nullptr;
    std::vector<std::string> allowed;
    auto moreSpecific = [](const Route& a, const Route& b) {
        for (std::size_t i = 0; i < a.segments.size(); ++i) {
            bool wa = isWildcard(a.segments[i]), wb = isWildcard(b.segments[i]);
            if (wa != wb) return !wa;
        }
        return false;
    };
    for (const auto& r : routes_) {
        if (r.segments.size() != segs.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < segs.size() && match; ++i) {
            match = isWildcard(r.segments[i]) ? !segs[i].empty() : r.segments[i] == segs[i];
        }
        if (!match) continue;
        bool methodOk = r.method == req.method || (r.method == "GET" && req.method == "HEAD");
        if (!methodOk) {
            allowed.push_back(r.method);
            if (r.method == "GET") allowed.emplace_back("HEAD");
            continue;
        }
        if (!best || moreSpecific(r, *best)) best = &r;
    }
    if (!best) {
        if (allowed.empty()) return ready(Response::text(404, "404 page not found\n"));
        std::sort(allowed.begin(), allowed.end());
        allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
        std::string allow;
        for (const auto& m : allowed) {
            if (!allow.empty()) allow += ", ";
            allow += m;
        }
        Response r = Response::text(405, "Method Not Allowed\n");
        r.headers.set("Allow", allow);
        return ready(std::move(r));
    }
    req.pathValues.clear();
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& p = best->segments[i];
        if (isWildcard(p)) req.pathValues[p.substr(1, p.size() - 2)] = std::move(segs[i]);
    }
    return best->handler(req);
}

Handler Router::handler() const {
    return [this](Request& req) { return (*this)(req); };
}

void setSecurityHeaders(Headers& h) {
    h.reserve(h.fields().size() + 4);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

Handler securityHeaders(Handler inner) {
    auto shared = std::make_shared<const Handler>(std::move(inner));
    return [shared](Request& req) { return withSecurityHeaders(shared.get(), req); };
}

}  // namespace quilban::node::httpd

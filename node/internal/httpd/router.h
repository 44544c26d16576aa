// Method-and-path routing: patterns like "GET /v1/groups/{groupID}/files/{fileID}". A {name}
// matches exactly one non-empty path segment; its percent-decoded value is put in
// Request::pathValues. Where two patterns match, the one with a literal segment earlier wins.
// A GET pattern also serves HEAD. An unknown path gets a plain-text 404 ("404 page not found"),
// a known path with another method a plain-text 405 with an Allow header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/internal/httpd/http.h"

namespace quilban::node::httpd {

class Router {
public:
    // Registers a route. Throws std::invalid_argument on a malformed or duplicate pattern
    // (a programming error, found at start).
    void handle(std::string_view pattern, Handler handler);

    // Finds the route and runs it, or answers 404 / 405 itself.
    boost::asio::awaitable<Response> operator()(Request& req) const;

    // The router as a Handler (it must outlive the handler).
    Handler handler() const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // literal text, or "{name}"
        Handler handler;
    };
    std::vector<Route> routes_;
};

// Wraps `inner` so that every answer carries X-Content-Type-Options, X-Frame-Options,
// Referrer-Policy and Permissions-Policy, replacing any value the inner handler set.
Handler securityHeaders(Handler inner);
void setSecurityHeaders(Headers& h);

}  // namespace quilban::node::httpd

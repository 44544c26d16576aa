// The router alone: matching, precedence, path values, its own 404 and 405, HEAD through GET.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/internal/httpd/router.h"

namespace quilban::node::httpd {
namespace {

namespace asio = boost::asio;

boost::asio::awaitable<Response> named(std::string name, Request& req) {
    std::string out = name;
    for (const auto& [k, v] : req.pathValues) out += " " + k + "=" + v;
    co_return Response::text(200, out);
}

Response serve(const Router& r, std::string method, std::string path) {
    asio::io_context io;
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    auto fut = asio::co_spawn(io, r(req), asio::use_future);
    io.run();
    return fut.get();
}

TEST(Router, MatchesMethodAndPath) {
    Router r;
    auto route = [&](std::string pattern, std::string name) {
        r.handle(pattern, [name](Request& req) { return named(name, req); });
    };
    route("GET /health", "health");
    route("GET /v1/groups/{groupID}", "group");
    route("GET /v1/groups/{groupID}/members", "members");
    route("DELETE /v1/groups/{groupID}/members/{memberID}", "remove");
    route("GET /v1/groups/mine", "mine");
    route("POST /v1/groups/{groupID}/invites", "invite");

    struct Case {
        std::string method, path;
        int status;
        std::string body, allow;
    } cases[] = {
        {"GET", "/health", 200, "health", ""},
        {"HEAD", "/health", 200, "health", ""},
        {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"GET", "/health/", 404, "404 page not found\n", ""},
        {"GET", "/Health", 404, "404 page not found\n", ""},
        {"GET", "/", 404, "404 page not found\n", ""},
        {"GET", "", 404, "404 page not found\n", ""},
        {"GET", "/v1/groups/g1", 200, "group groupID=g1", ""},
        {"GET", "/v1/groups/mine", 200, "mine", ""},  // a literal segment wins over {groupID}
        {"GET", "/v1/groups/", 404, "404 page not found\n", ""},
        {"GET", "/v1/groups//members", 404, "404 page not found\n", ""},
        {"GET", "/v1/groups/g%20x/members", 200, "members groupID=g x", ""},
        {"GET", "/v1/groups/a%2Fb/members", 200, "members groupID=a/b", ""},
        {"GET", "/v1/groups/%zz/members", 404, "404 page not found\n", ""},
        {"GET", "/v1/groups/../health", 404, "404 page not found\n", ""},
        {"DELETE", "/v1/groups/g/members/m", 200, "remove groupID=g memberID=m", ""},
        {"GET", "/v1/groups/g/members/m", 405, "Method Not Allowed\n", "DELETE"},
        {"PUT", "/v1/groups/g/invites", 405, "Method Not Allowed\n", "POST"},
        {"PUT", "/v1/groups/g", 405, "Method Not Allowed\n", "GET, HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Response resp = serve(r, c.method, c.path);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(std::get<std::string>(resp.body), c.body);
        EXPECT_EQ(resp.headers.value("Allow"), c.allow);
        if (c.status != 200) EXPECT_EQ(resp.headers.value("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST(Router, RefusesBadPatterns) {
    Router r;
    auto h = [](Request& req) { return named("x", req); };
    r.handle("GET /a/{id}", h);
    EXPECT_THROW(r.handle("GET /a/{id}", h), std::invalid_argument);
    EXPECT_THROW(r.handle("/a", h), std::invalid_argument);
    EXPECT_THROW(r.handle("GET a", h), std::invalid_argument);
    EXPECT_NO_THROW(r.handle("POST /a/{id}", h));
}

TEST(SecurityHeaders, ReplaceWhatTheHandlerSet) {
    Router r;
    r.handle("GET /x", [](Request&) -> boost::asio::awaitable<Response> {
        Response resp = Response::text(200, "x");
        resp.headers.set("X-Frame-Options", "SAMEORIGIN");
        resp.headers.add("X-Frame-Options", "ALLOW");
        co_return resp;
    });
    Handler h = securityHeaders(r.handler());
    for (std::string path : {"/x", "/missing"}) {
        asio::io_context io;
        Request req;
        req.method = "GET";
        req.path = path;
        auto fut = asio::co_spawn(io, h(req), asio::use_future);
        io.run();
        Response resp = fut.get();
        int frames = 0;
        for (const auto& [k, v] : resp.headers.fields()) {
            if (k == "X-Frame-Options") {
                ++frames;
                EXPECT_EQ(v, "DENY");
            }
        }
        EXPECT_EQ(frames, 1);
        EXPECT_EQ(resp.headers.value("x-content-type-options"), "nosniff");
        EXPECT_EQ(resp.headers.value("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(resp.headers.value("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    }
}

}  // namespace
}  // namespace quilban::node::httpd

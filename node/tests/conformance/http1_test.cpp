// HTTP/1.1 as RFC 9112 and RFC 9110 have a server answer it: raw requests over TLS to the real
// node, each with the answer the standard requires.
#include <gtest/gtest.h>

#include "node/tests/conformance/raw_tls.h"
#include "node/tests/conformance/shared_node.h"
#include "node/tests/files/node_process.h"

namespace quilban::node {
namespace {

using testing::Node;
using testing::RawTls;
using testing::Reply;

class Http1 : public testing::SharedNodeSuite {
protected:
    static std::string replace(std::string text, const std::string& from, const std::string& to) {
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        return text;
    }
};

TEST_F(Http1, RequestLineHostAndTarget) {
    const std::string port = std::to_string(node_->port());
    struct Case {
        const char* what;
        std::string request;  // "{port}" and "{invite}" are filled in
        int status;
        std::string bodyHas;
    } cases[] = {
        {"no Host", "GET /health HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
        {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, ""},
        {"Host with a blank", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
        {"Host with a path", "GET /health HTTP/1.1\r\nHost: a/b\r\nConnection: close\r\n\r\n", 400, ""},
        {"Host with a port that is no number", "GET /health HTTP/1.1\r\nHost: a:b\r\n\r\n", 400, ""},
        {"Host as an IPv6 literal", "GET /health HTTP/1.1\r\nHost: [::1]:{port}\r\nConnection: close\r\n\r\n", 200,
         "\"ok\":true"},
        {"empty Host", "GET /health HTTP/1.1\r\nHost:\r\n\r\n", 400, ""},
        {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200, "\"ok\":true"},
        {"HTTP/1.0 with two Host fields", "GET /health HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
        {"absolute form", "GET https://127.0.0.1:{port}/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
         "\"ok\":true"},
        {"absolute form, scheme in capitals",
         "GET HTTPS://127.0.0.1:{port}/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "\"ok\":true"},
        {"absolute form without a path",
         "GET https://127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "404 page not found"},
        {"absolute form names the host instead of Host",
         "GET https://node.example:9/invite/{invite} HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n", 200,
         "base=https%3A%2F%2Fnode.example%3A9&amp;code="},
        {"absolute form with user information", "GET https://user@127.0.0.1:{port}/health HTTP/1.1\r\nHost: x\r\n\r\n",
         400, ""},
        {"absolute form with no host", "GET https:///health HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
        {"absolute form still needs Host", "GET https://127.0.0.1:{port}/health HTTP/1.1\r\n\r\n", 400, ""},
        {"empty line before the request line", "\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
         "\"ok\":true"},
        {"bare LF and CRLF before the request line",
         "\n\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "\"ok\":true"},
        {"HTTP/1.2 is served as HTTP/1.1", "GET /health HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
         "\"ok\":true"},
        {"HTTP/1.9 is served as HTTP/1.1", "GET /health HTTP/1.9\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
         "\"ok\":true"},
        {"HTTP/2.0 over HTTP/1.1", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", 505, "505 HTTP Version Not Supported"},
        {"HTTP/3.0 over HTTP/1.1", "GET /health HTTP/3.0\r\nHost: x\r\n\r\n", 505, ""},
        {"HTTP/0.9", "GET /health HTTP/0.9\r\nHost: x\r\n\r\n", 400, ""},
        {"HTTP/1.10", "GET /health HTTP/1.10\r\nHost: x\r\n\r\n", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawTls tls(node_->port());
        ASSERT_TRUE(tls.write(replace(replace(c.request, "{port}", port), "{invite}", node_->invite)));
        RawTls::Answer a = tls.readAnswer();
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.statusLine.substr(0, 9), "HTTP/1.1 ");
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
        EXPECT_EQ(a.field("x-content-type-options"), "nosniff");
        if (c.status >= 400) EXPECT_EQ(a.field("connection"), "close");
    }
}

// The empty lines a client may send after a body belong to no request: the next request behind
// them is served on the same connection.
TEST_F(Http1, EmptyLinesBetweenPipelinedRequests) {
    RawTls tls(node_->port());
    ASSERT_TRUE(
        tls.write("POST /v1/auth/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\n"
                  "{\"refresh_token\":\"x\"}\r\n\r\n"
                  "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    RawTls::Answer first = tls.readAnswer();
    RawTls::Answer second = tls.readAnswer();
    EXPECT_EQ(first.status, 401);
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(second.body.find("\"ok\":true"), std::string::npos);
}

// Range units (RFC 9110 section 14) are the same code over both protocols.
TEST_F(Http1, RangeUnitsOnBothProtocols) {
    const std::string token = Node::tokenOf(node_->ownerA);
    std::string content(100, 'x');
    content[0] = 'a';
    std::string form =
        "--qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        content + "\r\n--qb--\r\n";
    Reply up = node_->send("POST", "/v1/groups/" + node_->groupA + "/files", token, form, false,
                           {"Content-Type: multipart/form-data; boundary=qb"});
    ASSERT_EQ(up.status, 201) << up.body;
    const std::string path =
        "/v1/groups/" + node_->groupA + "/files/" + std::string(boost::json::parse(up.body).at("id").as_string());
    struct Case {
        const char* range;
        long status;
        std::size_t bytes;
        std::string contentRange;
    } cases[] = {
        {"Range: BYTES=0-0", 206, 1, "bytes 0-0/100"},
        {"Range: Bytes=90-", 206, 10, "bytes 90-99/100"},
        {"Range: items=0-5", 200, 100, ""},
        {"Range: items=x", 200, 100, ""},
        {"Range: bytes=100-", 416, 0, "bytes */100"},
    };
    for (bool h2 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.range) + (h2 ? " over HTTP/2" : " over HTTP/1.1"));
            Reply r = node_->send("GET", path, token, std::nullopt, h2, {c.range});
            ASSERT_EQ(r.error, "");
            EXPECT_EQ(r.httpVersion, h2 ? 20 : 11);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.header("content-range"), c.contentRange);
            if (c.status != 416) {
                EXPECT_EQ(r.body.size(), c.bytes);
                EXPECT_EQ(r.body, content.substr(c.bytes == 10 ? 90 : 0, c.bytes));
            }
        }
    }
}

}  // namespace
}  // namespace quilban::node

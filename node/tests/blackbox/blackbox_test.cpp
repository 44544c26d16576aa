// The node executable as its users meet it: started with its environment, spoken to over real
// TLS with HTTP/1.1 and HTTP/2, stopped with signals.
#include <signal.h>

#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "node/tests/httpd/test_support.h"

namespace quilban::node::testing {
namespace {

namespace asio = boost::asio;

struct Node {
    TempDir dir;
    CertPair cert = makeCertificate(dir);
    unsigned short port = freePort();
    std::string base = "https://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> env{"QUILBAN_NODE_DATA_DIR=" + dir.file("data"),
                                 "QUILBAN_NODE_LISTEN=127.0.0.1:" + std::to_string(port),
                                 "QUILBAN_NODE_TLS_CERT=" + cert.cert, "QUILBAN_NODE_TLS_KEY=" + cert.key};
    std::unique_ptr<NodeProcess> proc;

    void start() {
        proc = std::make_unique<NodeProcess>(env, dir.path());
        ASSERT_TRUE(proc->waitUntilAnswering(base + "/health", cert.cert)) << proc->log();
    }
    Reply get(const std::string& method, const std::string& path, bool http2) {
        Call c;
        c.method = method;
        c.url = base + path;
        c.caFile = cert.cert;
        c.http2 = http2;
        return fetch(c);
    }
};

void expectSecurityHeaders(const Reply& r) {
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("permissions-policy"), "camera=(), microphone=(), geolocation=()");
}

class BlackBox : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { node.start(); }
    Node node;
};

TEST_P(BlackBox, HealthAnswersBeforeTheGroupIsClaimed) {
    Reply r = node.get("GET", "/health", GetParam());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.httpVersion, GetParam() ? 20 : 11);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    expectSecurityHeaders(r);
    static const std::regex kBody(
        R"(\{"connections":0,"node_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","ok":true,"version":"0\.1\.0"\}\n)");
    EXPECT_TRUE(std::regex_match(r.body, kBody)) << r.body;
}

TEST_P(BlackBox, RouterAnswersItself) {
    struct Case {
        std::string method, path;
        long status;
        std::string body, allow;
    } cases[] = {
        {"GET", "/nowhere", 404, "404 page not found\n", ""},
        {"GET", "/v1/me/extra", 404, "404 page not found\n", ""},
        {"PUT", "/v1/me", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"GET", "/v1/bootstrap/claim", 405, "Method Not Allowed\n", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Reply r = node.get(c.method, c.path, GetParam());
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("allow"), c.allow);
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        expectSecurityHeaders(r);
    }
}

TEST_P(BlackBox, HeadHasTheHeadersOfGetAndNoBody) {
    for (std::string path : {"/health", "/nowhere"}) {
        SCOPED_TRACE(path);
        Reply get = node.get("GET", path, GetParam());
        Reply head = node.get("HEAD", path, GetParam());
        ASSERT_EQ(head.error, "");
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
        EXPECT_EQ(head.header("content-type"), get.header("content-type"));
        expectSecurityHeaders(head);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, BlackBox, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http11"; });

TEST(NodeLifecycle, StopSignalEndsCleanly) {
    struct Case {
        int sig;
        std::string name;
    } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.start();
        EXPECT_EQ(node.proc->signalAndWait(c.sig), 0);
        std::string log = node.proc->log();
        EXPECT_NE(log.find("QUILBAN self-host node 0.1.0 listening on 127.0.0.1:" + std::to_string(node.port) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("shutting down after " + c.name + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("quilban-group-node:"), std::string::npos) << log;
    }
}

// A request still in flight when the stop comes gets its answer; a second signal changes
// nothing about that.
TEST(NodeLifecycle, RequestInFlightOutlivesTwoSignals) {
    Node node;
    node.start();
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(node.cert.cert);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), node.port});
    s.handshake(asio::ssl::stream_base::client);
    std::string body = "{\"secret\":\"not-a-real-secret\"}";
    std::string head =
        "POST /v1/bootstrap/claim HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    asio::write(s, asio::buffer(head));
    // "100 Continue" comes when the handler starts reading the body: the request is in flight.
    std::string reply;
    asio::read_until(s, asio::dynamic_buffer(reply), "\r\n\r\n");
    ASSERT_EQ(reply, "HTTP/1.1 100 Continue\r\n\r\n");
    reply.clear();
    node.proc->signal(SIGTERM);
    ASSERT_TRUE(node.proc->waitForLog("shutting down after terminated\n")) << node.proc->log();
    node.proc->signal(SIGTERM);
    node.proc->signal(SIGINT);
    asio::write(s, asio::buffer(body));
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(node.proc->wait(), 0);
    std::string log = node.proc->log();
    EXPECT_EQ(log.find("shutting down after interrupt"), std::string::npos) << log;
}

TEST(NodeLifecycle, ExactlyOneTlsFileIsAFailureAfterTheStartLine) {
    for (bool certOnly : {true, false}) {
        SCOPED_TRACE(certOnly ? "certificate only" : "key only");
        Node node;
        std::vector<std::string> env;
        for (const auto& e : node.env) {
            if (e.rfind(certOnly ? "QUILBAN_NODE_TLS_KEY=" : "QUILBAN_NODE_TLS_CERT=", 0) != 0) { env.push_back(e); }
        }
        RunResult r = runNode({"serve"}, env);
        EXPECT_EQ(r.exitStatus, 1);
        auto start = r.err.find("QUILBAN self-host node 0.1.0 listening on");
        auto fail =
            r.err.find("quilban-group-node: both QUILBAN_NODE_TLS_CERT and QUILBAN_NODE_TLS_KEY are required\n");
        ASSERT_NE(start, std::string::npos) << r.err;
        ASSERT_NE(fail, std::string::npos) << r.err;
        EXPECT_LT(start, fail);
        EXPECT_EQ(r.out, "");
    }
}

TEST(NodeLifecycle, PlainHttpWithoutCertificate) {
    Node node;
    std::vector<std::string> env{node.env[0], node.env[1]};
    NodeProcess proc(env, node.dir.path());
    std::string url = "http://127.0.0.1:" + std::to_string(node.port) + "/health";
    ASSERT_TRUE(proc.waitUntilAnswering(url, "")) << proc.log();
    Call c;
    c.url = url;
    Reply r = fetch(c);
    EXPECT_EQ(r.status, 200);
    expectSecurityHeaders(r);
    EXPECT_EQ(proc.signalAndWait(SIGTERM), 0);
}

}  // namespace
}  // namespace quilban::node::testing

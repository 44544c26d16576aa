// The listener over real TLS (HTTP/1.1 and HTTP/2 by ALPN) and plain HTTP, driven by libcurl and
// by raw sockets where a client library would hide the behaviour.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "node/internal/httpd/conn.h"
#include "node/internal/httpd/limits.h"
#include "node/internal/httpd/router.h"
#include "node/internal/httpd/server.h"
#include "node/tests/conformance/h2_frames.h"
#include "node/tests/httpd/test_support.h"

namespace quilban::node::httpd {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::Call;
using testing::fetch;
using testing::Reply;
using testing::ServerThread;
using testing::TempDir;
namespace h2 = testing::h2;

// Tells a test that a handler reached a point, and lets the test release it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool cancelled = false;
    asio::steady_timer* timer = nullptr;  // set while a handler waits on it

    bool waitEntered() {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return entered; });
    }
    bool waitCancelled() {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return cancelled; });
    }
    void release() {
        std::lock_guard l(mu);
        if (timer) asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
    }
};

awaitable<Response> text_of(std::string s) { co_return Response::text(200, std::move(s)); }

// Reads the body in small pieces and answers with its length and a position-weighted sum,
// so lost, doubled or reordered bytes all show.
awaitable<Response> countBody(Request& req) {
    std::uint64_t n = 0, sum = 0;
    char buf[16384];
    for (;;) {
        std::error_code ec;
        std::size_t got = co_await req.read_some(asio::buffer(buf), ec);
        if (ec) co_return Response::text(400, "read failed: " + ec.message());
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) sum += static_cast<unsigned char>(buf[i]) * (n + i + 1);
        n += got;
    }
    co_return Response::text(200, std::to_string(n) + " " + std::to_string(sum));
}

awaitable<Response> readLimited(Request& req) {
    std::error_code ec;
    std::string body = co_await req.readAll(1 << 20, ec);
    if (ec == BodyError::too_large) co_return Response::text(413, "too large");
    if (ec) co_return Response::text(400, ec.message());
    co_return Response::text(200, std::to_string(body.size()));
}

awaitable<Response> park(std::shared_ptr<Gate> g, Request& req) {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    std::stop_callback onStop(req.stopToken(), [&t] { t.cancel(); });
    {
        std::lock_guard l(g->mu);
        g->timer = &t;
        g->entered = true;
    }
    g->cv.notify_all();
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard l(g->mu);
        g->timer = nullptr;
        g->cancelled = req.cancelled();
    }
    g->cv.notify_all();
    co_return Response::text(200, "released");
}

awaitable<void> echoUpgrade(UpgradedStream up) {
    auto& s = std::get<UpgradedStream::Plain>(up.stream);
    static constexpr std::string_view kHead =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(kHead), asio::use_awaitable);
    // Bytes the client sent right behind the request were read already: they come in the buffer.
    std::string got(static_cast<const char*>(up.buffer.data().data()), up.buffer.size());
    while (got.find('\n') == std::string::npos) {
        char b[256];
        std::size_t n = co_await s.async_read_some(asio::buffer(b), asio::use_awaitable);
        got.append(b, n);
    }
    std::string line = "echo " + std::string(up.request.target()) + " " + got;
    co_await asio::async_write(s, asio::buffer(line), asio::use_awaitable);
}

// An answer with every field the connection owns or drops set by the handler itself, its own
// Date, and a value that would split into two fields if sent as it is.
constexpr std::string_view kHandlerDate = "Mon, 01 Jan 2024 00:00:00 GMT";
Response framedAnswer(int status) {
    Response r = Response::text(status, "body!");
    r.headers.add("Content-Length", "999");
    r.headers.add("Transfer-Encoding", "chunked");
    r.headers.add("Connection", "keep-alive");
    r.headers.add("Keep-Alive", "timeout=5");
    r.headers.add("Proxy-Connection", "keep-alive");
    r.headers.add("Upgrade", "h2c");
    r.headers.add("Date", kHandlerDate);
    r.headers.add("X-Value", "a\r\nX-Injected: 1");
    return r;
}

struct Fixture {
    TempDir dir;
    testing::CertPair cert = testing::makeCertificate(dir);
    std::string blobPath = dir.file("blob");
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<Router> router = std::make_shared<Router>();

    Fixture() {
        std::string blob;
        for (int i = 0; i < 300000; ++i) blob.push_back(static_cast<char>('a' + i % 26));
        testing::writeFile(blobPath, blob);
        router->handle("GET /hello", [](Request&) { return text_of("hello\n"); });
        router->handle("POST /count", countBody);
        router->handle("POST /limited", readLimited);
        router->handle("GET /items/{id}", [](Request& r) { return text_of("item " + std::string(r.pathValue("id"))); });
        router->handle("GET /query", [](Request& r) { return text_of(r.queryValue("q").value_or("<none>")); });
        router->handle("GET /park", [g = gate](Request& r) { return park(g, r); });
        router->handle("GET /file", [p = blobPath](Request&) -> awaitable<Response> {
            Response r(206);
            r.headers.set("Content-Type", "multipart/byteranges; boundary=B");
            FileBody fb;
            fb.file = std::make_shared<FileHandle>(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
            fb.pieces.emplace_back(std::string("--B\r\n"));
            fb.pieces.emplace_back(FileRange{26, 5});
            fb.pieces.emplace_back(std::string("\r\n--B\r\n"));
            fb.pieces.emplace_back(FileRange{0, 200000});
            fb.pieces.emplace_back(std::string("\r\n--B--\r\n"));
            r.body = std::move(fb);
            co_return r;
        });
        router->handle("GET /up", [](Request&) -> awaitable<Response> {
            co_return Response::upgrade([](UpgradedStream up) { return echoUpgrade(std::move(up)); });
        });
        router->handle("GET /framed/{status}", [](Request& r) -> awaitable<Response> {
            co_return framedAnswer(std::stoi(std::string(r.pathValue("status"))));
        });
        router->handle("GET /boom", [](Request&) -> awaitable<Response> {
            throw std::runtime_error("handler failed");
            co_return Response();
        });
    }

    Handler handler() const { return securityHeaders(router->handler()); }

    Settings tlsSettings() const { return testing::loopbackSettings(&cert); }
    Settings plainSettings() const { return testing::loopbackSettings(nullptr); }
};

// Writes `request` on a new plain connection and reads until the server closes it.
std::string exchange(unsigned short port, const std::string& request) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(sock, asio::buffer(request));
    std::string got;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(got), ec);
    return got;
}

// What the server sends on `sock` until it closes the connection; nullopt when it is still open
// after `limit`.
std::optional<std::string> readUntilClosed(asio::ip::tcp::socket& sock, std::chrono::seconds limit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{sock.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

std::string expectedFileBody(const std::string& path) {
    std::string blob = testing::read_file(path);
    return "--B\r\n" + blob.substr(26, 5) + "\r\n--B\r\n" + blob.substr(0, 200000) + "\r\n--B--\r\n";
}

class OverTls : public ::testing::TestWithParam<bool> {
protected:
    Call call(std::string method, std::string path) {
        Call c;
        c.method = std::move(method);
        c.url = "https://127.0.0.1:" + std::to_string(srv.port()) + path;
        c.caFile = fx.cert.cert;
        c.http2 = GetParam();
        return c;
    }
    Fixture fx;
    ServerThread srv{fx.tlsSettings(), fx.handler()};
};

TEST_P(OverTls, ProtocolIsChosenByAlpn) {
    Reply r = fetch(call("GET", "/hello"));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.httpVersion, GetParam() ? 20 : 11);
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_EQ(r.header("content-length"), "6");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.header("date"), "");
}

TEST_P(OverTls, RouterAnswersCarrySecurityHeaders) {
    struct Case {
        std::string method, path;
        long status;
        std::string body, allow;
    } cases[] = {
        {"GET", "/hello", 200, "hello\n", ""},
        {"GET", "/nowhere", 404, "404 page not found\n", ""},
        {"GET", "/hello/", 404, "404 page not found\n", ""},
        {"GET", "/items/", 404, "404 page not found\n", ""},
        {"PUT", "/hello", 405, "Method Not Allowed\n", "GET, HEAD"},
        {"DELETE", "/count", 405, "Method Not Allowed\n", "POST"},
        {"GET", "/items/a%2Fb", 200, "item a/b", ""},
        {"GET", "/query?x=1&q=two+words%21", 200, "two words!", ""},
        {"GET", "/query?q=%zz&q=second", 200, "second", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Reply r = fetch(call(c.method, c.path));
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("allow"), c.allow);
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.header("x-frame-options"), "DENY");
        EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
        EXPECT_EQ(r.header("permissions-policy"), "camera=(), microphone=(), geolocation=()");
        EXPECT_EQ(r.count("x-frame-options"), 1u);
    }
}

TEST_P(OverTls, HeadKeepsHeadersAndDropsBody) {
    for (std::string path : {"/hello", "/file"}) {
        SCOPED_TRACE(path);
        Reply get = fetch(call("GET", path));
        Reply head = fetch(call("HEAD", path));
        ASSERT_EQ(head.error, "");
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
        EXPECT_EQ(head.header("content-type"), get.header("content-type"));
    }
}

TEST_P(OverTls, StreamedUploadArrivesWhole) {
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(70000), std::size_t(5 * 1024 * 1024 + 3)}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < size; ++i) {
            body[i] = static_cast<char>((i * 7 + 3) & 0xff);
            sum += static_cast<unsigned char>(body[i]) * (i + 1);
        }
        Call c = call("POST", "/count");
        c.body = body;
        Reply r = fetch(c);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::to_string(size) + " " + std::to_string(sum));
    }
}

TEST_P(OverTls, WholeBodyLimitIsExact) {
    struct Case {
        std::size_t size;
        long status;
    } cases[] = {{0, 200}, {1 << 20, 200}, {(1 << 20) + 1, 413}, {(1 << 20) + 100000, 413}, {3 << 20, 413}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Over HTTP/2 a large unread rest ends in a stream reset after the answer, which this
        // libcurl reports as a failed transfer although the answer arrived whole.
        if (GetParam() && c.size > (2 << 20)) continue;
        Call k = call("POST", "/limited");
        k.body = std::string(c.size, 'x');
        Reply r = fetch(k);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, c.status);
        // The connection (or stream) stays usable after a body that was not read to its end.
        EXPECT_EQ(fetch(call("GET", "/hello")).status, 200);
    }
}

TEST_P(OverTls, FileBodyMixesRangesAndLiterals) {
    Reply r = fetch(call("GET", "/file"));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 206);
    std::string want = expectedFileBody(fx.blobPath);
    EXPECT_EQ(r.header("content-length"), std::to_string(want.size()));
    EXPECT_TRUE(r.body == want) << "body of " << r.body.size() << " bytes differs";
}

TEST_P(OverTls, OversizedHeaderIsRefused) {
    Call c = call("GET", "/hello");
    c.headers.push_back("X-Big: " + std::string(40000, 'a'));
    Reply r = fetch(c);
    if (r.error.empty()) { EXPECT_EQ(r.status, 431); }
    // Under the limit is fine.
    Call ok = call("GET", "/hello");
    ok.headers.push_back("X-Big: " + std::string(20000, 'a'));
    EXPECT_EQ(fetch(ok).status, 200);
}

TEST_P(OverTls, ThrowingHandlerGivesInternalError) {
    Reply r = fetch(call("GET", "/boom"));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"internal_error\",\"message\":\"internal server error\"}\n");
    EXPECT_EQ(fetch(call("GET", "/hello")).status, 200);
}

TEST_P(OverTls, ConnectionOwnsFramingAndBodylessStatuses) {
    const bool h2 = GetParam();
    for (int status : {200, 204, 304}) {
        SCOPED_TRACE(status);
        Reply r = fetch(call("GET", "/framed/" + std::to_string(status)));
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, status);
        const bool bodyless = status != 200;
        EXPECT_EQ(r.body, bodyless ? "" : "body!");
        EXPECT_EQ(r.count("content-length"), bodyless ? 0u : 1u);
        EXPECT_EQ(r.header("content-length"), bodyless ? "" : "5");
        EXPECT_EQ(r.count("transfer-encoding"), 0u);
        EXPECT_EQ(r.count("connection"), 0u);  // kept alive: HTTP/1.1 says nothing, HTTP/2 never does
        // HTTP/2 has no place for the other fields of one connection; HTTP/1.1 passes them on.
        for (const char* name : {"keep-alive", "proxy-connection", "upgrade"}) {
            EXPECT_EQ(r.count(name), h2 ? 0u : 1u) << name;
        }
        EXPECT_EQ(r.count("date"), 1u);
        EXPECT_EQ(r.header("date"), kHandlerDate);
        EXPECT_EQ(r.header("x-value"), "a  X-Injected: 1");
        EXPECT_EQ(r.count("x-injected"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, OverTls, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http11"; });

TEST(Listener, PlainHttpWhenNoCertificateIsSet) {
    Fixture fx;
    ServerThread srv(fx.plainSettings(), fx.handler());
    Call c;
    c.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/hello";
    Reply r = fetch(c);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
}

TEST(Listener, StartFailures) {
    Fixture fx;
    ServerThread busy(fx.plainSettings(), fx.handler());
    struct Case {
        std::string name;
        std::string listen, cert, key;
        std::string errorPrefix;
    } cases[] = {
        {"cert only", "127.0.0.1:0", fx.cert.cert, "",
         "both QUILBAN_NODE_TLS_CERT and QUILBAN_NODE_TLS_KEY are required"},
        {"key only", "127.0.0.1:0", "", fx.cert.key,
         "both QUILBAN_NODE_TLS_CERT and QUILBAN_NODE_TLS_KEY are required"},
        {"missing key file", "127.0.0.1:0", fx.cert.cert, fx.dir.file("nope.pem"),
         "open " + fx.dir.file("nope.pem") + ": no such file or directory"},
        {"key is no key", "127.0.0.1:0", fx.cert.cert, fx.cert.cert, "tls: "},
        {"port in use", "127.0.0.1:" + std::to_string(busy.port()), "", "",
         "listen tcp 127.0.0.1:" + std::to_string(busy.port()) + ": bind: address already in use"},
        {"no port", "127.0.0.1", "", "", "listen tcp 127.0.0.1: address 127.0.0.1: missing port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = fx.plainSettings();
        s.listen = c.listen;
        s.tlsCertFile = c.cert;
        s.tlsKeyFile = c.key;
        int announced = 0;
        s.onListening = [&] { ++announced; };
        ServerThread srv(s, fx.handler());
        auto err = srv.wait();
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->rfind(c.errorPrefix, 0), 0u) << *err;
        EXPECT_EQ(announced, 1);  // the start line comes first, whatever fails after it
    }
}

TEST(Listener, ListenAddressForms) {
    Fixture fx;
    for (std::string listen : {":0", "localhost:0", "127.0.0.1:0"}) {
        SCOPED_TRACE(listen);
        Settings s = fx.plainSettings();
        s.listen = listen;
        ServerThread srv(s, fx.handler());
        ASSERT_NE(srv.port(), 0);
        Call c;
        c.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/hello";
        EXPECT_EQ(fetch(c).status, 200);
    }
}

TEST(Listener, GracefulStopWaitsForRequestInFlight) {
    Fixture fx;
    ServerThread srv(fx.tlsSettings(), fx.handler());
    Reply r;
    std::thread client([&] {
        Call c;
        c.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/park";
        c.caFile = fx.cert.cert;
        r = fetch(c);
    });
    ASSERT_TRUE(fx.gate->waitEntered());
    std::thread stopper([&] { EXPECT_EQ(srv.stop(), std::nullopt); });
    // New connections are refused while the one request in flight goes on.
    Call late;
    late.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/hello";
    late.caFile = fx.cert.cert;
    for (int i = 0; i < 1000 && fetch(late).error.empty(); ++i) {}
    EXPECT_NE(fetch(late).error, "");
    fx.gate->release();
    client.join();
    stopper.join();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "released");
    EXPECT_EQ(r.header("connection"), "close");
}

TEST(Listener, GracefulStopGivesUpAfterItsLimit) {
    Fixture fx;
    Settings s = fx.plainSettings();
    s.shutdownTimeout = std::chrono::milliseconds(300);
    auto srv = std::make_unique<ServerThread>(s, fx.handler());
    std::thread client([&, port = srv->port()] {
        Call c;
        c.url = "http://127.0.0.1:" + std::to_string(port) + "/park";
        c.timeoutSeconds = 120;
        fetch(c);
    });
    ASSERT_TRUE(fx.gate->waitEntered());
    EXPECT_EQ(srv->stop(), std::string(kShutdownDeadline));
    srv.reset();  // as the process would on exit: the connection still open goes with it
    client.join();
}

TEST(Listener, PeerThatGoesAwayCancelsItsRequest) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        Fixture fx;
        ServerThread srv(tls ? fx.tlsSettings() : fx.plainSettings(), fx.handler());
        std::thread client([&] {
            Call c;
            c.url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv.port()) + "/park";
            c.caFile = fx.cert.cert;
            c.timeoutSeconds = 2;  // the client gives up and closes; the handler must notice
            fetch(c);
        });
        ASSERT_TRUE(fx.gate->waitEntered());
        client.join();
        EXPECT_TRUE(fx.gate->waitCancelled());
    }
}

TEST(Listener, UpgradeHandsTheStreamOver) {
    Fixture fx;
    ServerThread srv(fx.plainSettings(), fx.handler());
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    std::string req = "GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly bytes\n";
    asio::write(sock, asio::buffer(req));
    std::string got;
    boost::system::error_code ec;
    asio::read_until(sock, asio::dynamic_buffer(got), "early bytes\n", ec);
    EXPECT_NE(got.find("HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("echo /up early bytes\n"), std::string::npos) << got;
}

TEST(Listener, MalformedRequestGetsBadRequest) {
    Fixture fx;
    ServerThread srv(fx.plainSettings(), fx.handler());
    std::string got = exchange(srv.port(), "NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
}

TEST(Listener, Http1AnswerIsWrittenExactly) {
    Fixture fx;
    ServerThread srv(fx.plainSettings(),
                     [](Request& r) -> awaitable<Response> { co_return framedAnswer(std::stoi(r.path.substr(1))); });
    const std::string fields =
        "Content-Type: text/plain; charset=utf-8\r\nKeep-Alive: timeout=5\r\n"
        "Proxy-Connection: keep-alive\r\nUpgrade: h2c\r\nDate: " +
        std::string(kHandlerDate) + "\r\nX-Value: a  X-Injected: 1\r\n";
    struct Case {
        std::string method;
        int status;
        std::string want;
    } cases[] = {
        {"GET", 200, "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5\r\nConnection: close\r\n\r\nbody!"},
        {"HEAD", 200, "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5\r\nConnection: close\r\n\r\n"},
        {"GET", 204, "HTTP/1.1 204 No Content\r\n" + fields + "Connection: close\r\n\r\n"},
        {"GET", 304, "HTTP/1.1 304 Not Modified\r\n" + fields + "Connection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.status));
        EXPECT_EQ(exchange(srv.port(), c.method + " /" + std::to_string(c.status) +
                                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                  c.want);
    }
}

TEST(Listener, PipelinedRequestsAreAnsweredInOrder) {
    Fixture fx;
    ServerThread srv(fx.plainSettings(), fx.handler());
    std::string got = exchange(srv.port(),
                               "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /items/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto a = got.find("item 1"), b = got.find("item 2"), c = got.find("item 3");
    ASSERT_NE(a, std::string::npos) << got;
    ASSERT_NE(b, std::string::npos) << got;
    ASSERT_NE(c, std::string::npos) << got;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

// The wait for a request and the wait for the rest of its header each end the connection, with no
// answer, once their limit is past. A keep-alive connection waits under the idle limit, and the
// header limit, shorter, then takes over from the first byte of the next request.
TEST(Listener, SlowRequestsAreCutAtTheirDeadline) {
    struct Case {
        const char* name;
        std::chrono::milliseconds headerLimit, idleLimit;
        std::string first;  // a whole request answered first, or ""
        std::string rest;   // then sent and never finished
    };
    const std::string whole = "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"first header never ends", std::chrono::milliseconds(1000), std::chrono::seconds(60), "",
         "GET /items/1 HTTP/1.1\r\nHost: x\r\n"},
        {"idle keep-alive connection", std::chrono::seconds(60), std::chrono::milliseconds(1000), whole, ""},
        {"next header never ends", std::chrono::milliseconds(1000), std::chrono::seconds(60), whole,
         "GET /items/2 HTTP/1.1\r\nHost: x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        Settings st = fx.plainSettings();
        st.readHeaderTimeout = c.headerLimit;
        st.idleTimeout = c.idleLimit;
        ServerThread srv(st, fx.handler());
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        sock.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
        std::string answered;
        if (!c.first.empty()) {
            asio::write(sock, asio::buffer(c.first));
            asio::read_until(sock, asio::dynamic_buffer(answered), "item 1");
        }
        if (!c.rest.empty()) asio::write(sock, asio::buffer(c.rest));
        auto after = readUntilClosed(sock, std::chrono::seconds(50));
        ASSERT_TRUE(after.has_value()) << "the connection stayed open";
        EXPECT_EQ(*after, "");
    }
}

// A header sent a byte at a time does not push its deadline on: the limit counts from its first
// byte, not from the last one.
TEST(Listener, DribbledHeaderIsCutAtItsDeadline) {
    Fixture fx;
    Settings st = fx.plainSettings();
    st.readHeaderTimeout = std::chrono::milliseconds(1000);
    ServerThread srv(st, fx.handler());
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    std::string header = "GET /items/1 HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    header.append(400, 'p');
    header += "\r\n\r\n";
    // 100 ms a byte: the whole header would take 45 s.
    bool closed = false;
    for (char ch : header) {
        boost::system::error_code ec;
        asio::write(sock, asio::buffer(&ch, 1), ec);
        pollfd p{sock.native_handle(), POLLIN, 0};
        if (ec || ::poll(&p, 1, 100) > 0) {
            closed = true;
            break;
        }
    }
    ASSERT_TRUE(closed) << "the whole header went through";
    auto after = readUntilClosed(sock, std::chrono::seconds(50));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, "");
}

// A body's deadline counts from its last byte: a body that stops ends its connection without an
// answer, one that keeps coming, however slowly in all, is read to its end.
TEST(Listener, BodyDeadlineCountsBetweenReads) {
    struct Case {
        const char* name;
        int bytes;                        // of the 10 announced, sent one at a time
        std::chrono::milliseconds apart;  // between two of them
        bool answered;
    };
    const Case cases[] = {
        {"body stops", 3, std::chrono::milliseconds(0), false},
        {"body trickles", 10, std::chrono::milliseconds(250), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        Settings st = fx.plainSettings();
        st.bodyReadTimeout = std::chrono::milliseconds(700);
        ServerThread srv(st, fx.handler());
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        sock.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
        asio::write(sock, asio::buffer(std::string("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n")));
        for (int i = 0; i < c.bytes; ++i) {
            std::this_thread::sleep_for(c.apart);
            asio::write(sock, asio::buffer("b", 1));
        }
        const auto last = std::chrono::steady_clock::now();
        if (c.answered) {
            std::string got;
            boost::system::error_code ec;
            asio::read_until(sock, asio::dynamic_buffer(got), "\r\n\r\n10 ", ec);
            EXPECT_FALSE(ec) << ec.message() << ": " << got;
            EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
            continue;
        }
        auto after = readUntilClosed(sock, std::chrono::seconds(20));
        ASSERT_TRUE(after.has_value()) << "the connection stayed open";
        EXPECT_EQ(*after, "");
        EXPECT_GE(std::chrono::steady_clock::now() - last, std::chrono::milliseconds(650));
    }
}

// A stop ends every wait a connection can be in: the client sees its connection closed by the
// time the stop returns, and nothing of the connection is left once the server is gone. (The
// root handler is held by the server's state, which every connection holds: while a connection
// lingers in memory, so does the handler.) A stream handed over by an upgrade is its new
// owner's, and goes only with the server's event loops.
TEST(Listener, StopEndsEveryWaitAndLeavesNoConnectionBehind) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool h2;
        std::string sent;     // on a new connection, which the client keeps open and never reads
        bool awaitClose;      // the server closes the connection by itself before the stop
        milliseconds settle;  // for the server to reach its wait
        bool closedAtStop = true;
    };
    const std::string post10 = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nbbb";
    const Case cases[] = {
        {"waiting for the first header", false, "", false, milliseconds(100)},
        {"header half sent", false, "GET /hello HTTP/1.1\r\nHost: x\r\n", false, milliseconds(100)},
        {"idle between requests", false, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", false, milliseconds(300)},
        {"body being read", false, post10, false, milliseconds(300)},
        {"body cut at its deadline", false, post10, true, milliseconds(0)},
        {"rest of a body dropped", false, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nbbb", false,
         milliseconds(300)},
        {"answer not taken", false, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", false, milliseconds(300)},
        {"linger after a refusal", false, "NOT A REQUEST\r\n\r\n", false, milliseconds(50)},
        {"handler parked", false, "GET /park HTTP/1.1\r\nHost: x\r\n\r\n", false, milliseconds(0)},
        {"upgraded stream", false, "GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n", false,
         milliseconds(300), false},
        {"HTTP/2 idle", true, "", false, milliseconds(100)},
        {"HTTP/2 body being read", true,
         h2::headers(1, h2::request("POST", "/count", {{"content-length", "10"}}), false) + h2::data(1, "bbb", false),
         false, milliseconds(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        // Larger than the socket buffers hold.
        fx.router->handle("GET /big", [](Request&) { return text_of(std::string(8 << 20, 'x')); });
        Settings st = c.h2 ? fx.tlsSettings() : fx.plainSettings();
        st.shutdownTimeout = milliseconds(300);
        if (c.awaitClose) st.bodyReadTimeout = milliseconds(300);
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> handlerAlive = alive;
        Handler inner = fx.handler();
        auto srv =
            std::make_unique<ServerThread>(st, [inner, alive = std::move(alive)](Request& r) { return inner(r); });

        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        std::unique_ptr<h2::Client> h2c;
        if (c.h2) {
            h2c = std::make_unique<h2::Client>(srv->port());
            if (!c.sent.empty()) ASSERT_TRUE(h2c->send(c.sent));
        } else {
            sock.open(asio::ip::tcp::v4());
            sock.set_option(asio::socket_base::receive_buffer_size(4096));
            sock.connect({asio::ip::make_address("127.0.0.1"), srv->port()});
            if (!c.sent.empty()) asio::write(sock, asio::buffer(c.sent));
        }
        if (c.awaitClose) ASSERT_TRUE(readUntilClosed(sock, std::chrono::seconds(20)).has_value());
        if (c.name == std::string_view("handler parked")) ASSERT_TRUE(fx.gate->waitEntered());
        std::this_thread::sleep_for(c.settle);

        srv->stop();
        if (c.h2) {
            h2c->tls().setPatience(milliseconds(10000));
            const auto before = std::chrono::steady_clock::now();
            h2c->tls().readToEnd();
            EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(10000)) << "the connection stayed open";
        } else if (c.closedAtStop) {
            EXPECT_TRUE(readUntilClosed(sock, std::chrono::seconds(10)).has_value()) << "the connection stayed open";
        }
        srv.reset();
        EXPECT_TRUE(handlerAlive.expired()) << "a connection outlived its server";
    }
}

// An answer the client does not take is given up once nothing has moved for the send limit: its
// file is let go and the connection closed.
TEST(Listener, UnreadAnswerIsGivenUpAtItsSendDeadline) {
    Fixture fx;
    const std::string big = fx.dir.file("big");
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
        ::close(fd);
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    fx.router->handle("GET /big", [big, released](Request&) -> awaitable<Response> {
        Response r(200);
        FileBody fb;
        fb.file = std::make_shared<FileHandle>(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
        fb.pieces.emplace_back(FileRange{0, 64 << 20});
        fb.permit = std::shared_ptr<const void>(new int(0), [released](const void* p) {
            delete static_cast<const int*>(p);
            *released = true;
        });
        r.body = std::move(fb);
        co_return r;
    });
    Settings st = fx.plainSettings();
    st.sendTimeout = std::chrono::milliseconds(700);
    ServerThread srv(st, fx.handler());
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.open(asio::ip::tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(4096));
    sock.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    asio::write(sock, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*released && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(*released) << "the stalled answer still holds its file";
}

// One client address gets its share of the server's connections and no more: the newest past it
// are closed at once, the ones it holds are served, and so is everybody else.
TEST(Listener, OneAddressGetsItsShareOfConnections) {
    const auto limits = detail::DescriptorLimits::forOpenFiles(1024);
    ASSERT_EQ(limits.perAddress, 256u);
    Fixture fx;
    Settings st = fx.plainSettings();
    st.maxOpenFiles = 1024;
    ServerThread srv(st, fx.handler());
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    auto openFrom = [&](const char* source) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->open(asio::ip::tcp::v4());
        s->bind({asio::ip::make_address(source), 0});
        s->connect({asio::ip::make_address("127.0.0.1"), srv.port()});
        return s;
    };
    for (std::size_t i = 0; i < limits.perAddress + 20; ++i) held.push_back(openFrom("127.0.0.2"));
    // The connections the server took are open; the ones past the share see their close.
    auto closed = [](asio::ip::tcp::socket& s) {
        pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 2000) > 0;
    };
    for (std::size_t i = limits.perAddress; i < held.size(); ++i) EXPECT_TRUE(closed(*held[i])) << i;
    std::size_t open = 0;
    for (std::size_t i = 0; i < limits.perAddress; ++i) {
        pollfd p{held[i]->native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 0) ++open;
    }
    EXPECT_EQ(open, limits.perAddress);
    // Served: one the address holds, and a client from another address.
    std::string got;
    asio::write(*held[0], asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")));
    asio::read_until(*held[0], asio::dynamic_buffer(got), "hello\n");
    EXPECT_NE(exchange(srv.port(), "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("hello"),
              std::string::npos);
    // A connection given back makes room for one more.
    held[1]->close();
    held.resize(limits.perAddress);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto again = openFrom("127.0.0.2");
    pollfd p{again->native_handle(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 500), 0) << "the room a closed connection left was not given to the next";
}

// Holds an upgraded stream until the client closes it, then fails.
awaitable<void> holdUpgrade(UpgradedStream up) {
    auto& s = std::get<UpgradedStream::Plain>(up.stream);
    static constexpr std::string_view kHead =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: hold\r\nConnection: Upgrade\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(kHead), asio::use_awaitable);
    char b[64];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    throw std::runtime_error("upgraded stream failed");
}

// The HTTP/1.1 side is done with an upgraded connection at once, but the connection is still the
// client's descriptor: it keeps its seat until it ends, and whatever makes it fail is logged.
TEST(Listener, UpgradedConnectionKeepsItsSeatAndItsFailureIsLogged) {
    const auto limits = detail::DescriptorLimits::forOpenFiles(10);
    ASSERT_EQ(limits.total, 5u);
    Fixture fx;
    fx.router->handle("GET /hold", [](Request&) -> awaitable<Response> {
        co_return Response::upgrade([](UpgradedStream up) { return holdUpgrade(std::move(up)); });
    });
    Settings st = fx.plainSettings();
    st.maxOpenFiles = 10;
    std::mutex logMu;
    std::vector<std::string> logged;
    st.errorLog = [&](std::string_view line) {
        std::lock_guard lock(logMu);
        logged.emplace_back(line);
    };
    ServerThread srv(st, fx.handler());
    asio::io_context io;
    auto upgrade = [&] {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->connect({asio::ip::make_address("127.0.0.1"), srv.port()});
        asio::write(
            *s,
            asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: hold\r\n\r\n")));
        std::string got;
        asio::read_until(*s, asio::dynamic_buffer(got), "\r\n\r\n");
        EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got;
        return s;
    };
    auto refusedAtOnce = [&] {
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
        pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 2000) > 0;
    };
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    for (std::size_t i = 0; i < limits.total; ++i) held.push_back(upgrade());
    EXPECT_TRUE(refusedAtOnce()) << "an upgraded connection gave its seat away";
    // Its end gives the seat back, and its failure is reported once.
    held.pop_back();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto failures = [&] {
        std::lock_guard lock(logMu);
        return std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
            return l.find("panic serving 127.0.0.1:") != std::string::npos &&
                   l.find("upgraded stream failed") != std::string::npos;
        });
    };
    while (failures() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(failures(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.push_back(upgrade());
    EXPECT_TRUE(refusedAtOnce()) << "the seat given back was not the only one free";
}

TEST(Listener, DescriptorShares) {
    struct Case {
        std::uint64_t openFiles;
        std::size_t total, perAddress;
    } cases[] = {
        {1024, 896, 256},  // the default soft limit of a service: a floor per address
        {4096, 3584, 896},
        {65536, 64512, 16128},  // the unit's limit: a quarter each, the reserve capped
        {100, 50, 50},          // smaller than any reserve: half is kept back
    };
    for (const auto& c : cases) {
        auto l = detail::DescriptorLimits::forOpenFiles(c.openFiles);
        EXPECT_EQ(l.total, c.total) << c.openFiles;
        EXPECT_EQ(l.perAddress, c.perAddress) << c.openFiles;
    }
}

// A connection's requests hold at most a few files at once; the next waits its turn with no
// descriptor, and a stop ends the wait. The address's share counts the files as well.
TEST(Listener, FilePermitsWaitTheirTurn) {
    asio::io_context io;
    detail::DescriptorLimits limits{10, 10};
    auto budget = std::make_shared<detail::AddressBudget>(limits);
    const auto key = detail::addressKey(asio::ip::make_address("127.0.0.2"));
    auto files = std::make_shared<detail::ConnectionFiles>(budget, key, 2, asio::make_strand(io));
    std::vector<FilePermit> got(4);
    std::stop_source stop;
    int done = 0;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> awaitable<void> {
                // Named first: g++ 12 destroys a temporary argument of a co_awaited call twice.
                std::stop_token token = i == 3 ? stop.get_token() : std::stop_token();
                got[i] = co_await files->acquire(std::move(token), true);
                ++done;
            },
            asio::detached);
    }
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done, 2);
    EXPECT_TRUE(got[0] && got[1]);
    EXPECT_EQ(budget->held(), 2u);
    stop.request_stop();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done, 3);
    EXPECT_FALSE(got[3]);
    got[0].reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done, 4);
    EXPECT_TRUE(got[2]);
    EXPECT_EQ(budget->held(), 2u);
    // A request whose body is on its way does not queue: it needs only a seat of the address.
    FilePermit upload;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            std::stop_token none;
            upload = co_await files->acquire(std::move(none), false);
        },
        asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(upload);
    EXPECT_EQ(budget->held(), 3u);
    // The address's share spent elsewhere: no permit, no wait.
    upload.reset();
    got[1].reset();
    got[2].reset();
    while (budget->take(key)) {}
    FilePermit last = std::make_shared<const int>(1);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            std::stop_token none;
            last = co_await files->acquire(std::move(none), false);
        },
        asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(last);
}

}  // namespace
}  // namespace quilban::node::httpd

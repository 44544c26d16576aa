// The real node against idle, slow and non-reading clients, and against requests over each of
// its limits: the bad clients are cut, the others keep being answered, memory stays put.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "node/tests/hub/ws_client.h"
#include "node/internal/api/api.h"
#include "node/tests/reliability/durable_node.h"

namespace quilban::node::testing {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The node started from here inherits the limit, and both ends hold every connection at once.
// Gives the soft limit afterwards.
rlim_t raiseOpenFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
        ::getrlimit(RLIMIT_NOFILE, &r);
    }
    return r.rlim_cur;
}

struct Slow {
    std::unique_ptr<TlsStream> s;
    Clock::time_point opened;
    std::optional<Clock::duration> cut;  // when a write first failed
};

TEST(SlowClients, SlowHeadersAreCutAndOthersAnswered) {
    const int idleCount = 2000;
    const int slowCount = 200;
    const rlim_t files = raiseOpenFileLimit();
    ASSERT_GE(files, static_cast<rlim_t>(idleCount + slowCount + 256))
        << "the open file limit is too low for this test";
    DurableNode node;
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(node.caFile());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    auto open = [&] {
        auto s = std::make_unique<TlsStream>(io, ctx);
        s->next_layer().connect({asio::ip::make_address("127.0.0.1"), node.port()});
        s->handshake(asio::ssl::stream_base::client);
        return s;
    };

    std::vector<Slow> slow;
    for (int i = 0; i < slowCount; ++i) {
        Slow c{nullptr, Clock::now(), std::nullopt};
        c.s = open();
        asio::write(*c.s, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")));
        slow.push_back(std::move(c));
    }
    std::vector<std::unique_ptr<TlsStream>> idle;
    for (int i = 0; i < idleCount; ++i) idle.push_back(open());

    // A header byte every 2 s to each slow client until the node has cut them all (60 s at most).
    std::atomic<bool> slowDone{false};
    std::thread trickle([&] {
        for (int round = 0; round < 30; ++round) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            bool open = false;
            for (auto& c : slow) {
                if (c.cut) continue;
                boost::system::error_code ec;
                asio::write(*c.s, asio::buffer("a", 1), ec);
                if (ec)
                    c.cut = Clock::now() - c.opened;
                else
                    open = true;
            }
            if (!open) break;
        }
        slowDone = true;
    });

    // Normal requests keep being answered meanwhile.
    int answered = 0;
    for (int i = 0; i < 2000 && !slowDone; ++i) {
        Reply r = node.send("GET", "/v1/me", node.token(), std::nullopt, i % 2 == 1, {}, 30);
        ASSERT_EQ(r.status, 200) << r.error;
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    trickle.join();
    EXPECT_GT(answered, 0);
    for (const auto& c : slow) {
        ASSERT_TRUE(c.cut.has_value()) << "a client sending a header byte every 2 s was never cut";
        // The header limit counts from the accept, which came after `opened`.
        EXPECT_GE(*c.cut, std::chrono::milliseconds(7500));
    }
    EXPECT_EQ(node.send("GET", "/health", "", std::nullopt).status, 200);
}

// A socket whose client never reads is dropped; the poster and a reading socket are not held up.
TEST(SlowClients, NonReadingSocketIsDropped) {
    DurableNode node;
    WsTarget target{node.port(), "/v1/ws", "Bearer " + node.token(), node.caFile()};
    WsClient stalled(target);
    WsClient reader(target);
    const int posts = 250;
    const std::string text(60000, 'w');
    for (int i = 0; i < posts; ++i) {
        const std::string client = "ws-" + std::to_string(i);
        Reply r = node.post(client, text, 30);
        ASSERT_EQ(r.status, 201) << r.error << r.body;
        // The reading socket hears of each message.
        bool heard = false;
        for (int n = 0; n < 10 && !heard; ++n) {
            auto event = reader.read();
            ASSERT_TRUE(event.has_value()) << "the reading socket ended: " << reader.error().message();
            heard = event->find("\"" + client + "\"") != std::string::npos;
        }
        ASSERT_TRUE(heard) << client;
    }
    // The stalled socket holds what fitted in the buffers, then its end.
    int got = 0;
    while (got <= posts && stalled.read()) ++got;
    EXPECT_LT(got, posts);
    EXPECT_TRUE(stalled.error()) << "the non-reading socket was never dropped";
}

TEST(Limits, RefusedWithTheirAnswerAndNoGrowth) {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer (the node is built the same way as this test) freed memory waits in a
    // quarantine of up to 256 MiB and stays resident; a small one keeps RSS a measure of what the
    // node holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=4").c_str(), 1);
#endif
    DurableNode node;
    WsTarget target{node.port(), "/v1/ws", "Bearer " + node.token(), node.caFile()};
    for (int i = 0; i < 101; ++i) ASSERT_EQ(node.post("page-" + std::to_string(i)).status, 201);

    auto errorOf = [](const Reply& r) {
        auto v = json::parse(r.body);
        return std::to_string(r.status) + " " + std::string(v.at("error").as_string()) + " / " +
               std::string(v.at("message").as_string());
    };
    const std::string overJSON =
        R"({"client_id":"big","kind":"text","text":")" + std::string(api::kMaxJSONBody - 42, 'j') + "\"}";
    auto upload = [&](std::size_t size) {
        std::string body = "--qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" +
                           std::string(size, 'u') + "\r\n--qb--\r\n";
        return node.send("POST", "/v1/groups/" + node.group() + "/files", node.token(), body, false,
                         {"Content-Type: multipart/form-data; boundary=qb"});
    };
    auto pageSize = [&](const std::string& q) {
        Reply r = node.send("GET", node.messagesPath() + "?" + q, node.token(), std::nullopt);
        return json::parse(r.body).at("messages").as_array().size();
    };
    // One refusal of each kind.
    auto refuseEach = [&](bool http2) {
        ASSERT_EQ(overJSON.size(), api::kMaxJSONBody + 1);
        Reply json = node.send("POST", node.messagesPath(), node.token(), overJSON, http2);
        EXPECT_EQ(errorOf(json), "400 invalid_json / request body is invalid");
        EXPECT_EQ(errorOf(upload(kMaxUpload + 1)), "400 invalid_upload / file is too large or could not be stored");
        EXPECT_EQ(errorOf(upload(2 * kMaxUpload + 1024)),
                  "400 invalid_upload / multipart upload is invalid or too large");
        Reply header =
            node.send("GET", "/v1/me", node.token(), std::nullopt, http2, {"X-Big: " + std::string(40000, 'h')});
        EXPECT_EQ(header.status, 431) << header.error;
        EXPECT_EQ(pageSize("limit=101"), 50u);
        EXPECT_EQ(pageSize("limit=1000000"), 50u);
        EXPECT_EQ(pageSize("limit=100"), 100u);
        WsClient ws(target);
        ws.send(std::string(16385, 's'));
        EXPECT_FALSE(ws.read().has_value());
        EXPECT_EQ(ws.closeReason().code, 1009);
    };
    for (int i = 0; i < 3; ++i) refuseEach(i % 2 == 1);  // warm-up: pools, caches, TLS sessions
    const long before = node.rssKiB();
    for (int i = 0; i < 30 && !::testing::Test::HasFailure(); ++i) refuseEach(i % 2 == 1);
    const long after = node.rssKiB();
    ASSERT_GT(before, 0);
    // Each round pushes over 4 MiB of refused bodies; keeping them would show as 120 MiB.
    EXPECT_LT(after - before, 40 * 1024) << "RSS " << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(node.signalAndWait(SIGTERM), 0);
}

}  // namespace
}  // namespace quilban::node::testing

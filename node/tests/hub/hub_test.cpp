// The hub and its sockets, driven by real WebSocket clients over loopback TCP. The server here is
// small: it reads one HTTP request and hands the connection to ServeWebSocket, taking the group
// and member from the query string where the node would take them from the session.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "node/internal/hub/hub.h"
#include "node/internal/hub/ws.h"
#include "node/tests/hub/ws_client.h"

namespace quilban::node::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testing::kPatience;
using testing::waitFor;
using testing::WsClient;

class TestServer {
public:
    explicit TestServer(Hub& hub) : hub_(hub), ioc_(std::make_unique<asio::io_context>()) {
        acceptor_.emplace(*ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(*ioc_, acceptLoop(), asio::detached);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_->run(); });
    }
    ~TestServer() { stop(); }

    // Ends the server as the node's own would at exit: its io_context goes away, with any
    // socket that is still open.
    void stop() {
        if (!ioc_) return;
        asio::post(*ioc_, [this] { acceptor_->close(); });
        ioc_->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        acceptor_.reset();
        executors_.clear();  // strands must not outlive their context
        ioc_.reset();
    }

    unsigned short port() const { return port_; }

    // The executor that the member's latest socket runs on.
    asio::any_io_executor executorOf(const std::string& memberID) {
        std::lock_guard lock(mu_);
        return executors_.at(memberID);
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor_->async_accept(asio::make_strand(*ioc_), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto executor = socket.get_executor();
            asio::co_spawn(executor, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        UpgradedStream upgraded{UpgradedStream::Plain(std::move(socket)), {}, {}};
        auto& stream = std::get<UpgradedStream::Plain>(upgraded.stream);
        auto [ec, n] =
            co_await http::async_read(stream, upgraded.buffer, upgraded.request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto url = boost::urls::parse_origin_form(upgraded.request.target());
        std::string group, member;
        for (auto param : url->params()) {
            if (param.key == "group") group = param.value;
            if (param.key == "member") member = param.value;
        }
        {
            std::lock_guard lock(mu_);
            executors_[member] = stream.get_executor();
        }
        co_await ServeWebSocket(hub_, std::move(upgraded), group, member);
    }

    Hub& hub_;
    std::unique_ptr<asio::io_context> ioc_;
    std::optional<tcp::acceptor> acceptor_;
    std::vector<std::thread> threads_;
    unsigned short port_ = 0;
    std::mutex mu_;  // mu_ guards executors_
    std::map<std::string, asio::any_io_executor> executors_;
};

class HubTest : public ::testing::Test {
protected:
    std::unique_ptr<WsClient> connect(const std::string& group, const std::string& member) {
        const auto before = hub_.Count();
        auto client =
            std::make_unique<WsClient>(testing::WsTarget{server_.port(), "/ws?group=" + group + "&member=" + member});
        // The handshake answer can reach the client just before the socket is registered.
        EXPECT_TRUE(waitFor([&] { return hub_.Count() == before + 1; }));
        return client;
    }

    void emit(const std::string& group, const std::string& type, std::string payload) {
        Emit(hub_, "node-1", group, type, std::move(payload));
    }

    // Holds the executor of the member's latest socket until the returned promise is set: its
    // writer takes no frame meanwhile, so the queue fills as it would behind a slow client.
    std::shared_ptr<std::promise<void>> holdWriter(const std::string& memberID) {
        auto release = std::make_shared<std::promise<void>>();
        std::promise<void> held;
        asio::post(server_.executorOf(memberID), [&held, gate = release->get_future().share()] {
            held.set_value();
            gate.wait();
        });
        held.get_future().wait();
        return release;
    }

    static std::string typeOf(const std::optional<std::string>& frame) {
        static const std::regex type(R"re("type":"([^"]*)")re");
        std::smatch m;
        if (!frame || !std::regex_search(*frame, m, type)) return "";
        return m[1];
    }

    Hub hub_;  // outlives the server, as in the node
    TestServer server_{hub_};
};

TEST_F(HubTest, FrameIsTheEventObjectWithoutNewline) {
    auto client = connect("g1", "m1");
    emit("g1", "invite.revoked", R"({"id":"inv-1"})");
    emit("g1", "message.new", "");

    static const std::regex shape(
        R"(^\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","type":"invite\.revoked",)"
        R"("node_id":"node-1","group_id":"g1","payload":\{"id":"inv-1"\},"created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\}$)");
    auto first = client->read();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, shape)) << *first;

    auto second = client->read();
    ASSERT_TRUE(second);
    EXPECT_NE(second->find(R"("payload":null,)"), std::string::npos) << *second;
}

TEST_F(HubTest, EventsReachOnlyTheirGroupsSockets) {
    auto a1 = connect("g1", "a");
    auto a2 = connect("g1", "b");
    auto other = connect("g2", "a");  // same member id, other group: the group decides

    emit("g1", "first", "");
    emit("g2", "second", "");

    EXPECT_EQ(typeOf(a1->read()), "first");
    EXPECT_EQ(typeOf(a2->read()), "first");
    // Frames arrive in broadcast order, so a leaked "first" would come before "second".
    EXPECT_EQ(typeOf(other->read()), "second");
}

TEST_F(HubTest, RemovedMembersSocketsCloseBeforeTheRemovalEvent) {
    auto owner = connect("g1", "owner");
    auto removed1 = connect("g1", "gone");
    auto removed2 = connect("g1", "gone");
    auto namesake = connect("g2", "gone");

    hub_.DisconnectMember("g1", "gone");
    // Both sockets have left the hub by the time it returns.
    EXPECT_EQ(hub_.Count(), 2u);
    emit("g1", "member.removed", R"({"id":"gone"})");

    EXPECT_EQ(typeOf(owner->read()), "member.removed");
    EXPECT_FALSE(removed1->read());
    EXPECT_TRUE(removed1->error());
    EXPECT_FALSE(removed2->read());
    EXPECT_TRUE(removed2->error());

    emit("g2", "still-here", "");
    EXPECT_EQ(typeOf(namesake->read()), "still-here");
}

// The hub keeps each group's sockets apart: sockets leaving from the middle, the end or the start
// of their group, and a group emptied and filled again, leave every other socket hearing its own
// group's events and nothing else.
TEST_F(HubTest, SocketsLeavingInAnyOrderLeaveTheOthersHearingTheirGroup) {
    std::vector<std::unique_ptr<WsClient>> g1;
    for (int i = 0; i < 5; ++i) g1.push_back(connect("g1", "m" + std::to_string(i)));
    auto g2 = connect("g2", "m0");
    int sent = 0;
    auto everyOpenSocketHearsItsGroup = [&] {
        const std::string type = "e" + std::to_string(sent++);
        emit("g1", type, "");
        emit("g2", type + "-g2", "");
        for (std::size_t i = 0; i < g1.size(); ++i) {
            if (g1[i]) { EXPECT_EQ(typeOf(g1[i]->read()), type) << "g1 socket " << i; }
        }
        EXPECT_EQ(typeOf(g2->read()), type + "-g2");
    };
    everyOpenSocketHearsItsGroup();
    for (int leaving : {1, 4, 0}) {  // from the middle, the end, the start
        const auto before = hub_.Count();
        g1[leaving]->close();
        g1[leaving].reset();
        ASSERT_TRUE(waitFor([&] { return hub_.Count() == before - 1; }));
        everyOpenSocketHearsItsGroup();
    }
    hub_.DisconnectMember("g1", "m2");
    hub_.DisconnectMember("g1", "m3");
    EXPECT_EQ(hub_.Count(), 1u);
    EXPECT_FALSE(g1[2]->read());
    EXPECT_FALSE(g1[3]->read());
    g1.clear();
    g1.push_back(connect("g1", "m0"));
    everyOpenSocketHearsItsGroup();
}

// The cap counts a member's sockets in one group: the same member id in another group is someone
// else, whose sockets neither count nor are pushed out.
TEST_F(HubTest, MemberAtTheCapInOneGroupKeepsItsSocketsInAnother) {
    auto elsewhere = connect("g2", "m");
    std::vector<std::unique_ptr<WsClient>> capped;
    for (std::size_t i = 0; i < Hub::kSocketsPerMember; ++i) capped.push_back(connect("g1", "m"));
    auto oneMore = connect("g2", "m");  // under the cap in g2: nobody is pushed out
    emit("g2", "g2-first", "");
    EXPECT_EQ(typeOf(elsewhere->read()), "g2-first");
    EXPECT_EQ(typeOf(oneMore->read()), "g2-first");

    const auto full = hub_.Count();
    auto newest = std::make_unique<WsClient>(testing::WsTarget{server_.port(), "/ws?group=g1&member=m"});
    EXPECT_FALSE(capped.front()->read());
    EXPECT_EQ(capped.front()->closeReason().code, websocket::close_code::policy_error);
    EXPECT_TRUE(waitFor([&] { return hub_.Count() == full; }));

    emit("g1", "g1-after", "");
    emit("g2", "g2-after", "");
    for (std::size_t i = 1; i < capped.size(); ++i) EXPECT_EQ(typeOf(capped[i]->read()), "g1-after") << i;
    EXPECT_EQ(typeOf(newest->read()), "g1-after");
    EXPECT_EQ(typeOf(elsewhere->read()), "g2-after");
    EXPECT_EQ(typeOf(oneMore->read()), "g2-after");
}

TEST_F(HubTest, MessageOfTheLimitIsIgnoredAndOneByteMoreClosesWith1009) {
    auto sender = connect("g1", "m1");
    sender->send(std::string(kWsReadLimit, 'x'));
    EXPECT_TRUE(sender->pingAndWaitForPong());
    EXPECT_EQ(hub_.Count(), 1u);

    sender->send(std::string(kWsReadLimit + 1, 'x'));
    EXPECT_FALSE(sender->read());
    EXPECT_EQ(sender->error(), websocket::error::closed) << sender->error().message();
    EXPECT_EQ(sender->closeReason().code, websocket::close_code::too_big);
    EXPECT_TRUE(waitFor([&] { return hub_.Count() == 0; }));
}

TEST_F(HubTest, StalledClientIsDroppedAtThe65thQueuedEventOnly) {
    auto stalled = connect("g1", "slow");
    auto keeper = connect("g1", "fast");

    // Holding the stalled socket's executor keeps its writer from taking any frame, so the
    // queue fills exactly as it would behind a client that stopped reading.
    auto keeperReads = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (typeOf(keeper->read()) != "e") return false;
        }
        return true;
    };

    // The keeper takes each event before the next goes out, so only the stalled queue grows.
    auto emitAndKeep = [&](int n) {
        for (int i = 0; i < n; ++i) {
            emit("g1", "e", "");
            if (!keeperReads(1)) return false;
        }
        return true;
    };

    auto release = holdWriter("slow");
    EXPECT_TRUE(emitAndKeep(64));
    release->set_value();
    int received = 0;
    while (received < 64 && typeOf(stalled->read()) == "e") ++received;
    EXPECT_EQ(received, 64) << "a full queue of 64 is not an overflow";
    EXPECT_EQ(hub_.Count(), 2u);

    release = holdWriter("slow");
    EXPECT_TRUE(emitAndKeep(65));
    release->set_value();
    received = 0;
    while (typeOf(stalled->read()) == "e") ++received;
    EXPECT_LT(received, 65);
    EXPECT_TRUE(stalled->error());
    EXPECT_TRUE(waitFor([&] { return hub_.Count() == 1; }));

    EXPECT_TRUE(emitAndKeep(1));
}

TEST_F(HubTest, EventsQueuedBehindABusyWriterArriveWholeAndInOrder) {
    auto client = connect("g1", "m1");
    // Frames of each header size: short events, and one whose payload needs the longest length.
    const std::string big = "\"" + std::string(70000, 'x') + "\"";
    auto release = holdWriter("m1");
    for (int i = 0; i < 40; ++i) emit("g1", "e" + std::to_string(i), i == 20 ? big : "");
    // Its pong is written by the library on the same connection as the queued events go out.
    client->ping();
    release->set_value();

    for (int i = 0; i < 40; ++i) {
        auto frame = client->read();
        ASSERT_TRUE(frame) << "event " << i << ": " << client->error().message();
        EXPECT_EQ(typeOf(frame), "e" + std::to_string(i));
        if (i == 20) EXPECT_NE(frame->find(big), std::string::npos);
    }
    // The stream is still whole after the batch and the pong.
    EXPECT_TRUE(client->pingAndWaitForPong());
    EXPECT_GE(client->pongs(), 1);
    emit("g1", "after", "");
    EXPECT_EQ(typeOf(client->read()), "after");
}

// The writer pings a ping interval after its start and after each ping, however many events
// woke it in between: a wake must not put the ping off. (Slow by nature: one interval.)
TEST_F(HubTest, PingsKeepTheirIntervalWhileEventsFlow) {
    const auto start = std::chrono::steady_clock::now();
    auto client = connect("g1", "m1");
    int events = 0;
    while (client->pings().empty() && std::chrono::steady_clock::now() - start < kWsPingInterval + 5s) {
        emit("g1", "e", "");
        ASSERT_EQ(typeOf(client->read()), "e");
        ++events;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(client->pings().size(), 1u) << "no ping in " << events << " events";
    const auto after = client->pings().front() - start;
    EXPECT_GE(after, kWsPingInterval - 1s);
    EXPECT_LE(after, kWsPingInterval + 2s);
    EXPECT_GT(events, 100);
}

TEST_F(HubTest, CountFallsWhenASocketEnds) {
    auto first = connect("g1", "m1");
    auto second = connect("g1", "m2");
    EXPECT_EQ(hub_.Count(), 2u);
    first->close();
    EXPECT_TRUE(waitFor([&] { return hub_.Count() == 1; }));
    second.reset();  // the TCP connection just goes away
    EXPECT_TRUE(waitFor([&] { return hub_.Count() == 0; }));
}

// Plain bytes to and from the server, for requests no WebSocket client would send.
class RawConnection {
public:
    explicit RawConnection(unsigned short port) {
        stream_.expires_after(kPatience);
        stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              [this](beast::error_code ec) { error_ = ec; });
        run();
    }

    void write(const std::string& bytes) {
        asio::async_write(stream_, asio::buffer(bytes), [this](beast::error_code ec, std::size_t) { error_ = ec; });
        run();
    }

    // Reads an HTTP answer's header; what follows it stays in buffer().
    http::response<http::empty_body> readHeader() {
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // no body is read here
        http::async_read_header(stream_, buffer_, parser, [this](beast::error_code ec, std::size_t) { error_ = ec; });
        run();
        return parser.release();
    }

    // At least n bytes after the header.
    std::string readAtLeast(std::size_t n) {
        while (!error_ && buffer_.size() < n) {
            stream_.async_read_some(buffer_.prepare(256), [this](beast::error_code ec, std::size_t got) {
                error_ = ec;
                buffer_.commit(got);
            });
            run();
        }
        return beast::buffers_to_string(buffer_.data());
    }

    beast::error_code error() const { return error_; }

private:
    // The stream's expiry ends any operation that takes longer than kPatience.
    void run() {
        ioc_.restart();
        ioc_.run();
    }

    asio::io_context ioc_;
    beast::tcp_stream stream_{ioc_};
    beast::flat_buffer buffer_;
    beast::error_code error_;
};

TEST_F(HubTest, RequestThatIsNotAHandshakeIsAnsweredAndNeverRegistered) {
    RawConnection raw(server_.port());
    raw.write("GET /ws?group=g1&member=m1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto res = raw.readHeader();
    ASSERT_FALSE(raw.error()) << raw.error().message();
    EXPECT_GE(res.result_int(), 400u);
    EXPECT_LT(res.result_int(), 500u);
    EXPECT_EQ(hub_.Count(), 0u);
}

TEST_F(HubTest, HandshakeTakesAnyOriginAndAgreesToNoExtensionOrSubprotocol) {
    RawConnection raw(server_.port());
    raw.write(
        "GET /ws?group=g1&member=m1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: https://somewhere-else.example\r\nSec-WebSocket-Protocol: chat\r\n"
        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n");
    auto res = raw.readHeader();
    ASSERT_FALSE(raw.error()) << raw.error().message();
    EXPECT_EQ(res.result(), http::status::switching_protocols);
    EXPECT_EQ(res.count(http::field::sec_websocket_extensions), 0u);
    EXPECT_EQ(res.count(http::field::sec_websocket_protocol), 0u);
    EXPECT_TRUE(waitFor([&] { return hub_.Count() == 1; }));
}

TEST_F(HubTest, FramesSentRightBehindTheHandshakeAreNotLost) {
    // A client that does not wait for the 101 answer: a masked ping follows the request in the
    // same write, and its pong must come back after the answer.
    RawConnection raw(server_.port());
    std::string bytes =
        "GET /ws?group=g1&member=m1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    bytes += std::string("\x89\x80\x01\x02\x03\x04", 6);  // FIN and ping, masked, no payload
    raw.write(bytes);

    auto res = raw.readHeader();
    ASSERT_FALSE(raw.error()) << raw.error().message();
    EXPECT_EQ(res.result(), http::status::switching_protocols);
    EXPECT_EQ(raw.readAtLeast(2).substr(0, 2), std::string("\x8A\x00", 2));  // FIN and pong, no payload
    EXPECT_TRUE(waitFor([&] { return hub_.Count() == 1; }));
}

TEST_F(HubTest, BroadcastsFromManyThreadsWhileSocketsComeAndGo) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([&] {
            for (int i = 0; i < 200000 && !stop; ++i) emit("g1", "e", "");
        });
    }
    // Each socket takes a few events (or is dropped for falling behind) and goes, closing or
    // just vanishing, while the broadcasts go on.
    for (int i = 0; i < 8; ++i) {
        WsClient client(testing::WsTarget{server_.port(), "/ws?group=g1&member=m" + std::to_string(i)});
        for (int n = 0; n < 3 && client.read(); ++n) {}
        if (i % 2 == 0) client.close();
    }
    stop = true;
    for (auto& t : emitters) t.join();
    EXPECT_TRUE(waitFor([&] { return hub_.Count() == 0; }));
}

TEST_F(HubTest, SocketsStillOpenWhenTheServerGoesAwayLeaveTheHub) {
    auto client = connect("g1", "m1");
    server_.stop();
    EXPECT_EQ(hub_.Count(), 0u);
}

}  // namespace
}  // namespace quilban::node::hub

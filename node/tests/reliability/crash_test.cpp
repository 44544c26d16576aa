// The real node killed or stopped while busy: what it acknowledged survives, a stop lets the
// requests in flight finish, and no row points at a blob that was never completed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "node/tests/reliability/durable_node.h"

namespace quilban::node::testing {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Acknowledged posts, client id to message id, shared by the posting threads.
struct Acks {
    std::mutex mu;
    std::map<std::string, std::string> ids;
    void add(const std::string& client, const std::string& id) {
        std::lock_guard lock(mu);
        ids.emplace(client, id);
    }
};

// Posts from `clients` threads until `stop` is set or the time bound passes.
void postUntil(const DurableNode& node, int clients, std::atomic<bool>& stop, Acks& acks, std::atomic<int>& failures,
               std::chrono::seconds bound) {
    std::vector<std::thread> threads;
    const auto until = Clock::now() + bound;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; !stop && Clock::now() < until; ++i) {
                const std::string client = "c" + std::to_string(c) + "-" + std::to_string(i);
                Reply r = node.post(client, "text " + client, 20);
                if (r.error.empty() && r.status == 201) {
                    acks.add(client, std::string(json::parse(r.body).at("id").as_string()));
                } else if (!r.error.empty()) {
                    ++failures;  // refused or cut: the node is gone
                } else {
                    ADD_FAILURE() << "answer " << r.status << " " << r.body;
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(Crash, AcknowledgedMessagesSurviveKill) {
    DurableNode node;
    Acks acks;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::mt19937 rng(std::random_device{}());
    const auto killAfter = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng));
    std::thread killer([&] {
        // Once every client could have been answered, at a random moment (not a synchronisation).
        for (const auto until = Clock::now() + kStepPatience; Clock::now() < until;) {
            {
                std::lock_guard lock(acks.mu);
                if (acks.ids.size() >= 8) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(killAfter);
        node.signalAndWait(SIGKILL);
        stop = true;
    });
    postUntil(node, 8, stop, acks, failures, std::chrono::seconds(30));
    killer.join();
    SCOPED_TRACE("killed after " + std::to_string(killAfter.count()) + " ms, " + std::to_string(acks.ids.size()) +
                 " acknowledged");

    auto check = node.query("PRAGMA integrity_check");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0][0], "ok");

    node.start();
    std::map<std::string, std::string> stored;
    for (auto& [client, id] : node.history()) EXPECT_TRUE(stored.emplace(client, id).second) << "twice: " << client;
    for (const auto& [client, id] : acks.ids) {
        auto it = stored.find(client);
        ASSERT_NE(it, stored.end()) << "acknowledged but lost: " << client;
        EXPECT_EQ(it->second, id) << client;
    }

    // Reposts of every acknowledged client id, spread over the same number of clients.
    std::vector<std::pair<std::string, std::string>> list(acks.ids.begin(), acks.ids.end());
    std::vector<std::thread> threads;
    for (int c = 0; c < 8; ++c) {
        threads.emplace_back([&, c] {
            for (std::size_t i = c; i < list.size(); i += 8) {
                Reply r = node.post(list[i].first, "again");
                ASSERT_EQ(r.status, 201) << r.error << r.body;
                EXPECT_EQ(json::parse(r.body).at("id").as_string(), list[i].second) << list[i].first;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(node.history().size(), stored.size()) << "a repost added a message";
    EXPECT_EQ(node.signalAndWait(SIGTERM), 0);
}

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

std::unique_ptr<TlsStream> connectTls(asio::io_context& io, asio::ssl::context& ctx, unsigned short port) {
    auto s = std::make_unique<TlsStream>(io, ctx);
    s->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    s->handshake(asio::ssl::stream_base::client);
    return s;
}

// Every stored file row names a blob of exactly its size.
void expectEveryRowHasItsBlob(const DurableNode& node) {
    for (const auto& row : node.query("SELECT storage_name, size FROM files")) {
        struct stat st {};
        ASSERT_EQ(::stat((node.data() + "/files/" + row[0]).c_str(), &st), 0) << row[0];
        EXPECT_EQ(std::to_string(st.st_size), row[1]) << row[0];
    }
}

TEST(GracefulStop, RequestsInFlightFinish) {
    DurableNode node;
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(node.caFile());
    ctx.set_verify_mode(asio::ssl::verify_peer);

    // An upload whose body is half sent when the stop comes, and one its client abandons then.
    const std::string content(kMaxUpload, 'u');
    auto uploadHead = [&](std::size_t bodySize) {
        return "POST /v1/groups/" + node.group() + "/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               node.token() +
               "\r\nContent-Type: multipart/form-data; boundary=qb\r\nContent-Length: " + std::to_string(bodySize) +
               "\r\n\r\n";
    };
    const std::string body =
        "--qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        content + "\r\n--qb--\r\n";
    const std::size_t half = body.size() / 2;
    auto kept = connectTls(io, ctx, node.port());
    auto abandoned = connectTls(io, ctx, node.port());
    for (auto* s : {kept.get(), abandoned.get()}) {
        asio::write(*s, asio::buffer(uploadHead(body.size())));
        asio::write(*s, asio::buffer(body.data(), half));
    }

    // Many short requests around the stop.
    Acks acks;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread posters([&] { postUntil(node, 8, stop, acks, failures, std::chrono::seconds(30)); });
    for (const auto until = Clock::now() + kStepPatience; Clock::now() < until;) {
        {
            std::lock_guard lock(acks.mu);
            if (acks.ids.size() >= 20) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    node.signal(SIGTERM);
    const auto stopped = Clock::now();
    ASSERT_TRUE(node.waitForLog("shutting down after terminated\n")) << node.log();
    abandoned->lowest_layer().close();
    asio::write(*kept, asio::buffer(body.data() + half, body.size() - half));
    std::string reply;
    boost::system::error_code ec;
    asio::read(*kept, asio::dynamic_buffer(reply), ec);  // the node closes after answering
    EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << reply.substr(0, 300);

    EXPECT_EQ(node.waitForExit(), 0) << node.log();
    // The shutdown limit is 10 s; a loaded machine may add to the wait, not to the node's limit.
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(40));
    stop = true;
    posters.join();
    EXPECT_GE(acks.ids.size(), 20u);

    // The acknowledged upload has its row and complete blob; the abandoned one left no row.
    auto rows = node.query("SELECT name, size FROM files");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "big.bin");
    EXPECT_EQ(rows[0][1], std::to_string(kMaxUpload));
    expectEveryRowHasItsBlob(node);
    node.start();
    auto history = node.history();
    std::map<std::string, std::string> stored(history.begin(), history.end());
    for (const auto& [client, id] : acks.ids) EXPECT_EQ(stored[client], id) << client;
}

}  // namespace
}  // namespace quilban::node::testing

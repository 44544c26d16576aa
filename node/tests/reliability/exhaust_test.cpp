// The real node, started with the soft open-file limit a service gets by default, against one
// client address that tries to hold more connections than the node could ever have open: slow
// request bodies, HTTP/2 downloads whose windows never open, HTTP/1.1 downloads nobody reads. A
// normal client on another address keeps its answers throughout, and once the node's deadlines
// have cut the attacker, the node holds about as many descriptors as it started with.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "node/tests/reliability/durable_node.h"

namespace quilban::node::testing {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The body and send deadlines of the node: a body or an answer that makes no progress for this
// long ends. The node's own stall sweep may take a quarter more.
constexpr auto kStallLimit = std::chrono::seconds(30);

// This process holds every attacking connection at once.
void raiseOwnFileLimit(rlim_t need) {
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
        ::getrlimit(RLIMIT_NOFILE, &r);
    }
    ASSERT_GE(r.rlim_cur, need) << "the open file limit is too low for this test";
}

// GET /health from 127.0.0.1, over HTTP/1.1 and HTTP/2 in turn, until stopped; every answer
// must come within a few seconds.
class NormalClient {
public:
    explicit NormalClient(const DurableNode& node)
        : thread_([this, &node] {
              for (int i = 0; !stop_; ++i) {
                  Reply r = node.send("GET", "/health", "", std::nullopt, i % 2 == 1, {}, 5);
                  ++asked_;
                  if (r.status != 200) {
                      std::lock_guard l(mu_);
                      failures_.push_back("status " + std::to_string(r.status) + " " + r.error);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~NormalClient() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int asked() const { return asked_; }
    std::vector<std::string> failures() {
        std::lock_guard l(mu_);
        return failures_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::mutex mu_;
    std::vector<std::string> failures_;
    std::thread thread_;
};

// One connection of the attacker, from 127.0.0.2.
struct Held {
    std::unique_ptr<TlsStream> s;
    Clock::time_point opened;
    std::optional<Clock::duration> cut;  // when the node was seen to have closed it
};

class Attacker {
public:
    Attacker(const DurableNode& node, bool http2) : node_(node) {
        ctx_.load_verify_file(node.caFile());
        ctx_.set_verify_mode(asio::ssl::verify_peer);
        if (http2) SSL_CTX_set_alpn_protos(ctx_.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    }

    // A TLS connection from 127.0.0.2 with `request` written on it; nullopt when the node refused
    // it (closed it before or during the handshake). A small receive buffer makes the node's
    // writes to it stall early.
    std::optional<Held> open(const std::string& request, bool smallReceiveBuffer = false) {
        auto s = std::make_unique<TlsStream>(io_, ctx_);
        auto& sock = s->next_layer();
        boost::system::error_code ec;
        sock.open(asio::ip::tcp::v4(), ec);
        if (ec) throw std::runtime_error("socket: " + ec.message());
        sock.bind({asio::ip::make_address("127.0.0.2"), 0}, ec);
        if (ec) throw std::runtime_error("bind 127.0.0.2: " + ec.message());
        if (smallReceiveBuffer) sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
        sock.connect({asio::ip::make_address("127.0.0.1"), node_.port()}, ec);
        if (ec) return std::nullopt;
        s->handshake(asio::ssl::stream_base::client, ec);
        if (ec) return std::nullopt;
        asio::write(*s, asio::buffer(request), ec);
        if (ec) return std::nullopt;
        return Held{std::move(s), Clock::now(), std::nullopt};
    }

private:
    const DurableNode& node_;
    asio::io_context io_;
    asio::ssl::context ctx_{asio::ssl::context::tls_client};
};

// Marks the connections the node has closed meanwhile (a socket that turns readable here carries
// the node's close or an answer after it gave up; the attacker itself never reads).
void noteCuts(std::vector<Held>& held) {
    std::vector<pollfd> fds;
    for (auto& h : held) fds.push_back({h.s->next_layer().native_handle(), POLLIN | POLLRDHUP, 0});
    ASSERT_GE(::poll(fds.data(), fds.size(), 0), 0);
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!held[i].cut && (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
            held[i].cut = Clock::now() - held[i].opened;
    }
}

std::string slowBody() {
    // A JSON body of 1000 bytes announced, one sent.
    return "POST /v1/auth/refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: 1000\r\n\r\n{";
}

// HPACK integer with an n-bit prefix after the `first` bits.
void hpackInt(std::string& out, unsigned char first, int bits, std::size_t v) {
    const std::size_t max = (1u << bits) - 1;
    if (v < max) {
        out.push_back(static_cast<char>(first | v));
        return;
    }
    out.push_back(static_cast<char>(first | max));
    v -= max;
    while (v >= 128) {
        out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// A literal field without indexing, its name taken from the static table.
void hpackField(std::string& out, std::size_t nameIndex, const std::string& value) {
    hpackInt(out, 0x00, 4, nameIndex);
    hpackInt(out, 0x00, 7, value.size());
    out += value;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string f;
    const std::size_t n = payload.size();
    f.push_back(static_cast<char>(n >> 16));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>(stream >> (8 * i)));
    return f + payload;
}

// The client preface with SETTINGS_INITIAL_WINDOW_SIZE = 0 (no stream may ever receive a DATA
// byte), then `count` GET requests for `path`.
std::string stalledDownloads(const DurableNode& node, const std::string& path, int count) {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
    for (int i = 0; i < count; ++i) {
        std::string block;
        block.push_back(static_cast<char>(0x82));                          // :method GET
        block.push_back(static_cast<char>(0x87));                          // :scheme https
        hpackField(block, 4, path);                                        // :path
        hpackField(block, 1, "127.0.0.1:" + std::to_string(node.port()));  // :authority
        hpackField(block, 23, "Bearer " + node.token());                   // authorization
        out += frame(0x1, 0x1 | 0x4, static_cast<std::uint32_t>(2 * i + 1), block);
    }
    return out;
}

// Frames read so far from a connection that is otherwise left alone: how many RST_STREAM.
int resetsReceived(TlsStream& s, std::string& pending) {
    boost::system::error_code ec;
    s.next_layer().non_blocking(true, ec);
    char buf[16384];
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        pending.append(buf, n);
    }
    int resets = 0;
    for (std::size_t at = 0; at + 9 <= pending.size();) {
        std::size_t len = (std::size_t(std::uint8_t(pending[at])) << 16) |
                          (std::size_t(std::uint8_t(pending[at + 1])) << 8) | std::uint8_t(pending[at + 2]);
        if (at + 9 + len > pending.size()) break;
        if (pending[at + 3] == 0x3) ++resets;
        at += 9 + len;
    }
    return resets;
}

std::string uploadFile(const DurableNode& node, std::size_t size) {
    std::string body = "--qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" +
                       std::string(size, 'b') + "\r\n--qb--\r\n";
    Reply r = node.send("POST", "/v1/groups/" + node.group() + "/files", node.token(), body, false,
                        {"Content-Type: multipart/form-data; boundary=qb"});
    if (r.status != 201) throw std::runtime_error("upload: " + std::to_string(r.status) + " " + r.body);
    return std::string(json::parse(r.body).at("id").as_string());
}

// Waits (within `limit`) until the node holds at most `most` descriptors.
bool settlesTo(const DurableNode& node, std::size_t most, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (node.openFiles() > most) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
}

// The store opens its readers as requests first need them: the count to come back to is taken
// after some, over both protocols, side by side.
void warmUp(const DurableNode& node) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&node, i] {
            for (int k = 0; k < 5; ++k) node.send("GET", node.messagesPath(), node.token(), std::nullopt, i % 2 == 1);
        });
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(node.send("GET", "/v1/me", node.token(), std::nullopt).status, 200);
}

TEST(Exhaustion, OneAddressCannotTakeTheNodeOffline) {
    constexpr int kSlowBodies = 1100;
    constexpr int kStalledConnections = 4, kStalledStreams = 100;
    constexpr int kUnreadDownloads = 40;
    raiseOwnFileLimit(kSlowBodies + kUnreadDownloads + 512);
    if (::testing::Test::HasFatalFailure()) return;
    // The soft limit a unit without LimitNOFILE gives; the hard limit above it.
    DurableNode node({.softFiles = 1024, .hardFiles = 4096, .maxUpload = 8 << 20});
    // Larger than the node's send buffer can hold, so an unread download stalls.
    const std::string file = "/v1/groups/" + node.group() + "/files/" + uploadFile(node, 8 << 20);
    ASSERT_EQ(node.send("GET", file, node.token(), std::nullopt, true).status, 200);
    warmUp(node);
    const std::size_t base = node.openFiles();

    NormalClient normal(node);
    Attacker h1(node, false), h2(node, true);
    std::vector<Held> stalled, unread, slow;
    for (int i = 0; i < kStalledConnections; ++i) {
        auto c = h2.open(stalledDownloads(node, file, kStalledStreams));
        ASSERT_TRUE(c) << "an HTTP/2 connection was refused";
        stalled.push_back(std::move(*c));
    }
    const std::string get =
        "GET " + file + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + node.token() + "\r\n\r\n";
    for (int i = 0; i < kUnreadDownloads; ++i) {
        auto c = h1.open(get, true);
        ASSERT_TRUE(c) << "a download connection was refused";
        unread.push_back(std::move(*c));
    }
    int refused = 0;
    std::size_t peak = 0;
    for (int i = 0; i < kSlowBodies; ++i) {
        if (auto c = h1.open(slowBody())) {
            slow.push_back(std::move(*c));
        } else {
            ++refused;
        }
        if (i % 100 == 0) peak = std::max(peak, node.openFiles());
    }
    // The address got its share and no more: the rest were refused, and the node never came near
    // the soft limit it was started with, let alone the one it raised itself to.
    EXPECT_GT(refused, 0) << "every one of " << kSlowBodies << " slow connections was let in";
    EXPECT_GT(slow.size(), 500u);

    // The attacker holds on; the node's deadlines end it. An unread download's close cannot reach
    // a client whose buffers are full, so those show only in the node's count: what is left are
    // the HTTP/2 connections with their share of open blobs.
    const std::size_t stalledShare = kStalledConnections * (1 + 8);
    std::vector<std::string> h2pending(stalled.size());
    const auto until = Clock::now() + kStallLimit + std::chrono::seconds(30);
    std::vector<int> resets(stalled.size(), 0);
    bool allCut = false;
    std::size_t now = 0;
    while (!allCut && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        now = node.openFiles();
        peak = std::max(peak, now);
        noteCuts(slow);
        // The stalled streams are looked at on their own schedule, not when the slow bodies are cut.
        for (std::size_t i = 0; i < stalled.size(); ++i) resets[i] = resetsReceived(*stalled[i].s, h2pending[i]);
        allCut = now <= base + stalledShare + 10 &&
                 std::all_of(slow.begin(), slow.end(), [](const Held& h) { return h.cut.has_value(); }) &&
                 std::all_of(resets.begin(), resets.end(), [](int n) { return n >= 1; });
    }
    EXPECT_LT(peak, 1024u) << "the node held " << peak << " descriptors";
    EXPECT_LE(now, base + stalledShare + 10) << "the node holds " << now << " descriptors; at the start " << base;
    for (const auto& h : slow) {
        ASSERT_TRUE(h.cut.has_value()) << "a slow body was never cut";
        // Cut by the deadline that counts from the last byte that moved, not before it.
        EXPECT_GE(*h.cut, kStallLimit - std::chrono::seconds(1));
    }
    // Each stalled HTTP/2 connection had its first streams reset (their blobs closed), and the
    // ones that waited for a turn took their places.
    for (int n : resets) EXPECT_GE(n, 1) << "no stalled stream was reset";
    normal.finish();
    EXPECT_GT(normal.asked(), 100);
    EXPECT_TRUE(normal.failures().empty())
        << normal.failures().size() << " failed, the first: " << normal.failures()[0];

    stalled.clear();
    unread.clear();
    slow.clear();
    EXPECT_TRUE(settlesTo(node, base + 10, std::chrono::seconds(20)))
        << "the node holds " << node.openFiles() << " descriptors; at the start " << base << ":\n"
        << node.openFileList();
    EXPECT_EQ(node.send("GET", "/v1/me", node.token(), std::nullopt).status, 200);
}

TEST(Exhaustion, MoreSlowConnectionsThanTheHardLimit) {
    constexpr rlim_t kHard = 2048;
    constexpr int kSlow = 2600;
    raiseOwnFileLimit(kSlow + 512);
    if (::testing::Test::HasFatalFailure()) return;
    DurableNode node({.softFiles = 1024, .hardFiles = kHard});
    warmUp(node);
    const std::size_t base = node.openFiles();

    NormalClient normal(node);
    Attacker attacker(node, false);
    std::vector<Held> slow;
    std::size_t peak = 0;
    for (int i = 0; i < kSlow; ++i) {
        if (auto c = attacker.open(slowBody())) slow.push_back(std::move(*c));
        if (i % 100 == 0) peak = std::max(peak, node.openFiles());
    }
    EXPECT_LT(slow.size(), kHard / 2) << "one address was let in with more than half the node's descriptors";
    EXPECT_GT(slow.size(), 200u);
    const auto until = Clock::now() + kStallLimit + std::chrono::seconds(30);
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peak = std::max(peak, node.openFiles());
        noteCuts(slow);
        if (std::all_of(slow.begin(), slow.end(), [](const Held& h) { return h.cut.has_value(); })) break;
    }
    EXPECT_LT(peak, kHard / 2) << "the node held " << peak << " descriptors";
    for (const auto& h : slow) {
        ASSERT_TRUE(h.cut.has_value()) << "a slow body was never cut";
        EXPECT_GE(*h.cut, kStallLimit - std::chrono::seconds(1));
    }
    normal.finish();
    EXPECT_GT(normal.asked(), 100);
    EXPECT_TRUE(normal.failures().empty())
        << normal.failures().size() << " failed, the first: " << normal.failures()[0];
    slow.clear();
    EXPECT_TRUE(settlesTo(node, base + 10, std::chrono::seconds(20)))
        << "the node holds " << node.openFiles() << " descriptors; at the start " << base << ":\n"
        << node.openFileList();
}

}  // namespace
}  // namespace quilban::node::testing

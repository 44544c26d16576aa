// Load client for the node's benchmarks, for the jobs wrk and h2load cannot do: authenticated
// posts with a unique client id each, WebSocket fan-out with per-message receipt times, a mixed
// soak, normal requests beside idle and slowloris clients, and idle members held open while the
// server's memory is read. Plus "dbpost", the database limit
// for posts: the store's own statements on a fresh file with the node's settings, without HTTP or
// TLS in the way.
//
// Every mode ends by itself: the load stops at its deadline, and a watchdog a little later stops
// the event loop whatever is still pending. Only the given loopback address is contacted.
//
//   quilban-bench-load post    --port P --token T --group G [--conns 64] [--secs 10]
//   quilban-bench-load dbpost  --dir D [--threads 8] [--secs 10] [--warmup_ms 1000]
//   quilban-bench-load fanout  --port P --token T --group G [--clients 1000] [--rate 200] [--secs 10] [--pid N]
//   quilban-bench-load soak    --port P --token T --group G --pid N [--secs 600] [--sockets 500]
//   quilban-bench-load slow    --port P --token T [--conns 4] [--secs 10] [--idle 2000] [--slowloris 200]
//                              [--every_ms 2000] [--limit_ms 8000]
//   quilban-bench-load members --port P [--token T --group G] [--kind ws|tls] [--clients 10000]
//                              [--events 50] [--hold_secs 60] [--pause_ms 1500] [--sources 1]
// Output: "key value" pairs on one line ("RESULT ..."), read by the run scripts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "node/internal/secret/secret.h"
#include "node/internal/store/store.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

struct Options {
    std::map<std::string, std::string> v;
    std::string get(std::string const& k, std::string const& def = "") const {
        auto it = v.find(k);
        return it == v.end() ? def : it->second;
    }
    long num(std::string const& k, long def) const {
        auto it = v.find(k);
        return it == v.end() ? def : std::stol(it->second);
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Latencies and failures gathered by many coroutines on several threads.
struct Stats {
    std::mutex mu;
    std::vector<double> lat;
    std::atomic<long> ok{0}, errors{0};
    std::map<std::string, long> errorKinds;
    void add(double l) {
        std::lock_guard g(mu);
        lat.push_back(l);
        ++ok;
    }
    void fail(std::string const& why) {
        std::lock_guard g(mu);
        ++errors;
        if (errorKinds.size() < 20) ++errorKinds[why];
    }
    void printErrors() {
        std::lock_guard g(mu);
        for (auto const& [k, n] : errorKinds) std::fprintf(stderr, "  error x%ld: %s\n", n, k.c_str());
    }
};

// The closing line of a throughput run; the exit status says whether anything failed.
int printRate(Stats& st, Clock::time_point t0) {
    double const wall = std::chrono::duration<double>(Clock::now() - t0).count();
    st.printErrors();
    std::printf("RESULT rps %.1f p50_ms %.2f p99_ms %.2f ok %ld errors %ld\n", st.ok / wall, percentile(st.lat, 0.5),
                percentile(st.lat, 0.99), st.ok.load(), st.errors.load());
    return st.errors ? 1 : 0;
}

struct Target {
    std::string port, token, group;
    asio::ssl::context* tls = nullptr;
};

// With --sources K the connections come from 127.0.0.1 to 127.0.0.K in turn: a server holds only
// so many connections of one address (the node a quarter of its descriptors).
int gSources = 1;
std::atomic<unsigned> gNextSource{0};

awaitable<std::unique_ptr<Stream>> connectTLS(Target const& t) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_unique<Stream>(ex, *t.tls);
    tcp::resolver r(ex);
    auto eps = co_await r.async_resolve("127.0.0.1", t.port, use_awaitable);
    beast::get_lowest_layer(*s).expires_after(std::chrono::seconds(30));
    if (gSources > 1) {
        auto& sock = beast::get_lowest_layer(*s).socket();
        sock.open(tcp::v4());
        sock.bind(
            tcp::endpoint(asio::ip::address_v4(0x7f000001u + gNextSource++ % static_cast<unsigned>(gSources)), 0));
    }
    co_await beast::get_lowest_layer(*s).async_connect(eps.begin()->endpoint(), use_awaitable);
    beast::get_lowest_layer(*s).socket().set_option(tcp::no_delay(true));
    co_await s->async_handshake(asio::ssl::stream_base::client, use_awaitable);
    beast::get_lowest_layer(*s).expires_never();
    co_return s;
}

// One request on a kept-alive connection; the answer's status and body.
awaitable<std::pair<unsigned, std::string>> roundTrip(Stream& s, http::request<http::string_body>& req) {
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
    co_await http::async_write(s, req, use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(512ull << 20);
    co_await http::async_read(s, buf, p, use_awaitable);
    beast::get_lowest_layer(s).expires_never();
    co_return std::pair{p.get().result_int(), std::move(p.get().body())};
}

http::request<http::string_body> makeRequest(Target const& t, http::verb verb, std::string target,
                                             std::string body = "", std::string type = "application/json") {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + t.token);
    if (verb == http::verb::post) {
        req.set(http::field::content_type, type);
        req.body() = std::move(body);
    }
    req.prepare_payload();
    return req;
}

std::string postBody(std::string const& clientID) {
    return R"({"client_id":")" + clientID + R"(","kind":"text","text":"benchmark message"})";
}

std::atomic<long> gSeq{0};
std::string uniqueID(char const* prefix) {
    return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(gSeq++);
}

// Runs the io_context on `threads` threads; stops it at the watchdog time whatever is pending.
void runLoop(asio::io_context& ioc, int threads, Clock::duration watchdog) {
    asio::steady_timer dog(ioc, watchdog);
    dog.async_wait([&](boost::system::error_code ec) {
        if (!ec) {
            std::fprintf(stderr, "watchdog: stopping the event loop\n");
            ioc.stop();
        }
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& th : pool) th.join();
}

std::atomic<int> gPending{0};
// Each load coroutine counts itself out; the last one cancels the watchdog by stopping the loop.
void spawn(asio::io_context& ioc, awaitable<void> a) {
    ++gPending;
    // One strand per coroutine: its timers' handlers never run beside its own steps.
    asio::co_spawn(asio::make_strand(ioc), std::move(a), [&ioc](std::exception_ptr) {
        if (--gPending == 0) ioc.stop();
    });
}

// Starts `n` connecting clients (start() once for each) in waves of 50, 10 ms apart, so the
// node's accept queue is not overrun.
awaitable<void> inWaves(int n, std::function<void()> start) {
    asio::steady_timer tm(co_await asio::this_coro::executor);
    for (int i = 0; i < n; ++i) {
        start();
        if (i % 50 == 49) {
            tm.expires_after(std::chrono::milliseconds(10));
            co_await tm.async_wait(use_awaitable);
        }
    }
}

// ---- post --------------------------------------------------------------------------------------

// Requests from `make` back to back on one kept-alive connection until `end`, each timed; any
// other status than `want` is a failure.
awaitable<void> requester(Target const& t, Clock::time_point end, Stats& st,
                          std::function<http::request<http::string_body>()> make, unsigned want) {
    std::unique_ptr<Stream> s;
    while (Clock::now() < end) {
        try {
            if (!s) s = co_await connectTLS(t);
            auto req = make();
            auto const t0 = Clock::now();
            auto [status, body] = co_await roundTrip(*s, req);
            if (status == want)
                st.add(ms(Clock::now() - t0));
            else
                st.fail("status " + std::to_string(status) + " " + body.substr(0, 80));
        } catch (std::exception const& e) {
            st.fail(e.what());
            s.reset();
        }
    }
}

int runPost(Options const& o, Target const& t) {
    asio::io_context ioc;
    int const conns = static_cast<int>(o.num("conns", 64));
    auto const secs = std::chrono::seconds(o.num("secs", 10));
    Stats st;
    auto const t0 = Clock::now(), end = t0 + secs;
    auto post = [&t] {
        return makeRequest(t, http::verb::post, "/v1/groups/" + t.group + "/messages", postBody(uniqueID("p")));
    };
    for (int i = 0; i < conns; ++i) spawn(ioc, requester(t, end, st, post, 201));
    runLoop(ioc, static_cast<int>(o.num("threads", 4)), secs + std::chrono::seconds(30));
    return printRate(st, t0);
}

// ---- dbpost ------------------------------------------------------------------------------------

// The database limit for a post: what the node's handler asks of the store per request (the
// bearer check on a reader, then the insert and the read-back of the new row on the store
// thread), on a file opened the way the node opens it, driven from as many threads as the node
// has connections so the store's queue is never empty.
int runDBPost(Options const& o) {
    namespace store = quilban::node::store;
    auto s = store::Store::Open(o.get("dir"));
    if (!s) {
        std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
        return 1;
    }
    auto secretText = quilban::node::secret::New();
    quilban::node::model::DeploymentToken tok;
    tok.Version = 1;
    // A group of its own for every run, so that runs can share one file, as the node's posts do.
    tok.GroupID = "bench-group-" + std::to_string(::getpid()) + "-" +
                  std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    tok.Title = "Bench";
    tok.Owner.DisplayName = "Bench";
    tok.Secret = *secretText;
    if (auto r = (*s)->Provision(tok); !r) return std::fprintf(stderr, "provision failed\n"), 1;
    auto claim = (*s)->ClaimBootstrap(tok.Secret, std::chrono::hours(1), std::chrono::hours(24));
    if (!claim) return std::fprintf(stderr, "claim failed\n"), 1;
    std::string const access = claim->Tokens.AccessToken, group = claim->Group.ID;

    int const threads = static_cast<int>(o.num("threads", 8));
    auto const secs = std::chrono::seconds(o.num("secs", 10));
    // Posts until `end` from every thread; counted into st.
    auto drive = [&](Stats& st, Clock::time_point end) {
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&] {
                while (Clock::now() < end) {
                    auto const a = Clock::now();
                    auto auth = (*s)->Authenticate(access);
                    if (!auth) {
                        st.fail("authenticate");
                        continue;
                    }
                    store::CreateMessageInput in{uniqueID("d"), "text", "benchmark message", ""};
                    if (auto m = (*s)->CreateMessage(group, auth->Member, in); m)
                        st.add(ms(Clock::now() - a));
                    else
                        st.fail("create message");
                }
            });
        }
        for (auto& th : pool) th.join();
    };
    // The write-ahead log is new at every open and syncs slower while it grows; the node's has
    // long since grown. Post unmeasured until it has.
    Stats warm;
    drive(warm, Clock::now() + std::chrono::milliseconds(o.num("warmup_ms", 1000)));
    if (warm.errors) return printRate(warm, Clock::now());
    Stats st;
    auto const t0 = Clock::now();
    drive(st, t0 + secs);
    (*s)->Close();
    return printRate(st, t0);
}

// ---- WebSocket clients -------------------------------------------------------------------------

using WS = ws::stream<Stream>;

awaitable<std::unique_ptr<WS>> openSocket(Target const& t) {
    auto tls = co_await connectTLS(t);
    auto w = std::make_unique<WS>(std::move(*tls));
    w->set_option(ws::stream_base::decorator(
        [tok = t.token](ws::request_type& r) { r.set(http::field::authorization, "Bearer " + tok); }));
    beast::get_lowest_layer(*w).expires_after(std::chrono::seconds(30));
    co_await w->async_handshake("127.0.0.1", "/v1/ws", use_awaitable);
    beast::get_lowest_layer(*w).expires_never();
    co_return w;
}

// The node lets one member hold this many sockets at once; a run with more sockets than that
// spreads them over members of their own.
constexpr int kSocketsPerMember = 16;

// Targets for `sockets` sockets: the group's owner invites enough members (each holding at most
// kSocketsPerMember of them) and each joins; socket i uses element i / kSocketsPerMember.
std::vector<Target> socketTargets(Target const& t, int sockets) {
    int const members = std::max(1, (sockets + kSocketsPerMember - 1) / kSocketsPerMember);
    std::vector<Target> out;
    asio::io_context ioc;
    auto field = [](std::string const& body, std::string const& key) {
        auto p = body.find("\"" + key + "\":\"");
        if (p == std::string::npos) throw std::runtime_error("no " + key + " in " + body);
        p += key.size() + 4;
        return body.substr(p, body.find('"', p) - p);
    };
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            auto s = co_await connectTLS(t);
            std::string code;
            for (int i = 0; i < members; ++i) {
                if (i % 1000 == 0) {
                    auto inv =
                        makeRequest(t, http::verb::post, "/v1/groups/" + t.group + "/invites", R"({"max_uses":1000})");
                    auto [status, body] = co_await roundTrip(*s, inv);
                    if (status != 201) throw std::runtime_error("invite: " + std::to_string(status) + " " + body);
                    code = field(body, "code");
                }
                auto join = makeRequest(t, http::verb::post, "/v1/invites/" + code + "/join",
                                        R"({"display_name":"Bench )" + std::to_string(i) + R"("})");
                auto [status, body] = co_await roundTrip(*s, join);
                if (status != 201) throw std::runtime_error("join: " + std::to_string(status) + " " + body);
                Target m = t;
                m.token = field(body, "access_token");
                out.push_back(std::move(m));
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    ioc.run();
    return out;
}

// The number after the prefix in the event's "client_id", or -1.
long clientIndex(std::string_view frame, std::string_view prefix) {
    auto p = frame.find("\"client_id\":");
    if (p == std::string_view::npos) return -1;
    p = frame.find('"', p + 12);
    if (p == std::string_view::npos || frame.substr(p + 1, prefix.size()) != prefix) return -1;
    long n = 0;
    bool any = false;
    for (auto i = p + 1 + prefix.size(); i < frame.size() && frame[i] >= '0' && frame[i] <= '9'; ++i) {
        n = n * 10 + (frame[i] - '0');
        any = true;
    }
    return any ? n : -1;
}

// CPU seconds (user + system) the process has used so far, from /proc/<pid>/stat; -1 if unreadable.
double cpuSeconds(std::string const& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The command name may hold spaces and parentheses: the fields are counted after its last ')'.
    auto const close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Fanout {
    explicit Fanout(std::size_t n) : answered(n), first(n), last(n), receipts(n) {}
    // ns since start; 0 = none yet. first and last are the earliest and latest receipt.
    std::vector<std::atomic<std::int64_t>> answered, first, last;
    std::vector<std::atomic<int>> receipts;
    std::atomic<int> connected{0}, dropped{0}, connectFailed{0};
    std::atomic<bool> stopping{false};
    std::string prefix = "f" + std::to_string(::getpid()) + "-";
    Clock::time_point start = Clock::now();
    std::int64_t now() const { return (Clock::now() - start).count(); }
};

awaitable<void> fanClient(Target const& t, Fanout& f, Clock::time_point end) {
    std::unique_ptr<WS> w;
    try {
        w = co_await openSocket(t);
    } catch (std::exception const&) {
        ++f.connectFailed;
        co_return;
    }
    ++f.connected;
    beast::flat_buffer buf;
    // No deadline on the stream: it would arm and cancel a timer around every read, a cost paid
    // for each receipt by a client that is itself near its processors' limit. The run ends by
    // stopping the event loop, and the sockets close as it goes away.
    beast::get_lowest_layer(*w).expires_never();
    try {
        for (;;) {
            buf.clear();
            co_await w->async_read(buf, use_awaitable);
            // The receipt time first, before any work of this client's own is counted in it.
            std::int64_t const now = f.now();
            // A flat buffer holds the message in one piece: read it where it lies.
            std::string_view const data(static_cast<char const*>(buf.cdata().data()), buf.size());
            long const i = clientIndex(data, f.prefix);
            if (i < 0 || static_cast<std::size_t>(i) >= f.last.size()) continue;
            auto& l = f.last[static_cast<std::size_t>(i)];
            std::int64_t cur = l.load();
            while (cur < now && !l.compare_exchange_weak(cur, now)) {}
            auto& e = f.first[static_cast<std::size_t>(i)];
            cur = e.load();
            while ((cur == 0 || now < cur) && !e.compare_exchange_weak(cur, now)) {}
            ++f.receipts[static_cast<std::size_t>(i)];
        }
    } catch (std::exception const&) {
        if (Clock::now() < end - std::chrono::milliseconds(50)) ++f.dropped;
    }
}

awaitable<void> fanPoster(Target const& t, Fanout& f, Clock::time_point first, Clock::duration every, long count,
                          long offset, long stride, Stats& st) {
    std::unique_ptr<Stream> s;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (long i = offset; i < count; i += stride) {
        timer.expires_at(first + every * i);
        co_await timer.async_wait(use_awaitable);
        try {
            if (!s) s = co_await connectTLS(t);
            auto req = makeRequest(t, http::verb::post, "/v1/groups/" + t.group + "/messages",
                                   postBody(f.prefix + std::to_string(i)));
            auto [status, body] = co_await roundTrip(*s, req);
            if (status == 201) {
                f.answered[static_cast<std::size_t>(i)] = f.now();
                ++st.ok;
            } else {
                st.fail("status " + std::to_string(status));
            }
        } catch (std::exception const& e) {
            st.fail(e.what());
            s.reset();
        }
    }
}

int runFanout(Options const& o, Target const& t) {
    asio::io_context ioc;
    int const clients = static_cast<int>(o.num("clients", 1000));
    long const rate = o.num("rate", 200), secs = o.num("secs", 10);
    long const count = rate * secs;
    Fanout f(static_cast<std::size_t>(count));
    Stats st;
    // Connect everyone first (bounded), then post on a fixed schedule, then give the last events
    // two seconds to arrive before the sockets are closed.
    auto const connectBy = Clock::now() + std::chrono::seconds(60);
    std::atomic<bool> go{false};
    // The sockets stay open until the posting window plus a grace period is over.
    auto const window = std::chrono::seconds(60) + std::chrono::seconds(secs) + std::chrono::seconds(3);
    auto const end = Clock::now() + window;
    // A starter waits for the connections, then spawns the posters.
    auto const every = std::chrono::nanoseconds(1'000'000'000 / rate);
    long const stride = 8;
    // The CPU both sides spend while the posts fan out: from the first post to the end of the
    // run, the node's (given --pid) and this client's own, so a run shows which of them is busy.
    std::string const nodePid = o.get("pid");
    double nodeCpu0 = 0, nodeCpu1 = 0, selfCpu0 = 0, selfCpu1 = 0;
    Clock::time_point cpuFrom{}, cpuTo{};
    auto sampleCpu = [&](double& node, double& self, Clock::time_point& at) {
        at = Clock::now();
        node = nodePid.empty() ? 0 : cpuSeconds(nodePid);
        self = cpuSeconds("self");
    };
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            asio::steady_timer tm(co_await asio::this_coro::executor);
            while (f.connected + f.connectFailed < clients && Clock::now() < connectBy) {
                tm.expires_after(std::chrono::milliseconds(20));
                co_await tm.async_wait(use_awaitable);
            }
            std::printf("connected %d of %d (failed %d)\n", f.connected.load(), clients, f.connectFailed.load());
            std::fflush(stdout);
            auto const p0 = Clock::now() + std::chrono::milliseconds(200);
            for (long k = 0; k < stride; ++k) spawn(ioc, fanPoster(t, f, p0, every, count, k, stride, st));
            tm.expires_at(p0);
            co_await tm.async_wait(use_awaitable);
            sampleCpu(nodeCpu0, selfCpu0, cpuFrom);
            go = true;
        },
        asio::detached);
    std::vector<Target> const members = socketTargets(t, clients);
    int nextClient = 0;
    asio::co_spawn(ioc,
                   inWaves(clients, [&] { spawn(ioc, fanClient(members[nextClient++ / kSocketsPerMember], f, end)); }),
                   asio::detached);
    // Stop early once posting is done and every message has reached every client (or the grace ends).
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            asio::steady_timer tm(co_await asio::this_coro::executor);
            Clock::time_point doneAt{};
            for (;;) {
                tm.expires_after(std::chrono::milliseconds(50));
                co_await tm.async_wait(use_awaitable);
                if (!go) continue;
                bool postsDone = st.ok + st.errors >= count;
                if (postsDone && doneAt == Clock::time_point{}) doneAt = Clock::now();
                if (postsDone && (Clock::now() - doneAt > std::chrono::seconds(2))) break;
                if (postsDone) {
                    bool all = true;
                    for (long i = 0; i < count && all; ++i) {
                        auto const k = static_cast<std::size_t>(i);
                        all = f.answered[k] == 0 || f.receipts[k] >= f.connected;
                    }
                    if (all) break;
                }
            }
            sampleCpu(nodeCpu1, selfCpu1, cpuTo);
            ioc.stop();
        },
        asio::detached);
    runLoop(ioc, static_cast<int>(o.num("threads", 4)), window + std::chrono::seconds(10));
    if (cpuTo == Clock::time_point{}) sampleCpu(nodeCpu1, selfCpu1, cpuTo);  // stopped by the watchdog

    std::vector<double> lat, spread;
    long missed = 0;
    for (long i = 0; i < count; ++i) {
        auto const a = f.answered[static_cast<std::size_t>(i)].load();
        if (a == 0) continue;
        if (f.receipts[static_cast<std::size_t>(i)] < f.connected) ++missed;
        // An event can reach a client before the poster has read its answer: that counts as 0.
        lat.push_back(std::max(0.0, static_cast<double>(f.last[static_cast<std::size_t>(i)] - a) / 1e6));
        // How long the fan-out itself took, whenever the answer came: first receipt to last.
        spread.push_back(
            static_cast<double>(f.last[static_cast<std::size_t>(i)] - f.first[static_cast<std::size_t>(i)]) / 1e6);
    }
    st.printErrors();
    double const cpuWindow = std::chrono::duration<double>(cpuTo - cpuFrom).count();
    double const nodeCpu = nodePid.empty() || nodeCpu0 < 0 || nodeCpu1 < 0 ? -1 : nodeCpu1 - nodeCpu0;
    double const perThousand = st.ok > 0 && nodeCpu >= 0 ? nodeCpu * 1000.0 / static_cast<double>(st.ok) : -1;
    // One delivery is one event written to one socket.
    double const deliveries = static_cast<double>(st.ok.load()) * f.connected.load();
    double const perDelivery = deliveries > 0 && nodeCpu >= 0 ? nodeCpu * 1e6 / deliveries : -1;
    std::printf(
        "RESULT clients %d connected %d dropped %d posted %ld post_errors %ld missed %ld p50_ms %.2f p99_ms %.2f "
        "max_ms %.2f "
        "spread_p50_ms %.2f spread_p99_ms %.2f window_s %.2f node_cpu_s %.2f node_cpu_s_per_1k %.3f "
        "node_cpu_us_per_delivery %.2f "
        "load_cpu_s %.2f load_threads %ld\n",
        clients, f.connected.load(), f.dropped.load(), st.ok.load(), st.errors.load(), missed, percentile(lat, 0.5),
        percentile(lat, 0.99), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()), percentile(spread, 0.5),
        percentile(spread, 0.99), cpuWindow, nodeCpu, perThousand, perDelivery, selfCpu1 - selfCpu0,
        o.num("threads", 4));
    return (f.dropped || missed || st.errors || f.connected < clients) ? 1 : 0;
}

// ---- soak --------------------------------------------------------------------------------------

long rssKiB(std::string const& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

awaitable<void> soakSocket(Target const& t, Clock::time_point end, Stats& st, std::atomic<long>& frames) {
    try {
        auto w = co_await openSocket(t);
        beast::get_lowest_layer(*w).expires_at(end);
        beast::flat_buffer buf;
        try {
            for (;;) {
                buf.clear();
                co_await w->async_read(buf, use_awaitable);
                ++frames;
            }
        } catch (std::exception const& e) {
            if (Clock::now() < end - std::chrono::milliseconds(50)) st.fail(std::string("socket: ") + e.what());
        }
    } catch (std::exception const& e) { st.fail(std::string("socket open: ") + e.what()); }
}

// One worker: kind 0 posts, 1 reads (/v1/me and a page of messages), 2 uploads 256 KiB and
// downloads it again. Each pauses between requests so the mix stays a steady, moderate load.
awaitable<void> soakWorker(Target const& t, int kind, Clock::time_point end, Stats& st) {
    std::unique_ptr<Stream> s;
    asio::steady_timer tm(co_await asio::this_coro::executor);
    std::string const blob(256 * 1024, 'x');
    std::string const boundary = "quilbanbenchboundary";
    while (Clock::now() < end) {
        try {
            if (!s) s = co_await connectTLS(t);
            std::vector<http::request<http::string_body>> reqs;
            if (kind == 0) {
                reqs.push_back(
                    makeRequest(t, http::verb::post, "/v1/groups/" + t.group + "/messages", postBody(uniqueID("s"))));
            } else if (kind == 1) {
                reqs.push_back(makeRequest(t, http::verb::get, "/v1/me"));
                reqs.push_back(makeRequest(t, http::verb::get, "/v1/groups/" + t.group + "/messages?limit=50"));
            } else {
                std::string body = "--" + boundary +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"soak.bin\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n" +
                                   blob + "\r\n--" + boundary + "--\r\n";
                reqs.push_back(makeRequest(t, http::verb::post, "/v1/groups/" + t.group + "/files", std::move(body),
                                           "multipart/form-data; boundary=" + boundary));
            }
            for (auto& req : reqs) {
                auto const t0 = Clock::now();
                auto [status, body] = co_await roundTrip(*s, req);
                if (status / 100 != 2) {
                    st.fail("status " + std::to_string(status) + " " + std::string(req.target()));
                    continue;
                }
                st.add(ms(Clock::now() - t0));
                if (kind == 2) {
                    auto p = body.find("\"id\":\"");
                    if (p == std::string::npos) {
                        st.fail("upload answer without id");
                        continue;
                    }
                    auto id = body.substr(p + 6, body.find('"', p + 6) - p - 6);
                    auto get = makeRequest(t, http::verb::get, "/v1/groups/" + t.group + "/files/" + id);
                    auto const t1 = Clock::now();
                    auto [s2, b2] = co_await roundTrip(*s, get);
                    if (s2 != 200 || b2.size() != blob.size())
                        st.fail("download " + std::to_string(s2));
                    else
                        st.add(ms(Clock::now() - t1));
                }
            }
        } catch (std::exception const& e) {
            st.fail(e.what());
            s.reset();
        }
        tm.expires_after(std::chrono::milliseconds(kind == 2 ? 200 : 20));
        co_await tm.async_wait(use_awaitable);
    }
}

int runSoak(Options const& o, Target const& t) {
    asio::io_context ioc;
    long const secs = o.num("secs", 600), sample = o.num("sample-secs", 60);
    std::string const pid = o.get("pid");
    int const sockets = static_cast<int>(o.num("sockets", 500));
    Stats st;
    std::atomic<long> frames{0};
    auto const t0 = Clock::now(), end = t0 + std::chrono::seconds(secs);
    std::vector<Target> const members = socketTargets(t, sockets);
    for (int i = 0; i < sockets; ++i) spawn(ioc, soakSocket(members[i / kSocketsPerMember], end, st, frames));
    for (int i = 0; i < o.num("posters", 8); ++i) spawn(ioc, soakWorker(t, 0, end, st));
    for (int i = 0; i < o.num("readers", 8); ++i) spawn(ioc, soakWorker(t, 1, end, st));
    for (int i = 0; i < o.num("uploaders", 2); ++i) spawn(ioc, soakWorker(t, 2, end, st));
    // RSS once a minute (sample-secs), printed as it goes; growth is taken from minute 2 to the end.
    std::vector<long> rss;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            asio::steady_timer tm(co_await asio::this_coro::executor);
            for (long k = 1; k * sample <= secs; ++k) {
                tm.expires_at(t0 + std::chrono::seconds(k * sample));
                co_await tm.async_wait(use_awaitable);
                rss.push_back(rssKiB(pid));
                std::printf("minute %ld: rss %ld KiB, requests %ld, errors %ld, frames %ld\n", k, rss.back(),
                            st.ok.load(), st.errors.load(), frames.load());
                std::fflush(stdout);
            }
        },
        asio::detached);
    runLoop(ioc, static_cast<int>(o.num("threads", 4)), std::chrono::seconds(secs + 15));
    long const atEnd = rssKiB(pid);
    long const base = rss.size() >= 2 ? rss[1] : (rss.empty() ? atEnd : rss[0]);
    st.printErrors();
    std::printf(
        "RESULT secs %ld requests %ld errors %ld frames %ld rss_min2_kib %ld rss_end_kib %ld growth_pct %.2f p99_ms "
        "%.2f\n",
        secs, st.ok.load(), st.errors.load(), frames.load(), base, atEnd,
        base > 0 ? 100.0 * static_cast<double>(atEnd - base) / static_cast<double>(base) : 0.0,
        percentile(st.lat, 0.99));
    return st.errors ? 1 : 0;
}

// ---- slow --------------------------------------------------------------------------------------

// The clients held open beside the measured requests: idle keep-alive connections and slowloris
// clients. A slowloris client that the node cuts connects again, so the node faces all of them
// for the whole slice; each cut is timed from the start of its connect, as the node's header
// limit counts from its accept.
struct Held {
    explicit Held(std::size_t slow) : slowOpenedAt(slow) {}
    std::atomic<int> idleOpen{0}, idleFailed{0}, idleDropped{0}, slowFailed{0};
    std::atomic<bool> over{false};                        // the measured slice has ended: no more reconnects or counts
    std::vector<std::atomic<std::int64_t>> slowOpenedAt;  // ns on the clock's epoch; 0 = not open
    std::mutex mu;
    std::vector<double> cutMs;  // guarded by mu
};

// A connection that made one GET /health and then sits idle until the node closes it: counted in
// `failed` or `open`, and in `dropped` when the node closes it before `over` is set.
awaitable<void> holdIdleConnection(Target const& t, std::atomic<int>& open, std::atomic<int>& failed,
                                   std::atomic<int>& dropped, std::atomic<bool> const& over) {
    std::unique_ptr<Stream> s;
    try {
        s = co_await connectTLS(t);
        auto req = makeRequest(t, http::verb::get, "/health");
        if (auto [status, body] = co_await roundTrip(*s, req); status != 200) throw std::runtime_error("health");
    } catch (std::exception const&) {
        ++failed;
        co_return;
    }
    ++open;
    char byte = 0;
    co_await s->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
    if (!over) ++dropped;
}

awaitable<void> idleClient(Target const& t, Held& h) {
    return holdIdleConnection(t, h.idleOpen, h.idleFailed, h.idleDropped, h.over);
}

// One slowloris connection: the start of a request header, then one header byte every `every`,
// while a read waits for the node to end the connection.
struct Slowloris {
    explicit Slowloris(std::unique_ptr<Stream> st)
        : s(std::move(st)), tick(s->get_executor()), done(s->get_executor()) {}
    std::unique_ptr<Stream> s;
    asio::steady_timer tick, done;
    bool cut = false;
};

awaitable<void> slowReader(std::shared_ptr<Slowloris> c) {
    char buf[512];
    co_await c->s->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    c->cut = true;
    c->tick.cancel();
    c->done.cancel();
}

awaitable<void> slowClient(Target const& t, Held& h, std::size_t slot, Clock::duration every, Clock::duration limit) {
    auto const ex = co_await asio::this_coro::executor;
    asio::steady_timer backoff(ex);
    while (!h.over) {
        auto const opened = Clock::now();
        std::shared_ptr<Slowloris> c;
        try {
            c = std::make_shared<Slowloris>(co_await connectTLS(t));
        } catch (std::exception const&) { ++h.slowFailed; }
        if (!c) {
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(asio::as_tuple(use_awaitable));
            continue;
        }
        h.slowOpenedAt[slot] = opened.time_since_epoch().count();
        // The reader runs on this coroutine's strand, so the two never step at the same time.
        asio::co_spawn(ex, slowReader(c), asio::detached);
        c->done.expires_at(Clock::time_point::max());
        std::string const head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        auto [wec, wn] = co_await asio::async_write(*c->s, asio::buffer(head), asio::as_tuple(use_awaitable));
        // Bounded by the node's limit: a client still open well past it stops trickling and is
        // counted as never cut when the slice ends.
        auto const giveUp = opened + limit + std::chrono::seconds(5);
        while (!wec && !c->cut && !h.over && Clock::now() < giveUp) {
            c->tick.expires_after(every);
            co_await c->tick.async_wait(asio::as_tuple(use_awaitable));
            if (c->cut || h.over) break;
            std::tie(wec, wn) = co_await asio::async_write(*c->s, asio::buffer("a", 1), asio::as_tuple(use_awaitable));
        }
        if (!c->cut) co_await c->done.async_wait(asio::as_tuple(use_awaitable));
        h.slowOpenedAt[slot] = 0;
        if (h.over) co_return;
        {
            std::lock_guard g(h.mu);
            h.cutMs.push_back(ms(Clock::now() - opened));
        }
    }
}

// One slice: GET /v1/me on `conns` kept-alive connections for `secs`, with nothing else, or (with
// --idle and --slowloris) once the idle clients are all connected and the slowloris clients have
// begun, all of them held open through the slice.
int runSlow(Options const& o, Target const& t) {
    int const conns = static_cast<int>(o.num("conns", 4));
    int const idle = static_cast<int>(o.num("idle", 2000));
    auto const slow = static_cast<std::size_t>(o.num("slowloris", 200));
    auto const secs = std::chrono::seconds(o.num("secs", 10));
    auto const every = std::chrono::milliseconds(o.num("every_ms", 2000));
    auto const limit = std::chrono::milliseconds(o.num("limit_ms", 8000));
    auto const setupBound = std::chrono::seconds(60);
    Held h(slow);
    Stats st;
    Clock::time_point t0{};
    // After what its coroutines use, so that their frames go first.
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            asio::steady_timer tm(co_await asio::this_coro::executor);
            // Named before the co_await, as the node's handlers do (g++ 12 and temporaries there).
            std::function<void()> startIdle = [&] {
                asio::co_spawn(asio::make_strand(ioc), idleClient(t, h), asio::detached);
            };
            co_await inWaves(idle, startIdle);
            for (std::size_t i = 0; i < slow; ++i)
                asio::co_spawn(asio::make_strand(ioc), slowClient(t, h, i, every, limit), asio::detached);
            auto const setupEnd = Clock::now() + setupBound;
            auto slowStarted = [&] {
                std::size_t n = 0;
                for (auto const& a : h.slowOpenedAt) n += a != 0;
                return n == slow;
            };
            while ((h.idleOpen + h.idleFailed < idle || !slowStarted()) && Clock::now() < setupEnd) {
                tm.expires_after(std::chrono::milliseconds(20));
                co_await tm.async_wait(use_awaitable);
            }
            t0 = Clock::now();
            auto const end = t0 + secs;
            auto me = [&t] { return makeRequest(t, http::verb::get, "/v1/me"); };
            for (int i = 0; i < conns; ++i) spawn(ioc, requester(t, end, st, me, 200));
        },
        asio::detached);
    // Stops the loop once the measured requests have ended (spawn's count), or at the watchdog.
    runLoop(ioc, static_cast<int>(o.num("threads", 4)), setupBound + secs + std::chrono::seconds(30));
    h.over = true;
    auto const now = Clock::now();
    double const wall = t0 == Clock::time_point{} ? 0 : std::chrono::duration<double>(now - t0).count();
    long overLimit = 0, stillOpen = 0;
    for (auto const& a : h.slowOpenedAt) {
        if (a == 0) continue;
        ++stillOpen;
        if (now.time_since_epoch().count() - a > std::chrono::nanoseconds(limit + std::chrono::seconds(2)).count())
            ++overLimit;
    }
    st.printErrors();
    std::lock_guard g(h.mu);
    auto const& cuts = h.cutMs;
    std::printf(
        "RESULT rps %.1f p50_ms %.2f p99_ms %.2f ok %ld errors %ld idle %d idle_failed %d idle_dropped %d "
        "slowloris %zu slow_connect_failed %d cuts %zu cut_min_ms %.0f cut_p50_ms %.0f cut_max_ms %.0f "
        "slow_open_at_end %ld slow_over_limit %ld\n",
        wall > 0 ? static_cast<double>(st.ok) / wall : 0.0, percentile(st.lat, 0.5), percentile(st.lat, 0.99),
        st.ok.load(), st.errors.load(), h.idleOpen.load(), h.idleFailed.load(), h.idleDropped.load(), slow,
        h.slowFailed.load(), cuts.size(), cuts.empty() ? 0.0 : *std::min_element(cuts.begin(), cuts.end()),
        percentile(cuts, 0.5), cuts.empty() ? 0.0 : *std::max_element(cuts.begin(), cuts.end()), stillOpen, overLimit);
    bool const bad =
        st.errors || st.ok == 0 || h.idleOpen < idle || h.idleDropped || overLimit || (slow > 0 && cuts.empty());
    return bad ? 1 : 0;
}

// ---- members -----------------------------------------------------------------------------------

// Idle connections held open while the run script reads the server's memory: WebSocket members
// (--kind ws; first the group's owner invites them and they join, then "JOINED" is printed and
// the client pauses, so that the memory the joins cost is not counted as the sockets'), then
// `events` posts fan out to all of them so that every socket has read and written; or TLS
// keep-alive connections after one GET /health each (--kind tls, which any server answers).
// "READY ..." once they are all open and quiet; then they are held until --hold_secs pass or the
// process is ended, and "RESULT ..." ends the run.
struct Members {
    std::atomic<int> open{0}, failed{0}, dropped{0};
    std::atomic<long> receipts{0};
    std::atomic<bool> over{false};
};

awaitable<void> memberSocket(Target const& t, Members& m) {
    std::unique_ptr<WS> w;
    try {
        w = co_await openSocket(t);
    } catch (std::exception const&) {
        ++m.failed;
        co_return;
    }
    ++m.open;
    beast::flat_buffer buf;
    for (;;) {
        buf.clear();
        auto [ec, n] = co_await w->async_read(buf, asio::as_tuple(use_awaitable));
        if (ec) break;
        ++m.receipts;
    }
    if (!m.over) ++m.dropped;
}

awaitable<void> memberConnection(Target const& t, Members& m) {
    return holdIdleConnection(t, m.open, m.failed, m.dropped, m.over);
}

int runMembers(Options const& o, Target const& t) {
    int const n = static_cast<int>(o.num("clients", 10000));
    bool const ws = o.get("kind", "ws") == "ws";
    long const events = ws ? o.num("events", 50) : 0;
    auto const hold = std::chrono::seconds(o.num("hold_secs", 60));
    auto const setupBound = std::chrono::seconds(120);
    std::vector<Target> members;
    if (ws) {
        members = socketTargets(t, n);
        std::printf("JOINED %zu\n", members.size());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(o.num("pause_ms", 1500)));
    }
    Members m;
    long posted = 0, postErrors = 0, expected = 0;
    asio::io_context ioc;
    int next = 0;  // on the starter's strand
    asio::co_spawn(
        asio::make_strand(ioc),
        [&]() -> awaitable<void> {
            std::function<void()> start = [&] {
                int const i = next++;
                asio::co_spawn(asio::make_strand(ioc),
                               ws ? memberSocket(members[static_cast<std::size_t>(i / kSocketsPerMember)], m)
                                  : memberConnection(t, m),
                               asio::detached);
            };
            co_await inWaves(n, start);
            asio::steady_timer tm(co_await asio::this_coro::executor);
            auto const setupEnd = Clock::now() + setupBound;
            while (m.open + m.failed < n && Clock::now() < setupEnd) {
                tm.expires_after(std::chrono::milliseconds(20));
                co_await tm.async_wait(use_awaitable);
            }
            if (events > 0) {
                try {
                    auto s = co_await connectTLS(t);
                    for (long i = 0; i < events; ++i) {
                        auto req = makeRequest(t, http::verb::post, "/v1/groups/" + t.group + "/messages",
                                               postBody(uniqueID("m")));
                        auto [status, body] = co_await roundTrip(*s, req);
                        (status == 201 ? posted : postErrors) += 1;
                    }
                } catch (std::exception const&) { ++postErrors; }
                expected = posted * m.open;
                auto const deliveredBy = Clock::now() + std::chrono::seconds(20);
                while (m.receipts < expected && Clock::now() < deliveredBy) {
                    tm.expires_after(std::chrono::milliseconds(20));
                    co_await tm.async_wait(use_awaitable);
                }
            }
            // A moment for the last writes' completions to run, so that nothing is in flight.
            tm.expires_after(std::chrono::seconds(1));
            co_await tm.async_wait(use_awaitable);
            std::printf("READY open %d failed %d dropped %d receipts %ld expected %ld\n", m.open.load(),
                        m.failed.load(), m.dropped.load(), m.receipts.load(), expected);
            std::fflush(stdout);
            tm.expires_after(hold);
            co_await tm.async_wait(use_awaitable);
            m.over = true;
            ioc.stop();
        },
        asio::detached);
    runLoop(ioc, static_cast<int>(o.num("threads", 4)), setupBound + std::chrono::seconds(40) + hold);
    std::printf("RESULT clients %d open %d failed %d dropped %d posted %ld post_errors %ld receipts %ld expected %ld\n",
                n, m.open.load(), m.failed.load(), m.dropped.load(), posted, postErrors, m.receipts.load(), expected);
    std::fflush(stdout);
    bool const bad = m.open < n || m.dropped || postErrors || m.receipts < expected;
    // Ten thousand sockets are closed by the process's end faster than by their destructors.
    std::_Exit(bad ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s post|dbpost|fanout|soak|slow|members --key value ...\n", argv[0]);
        return 2;
    }
    std::string const mode = argv[1];
    Options o;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        while (!k.empty() && k[0] == '-') k.erase(0, 1);
        o.v[k] = argv[i + 1];
    }
    if (mode == "dbpost") return runDBPost(o);
    gSources = static_cast<int>(std::max(1L, o.num("sources", 1)));

    // The node under test has a throw-away self-signed certificate on loopback; the benchmark
    // measures it, it does not trust it with anything.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    Target t{o.get("port"), o.get("token"), o.get("group"), &tls};
    try {
        if (mode == "post") return runPost(o, t);
        if (mode == "fanout") return runFanout(o, t);
        if (mode == "soak") return runSoak(o, t);
        if (mode == "slow") return runSlow(o, t);
        if (mode == "members") return runMembers(o, t);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

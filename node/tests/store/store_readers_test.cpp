// The reader pool: reads run beside the store thread on their own connections, see every write
// committed before they start, give up like any call, and drain on close.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <set>
#include <thread>

#include "node/tests/store/fixture.h"

namespace quilban::node::store::testing {
namespace {

namespace asio = boost::asio;

class ReadersTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        owner_ = provisionAndClaim("g1");
    }
    model::AuthResult owner_;
};

TEST_F(ReadersTest, ReadsRunOnThePoolBesideABusyWriter) {
    ASSERT_GE(store_->ReaderCount(), 2u);
    Gate held(*store_, Gate::writer);
    asio::io_context io;
    std::thread::id ranOn;
    bool onReader = false;
    std::optional<Result<Auth>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto authenticate = [&](Store& s) {
                ranOn = std::this_thread::get_id();
                onReader = s.OnReaderThread() && !s.OnStoreThread();
                return s.Authenticate(owner_.Tokens.AccessToken);
            };
            got = co_await CallRead(*store_, std::move(authenticate));
        },
        asio::detached);
    io.run();  // finishes while the store thread is still held
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->Member.ID, owner_.Member.ID);
    EXPECT_TRUE(onReader);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // Synchronous reads from any thread take the pool too.
    auto members = store_->Members("g1");
    ASSERT_TRUE(members.has_value());
    EXPECT_EQ(members->size(), 1u);
}

TEST_F(ReadersTest, EveryWriteIsSeenByTheNextRead) {
    // Each step reads right after its write returned, from the pool, as a client's next
    // request would.
    std::string token = owner_.Tokens.AccessToken, refresh = owner_.Tokens.RefreshToken;
    for (int i = 0; i < 50; ++i) {
        auto m = store_->CreateMessage("g1", owner_.Member, {"c" + std::to_string(i), "text", "hi", ""});
        ASSERT_TRUE(m.has_value()) << m.error().message();
        auto page = store_->ListMessages("g1", owner_.Member.ID, "", 1);
        ASSERT_TRUE(page.has_value());
        ASSERT_EQ(page->size(), 1u);
        EXPECT_EQ(page->front().ID, m->ID);
        auto again = store_->MessageByClientID("g1", owner_.Member.ID, "c" + std::to_string(i));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->ID, m->ID);

        auto r = store_->Refresh(refresh, kAccessTTL, kRefreshTTL);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(store_->Authenticate(token).error(), ErrUnauthorized);
        token = r->Tokens.AccessToken;
        refresh = r->Tokens.RefreshToken;
        EXPECT_TRUE(store_->Authenticate(token).has_value());
    }
    auto inv = store_->CreateInvite("g1", owner_.Member.ID, 1, std::nullopt);
    ASSERT_TRUE(inv.has_value());
    EXPECT_TRUE(store_->PreviewInvite(inv->Code).has_value());
    auto bob = store_->JoinInvite(inv->Code, {"Bob", "", ""}, kAccessTTL, kRefreshTTL);
    ASSERT_TRUE(bob.has_value());
    EXPECT_EQ(store_->PreviewInvite(inv->Code).error(), ErrInviteExhausted);
    EXPECT_TRUE(store_->Authenticate(bob->Tokens.AccessToken).has_value());
    ASSERT_TRUE(store_->RemoveMember("g1", owner_.Member.ID, bob->Member.ID).has_value());
    EXPECT_EQ(store_->Authenticate(bob->Tokens.AccessToken).error(), ErrUnauthorized);
    EXPECT_EQ(store_->GroupForMember(bob->Member.ID, "g1").error(), ErrNotFound);
}

TEST_F(ReadersTest, ManyCallersAtOnce) {
    // Posters and readers share the store from several threads; every post is answered once,
    // every poster sees its own post at once, and nothing fails.
    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto auth = store_->Authenticate(owner_.Tokens.AccessToken);
                if (!auth) {
                    ++failures;
                    continue;
                }
                std::string const cid = std::to_string(t) + "-" + std::to_string(i);
                auto m = store_->CreateMessage("g1", auth->Member, {cid, "text", "hi", ""});
                auto seen = store_->MessageByClientID("g1", auth->Member.ID, cid);
                auto page = store_->ListMessages("g1", auth->Member.ID, "", 100);
                if (!m || !seen || seen->ID != m->ID || !page || page->empty()) ++failures;
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM messages"), kThreads * kEach);
    // Paging over everything visits each message once.
    std::set<std::string> seen;
    std::string before;
    for (;;) {
        auto page = store_->ListMessages("g1", owner_.Member.ID, before, 100);
        ASSERT_TRUE(page.has_value());
        if (page->empty()) break;
        for (auto const& m : *page) EXPECT_TRUE(seen.insert(m.ID).second);
        before = page->front().ID;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ReadersTest, CloseFinishesQueuedReadsThenRefuses) {
    auto gate = std::make_unique<Gate>(*store_, Gate::readers);
    asio::io_context io;
    constexpr int kQueued = 6;
    int answered = 0;
    for (int i = 0; i < kQueued; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto authenticate = [&](Store& s) { return s.Authenticate(owner_.Tokens.AccessToken); };
                auto r = co_await CallRead(*store_, std::move(authenticate));
                if (r.has_value()) ++answered;
            },
            asio::detached);
    }
    io.poll();  // all queued behind the gate
    std::thread closer([&] { store_->Close(); });
    // Open the gate only once Close has stopped taking work, so the six are drained by it.
    while (store_->PostRead([] {})) std::this_thread::yield();
    gate->open();
    closer.join();
    io.run();
    EXPECT_EQ(answered, kQueued);
    std::string caught = "nothing thrown";
    asio::io_context io2;
    asio::co_spawn(
        io2,
        [&]() -> asio::awaitable<void> {
            try {
                auto provisioned = [](Store& s) { return s.IsProvisioned(); };
                co_await CallRead(*store_, std::move(provisioned));
            } catch (std::exception const& e) { caught = e.what(); }
        },
        asio::detached);
    io2.run();
    EXPECT_EQ(caught, "store is closed");
    EXPECT_THROW(store_->Members("g1"), std::logic_error);
    EXPECT_FALSE(store_->PostRead([] {}));
    gate.reset();
}

}  // namespace
}  // namespace quilban::node::store::testing

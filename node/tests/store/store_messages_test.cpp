#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "node/tests/store/fixture.h"

namespace quilban::node::store::testing {
namespace {

class MessagesTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        owner_ = provisionAndClaim("g1");
        auto inv = store_->CreateInvite("g1", owner_.Member.ID, 100, std::nullopt);
        ASSERT_TRUE(inv.has_value());
        auto bob = store_->JoinInvite(inv->Code, {"Bob", "bob", ""}, kAccessTTL, kRefreshTTL);
        ASSERT_TRUE(bob.has_value());
        bob_ = *bob;
        other_ = provisionAndClaim("g2");
    }
    model::Message post(model::Member const& sender, std::string clientID, std::string text = "hi",
                        std::string group = "g1", std::string kind = "text", std::string fileID = "") {
        auto r = store_->CreateMessage(group, sender,
                                       {std::move(clientID), std::move(kind), std::move(text), std::move(fileID)});
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.has_value() ? *r : model::Message{};
    }
    std::vector<model::Message> page(std::string const& before, std::int64_t limit, std::string const& member = "") {
        auto r = store_->ListMessages("g1", member.empty() ? owner_.Member.ID : member, before, limit);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.has_value() ? *r : std::vector<model::Message>{};
    }
    model::AuthResult owner_, bob_, other_;
};

TEST_F(MessagesTest, PagesNewestFirstListedOldestFirst) {
    std::vector<std::string> ids;
    for (int i = 0; i < 120; ++i) {
        ids.push_back(post(owner_.Member, "c" + std::to_string(i)).ID);
        advance(std::chrono::milliseconds(1));
    }
    auto p1 = page("", 50);
    ASSERT_EQ(p1.size(), 50u);
    EXPECT_EQ(p1.front().ID, ids[70]);
    EXPECT_EQ(p1.back().ID, ids[119]);
    auto p2 = page(p1.front().ID, 50);
    ASSERT_EQ(p2.size(), 50u);
    EXPECT_EQ(p2.front().ID, ids[20]);
    EXPECT_EQ(p2.back().ID, ids[69]);
    auto p3 = page(p2.front().ID, 50);
    ASSERT_EQ(p3.size(), 20u);
    EXPECT_EQ(p3.front().ID, ids[0]);
    EXPECT_EQ(p3.back().ID, ids[19]);
    EXPECT_TRUE(page(ids[0], 50).empty());

    struct Case {
        std::int64_t limit;
        std::size_t want;
    } const sizes[] = {{0, 50}, {-1, 50}, {101, 50}, {1, 1}, {100, 100}, {7, 7}};
    for (auto const& c : sizes) EXPECT_EQ(page("", c.limit).size(), c.want) << c.limit;
}

TEST_F(MessagesTest, OneMillisecondIsSplitWithoutLoss) {
    post(owner_.Member, "older");
    advance(std::chrono::milliseconds(1));
    auto a = post(owner_.Member, "a");
    auto b = post(bob_.Member, "b");
    auto c = post(owner_.Member, "c");
    ASSERT_EQ(a.CreatedAt, c.CreatedAt);

    auto p1 = page("", 2);
    ASSERT_EQ(p1.size(), 2u);
    EXPECT_EQ(p1[0].ID, b.ID);
    EXPECT_EQ(p1[1].ID, c.ID);
    auto p2 = page(p1.front().ID, 2);
    ASSERT_EQ(p2.size(), 2u);
    EXPECT_EQ(p2[0].ClientID, "older");
    EXPECT_EQ(p2[1].ID, a.ID);  // the third message of that millisecond is not lost
    EXPECT_EQ(page(p2.front().ID, 2).size(), 0u);
}

TEST_F(MessagesTest, CursorMustNameAMessageOfTheGroup) {
    auto mine = post(owner_.Member, "c1");
    auto theirs = post(other_.Member, "c1", "hi", "g2");
    EXPECT_EQ(store_->ListMessages("g1", owner_.Member.ID, theirs.ID, 10).error(), ErrNotFound);
    EXPECT_EQ(store_->ListMessages("g1", owner_.Member.ID, "nope", 10).error(), ErrNotFound);
    EXPECT_EQ(page(mine.ID, 10).size(), 0u);
    // Someone who is not a member gets an empty page, not an error.
    EXPECT_TRUE(page("", 10, other_.Member.ID).empty());
}

TEST_F(MessagesTest, ReplayReturnsTheStoredMessage) {
    auto first = post(bob_.Member, "same", "first text");
    advance(std::chrono::milliseconds(3));
    auto again = post(bob_.Member, "same", "different text");
    EXPECT_EQ(again.ID, first.ID);
    EXPECT_EQ(again.Text, "first text");
    EXPECT_EQ(again.CreatedAt, first.CreatedAt);
    EXPECT_EQ(queryInt("SELECT count(*) FROM messages"), 1);

    auto otherSender = post(owner_.Member, "same");
    auto otherGroup = post(other_.Member, "same", "hi", "g2");
    EXPECT_NE(otherSender.ID, first.ID);
    EXPECT_NE(otherGroup.ID, first.ID);
    auto byClient = store_->MessageByClientID("g1", bob_.Member.ID, "same");
    ASSERT_TRUE(byClient.has_value());
    EXPECT_EQ(byClient->ID, first.ID);
    EXPECT_EQ(store_->MessageByClientID("g1", bob_.Member.ID, "other").error(), ErrNotFound);
}

// Only a UNIQUE violation is a repeated post; any other constraint failure is a failure of the
// store, told apart by SQLite's extended code rather than its text.
TEST_F(MessagesTest, OnlyAUniquenessViolationIsAReplay) {
    post(bob_.Member, "stored");
    auto checked = store_->CreateMessage("g1", bob_.Member, {"new", "video", "hi", ""});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), make_error_code(Errc::failure));
    EXPECT_EQ(checked.error().sqliteCode(), SQLITE_CONSTRAINT_CHECK);
    EXPECT_EQ(checked.error().cause(), checked.error().message() + " (SQLite extended code 275)");
    EXPECT_NE(checked.error().message().find("CHECK constraint failed"), std::string::npos);
    EXPECT_EQ(queryInt("SELECT count(*) FROM messages"), 1);
}

TEST_F(MessagesTest, MessageRecord) {
    auto m = post(bob_.Member, "c1", "hello");
    EXPECT_EQ(m.ClientID, "c1");
    EXPECT_EQ(m.GroupID, "g1");
    EXPECT_EQ(m.Kind, "text");
    EXPECT_EQ(m.Sender.ID, bob_.Member.ID);
    EXPECT_EQ(m.Sender.Username, "bob");
    EXPECT_EQ(m.Sender.Role, "member");
    EXPECT_FALSE(m.File.has_value());
    // Read back from the database: the whole millisecond.
    EXPECT_EQ(m.CreatedAt.time_since_epoch().count(), nowMS() * 1000000);
}

TEST_F(MessagesTest, Files) {
    auto f = store_->CreateFile("g1", bob_.Member.ID, "cat.png", "image/png", "blob-1.blob", 1234);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->CreatedAt.time_since_epoch().count(), nowNS_.load());  // the clock reading itself
    EXPECT_EQ(f->Size, 1234);

    auto got = store_->File("g1", owner_.Member.ID, f->ID);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->StorageName, "blob-1.blob");
    EXPECT_EQ(got->File.Name, "cat.png");
    EXPECT_EQ(got->File.Mime, "image/png");
    EXPECT_EQ(got->File.CreatedAt.time_since_epoch().count(), nowMS() * 1000000);
    EXPECT_EQ(store_->File("g2", other_.Member.ID, f->ID).error(), ErrNotFound);  // another group
    EXPECT_EQ(store_->File("g1", other_.Member.ID, f->ID).error(), ErrNotFound);  // not a member
    EXPECT_EQ(store_->File("g1", owner_.Member.ID, "nope").error(), ErrNotFound);

    // Any member may attach any file of the group, to a message of any kind.
    auto m = post(owner_.Member, "c1", "", "g1", "image", f->ID);
    ASSERT_TRUE(m.File.has_value());
    EXPECT_EQ(m.File->ID, f->ID);
    EXPECT_EQ(m.File->GroupID, "g1");
    EXPECT_EQ(m.File->Name, "cat.png");
    EXPECT_EQ(m.File->Size, 1234);
    EXPECT_EQ(ToJSON(m).find("blob-1.blob"), std::string::npos);

    auto theirs = store_->CreateFile("g2", other_.Member.ID, "x", "text/plain", "blob-2.blob", 1);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(store_->CreateMessage("g1", owner_.Member, {"c2", "file", "", theirs->ID}).error(), ErrNotFound);
    EXPECT_EQ(store_->CreateMessage("g1", owner_.Member, {"c3", "file", "", "missing"}).error(), ErrNotFound);
    EXPECT_EQ(queryInt("SELECT count(*) FROM messages"), 1);

    // A storage name is used once.
    auto dup = store_->CreateFile("g1", bob_.Member.ID, "y", "text/plain", "blob-1.blob", 1);
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos) << dup.error().message();
    EXPECT_EQ(dup.error().sqliteCode(), SQLITE_CONSTRAINT_UNIQUE);
}

TEST_F(MessagesTest, RemovedMember) {
    auto f = store_->CreateFile("g1", bob_.Member.ID, "a.txt", "text/plain", "blob-a.blob", 3);
    ASSERT_TRUE(f.has_value());
    auto earlier = post(bob_.Member, "c1", "before removal");
    ASSERT_TRUE(store_->RemoveMember("g1", owner_.Member.ID, bob_.Member.ID).has_value());

    EXPECT_EQ(store_->CreateFile("g1", bob_.Member.ID, "b", "text/plain", "blob-b.blob", 1).error(), ErrForbidden);
    EXPECT_EQ(store_->CreateMessage("g1", bob_.Member, {"c2", "text", "after", ""}).error(), ErrNotFound);
    EXPECT_EQ(store_->File("g1", bob_.Member.ID, f->ID).error(), ErrNotFound);
    EXPECT_TRUE(page("", 10, bob_.Member.ID).empty());
    EXPECT_EQ(store_->CreateFile("g1", other_.Member.ID, "c", "text/plain", "blob-c.blob", 1).error(), ErrForbidden);

    auto list = page("", 10);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, earlier.ID);
    EXPECT_EQ(list[0].Sender.ID, bob_.Member.ID);
    EXPECT_EQ(list[0].Sender.DisplayName, "Bob");
}

// The pages RememberPage keeps: for any member of the group, under the same (before, limit) as
// VisitMessages reads them, until any write commits or the caller's session could have ended.
TEST_F(MessagesTest, KnownPageHoldsUntilAnyWriteCommits) {
    auto const m1 = post(owner_.Member, "c1");
    auto const authOf = [&](model::AuthResult const& who) {
        auto a = store_->Authenticate(who.Tokens.AccessToken);
        EXPECT_TRUE(a.has_value());
        return a.has_value() ? *a : Auth{};
    };
    Auth owner = authOf(owner_), bob = authOf(bob_), other = authOf(other_);
    auto const page1 = std::make_shared<std::string const>("page one");
    auto const keep = [&](std::string const& before, std::int64_t limit, std::uint64_t epoch) {
        store_->RememberPage("g1", before, limit, epoch, page1);
    };
    EXPECT_EQ(store_->KnownPage(owner, "", 50), nullptr);
    keep("", 50, store_->PageEpoch());
    struct Case {
        char const* name;
        Auth const* caller;
        std::string before;
        std::int64_t limit;
        bool known;
    } const cases[] = {
        {"the reader's own", &owner, "", 50, true},
        {"another member", &bob, "", 50, true},
        {"the limit as the store reads it", &bob, "", 0, true},
        {"out of range is the default", &owner, "", 101, true},
        {"another limit", &owner, "", 49, false},
        {"another cursor", &owner, m1.ID, 50, false},
        {"another group's member", &other, "", 50, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(store_->KnownPage(*c.caller, c.before, c.limit) != nullptr, c.known) << c.name;
    }
    EXPECT_EQ(*store_->KnownPage(owner, "", 50), "page one");

    // Any write forgets every page before it returns, in the group or not, from the store thread
    // too; a page read under an epoch from before a write is not kept.
    std::vector<std::pair<char const*, std::function<void()>>> const writes = {
        {"post", [&] { post(bob_.Member, "c2"); }},
        {"another group's post", [&] { post(other_.Member, "o1", "hi", "g2"); }},
        {"invite", [&] { ASSERT_TRUE(store_->CreateInvite("g1", owner_.Member.ID, 5, std::nullopt).has_value()); }},
        {"a refused post",
         [&] {
             EXPECT_FALSE(store_->CreateMessage("g1", other_.Member, {"x", "text", "x", ""}).has_value());
         }},
    };
    for (auto const& [name, write] : writes) {
        std::uint64_t const before = store_->PageEpoch();
        keep("", 50, before);
        ASSERT_NE(store_->KnownPage(owner, "", 50), nullptr) << name;
        write();
        EXPECT_EQ(store_->KnownPage(owner, "", 50), nullptr) << name;
        keep("", 50, before);
        EXPECT_EQ(store_->KnownPage(owner, "", 50), nullptr) << name;
    }
    keep("", 50, store_->PageEpoch());
    std::promise<bool> inJob;
    ASSERT_TRUE(store_->Post([&] {
        post(bob_.Member, "c3");
        inJob.set_value(store_->KnownPage(owner, "", 50) == nullptr);
    }));
    EXPECT_TRUE(inJob.get_future().get());

    // A removal: the removed member's session, read before it, gets no page kept after it, while
    // the members who read their sessions again do.
    ASSERT_TRUE(store_->RemoveMember("g1", owner_.Member.ID, bob_.Member.ID).has_value());
    keep("", 50, store_->PageEpoch());
    EXPECT_EQ(store_->KnownPage(bob, "", 50), nullptr);
    EXPECT_EQ(store_->KnownPage(owner, "", 50), nullptr);
    owner = authOf(owner_);
    EXPECT_NE(store_->KnownPage(owner, "", 50), nullptr);

    // A page too large to keep is not kept, and does not push out the others.
    store_->RememberPage("g1", "", 7, store_->PageEpoch(), std::make_shared<std::string const>(300 * 1024, 'x'));
    EXPECT_EQ(store_->KnownPage(owner, "", 7), nullptr);
    EXPECT_NE(store_->KnownPage(owner, "", 50), nullptr);
}

// Pages read on the pool while posts commit: the moment a post has returned, a kept page is
// one that holds it.
TEST_F(MessagesTest, KnownPageNeverOutlivesAPostThatRacesItsRead) {
    auto const owner = store_->Authenticate(owner_.Tokens.AccessToken);
    ASSERT_TRUE(owner.has_value());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int n = 0; !stop.load() && n < 200000; ++n) {
                std::uint64_t const epoch = store_->PageEpoch();
                auto p = store_->ListMessages("g1", owner_.Member.ID, "", 50);
                if (!p || p->empty()) continue;
                std::string ids;
                for (auto const& m : *p) ids += m.ID + ",";
                store_->RememberPage("g1", "", 50, epoch, std::make_shared<std::string const>(ids));
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto const m = post(i % 2 ? bob_.Member : owner_.Member, "r" + std::to_string(i));
        for (int k = 0; k < 50; ++k) {
            auto const known = store_->KnownPage(*owner, "", 50);
            if (known) EXPECT_NE(known->find(m.ID + ","), std::string::npos) << i;
        }
    }
    stop = true;
    for (auto& r : readers) r.join();
}

TEST_F(MessagesTest, EarlierDatabaseGainsThePageIndexAndLosesItsUnusedOne) {
    // A database from before the page's own index: the index is built when the store opens it,
    // and the pages read the same messages in the same order.
    for (int i = 0; i < 9; ++i) {
        post(i % 2 ? bob_.Member : owner_.Member, "c" + std::to_string(i));
        if (i % 3 == 2) advance(std::chrono::milliseconds(1));
    }
    auto ids = [&] {
        std::vector<std::string> out;
        std::string before;
        for (int n = 0; n < 10; ++n) {
            auto p = page(before, 2);
            if (p.empty()) break;
            for (auto it = p.rbegin(); it != p.rend(); ++it) out.push_back(it->ID);
            before = p.front().ID;
        }
        return out;
    };
    auto const want = ids();
    ASSERT_EQ(want.size(), 9u);
    store_->Close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dataDir_ + "/node.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The indexes of a database made before the page's index.
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP INDEX idx_messages_group_created; "
                           "CREATE INDEX idx_messages_group_time ON messages(group_id, created_ms DESC)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(queryInt("SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_group_created'"), 0);

    auto again = Store::Open(dataDir_);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    store_ = *again;
    EXPECT_EQ(queryInt("SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_group_created'"), 1);
    EXPECT_EQ(queryInt("SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_group_time'"), 0);
    EXPECT_EQ(ids(), want);
}

}  // namespace
}  // namespace quilban::node::store::testing

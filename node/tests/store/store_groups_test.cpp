/*
 * Covers group reads, member removal, invites and the KnownAuth cache on a store where SetUp has
 * already claimed group g1 for owner_. Helpers create invites in g1 as owner_, join them with only
 * a display name, and read an invite's uses counter, so most tests chain invite, join, then a
 * write and a check. The KnownAuth tests set down when a cached Authenticate answer may be
 * returned. It must not outlive expiry, a refresh or a removal, including on other threads that
 * hold their own copy. Several tests run threads against the same store_: readers racing removals,
 * and parallel joins that must not exceed an invite's max uses.
 */
#include <atomic>
#include <thread>

#include "node/internal/secret/secret.h"
#include "node/tests/store/fixture.h"

namespace quilban::node::store::testing {
namespace {

// Fixture for group tests: every test starts with g1 claimed and its owner's AuthResult kept in
// owner_.
class GroupsTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        owner_ = provisionAndClaim("g1");
    }
    // Defaults to ten uses and no expiry. On failure it records the error and returns an empty
    // Invite, so the test continues with empty values.
    model::Invite invite(std::int64_t maxUses = 10, std::optional<model::Time> expires = std::nullopt) {
        auto r = store_->CreateInvite("g1", owner_.Member.ID, maxUses, expires);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.has_value() ? *r : model::Invite{};
    }
    // Joins with only a display name; username and avatar are left empty.
    model::AuthResult join(std::string const& code, std::string name = "Bob") {
        auto r = store_->JoinInvite(code, {std::move(name), "", ""}, kAccessTTL, kRefreshTTL);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.has_value() ? *r : model::AuthResult{};
    }
    std::int64_t uses(std::string const& inviteID) {
        return queryInt("SELECT uses FROM invites WHERE id = '" + inviteID + "'");
    }
    model::AuthResult owner_;
};

// GroupForMember only finds groups the member belongs to: another existing group reads the same as
// a missing one, ErrNotFound.
TEST_F(GroupsTest, GroupReads) {
    auto other = provisionAndClaim("g2");
    auto g = store_->GroupForMember(owner_.Member.ID, "g1");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->OwnerMemberID, owner_.Member.ID);
    EXPECT_EQ(store_->GroupForMember(owner_.Member.ID, "g2").error(), ErrNotFound);
    EXPECT_EQ(store_->GroupForMember(owner_.Member.ID, "nope").error(), ErrNotFound);
    auto list = store_->GroupsForMember(other.Member.ID);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, "g2");
}

// Members come back oldest first. The 5 ms advance gives Cy a later creation time than Bob.
TEST_F(GroupsTest, MembersOldestFirst) {
    auto inv = invite();
    auto bob = join(inv.Code, "Bob");
    advance(std::chrono::milliseconds(5));
    auto cy = join(inv.Code, "Cy");
    auto m = store_->Members("g1");
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0].ID, owner_.Member.ID);
    EXPECT_EQ((*m)[1].ID, bob.Member.ID);
    EXPECT_EQ((*m)[2].ID, cy.Member.ID);
    EXPECT_EQ((*m)[2].Role, "member");
    // An unknown group yields an empty list rather than an error.
    EXPECT_TRUE(store_->Members("nope")->empty());
}

TEST_F(GroupsTest, RemoveMemberRevokesEverything) {
    auto inv = invite();
    auto bob = join(inv.Code);
    // Refresh rotates tokens within the one session, so Bob still has a single session to revoke.
    auto second = store_->Refresh(bob.Tokens.RefreshToken, kAccessTTL, kRefreshTTL);  // still one session
    ASSERT_TRUE(second.has_value());
    // Joining again with the same profile makes a separate member, which must survive Bob's
    // removal.
    auto third = join(inv.Code, "Bob");  // the same person joining again is another member

    // Removal stamps removed_ms with the clock, revokes each of Bob's sessions, and drops Bob from
    // every group read.
    ASSERT_TRUE(store_->RemoveMember("g1", owner_.Member.ID, bob.Member.ID).has_value());
    EXPECT_EQ(
        queryInt("SELECT count(*) FROM sessions WHERE member_id = '" + bob.Member.ID + "' AND revoked_ms IS NULL"), 0);
    EXPECT_EQ(queryInt("SELECT removed_ms FROM members WHERE id = '" + bob.Member.ID + "'"), nowMS());
    EXPECT_EQ(store_->Authenticate(second->Tokens.AccessToken).error(), ErrUnauthorized);
    EXPECT_EQ(store_->Refresh(second->Tokens.RefreshToken, kAccessTTL, kRefreshTTL).error(), ErrUnauthorized);
    EXPECT_EQ(store_->GroupForMember(bob.Member.ID, "g1").error(), ErrNotFound);
    EXPECT_TRUE(store_->GroupsForMember(bob.Member.ID)->empty());
    auto m = store_->Members("g1");
    ASSERT_EQ(m->size(), 2u);
    // With Bob gone, the second Bob is the owner's only remaining neighbour, at index 1.
    EXPECT_EQ((*m)[1].ID, third.Member.ID);
    EXPECT_TRUE(store_->Authenticate(third.Tokens.AccessToken).has_value());
}

// The answers KnownAuth keeps: only Authenticate's successes, each until its access expires or a
// write that could change it commits (a removal, a refresh), also for the other sessions.
TEST_F(GroupsTest, KnownAuthHoldsUntilAnythingCouldChangeIt) {
    // Answers start null before any Authenticate, appear after a success, and disappear at expiry,
    // on refresh and on removal.
    auto inv = invite();
    auto bob = join(inv.Code);
    auto cy = join(inv.Code, "Cy");
    // Asked often enough that this thread's own memory holds its own copy of the caller, and then
    // once more: every rule below holds for that copy as for the shared entry.
    auto const known = [&](model::AuthResult const& who) {
        // Ten calls before the checked one, so the answer also comes from this thread's own copy.
        for (int i = 0; i < 10; ++i) (void)store_->KnownAuth(who.Tokens.AccessToken);
        return store_->KnownAuth(who.Tokens.AccessToken);
    };
    auto const seen = [&](model::AuthResult const& who) {
        // True only if Authenticate succeeds and its answer is then found in KnownAuth.
        return store_->Authenticate(who.Tokens.AccessToken).has_value() && known(who) != nullptr;
    };

    EXPECT_EQ(known(bob), nullptr);  // never authenticated
    ASSERT_TRUE(seen(bob));
    EXPECT_EQ(known(bob)->Member.ID, bob.Member.ID);
    EXPECT_EQ(known(bob)->Member.Role, "member");
    EXPECT_EQ(known(bob)->Group.OwnerMemberID, owner_.Member.ID);
    // Failed Authenticate calls, with an empty token, the refresh token or a padded access token,
    // leave nothing behind in KnownAuth.
    for (auto const& tok : {std::string(), bob.Tokens.RefreshToken, bob.Tokens.AccessToken + " "}) {
        EXPECT_FALSE(store_->Authenticate(tok).has_value());
        EXPECT_EQ(store_->KnownAuth(tok), nullptr) << tok;
    }

    // Writes that change no session keep what is known.
    ASSERT_TRUE(store_->CreateMessage("g1", bob.Member, {"c1", "text", "hi", ""}).has_value());
    ASSERT_TRUE(store_->RevokeInvite("g1", owner_.Member.ID, invite().ID).has_value());
    EXPECT_NE(known(bob), nullptr);

    // Expiry: the same millisecond as the query's.
    std::int64_t const expiresMS =
        queryInt("SELECT access_expires_ms FROM sessions WHERE member_id = '" + bob.Member.ID + "'");
    std::int64_t const saved = nowNS_;
    // KnownAuth uses the same exclusive millisecond boundary as the database: known at expiresMS -
    // 1, gone at expiresMS.
    setNowMS(expiresMS - 1);
    EXPECT_NE(known(bob), nullptr);
    setNowMS(expiresMS);
    EXPECT_EQ(known(bob), nullptr);
    nowNS_ = saved;
    // Once dropped, the answer stays gone even after the clock is set back before the expiry.
    EXPECT_EQ(known(bob), nullptr);  // an expired answer is dropped, not kept for a clock going back

    // A refresh retires the old access token at once.
    ASSERT_TRUE(seen(bob));
    auto fresh = store_->Refresh(bob.Tokens.RefreshToken, kAccessTTL, kRefreshTTL);
    ASSERT_TRUE(fresh.has_value());
    // The refresh itself clears the cached answer for the old access token.
    EXPECT_EQ(known(bob), nullptr);
    EXPECT_FALSE(store_->Authenticate(bob.Tokens.AccessToken).has_value());

    // A removal: the removed member's session is refused before RemoveMember returns; the others
    // are read again once.
    ASSERT_TRUE(seen(*fresh));
    ASSERT_TRUE(seen(cy));
    // Removing Fresh also clears Cy's cached answer, although Cy's session is untouched; Cy then
    // authenticates again normally.
    ASSERT_TRUE(store_->RemoveMember("g1", owner_.Member.ID, fresh->Member.ID).has_value());
    EXPECT_EQ(known(*fresh), nullptr);
    EXPECT_FALSE(store_->Authenticate(fresh->Tokens.AccessToken).has_value());
    EXPECT_EQ(known(*fresh), nullptr);
    EXPECT_EQ(known(cy), nullptr);
    EXPECT_TRUE(seen(cy));
}

// Answers read while a removal commits are never handed out after it: readers authenticate in a
// loop on the pool while the owner removes members one by one, and the moment each removal has
// returned its member is unknown.
TEST_F(GroupsTest, KnownAuthNeverOutlivesARemovalThatRacesItsRead) {
    // 1000 uses leaves room for all 20 joins.
    auto inv = invite(1000);
    std::vector<model::AuthResult> members;
    for (int i = 0; i < 20; ++i) members.push_back(join(inv.Code, "M" + std::to_string(i)));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Four readers cycle through the members, each starting at a different offset, calling
    // Authenticate then KnownAuth, so answers are being read and cached while removals commit.
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int n = 0; !stop.load() && n < 200000; ++n) {
                // Each loop stops at 200000 iterations or when stop is set.
                auto const& tok = members[(n + t) % members.size()].Tokens.AccessToken;
                (void)store_->Authenticate(tok);
                (void)store_->KnownAuth(tok);
            }
        });
    }
    for (auto const& m : members) {
        ASSERT_TRUE(store_->Authenticate(m.Tokens.AccessToken).has_value());
        (void)store_->KnownAuth(m.Tokens.AccessToken);  // into this thread's own memory too
        // The pause gives the readers time to cache this member's answer before its removal
        // starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(store_->RemoveMember("g1", owner_.Member.ID, m.Member.ID).has_value());
        // Fifty checks right after RemoveMember returns: each one must find the removed member
        // unknown.
        for (int k = 0; k < 50; ++k) EXPECT_EQ(store_->KnownAuth(m.Tokens.AccessToken), nullptr);
    }
    // Stopped only after every removal has been checked.
    stop = true;
    for (auto& r : readers) r.join();
}

// One session used on several threads at once, as its client's connections are: each thread's
// own memory of it is refused on every thread the moment its removal has returned.
TEST_F(GroupsTest, KnownAuthOnManyThreadsEndsWithTheSession) {
    // One live session shared by four threads, each filling its own copy of the answer before the
    // removal.
    auto bob = join(invite().Code);
    ASSERT_TRUE(store_->Authenticate(bob.Tokens.AccessToken).has_value());
    std::atomic<bool> removed{false};
    std::atomic<int> ready{0}, lateAnswers{0}, checked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Twenty calls per thread build that thread's own copy, and each call must still find
            // the session.
            for (int i = 0; i < 20; ++i) EXPECT_NE(store_->KnownAuth(bob.Tokens.AccessToken), nullptr);
            ready.fetch_add(1);
            while (!removed.load()) std::this_thread::yield();
            for (int i = 0; i < 20; ++i) {
                // Any non-null answer after that point counts as late; the test expects none on
                // any thread.
                if (store_->KnownAuth(bob.Tokens.AccessToken) != nullptr) lateAnswers.fetch_add(1);
            }
            checked.fetch_add(1);
        });
    }
    while (ready.load() < 4) std::this_thread::yield();
    bool const done = store_->RemoveMember("g1", owner_.Member.ID, bob.Member.ID).has_value();
    removed = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(checked.load(), 4);
    EXPECT_EQ(lateAnswers.load(), 0);
}

// Only the group's owner may remove, and never itself. Missing groups, missing targets and targets
// in another group are ErrNotFound.
TEST_F(GroupsTest, RemoveMemberRefusals) {
    auto inv = invite();
    auto bob = join(inv.Code, "Bob");
    auto cy = join(inv.Code, "Cy");
    auto other = provisionAndClaim("g2");
    struct Case {
        char const* name;
        std::string group, acting, target;
        std::error_code want;
    } const cases[] = {
        {"owner removes itself", "g1", owner_.Member.ID, owner_.Member.ID, ErrForbidden},
        {"member removes member", "g1", bob.Member.ID, cy.Member.ID, ErrForbidden},
        {"member removes owner", "g1", bob.Member.ID, owner_.Member.ID, ErrForbidden},
        {"member removes itself", "g1", bob.Member.ID, bob.Member.ID, ErrForbidden},
        {"other group's owner", "g1", other.Member.ID, bob.Member.ID, ErrForbidden},
        {"no such group", "g9", owner_.Member.ID, bob.Member.ID, ErrNotFound},
        {"target of another group", "g1", owner_.Member.ID, other.Member.ID, ErrNotFound},
        {"no such target", "g1", owner_.Member.ID, "nobody", ErrNotFound},
    };
    for (auto const& c : cases) EXPECT_EQ(store_->RemoveMember(c.group, c.acting, c.target).error(), c.want) << c.name;
    // None of the refused calls marked a member removed or revoked a session.
    EXPECT_EQ(queryInt("SELECT count(*) FROM members WHERE removed_ms IS NOT NULL"), 0);
    EXPECT_EQ(queryInt("SELECT count(*) FROM sessions WHERE revoked_ms IS NOT NULL"), 0);

    ASSERT_TRUE(store_->RemoveMember("g1", owner_.Member.ID, bob.Member.ID).has_value());
    // A second removal of the same member finds nothing to remove.
    EXPECT_EQ(store_->RemoveMember("g1", owner_.Member.ID, bob.Member.ID).error(), ErrNotFound);
}

// Max uses must be between 1 and 1000 inclusive. That range is checked before permissions and
// group existence, so a bad count wins even for a non-owner or an unknown group.
TEST_F(GroupsTest, CreateInviteChecks) {
    auto bob = join(invite().Code);
    struct Case {
        std::int64_t maxUses;
        std::string group, acting;
        std::error_code want;  // empty: accepted
    } const cases[] = {
        {0, "g1", owner_.Member.ID, ErrInvalidMaxUses},
        {-1, "g1", owner_.Member.ID, ErrInvalidMaxUses},
        {1001, "g1", owner_.Member.ID, ErrInvalidMaxUses},
        {0, "g1", bob.Member.ID, ErrInvalidMaxUses},  // the range test comes first
        {0, "g9", bob.Member.ID, ErrInvalidMaxUses},
        {1, "g1", owner_.Member.ID, {}},
        {1000, "g1", owner_.Member.ID, {}},
        {5, "g1", bob.Member.ID, ErrForbidden},
        {5, "g9", owner_.Member.ID, ErrNotFound},
    };
    for (auto const& c : cases) {
        auto r = store_->CreateInvite(c.group, c.acting, c.maxUses, std::nullopt);
        if (!c.want) {
            ASSERT_TRUE(r.has_value()) << c.maxUses << ": " << r.error().message();
            EXPECT_EQ(r->MaxUses, c.maxUses);
        } else {
            ASSERT_FALSE(r.has_value()) << c.maxUses;
            EXPECT_EQ(r.error(), c.want) << c.maxUses << " " << c.group;
        }
    }
    EXPECT_EQ(store_->CreateInvite("g1", owner_.Member.ID, 0, std::nullopt).error().message(),
              "max uses must be between 1 and 1000");
    // Three invites exist: the one used for Bob's join plus the two accepted cases at 1 and 1000.
    EXPECT_EQ(queryInt("SELECT count(*) FROM invites"), 3);
}

TEST_F(GroupsTest, InviteCodeLeavesTheStoreOnce) {
    // The extra 7 ns shows the returned ExpiresAt keeps full precision while the stored expires_ms
    // is truncated to milliseconds.
    model::Time const expires =
        model::Time(std::chrono::nanoseconds(nowNS_.load())) + std::chrono::hours(1) + std::chrono::nanoseconds(7);
    auto inv = invite(3, expires);
    EXPECT_EQ(inv.Code.size(), 43u);
    EXPECT_EQ(inv.Uses, 0);
    EXPECT_EQ(inv.GroupID, "g1");
    EXPECT_EQ(inv.ExpiresAt, expires);  // the given instant at full precision
    EXPECT_EQ(inv.CreatedAt.time_since_epoch().count(), nowNS_.load());
    // Only the hash of the 43-character code is stored, alongside the creator and the millisecond
    // expiry.
    EXPECT_EQ(queryInt("SELECT count(*) FROM invites WHERE code_hash = '" + secret::Hash(inv.Code) +
                       "' AND created_by = '" + owner_.Member.ID + "' AND expires_ms = " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count())),
              1);
    auto p = store_->PreviewInvite(inv.Code);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->NodeID, store_->NodeID());
    EXPECT_EQ(p->Group.ID, "g1");
    EXPECT_EQ(p->MaxUses, 3);
    // The preview does not carry the code: its JSON does not contain the code string.
    EXPECT_EQ(ToJSON(*p).find(inv.Code), std::string::npos);
}

// A single-use invite admits Bob, then refuses both a further join and a preview as exhausted; the
// use count stays 1 and only the owner and Bob are members.
TEST_F(GroupsTest, SingleUseInvite) {
    auto inv = invite(1);
    auto bob = join(inv.Code);
    EXPECT_EQ(bob.Member.Role, "member");
    EXPECT_EQ(bob.Group.ID, "g1");
    EXPECT_EQ(bob.Group.OwnerMemberID, owner_.Member.ID);
    EXPECT_EQ(bob.NodeID, store_->NodeID());
    EXPECT_TRUE(store_->Authenticate(bob.Tokens.AccessToken).has_value());
    EXPECT_EQ(uses(inv.ID), 1);
    EXPECT_EQ(store_->JoinInvite(inv.Code, {"Cy", "", ""}, kAccessTTL, kRefreshTTL).error(), ErrInviteExhausted);
    EXPECT_EQ(store_->PreviewInvite(inv.Code).error(), ErrInviteExhausted);
    EXPECT_EQ(uses(inv.ID), 1);
    EXPECT_EQ(queryInt("SELECT count(*) FROM members"), 2);
}

// JoinInvite refuses from the expiry millisecond itself, like the session checks.
TEST_F(GroupsTest, ExpiryMillisecond) {
    std::int64_t const startMS = nowMS();
    std::int64_t const expiresMS = startMS + 60000;
    auto inv = invite(10, model::Time(std::chrono::milliseconds(expiresMS)));

    setNowMS(expiresMS - 1);
    EXPECT_TRUE(store_->PreviewInvite(inv.Code).has_value());
    EXPECT_TRUE(store_->JoinInvite(inv.Code, {"Bob", "", ""}, kAccessTTL, kRefreshTTL).has_value());
    setNowMS(expiresMS);
    EXPECT_EQ(store_->JoinInvite(inv.Code, {"Cy", "", ""}, kAccessTTL, kRefreshTTL).error(), ErrInviteExpired);
    // The preview compares nanoseconds, so the clock is moved one nanosecond past the expiry
    // instant to be strictly later.
    nowNS_ += 1;  // the preview compares at full precision: later than the expiry
    EXPECT_EQ(store_->PreviewInvite(inv.Code).error(), ErrInviteExpired);
    // Only Bob's join, made before expiry, counted as a use.
    EXPECT_EQ(uses(inv.ID), 1);
}

// When an invite is both used up and expired, expiry is the error reported.
TEST_F(GroupsTest, ExpiredAndExhaustedIsExpired) {
    auto inv = invite(1, model::Time(std::chrono::milliseconds(nowMS() + 1000)));
    join(inv.Code);
    advance(std::chrono::seconds(2));
    EXPECT_EQ(store_->PreviewInvite(inv.Code).error(), ErrInviteExpired);
    EXPECT_EQ(store_->JoinInvite(inv.Code, {"Cy", "", ""}, kAccessTTL, kRefreshTTL).error(), ErrInviteExpired);
}

// Only the owner may revoke. A revoked invite reads as ErrNotFound for revoke, preview and join
// alike, the same as an unknown code.
TEST_F(GroupsTest, RevokedInvite) {
    auto inv = invite();
    auto bob = join(inv.Code);
    EXPECT_EQ(store_->RevokeInvite("g1", bob.Member.ID, inv.ID).error(), ErrForbidden);
    EXPECT_EQ(store_->RevokeInvite("g9", owner_.Member.ID, inv.ID).error(), ErrNotFound);
    EXPECT_EQ(store_->RevokeInvite("g1", owner_.Member.ID, "no-such-invite").error(), ErrNotFound);
    ASSERT_TRUE(store_->RevokeInvite("g1", owner_.Member.ID, inv.ID).has_value());
    EXPECT_EQ(store_->RevokeInvite("g1", owner_.Member.ID, inv.ID).error(), ErrNotFound);
    EXPECT_EQ(store_->PreviewInvite(inv.Code).error(), ErrNotFound);
    EXPECT_EQ(store_->JoinInvite(inv.Code, {"Cy", "", ""}, kAccessTTL, kRefreshTTL).error(), ErrNotFound);
    EXPECT_EQ(store_->PreviewInvite("unknown-code").error(), ErrNotFound);

    // An invite of another group cannot be revoked through this one.
    auto other = provisionAndClaim("g2");
    // An invite made in g2 cannot be revoked through g1 and stays usable.
    auto otherInv = store_->CreateInvite("g2", other.Member.ID, 5, std::nullopt);
    ASSERT_TRUE(otherInv.has_value());
    EXPECT_EQ(store_->RevokeInvite("g1", owner_.Member.ID, otherInv->ID).error(), ErrNotFound);
    EXPECT_TRUE(store_->PreviewInvite(otherInv->Code).has_value());
}

// A display name that is empty or only whitespace, including tab, NBSP and newline, is refused as
// ErrInvalidDisplayName. Otherwise each profile field is stored trimmed.
TEST_F(GroupsTest, JoinProfile) {
    auto inv = invite();
    struct Case {
        model::OwnerProfile profile;
        bool ok;
    } const cases[] = {
        {{"   ", "", ""}, false},
        {{"\t\u00a0\n", "bob", ""}, false},
        {{"", "", ""}, false},
        {{" Bob ", "  bob\t", " https://b.example/b.png "}, true},
    };
    for (auto const& c : cases) {
        auto r = store_->JoinInvite(inv.Code, c.profile, kAccessTTL, kRefreshTTL);
        ASSERT_EQ(r.has_value(), c.ok) << c.profile.DisplayName;
        if (!c.ok) {
            EXPECT_EQ(r.error(), ErrInvalidDisplayName);
            EXPECT_EQ(r.error().message(), "display name is required");
            continue;
        }
        EXPECT_EQ(r->Member.DisplayName, "Bob");
        EXPECT_EQ(r->Member.Username, "bob");
        EXPECT_EQ(r->Member.AvatarURL, "https://b.example/b.png");
        EXPECT_EQ(queryInt("SELECT count(*) FROM members WHERE display_name = 'Bob' AND username = 'bob' AND "
                           "avatar_url = 'https://b.example/b.png' AND role = 'member'"),
                  1);
    }
    // The display name is checked before the code is looked at.
    EXPECT_EQ(store_->JoinInvite("unknown", {" ", "", ""}, kAccessTTL, kRefreshTTL).error(), ErrInvalidDisplayName);
    // Only the one valid profile used the invite: refused joins do not count, and the unknown code
    // above was refused for its name before any lookup.
    EXPECT_EQ(uses(inv.ID), 1);
}

// Identical profiles produce two distinct members and two uses.
TEST_F(GroupsTest, SameProfileTwiceIsTwoMembers) {
    auto inv = invite(5);
    auto a = join(inv.Code, "Bob");
    auto b = join(inv.Code, "Bob");
    EXPECT_NE(a.Member.ID, b.Member.ID);
    EXPECT_EQ(uses(inv.ID), 2);
}

// Fifty threads race for an invite of ten uses.
TEST_F(GroupsTest, ParallelJoinsNeverPassTheLimit) {
    auto inv = invite(10);
    constexpr int kJoins = 50;
    // Each thread writes only its own slot of the presized vector, so no lock is needed.
    std::vector<std::error_code> results(kJoins);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJoins; ++i) {
        threads.emplace_back([&, i] {
            auto r = store_->JoinInvite(inv.Code, {"Joiner " + std::to_string(i), "", ""}, kAccessTTL, kRefreshTTL);
            results[i] = r.has_value() ? std::error_code() : r.error().code();
        });
    }
    for (auto& t : threads) t.join();
    int ok = 0, exhausted = 0;
    for (auto const& e : results) {
        if (!e)
            ++ok;
        else if (e == ErrInviteExhausted)
            ++exhausted;
    }
    // Exactly ten joins succeed and the other forty are refused as exhausted, leaving no room for
    // any other error.
    EXPECT_EQ(ok, 10);
    EXPECT_EQ(exhausted, 40);
    EXPECT_EQ(uses(inv.ID), 10);
    EXPECT_EQ(queryInt("SELECT count(*) FROM members WHERE role = 'member'"), 10);
    // Eleven sessions: the owner's plus one for each successful join.
    EXPECT_EQ(queryInt("SELECT count(*) FROM sessions"), 11);
}

}  // namespace
}  // namespace quilban::node::store::testing

/*
 * Exercises the store's core life cycle against a fresh store_ opened by the fixture: opening a
 * data directory, provisioning a deployment token, claiming it once, then authenticating and
 * refreshing the owner's session. The usual order is Provision, then ClaimBootstrap, then
 * Authenticate or Refresh, and provisionAndClaim runs the first two for later tests. Each test
 * checks rows with queryInt. It moves the test clock nowNS_ with setNowMS or advance to probe
 * expiry boundaries. Returned times keep nanoseconds, while stored times are whole milliseconds.
 */
#include <sys/stat.h>

#include <set>

#include "node/internal/secret/secret.h"
#include "node/tests/store/fixture.h"

namespace quilban::node::store::testing {
namespace {

TEST_F(StoreTest, OpenCreatesLayoutAndKeepsNodeID) {
    // The data directory's permission bits should be 0700 less the process umask.
    struct stat sb {};
    ASSERT_EQ(::stat(dataDir_.c_str(), &sb), 0);
    EXPECT_EQ(
        sb.st_mode & 0777, 0700 & ~[] {
            // umask has no read-only form, so it is set to 0 and the old value restored at once;
            // with umask 022 the expectation stays 0700, with 0200 it becomes 0500.
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
    ASSERT_EQ(::stat((dataDir_ + "/files").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(store_->FilesDir(), dataDir_ + "/files");

    std::string const nodeID = store_->NodeID();
    // 36 characters with '4' at index 14 is the textual layout of a version 4 UUID (8-4-4-4-12,
    // version digit first in the third group).
    EXPECT_EQ(nodeID.size(), 36u);
    EXPECT_EQ(nodeID[14], '4');
    store_->Close();

    // Reopening the same directory must read the node ID back from meta rather than make a new
    // one; meta holds exactly one row.
    auto again = Store::Open(dataDir_);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ((*again)->NodeID(), nodeID);
    (*again)->Close();

    // Every table and index the schema must create, each looked up by exact name in sqlite_master.
    std::set<std::string> want = {"meta",
                                  "pending_bootstraps",
                                  "groups",
                                  "members",
                                  "sessions",
                                  "invites",
                                  "files",
                                  "messages",
                                  "idx_members_group",
                                  "idx_sessions_member",
                                  "idx_invites_group",
                                  "idx_files_group",
                                  "idx_messages_group_created"};
    for (auto const& name : want) {
        EXPECT_EQ(queryInt("SELECT count(*) FROM sqlite_master WHERE name = '" + name + "'"), 1) << name;
    }
    // Only idx_messages_group_created may index messages by group and time; an index by this other
    // name must not exist.
    EXPECT_EQ(queryInt("SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_group_time'"), 0);
    EXPECT_EQ(queryInt("SELECT count(*) FROM meta"), 1);
}

TEST_F(StoreTest, JournalIsWriteAheadLog) {
    EXPECT_EQ(queryInt("SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
}

// Each Open failure message starts with the step that failed, followed by the system call, its
// path and the OS error text.
TEST(StoreOpen, FailuresNameTheStep) {
    std::string const root = makeTempDir();
    std::string const file = root + "/plain";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // The data directory lies under a regular file, so mkdir fails with ENOTDIR, and the message
    // names the regular file's path.
    auto r = Store::Open(file + "/data");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "create data directory: mkdir " + file + ": not a directory");

    ASSERT_EQ(::mkdir((root + "/d").c_str(), 0700), 0);
    f = std::fopen((root + "/d/files").c_str(), "w");
    std::fclose(f);
    // The data directory exists but its files entry is a regular file, so the second step fails.
    r = Store::Open(root + "/d");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "create files directory: mkdir " + root + "/d/files: not a directory");

    ASSERT_EQ(::mkdir((root + "/e").c_str(), 0700), 0);
    // node.db as a directory makes SQLite fail, either when opening or at the first schema
    // statement, so both prefixes are accepted.
    ASSERT_EQ(::mkdir((root + "/e/node.db").c_str(), 0700), 0);
    r = Store::Open(root + "/e");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("open sqlite: ", 0) == 0 || r.error().message().rfind("apply schema: ", 0) == 0,
              true)
        << r.error().message();
    // Reached only when every ASSERT above has passed.
    std::filesystem::remove_all(root);
}

// Each case starts from a valid token, breaks one field and expects a specific error.
TEST_F(StoreTest, ProvisionRules) {
    struct Case {
        char const* name;
        void (*edit)(model::DeploymentToken&);
        std::error_code want;
    } const cases[] = {
        {"version 2", [](model::DeploymentToken& t) { t.Version = 2; }, ErrInvalidDeploymentToken},
        {"version 0", [](model::DeploymentToken& t) { t.Version = 0; }, ErrInvalidDeploymentToken},
        {"blank group id", [](model::DeploymentToken& t) { t.GroupID = " \t "; }, ErrInvalidDeploymentToken},
        {"blank title", [](model::DeploymentToken& t) { t.Title = "\u3000 "; }, ErrInvalidDeploymentToken},
        {"blank display name", [](model::DeploymentToken& t) { t.Owner.DisplayName = "  "; },
         ErrOwnerDisplayNameRequired},
        {"31-byte secret", [](model::DeploymentToken& t) { t.Secret = newSecret(31); }, ErrInvalidSecret},
        {"padded secret", [](model::DeploymentToken& t) { t.Secret = newSecret(32) + "="; }, ErrInvalidSecret},
        {"standard alphabet", [](model::DeploymentToken& t) { t.Secret = std::string(42, 'A') + "+"; },
         ErrInvalidSecret},
    };
    for (auto const& c : cases) {
        auto t = newToken();
        c.edit(t);
        auto r = store_->Provision(t);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }
    // None of the refusals left a pending row behind.
    EXPECT_EQ(queryInt("SELECT count(*) FROM pending_bootstraps"), 0);
    // A valid token still goes through after all the refusals, so none of them left state that
    // would make it conflict.
    EXPECT_TRUE(store_->Provision(newToken()).has_value());
}

// The message text of each provisioning error code, checked on a fresh token each time.
TEST_F(StoreTest, ProvisionErrorTexts) {
    auto t = newToken();
    t.Version = 2;
    EXPECT_EQ(store_->Provision(t).error().message(), "invalid deployment token");
    t = newToken();
    t.Owner.DisplayName = "";
    EXPECT_EQ(store_->Provision(t).error().message(), "owner display name is required");
    t = newToken();
    t.Secret = newSecret(31);
    EXPECT_EQ(store_->Provision(t).error().message(), "invalid secret");
    EXPECT_EQ(queryInt("SELECT count(*) FROM pending_bootstraps"), 0);  // nothing written on a refusal
}

// Title and owner fields are stored trimmed, while the group id is kept with its blanks. Only
// secret::Hash of the secret is stored, created_ms is the clock in whole milliseconds, and
// claimed_ms stays NULL until a claim.
TEST_F(StoreTest, ProvisionStoresTrimmedTextsAndUntrimmedGroupID) {
    auto t = newToken(" g1 ");
    t.Title = "  Book club ";
    t.Owner = {" Ada ", " ada ", " https://a.example/ada.png "};
    ASSERT_TRUE(store_->Provision(t).has_value());
    EXPECT_EQ(queryInt("SELECT count(*) FROM pending_bootstraps WHERE group_id = ' g1 ' AND title = 'Book club' "
                       "AND owner_display_name = 'Ada' AND owner_username = 'ada' "
                       "AND owner_avatar_url = 'https://a.example/ada.png' AND claimed_ms IS NULL AND secret_hash = '" +
                       secret::Hash(t.Secret) + "' AND created_ms = " + std::to_string(nowMS())),
              1);
}

// Group id and secret are each unique across pending_bootstraps: reusing either gives ErrConflict,
// with the message "conflict".
TEST_F(StoreTest, ProvisionConflicts) {
    auto first = newToken("g1");
    ASSERT_TRUE(store_->Provision(first).has_value());

    auto sameGroup = newToken("g1");
    EXPECT_EQ(store_->Provision(sameGroup).error(), ErrConflict);
    auto sameSecret = newToken("g2");
    sameSecret.Secret = first.Secret;
    EXPECT_EQ(store_->Provision(sameSecret).error(), ErrConflict);
    EXPECT_EQ(store_->Provision(sameGroup).error().message(), "conflict");

    ASSERT_TRUE(store_->ClaimBootstrap(first.Secret, kAccessTTL, kRefreshTTL).has_value());
    // Claiming does not free the group id; the claimed row stays, so the table still holds one
    // row.
    EXPECT_EQ(store_->Provision(sameGroup).error(), ErrConflict);  // also once claimed
    EXPECT_EQ(queryInt("SELECT count(*) FROM pending_bootstraps"), 1);
}

// A claim turns the pending row into a group, its owner member and a session, and stamps
// claimed_ms.
TEST_F(StoreTest, ClaimBootstrap) {
    auto t = newToken("g1");
    t.Owner = {"Ada", "ada", ""};
    ASSERT_TRUE(store_->Provision(t).has_value());
    // IsProvisioned is false while the bootstrap is only pending and becomes true after the claim.
    EXPECT_FALSE(*store_->IsProvisioned());

    auto r = store_->ClaimBootstrap(t.Secret, kAccessTTL, kRefreshTTL);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(*store_->IsProvisioned());
    EXPECT_EQ(r->NodeID, store_->NodeID());
    EXPECT_EQ(r->Group.ID, "g1");
    EXPECT_EQ(r->Group.Title, "Book club");
    EXPECT_EQ(r->Group.OwnerMemberID, r->Member.ID);
    EXPECT_EQ(r->Member.Role, "owner");
    EXPECT_EQ(r->Member.GroupID, "g1");
    EXPECT_EQ(r->Member.Username, "ada");
    EXPECT_EQ(r->Member.AvatarURL, "");
    // The returned CreatedAt equals the clock to the nanosecond, unlike values read back from the
    // database.
    EXPECT_EQ(r->Group.CreatedAt.time_since_epoch().count(), nowNS_.load());
    // Each token is 43 characters, the unpadded base64url length of 32 bytes.
    EXPECT_EQ(r->Tokens.AccessToken.size(), 43u);
    EXPECT_EQ(r->Tokens.RefreshToken.size(), 43u);
    // Expiry is now plus the TTL as passed in; the stored access_expires_ms below shows kAccessTTL
    // is 15 minutes here.
    EXPECT_EQ(r->Tokens.AccessExpiresAt.time_since_epoch(), std::chrono::nanoseconds(nowNS_.load()) + kAccessTTL);
    EXPECT_EQ(r->Tokens.RefreshExpiresAt.time_since_epoch(), std::chrono::nanoseconds(nowNS_.load()) + kRefreshTTL);
    EXPECT_EQ(queryInt("SELECT count(*) FROM groups WHERE owner_member_id = '" + r->Member.ID + "'"), 1);
    EXPECT_EQ(queryInt("SELECT claimed_ms FROM pending_bootstraps"), nowMS());
    // Only digests are stored, cut to the millisecond.
    EXPECT_EQ(queryInt("SELECT count(*) FROM sessions WHERE access_hash = '" + secret::Hash(r->Tokens.AccessToken) +
                       "' AND refresh_hash = '" + secret::Hash(r->Tokens.RefreshToken) +
                       "' AND access_expires_ms = " + std::to_string(nowMS() + 15 * 60 * 1000)),
              1);

    // A second claim with the same secret is refused with its own code, and no second member is
    // created.
    auto again = store_->ClaimBootstrap(t.Secret, kAccessTTL, kRefreshTTL);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), ErrBootstrapClaimed);
    EXPECT_EQ(again.error().message(), "bootstrap already claimed");
    EXPECT_EQ(queryInt("SELECT count(*) FROM members"), 1);
}

// Every bad secret, whether malformed, well-formed but unknown (newSecret(32)), or the real one
// with an extra character, is reported only as ErrUnauthorized, and nothing gets provisioned.
TEST_F(StoreTest, ClaimRefusals) {
    auto t = newToken();
    ASSERT_TRUE(store_->Provision(t).has_value());
    std::string const cases[] = {"", "   ", "not base64!", newSecret(31), newSecret(32), t.Secret + "A"};
    for (auto const& s : cases) {
        auto r = store_->ClaimBootstrap(s, kAccessTTL, kRefreshTTL);
        ASSERT_FALSE(r.has_value()) << s;
        EXPECT_EQ(r.error(), ErrUnauthorized) << s;
    }
    EXPECT_FALSE(*store_->IsProvisioned());
}

// Provision accepts a secret with surrounding blanks but hashes it unchanged. The claim must then
// present the same bytes, and the bare secret does not match.
TEST_F(StoreTest, SecretWithBlanksIsHashedAsGiven) {
    auto t = newToken();
    std::string const bare = t.Secret;
    t.Secret = "  " + bare + "\n";
    ASSERT_TRUE(store_->Provision(t).has_value());
    EXPECT_EQ(store_->ClaimBootstrap(bare, kAccessTTL, kRefreshTTL).error(), ErrUnauthorized);
    EXPECT_TRUE(store_->ClaimBootstrap(t.Secret, kAccessTTL, kRefreshTTL).has_value());
}

// An access token is accepted up to expiresMS - 1 and refused from expiresMS on: the expiry
// millisecond itself is excluded.
TEST_F(StoreTest, AuthenticateUntilTheExpiryMillisecond) {
    auto owner = provisionAndClaim();
    std::int64_t const expiresMS = queryInt("SELECT access_expires_ms FROM sessions");
    EXPECT_EQ(expiresMS, nowMS() + 15 * 60 * 1000);

    struct Case {
        std::int64_t atMS;
        bool ok;
    } const cases[] = {{expiresMS - 1, true}, {expiresMS, false}, {expiresMS + 1, false}};
    for (auto const& c : cases) {
        setNowMS(c.atMS);
        auto a = store_->Authenticate(owner.Tokens.AccessToken);
        EXPECT_EQ(a.has_value(), c.ok) << c.atMS - expiresMS;
        if (a) {
            EXPECT_EQ(a->Member.ID, owner.Member.ID);
            EXPECT_EQ(a->Member.Role, "owner");
            EXPECT_EQ(a->Group.ID, owner.Group.ID);
            EXPECT_EQ(a->Group.OwnerMemberID, owner.Member.ID);
            // Read back from the database: the whole millisecond.
            EXPECT_EQ(
                std::chrono::duration_cast<std::chrono::milliseconds>(a->Member.CreatedAt.time_since_epoch()).count() *
                    1000000,
                a->Member.CreatedAt.time_since_epoch().count());
        } else {
            EXPECT_EQ(a.error(), ErrUnauthorized);
        }
    }
}

// Tokens are not trimmed: a blank-padded access token fails, and a refresh token is not accepted
// as an access token.
TEST_F(StoreTest, AuthenticateRefusals) {
    auto owner = provisionAndClaim();
    std::string const cases[] = {"", " \t", owner.Tokens.RefreshToken, " " + owner.Tokens.AccessToken,
                                 owner.Tokens.AccessToken + " "};
    for (auto const& tok : cases) EXPECT_EQ(store_->Authenticate(tok).error(), ErrUnauthorized) << tok;
    EXPECT_TRUE(store_->Authenticate(owner.Tokens.AccessToken).has_value());
}

TEST_F(StoreTest, RefreshRotatesBothTokens) {
    auto owner = provisionAndClaim();
    std::string const sessionID = "(SELECT id FROM sessions)";
    std::int64_t const createdMS = queryInt("SELECT created_ms FROM sessions");
    // Twenty minutes is past the 15-minute access expiry, yet still inside the refresh lifetime.
    advance(std::chrono::minutes(20));  // the access token has expired; refresh does not care

    auto r = store_->Refresh(owner.Tokens.RefreshToken, kAccessTTL, kRefreshTTL);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NE(r->Tokens.AccessToken, owner.Tokens.AccessToken);
    EXPECT_NE(r->Tokens.RefreshToken, owner.Tokens.RefreshToken);
    EXPECT_EQ(r->Member.ID, owner.Member.ID);
    EXPECT_EQ(r->Group.ID, owner.Group.ID);
    EXPECT_EQ(r->NodeID, store_->NodeID());
    EXPECT_EQ(r->Tokens.RefreshExpiresAt.time_since_epoch(), std::chrono::nanoseconds(nowNS_.load()) + kRefreshTTL);
    // Refresh rewrites the existing session row: still one row, with its created_ms unchanged.
    EXPECT_EQ(queryInt("SELECT count(*) FROM sessions"), 1);
    EXPECT_EQ(queryInt("SELECT created_ms FROM sessions"), createdMS);

    // The old pair stops working at once; a second use of the old refresh token is refused.
    EXPECT_EQ(store_->Authenticate(owner.Tokens.AccessToken).error(), ErrUnauthorized);
    // Refresh rotates both tokens, so the old refresh token cannot be replayed.
    EXPECT_EQ(store_->Refresh(owner.Tokens.RefreshToken, kAccessTTL, kRefreshTTL).error(), ErrUnauthorized);
    EXPECT_TRUE(store_->Authenticate(r->Tokens.AccessToken).has_value());
    EXPECT_TRUE(store_->Refresh(r->Tokens.RefreshToken, kAccessTTL, kRefreshTTL).has_value());
    EXPECT_EQ(store_->Refresh("  ", kAccessTTL, kRefreshTTL).error(), ErrUnauthorized);
}

// A refresh token works one second before its expiry and fails at the expiry millisecond.
TEST_F(StoreTest, RefreshUntilItsExpiry) {
    struct Case {
        std::chrono::milliseconds beforeExpiry;
        bool ok;
    } const cases[] = {{std::chrono::seconds(1), true}, {std::chrono::milliseconds(0), false}};
    int n = 0;
    for (auto const& c : cases) {
        // Each case claims its own group so the two sessions stay apart, and the refresh expiry is
        // read for that member only.
        auto owner = provisionAndClaim("g" + std::to_string(++n));
        std::int64_t const expiresMS =
            queryInt("SELECT refresh_expires_ms FROM sessions WHERE member_id = '" + owner.Member.ID + "'");
        // The clock is restored after each case so the next provisionAndClaim starts from the
        // original time.
        std::int64_t const saved = nowNS_;
        setNowMS(expiresMS - c.beforeExpiry.count());
        auto r = store_->Refresh(owner.Tokens.RefreshToken, kAccessTTL, kRefreshTTL);
        EXPECT_EQ(r.has_value(), c.ok) << c.beforeExpiry.count();
        nowNS_ = saved;
    }
}

}  // namespace
}  // namespace quilban::node::store::testing

// Groups, members and invites. Each right is tested inside the statement that acts on it; only
// when that statement changes nothing does a second read tell the caller why.
#include <sqlite3.h>

#include "common/text.h"
#include "node/internal/id/id.h"
#include "node/internal/secret/secret.h"
#include "node/internal/store/internal.h"
#include "node/internal/store/store.h"

namespace quilban::node::store {
namespace {

#define QUILBAN_GROUP_COLUMNS "g.id, g.title, g.owner_member_id, g.created_ms "
#define QUILBAN_MEMBER_COLUMNS "id, group_id, display_name, username, avatar_url, role, created_ms "

// Why an owner-only statement changed nothing: no such group, or the actor is not its owner.
// Success means the owner test passed, so the target itself was missing.
Result<void> ownerTest(Store::Impl& impl, std::string_view groupID, std::string_view actingMemberID) {
    Query q(impl, "SELECT owner_member_id FROM groups WHERE id = ?");
    q.bind(groupID);
    if (auto row = q.one(ErrNotFound); !row) return row.error();
    if (q.text(0) != actingMemberID) return ErrForbidden;
    return {};
}

}  // namespace

Result<model::Group> Store::GroupForMember(std::string_view memberID, std::string_view groupID) {
    return read([&](Impl& db) -> Result<model::Group> {
        Query q(db, "SELECT " QUILBAN_GROUP_COLUMNS
                    "FROM groups g JOIN members m ON m.group_id = g.id "
                    "WHERE g.id = ? AND m.id = ? AND m.removed_ms IS NULL");
        q.bind(groupID, memberID);
        return scanGroup(q);
    });
}

Result<std::vector<model::Group>> Store::GroupsForMember(std::string_view memberID) {
    return read([&](Impl& db) -> Result<std::vector<model::Group>> {
        Query q(db, "SELECT " QUILBAN_GROUP_COLUMNS
                    "FROM groups g JOIN members m ON m.group_id = g.id "
                    "WHERE m.id = ? AND m.removed_ms IS NULL ORDER BY g.created_ms ASC");
        q.bind(memberID);
        return readAll<model::Group>(q, [](Query const& r) { return readGroup(r, 0); });
    });
}

Result<std::vector<model::Member>> Store::Members(std::string_view groupID) {
    return read([&](Impl& db) -> Result<std::vector<model::Member>> {
        Query q(db, "SELECT " QUILBAN_MEMBER_COLUMNS
                    "FROM members WHERE group_id = ? AND removed_ms IS NULL ORDER BY created_ms ASC, rowid ASC");
        q.bind(groupID);
        return readAll<model::Member>(q, [](Query const& r) { return readMember(r, 0); });
    });
}

Result<void> Store::RemoveMember(std::string_view groupID, std::string_view actingMemberID,
                                 std::string_view targetMemberID) {
    return runForgettingAuth([&]() -> Result<void> {
        Tx tx(*impl_);
        if (auto r = tx.begin(); !r) return r;
        {
            // Only the group's owner acts, and the owner itself is never the target.
            Query q(*impl_,
                    "UPDATE members SET removed_ms = ? WHERE id = ? AND group_id = ? AND removed_ms IS NULL "
                    "AND EXISTS (SELECT 1 FROM groups g WHERE g.id = ? AND g.owner_member_id = ? "
                    "AND g.owner_member_id <> ?)");
            q.bind(impl_->nowMS(), targetMemberID, groupID, groupID, actingMemberID, targetMemberID);
            if (auto r = q.exec(); !r) return r;
            if (q.changes() != 1) {
                if (auto r = ownerTest(*impl_, groupID, actingMemberID); !r) return r;
                if (targetMemberID == actingMemberID) return ErrForbidden;  // the owner removing itself
                return ErrNotFound;
            }
        }
        {
            Query q(*impl_, "UPDATE sessions SET revoked_ms = ? WHERE member_id = ? AND revoked_ms IS NULL");
            if (auto r = q.bind(impl_->nowMS(), targetMemberID).exec(); !r) return r;
        }
        return tx.commit();
    });
}

Result<model::Invite> Store::CreateInvite(std::string_view groupID, std::string_view actingMemberID,
                                          std::int64_t maxUses, std::optional<model::Time> expiresAt) {
    if (maxUses < 1 || maxUses > 1000) return ErrInvalidMaxUses;
    return run([&]() -> Result<model::Invite> {
        auto code = secret::New();
        if (!code) return Error::Failure(code.error());
        auto iid = id::New();
        if (!iid) return Error::Failure(iid.error());
        model::Time const now = impl_->now();
        std::optional<std::int64_t> expiresMS;
        if (expiresAt) expiresMS = toMS(*expiresAt);
        Query q(*impl_,
                "INSERT INTO invites (id, group_id, code_hash, max_uses, uses, expires_ms, created_by, created_ms) "
                "SELECT ?1, ?2, ?3, ?4, 0, ?5, ?6, ?7 "
                "WHERE EXISTS (SELECT 1 FROM groups WHERE id = ?2 AND owner_member_id = ?6)");
        q.bind(*iid, groupID, secret::Hash(*code), maxUses, expiresMS, actingMemberID, toMS(now));
        if (auto r = q.exec(); !r) return r.error();
        if (q.changes() != 1) {
            if (auto r = ownerTest(*impl_, groupID, actingMemberID); !r) return r.error();
            return ErrForbidden;  // not reached: the owner test above matches the insert's
        }
        return model::Invite{*iid, std::string(groupID), *code, maxUses, 0, expiresAt, now};
    });
}

Result<void> Store::RevokeInvite(std::string_view groupID, std::string_view actingMemberID, std::string_view inviteID) {
    return run([&]() -> Result<void> {
        Query q(*impl_,
                "UPDATE invites SET revoked_ms = ?1 WHERE id = ?2 AND group_id = ?3 AND revoked_ms IS NULL "
                "AND EXISTS (SELECT 1 FROM groups WHERE id = ?3 AND owner_member_id = ?4)");
        q.bind(impl_->nowMS(), inviteID, groupID, actingMemberID);
        if (auto r = q.exec(); !r) return r;
        if (q.changes() != 1) {
            if (auto r = ownerTest(*impl_, groupID, actingMemberID); !r) return r;
            return ErrNotFound;
        }
        return {};
    });
}

Result<model::InvitePreview> Store::PreviewInvite(std::string_view code) {
    return read([&](Impl& db) -> Result<model::InvitePreview> {
        Query q(db, "SELECT i.max_uses, i.uses, i.expires_ms, " QUILBAN_GROUP_COLUMNS
                    "FROM invites i JOIN groups g ON g.id = i.group_id "
                    "WHERE i.code_hash = ? AND i.revoked_ms IS NULL");
        q.bind(secret::Hash(code));
        if (auto row = q.one(ErrNotFound); !row) return row.error();
        model::InvitePreview p;
        p.NodeID = nodeID_;
        p.MaxUses = q.integer(0);
        p.Uses = q.integer(1);
        if (auto ms = q.optInteger(2)) p.ExpiresAt = fromMS(*ms);
        p.Group = readGroup(q, 3);
        if (p.ExpiresAt && db.now() > *p.ExpiresAt) return ErrInviteExpired;
        if (!(p.MaxUses > p.Uses)) return ErrInviteExhausted;
        return p;
    });
}

Result<model::AuthResult> Store::JoinInvite(std::string_view code, model::OwnerProfile const& profile,
                                            Duration accessTTL, Duration refreshTTL) {
    if (common::trim(profile.DisplayName).empty()) return ErrInvalidDisplayName;
    return run([&]() -> Result<model::AuthResult> {
        Tx tx(*impl_);
        if (auto r = tx.begin(); !r) return r.error();
        std::string inviteID, groupID;
        std::int64_t maxUses = 0, uses = 0;
        std::optional<std::int64_t> expiresMS;
        {
            Query q(*impl_,
                    "SELECT id, group_id, max_uses, uses, expires_ms FROM invites "
                    "WHERE code_hash = ? AND revoked_ms IS NULL");
            q.bind(secret::Hash(code));
            if (auto row = q.one(ErrNotFound); !row) return row.error();
            inviteID = q.text(0);
            groupID = q.text(1);
            maxUses = q.integer(2);
            uses = q.integer(3);
            expiresMS = q.optInteger(4);
        }
        model::Time const now = impl_->now();
        std::int64_t const nowMS = toMS(now);
        if (expiresMS && !(*expiresMS > nowMS)) return ErrInviteExpired;
        if (!(maxUses > uses)) return ErrInviteExhausted;
        {
            // The use limit, revocation and expiry are tested again where the count grows, so the
            // count can never pass max_uses.
            Query q(*impl_,
                    "UPDATE invites SET uses = uses + 1 WHERE id = ?1 AND uses < max_uses AND revoked_ms IS NULL "
                    "AND (expires_ms IS NULL OR expires_ms > ?2)");
            if (auto r = q.bind(inviteID, nowMS).exec(); !r) return r.error();
            if (q.changes() != 1) return ErrInviteExhausted;
        }
        auto mid = id::New();
        if (!mid) return Error::Failure(mid.error());
        model::Member member{*mid,
                             groupID,
                             std::string(common::trim(profile.DisplayName)),
                             std::string(common::trim(profile.Username)),
                             std::string(common::trim(profile.AvatarURL)),
                             "member",
                             now};
        {
            Query q(*impl_,
                    "INSERT INTO members (id, group_id, display_name, username, avatar_url, role, created_ms) "
                    "VALUES (?, ?, ?, ?, ?, 'member', ?)");
            q.bind(member.ID, groupID, member.DisplayName, member.Username, member.AvatarURL, nowMS);
            if (auto r = q.exec(); !r) return r.error();
        }
        model::Group group;
        {
            Query q(*impl_, "SELECT " QUILBAN_GROUP_COLUMNS "FROM groups g WHERE g.id = ?");
            q.bind(groupID);
            auto g = scanGroup(q);
            if (!g) return g.error();
            group = std::move(*g);
        }
        auto tokens = issueSession(*impl_, member.ID, accessTTL, refreshTTL);
        if (!tokens) return tokens.error();
        if (auto r = tx.commit(); !r) return r.error();
        return model::AuthResult{nodeID_, std::move(group), std::move(member), std::move(*tokens)};
    });
}

}  // namespace quilban::node::store

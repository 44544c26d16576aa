// Messages and files. Each operation is one statement that tests membership itself; none holds the
// connection between statements.
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "node/internal/id/id.h"
#include "node/internal/store/internal.h"
#include "node/internal/store/store.h"

namespace quilban::node::store {
namespace {

// The nineteen columns of every message read: message, sender (whether or not still a member),
// and the attached file when there is one.
#define QUILBAN_MESSAGE_QUERY                                                            \
    "SELECT msg.id, msg.client_id, msg.group_id, msg.kind, msg.text, msg.created_ms, "   \
    "m.id, m.group_id, m.display_name, m.username, m.avatar_url, m.role, m.created_ms, " \
    "f.id, f.group_id, f.name, f.mime, f.size, f.created_ms "                            \
    "FROM messages msg JOIN members m ON m.id = msg.sender_id LEFT JOIN files f ON f.id = msg.file_id "

model::Message scanMessage(Query const& q) {
    model::Message m;
    m.ID = q.text(0);
    m.ClientID = q.text(1);
    m.GroupID = q.text(2);
    m.Kind = q.text(3);
    m.Text = q.text(4);
    m.CreatedAt = fromMS(q.integer(5));
    m.Sender = readMember(q, 6);
    if (!q.isNull(13)) {
        m.File = model::File{q.text(13), q.text(14), q.text(15), q.text(16), q.integer(17), fromMS(q.integer(18))};
    }
    return m;
}

model::MessageView viewMessage(Query const& q) {
    model::MessageView m{
        q.view(0),    q.view(1),
        q.view(2),    {q.view(6), q.view(7), q.view(8), q.view(9), q.view(10), q.view(11), fromMS(q.integer(12))},
        q.view(3),    q.view(4),
        std::nullopt, fromMS(q.integer(5))};
    if (!q.isNull(13)) {
        m.File = model::FileView{q.view(13), q.view(14), q.view(15), q.view(16), q.integer(17), fromMS(q.integer(18))};
    }
    return m;
}

// The rows of a page, newest first, each given to row(q) while it is current.
template <class Row>
Result<void> eachOfPage(Store::Impl& db, std::string_view groupID, std::string_view memberID, std::string_view before,
                        std::int64_t limit, Row&& row) {
    // The page bound is the cursor's (creation millisecond, insertion order) pair, so messages
    // of one millisecond are split between pages without any being skipped.
    std::int64_t boundMS = std::numeric_limits<std::int64_t>::max();
    std::int64_t boundRow = std::numeric_limits<std::int64_t>::max();
    if (!before.empty()) {
        Query q(db, "SELECT created_ms, rowid FROM messages WHERE id = ? AND group_id = ?");
        q.bind(before, groupID);
        if (auto r = q.one(ErrNotFound); !r) return r.error();
        boundMS = q.integer(0);
        boundRow = q.integer(1);
    }
    // The member check names the group itself rather than the row's, so SQLite runs it once
    // for the page instead of once per row.
    Query q(db, QUILBAN_MESSAGE_QUERY
            "WHERE msg.group_id = ?1 AND msg.deleted_ms IS NULL "
            "AND (msg.created_ms < ?2 OR (msg.created_ms = ?2 AND msg.rowid < ?3)) "
            "AND EXISTS (SELECT 1 FROM members c WHERE c.id = ?4 AND c.group_id = ?1 AND c.removed_ms IS NULL) "
            "ORDER BY msg.created_ms DESC, msg.rowid DESC LIMIT ?5");
    q.bind(groupID, boundMS, boundRow, memberID, limit);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) row(q);
    if (rc != SQLITE_DONE) return q.error();
    return {};
}

Result<model::Message> messageByID(Store::Impl& impl, std::string_view messageID) {
    Query q(impl, QUILBAN_MESSAGE_QUERY "WHERE msg.id = ?");
    q.bind(messageID);
    if (auto row = q.one(ErrNotFound); !row) return row.error();
    return scanMessage(q);
}

Result<model::Message> messageByClientID(Store::Impl& impl, std::string_view groupID, std::string_view senderID,
                                         std::string_view clientID) {
    std::string messageID;
    {
        Query q(impl, "SELECT id FROM messages WHERE group_id = ? AND sender_id = ? AND client_id = ?");
        q.bind(groupID, senderID, clientID);
        if (auto row = q.one(ErrNotFound); !row) return row.error();
        messageID = q.text(0);
    }
    return messageByID(impl, messageID);
}

}  // namespace

Result<model::File> Store::CreateFile(std::string_view groupID, std::string_view uploaderID, std::string_view name,
                                      std::string_view mime, std::string_view storageName, std::int64_t size) {
    return run([&]() -> Result<model::File> {
        auto fid = id::New();
        if (!fid) return Error::Failure(fid.error());
        model::Time const now = impl_->now();
        Query q(*impl_,
                "INSERT INTO files (id, group_id, uploader_id, name, mime, size, storage_name, created_ms) "
                "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 WHERE EXISTS "
                "(SELECT 1 FROM members WHERE id = ?3 AND group_id = ?2 AND removed_ms IS NULL)");
        q.bind(*fid, groupID, uploaderID, name, mime, size, storageName, toMS(now));
        if (auto r = q.exec(); !r) return r.error();
        if (q.changes() != 1) return ErrForbidden;
        return model::File{*fid, std::string(groupID), std::string(name), std::string(mime), size, now};
    });
}

Result<Store::StoredFile> Store::File(std::string_view groupID, std::string_view memberID, std::string_view fileID) {
    return read([&](Impl& db) -> Result<StoredFile> {
        Query q(db,
                "SELECT f.id, f.group_id, f.name, f.mime, f.size, f.storage_name, f.created_ms FROM files f "
                "WHERE f.id = ? AND f.group_id = ? AND EXISTS "
                "(SELECT 1 FROM members m WHERE m.id = ? AND m.group_id = f.group_id AND m.removed_ms IS NULL)");
        q.bind(fileID, groupID, memberID);
        if (auto row = q.one(ErrNotFound); !row) return row.error();
        return StoredFile{model::File{q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4), fromMS(q.integer(6))},
                          q.text(5)};
    });
}

Result<model::Message> Store::CreateMessage(std::string_view groupID, model::Member const& sender,
                                            CreateMessageInput const& in) {
    return run([&]() -> Result<model::Message> {
        auto mid = id::New();
        if (!mid) return Error::Failure(mid.error());
        model::Time const now = impl_->now();
        std::optional<std::string_view> fileID;
        if (!in.FileID.empty()) fileID = in.FileID;
        Query q(*impl_,
                "INSERT INTO messages (id, client_id, group_id, sender_id, kind, text, file_id, created_ms) "
                "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 WHERE EXISTS "
                "(SELECT 1 FROM members WHERE id = ?4 AND group_id = ?3 AND removed_ms IS NULL) "
                "AND (?7 IS NULL OR EXISTS (SELECT 1 FROM files WHERE id = ?7 AND group_id = ?3))");
        q.bind(*mid, in.ClientID, groupID, sender.ID, in.Kind, in.Text, fileID, toMS(now));
        if (auto r = q.exec(); !r) {
            // A repeated (group, sender, client id): the stored message is the answer, unchanged.
            if (isUniqueError(r.error())) return messageByClientID(*impl_, groupID, sender.ID, in.ClientID);
            return r.error();
        }
        if (q.changes() != 1) return ErrNotFound;
        return messageByID(*impl_, *mid);
    });
}

Result<model::Message> Store::MessageByClientID(std::string_view groupID, std::string_view senderID,
                                                std::string_view clientID) {
    return read([&](Impl& db) { return messageByClientID(db, groupID, senderID, clientID); });
}

Result<std::vector<model::Message>> Store::ListMessages(std::string_view groupID, std::string_view memberID,
                                                        std::string_view before, std::int64_t limit) {
    limit = pageLimit(limit);
    return read([&](Impl& db) -> Result<std::vector<model::Message>> {
        std::vector<model::Message> out;
        out.reserve(static_cast<std::size_t>(limit));
        auto done =
            eachOfPage(db, groupID, memberID, before, limit, [&](Query const& q) { out.push_back(scanMessage(q)); });
        if (!done) return done.error();
        std::reverse(out.begin(), out.end());
        return out;
    });
}

Result<void> Store::VisitMessages(std::string_view groupID, std::string_view memberID, std::string_view before,
                                  std::int64_t limit, std::function<void(model::MessageView const&)> const& row) {
    limit = pageLimit(limit);
    return read([&](Impl& db) -> Result<void> {
        return eachOfPage(db, groupID, memberID, before, limit, [&](Query const& q) { row(viewMessage(q)); });
    });
}

}  // namespace quilban::node::store

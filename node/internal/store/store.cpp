/*
 * Keeps a node's groups, members, sessions, invites, files and messages in one SQLite database
 * under a data directory. Open creates the directories, applies the schema, reads or creates the
 * node ID, and then starts two kinds of threads. One store thread owns the read-write connection
 * and runs posted write jobs in order. A small pool of reader threads each owns a query-only
 * connection and finds it through thread-locals. Query wraps a prepared statement that is cached
 * per connection, and Tx wraps an immediate transaction that rolls back unless committed.
 * Authentication results and message pages are memoized with an epoch, and an entry is answered
 * only while its epoch is still the memo's current one.
 */
#include "node/internal/store/store.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "common/processors.h"
#include "common/text.h"
#include "node/internal/config/config.h"
#include "node/internal/id/id.h"
#include "node/internal/secret/secret.h"
#include "node/internal/store/internal.h"

namespace quilban::node::store {

// ---- error values ----------------------------------------------------------------------------

namespace {

// Maps each Errc value to its message; a value outside the enum falls through the switch to the
// generic text after it.
class StoreCategory final : public std::error_category {
public:
    char const* name() const noexcept override { return "quilban.store"; }
    std::string message(int v) const override {
        switch (static_cast<Errc>(v)) {
        case Errc::notFound: return "not found";
        case Errc::unauthorized: return "unauthorized";
        case Errc::forbidden: return "forbidden";
        case Errc::conflict: return "conflict";
        case Errc::inviteExpired: return "invite expired";
        case Errc::inviteExhausted: return "invite exhausted";
        case Errc::bootstrapClaimed: return "bootstrap already claimed";
        case Errc::invalidMaxUses: return "max uses must be between 1 and 1000";
        case Errc::invalidDisplayName: return "display name is required";
        case Errc::invalidDeploymentToken: return "invalid deployment token";
        case Errc::ownerDisplayNameRequired: return "owner display name is required";
        case Errc::invalidSecret: return "invalid secret";
        case Errc::failure: return "store failure";
        }
        return "store error";
    }
};

}  // namespace

// A single static instance for the whole process: std::error_code compares categories by address,
// so every code from this store must point at this one object.
std::error_category const& category() {
    static StoreCategory const c;
    return c;
}

// Pairs an Errc with this store's category, so two codes are equal only if both the value and the
// category match.
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

// Adds the SQLite extended result code only when one was recorded. For example, a failure whose
// message is "store failure" with code 5 reads "store failure (SQLite extended code 5)".
std::string Error::cause() const {
    std::string out = message();
    if (sqliteCode_ != 0) out += " (SQLite extended code " + std::to_string(sqliteCode_) + ")";
    return out;
}

// Boost's result type calls this when a value is taken from a result that holds an error. It
// throws with the message alone, so the SQLite code shown by cause() is not included.
void throw_exception_from_error(Error const& e, boost::source_location const&) {
    throw std::runtime_error(e.message());
}

// ---- schema ----------------------------------------------------------------------------------

namespace {

// Runs on every Open. Each CREATE uses IF NOT EXISTS, so running it on an existing database
// changes nothing. WAL mode is stored in the file itself, but foreign_keys and busy_timeout apply
// only to the connection that sets them, which is why the reader settings repeat them. The UNIQUE
// hash columns are what let isUniqueError turn a duplicate secret into a conflict.
constexpr char kSchema[] = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA busy_timeout = 5000;

CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS pending_bootstraps (
    group_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    owner_display_name TEXT NOT NULL,
    owner_username TEXT NOT NULL DEFAULT '',
    owner_avatar_url TEXT NOT NULL DEFAULT '',
    secret_hash TEXT NOT NULL UNIQUE,
    claimed_ms INTEGER,
    created_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS groups (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    owner_member_id TEXT NOT NULL,
    created_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS members (
    id TEXT PRIMARY KEY,
    group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    display_name TEXT NOT NULL,
    username TEXT NOT NULL DEFAULT '',
    avatar_url TEXT NOT NULL DEFAULT '',
    role TEXT NOT NULL CHECK (role IN ('owner', 'member')),
    removed_ms INTEGER,
    created_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_members_group ON members(group_id, removed_ms);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    member_id TEXT NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    access_hash TEXT NOT NULL UNIQUE,
    refresh_hash TEXT NOT NULL UNIQUE,
    access_expires_ms INTEGER NOT NULL,
    refresh_expires_ms INTEGER NOT NULL,
    revoked_ms INTEGER,
    created_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_sessions_member ON sessions(member_id, revoked_ms);

CREATE TABLE IF NOT EXISTS invites (
    id TEXT PRIMARY KEY,
    group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    code_hash TEXT NOT NULL UNIQUE,
    max_uses INTEGER NOT NULL,
    uses INTEGER NOT NULL DEFAULT 0,
    expires_ms INTEGER,
    created_by TEXT NOT NULL REFERENCES members(id),
    revoked_ms INTEGER,
    created_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_invites_group ON invites(group_id, revoked_ms);

CREATE TABLE IF NOT EXISTS files (
    id TEXT PRIMARY KEY,
    group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    uploader_id TEXT NOT NULL REFERENCES members(id),
    name TEXT NOT NULL,
    mime TEXT NOT NULL,
    size INTEGER NOT NULL,
    storage_name TEXT NOT NULL UNIQUE,
    created_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_files_group ON files(group_id, created_ms);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    client_id TEXT NOT NULL,
    group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    sender_id TEXT NOT NULL REFERENCES members(id),
    kind TEXT NOT NULL CHECK (kind IN ('text', 'image', 'file')),
    text TEXT NOT NULL DEFAULT '',
    file_id TEXT REFERENCES files(id),
    deleted_ms INTEGER,
    created_ms INTEGER NOT NULL,
    UNIQUE(group_id, sender_id, client_id)
);

-- A page reads this one backwards: newest first and, within a millisecond, last inserted first
-- (its rowid), the order of the cursor, with no sort of the rows.
CREATE INDEX IF NOT EXISTS idx_messages_group_created ON messages(group_id, created_ms);
-- Databases made before it also have a (group, time descending) index, which orders rowids the
-- other way within a millisecond: no statement uses it, and every post would still update it.
DROP INDEX IF EXISTS idx_messages_group_time;
)sql";

// os.MkdirAll's behaviour: an existing directory is fine; errors name the path that failed.
std::string mkdirAll(std::string const& path, mode_t mode) {
    // stat follows symlinks, so a link to a directory counts as an existing directory. Any other
    // existing file is refused with ENOTDIR.
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return {};
        return "mkdir " + path + ": " + config::ErrnoText(ENOTDIR);
    }
    // Parents are created first, from the top down: "a/b/c" makes "a", then "a/b", then "a/b/c".
    // The check slash > 0 stops at a leading "/", so the code never tries to create an empty path.
    auto const slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string const parent = path.substr(0, slash);
        if (auto err = mkdirAll(parent, mode); !err.empty()) return err;
    }
    // errno is saved before lstat can overwrite it. If the path turns out to be a directory anyway
    // (EEXIST, or another process created it meanwhile), that still counts as success.
    if (::mkdir(path.c_str(), mode) != 0) {
        int const e = errno;
        if (::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
        return "mkdir " + path + ": " + config::ErrnoText(e);
    }
    return {};
}

// Returns the node ID that is stored in meta, or creates and stores a new one, so the ID stays the
// same across restarts. The inner scope destroys the SELECT's Query, which resets its cached
// statement, before the INSERT runs.
Result<std::string> ensureNodeID(Store::Impl& impl) {
    {
        Query q(impl, "SELECT value FROM meta WHERE key = 'node_id'");
        int const rc = q.step();
        if (rc == SQLITE_ROW) return q.text(0);
        // SQLITE_ROW means the ID exists and SQLITE_DONE means no row yet; any other code is a
        // database error.
        if (rc != SQLITE_DONE) return q.error();
    }
    auto nid = id::New();
    if (!nid) return Error::Failure(nid.error());
    Query ins(impl, "INSERT INTO meta (key, value) VALUES ('node_id', ?)");
    if (auto r = ins.bind(*nid).exec(); !r) return r.error();
    return *nid;
}

}  // namespace

// ---- connection, statements, transactions ----------------------------------------------------

Store::Impl::~Impl() {
    // Every cached statement must be finalized before closing, because sqlite3_close refuses with
    // SQLITE_BUSY while any statement is still unfinalized.
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    if (db) sqlite3_close(db);
}

std::int64_t Store::Impl::nowMS() const { return toMS(now()); }

// Timestamps are stored as INTEGER milliseconds since the epoch; finer precision is cut off, and
// fromMS turns the integer back into a time.
std::int64_t toMS(model::Time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

model::Time fromMS(std::int64_t ms) { return model::Time(std::chrono::milliseconds(ms)); }

// Both UNIQUE and PRIMARY KEY violations count as duplicates. In pending_bootstraps, for example,
// a repeated group_id breaks the primary key and a repeated secret_hash breaks UNIQUE, and both
// become a conflict.
bool isUniqueError(Error const& e) {
    return e.sqliteCode() == SQLITE_CONSTRAINT_UNIQUE || e.sqliteCode() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// Statements are cached per connection, keyed by their SQL text, and prepared as persistent
// because they live as long as the connection. Two Queries with the same text on one connection
// share a single statement, so such Queries must never be alive at the same time.
Query::Query(Store::Impl& impl, std::string_view sql) : impl_(impl) {
    auto it = impl.stmts.find(sql);
    if (it != impl.stmts.end()) {
        st_ = it->second;
        return;
    }
    prepareRC_ =
        sqlite3_prepare_v3(impl.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
    // The failure code and message are captured now, before a later call on the connection can
    // overwrite them. With st_ null, the bind calls do nothing, step returns this code, and
    // error() reports the saved message.
    if (prepareRC_ != SQLITE_OK) {
        prepareExtendedRC_ = sqlite3_extended_errcode(impl.db);
        prepareError_ = sqlite3_errmsg(impl.db);
        sqlite3_finalize(st_);
        st_ = nullptr;
        return;
    }
    impl.stmts.emplace(sql, st_);
}

// Resetting and clearing the bindings returns the shared cached statement to a clean state for its
// next user. It also ends any read the statement still held open.
Query::~Query() {
    if (st_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound view may die right after this call.
// The index i starts at 1, as SQLite's parameter numbering does.
void Query::bindOne(int i, std::string_view v) {
    if (st_) sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Query::bindOne(int i, std::int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
}
void Query::bindOne(int i, std::nullopt_t) {
    if (st_) sqlite3_bind_null(st_, i);
}

// If preparation failed, this returns the prepare error code, which is neither ROW nor DONE, so
// every caller takes its error path.
int Query::step() {
    if (!st_) return prepareRC_;
    return sqlite3_step(st_);
}

// Expects a single row: on SQLITE_ROW the row stays current for column reads, and on SQLITE_DONE
// the caller's error is returned (such as ErrNotFound or ErrUnauthorized). Any rows after the
// first are not checked.
Result<void> Query::one(Error none) {
    int const rc = step();
    if (rc == SQLITE_ROW) return {};
    if (rc == SQLITE_DONE) return none;
    return error();
}

// Steps until the statement is finished and throws away any rows, so statements that return rows
// also run to completion.
Result<void> Query::exec() {
    int rc;
    while ((rc = step()) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) return error();
    return {};
}

Error Query::error() const {
    if (!st_) return Error::Sqlite(prepareExtendedRC_, prepareError_);
    return impl_.dbError();
}

// A NULL column gives an empty string. The text is fetched before its byte count, the order SQLite
// requires, and the length comes from the byte count, so embedded NUL bytes are kept.
std::string Query::text(int col) const {
    auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(st_, col));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

// The view points into SQLite's buffer, so it is valid only until the next step, reset or
// destruction of this Query.
std::string_view Query::view(int col) const {
    auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(st_, col));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
}

// If begin succeeded and commit did not, this rolls back. Any early return inside a transaction
// body therefore undoes its writes.
Tx::~Tx() {
    if (open_) {
        Query q(impl_, "ROLLBACK");
        (void)q.exec();
    }
}

// BEGIN IMMEDIATE takes the write lock at the start, so a busy database shows up here, after the
// 5000 ms busy timeout, and not partway through the writes.
Result<void> Tx::begin() {
    Query q(impl_, "BEGIN IMMEDIATE");
    if (auto r = q.exec(); !r) return r;
    open_ = true;
    return {};
}

Result<void> Tx::commit() {
    Query q(impl_, "COMMIT");
    if (auto r = q.exec(); !r) return r;  // still open: the destructor rolls back
    open_ = false;
    return {};
}

// Reads four columns starting at col: id, title, owner_member_id and created_ms.
model::Group readGroup(Query const& q, int col) {
    return model::Group{q.text(col), q.text(col + 1), q.text(col + 2), fromMS(q.integer(col + 3))};
}

// Reads seven columns starting at col: id, group_id, display_name, username, avatar_url, role and
// created_ms.
model::Member readMember(Query const& q, int col) {
    return model::Member{q.text(col),     q.text(col + 1), q.text(col + 2),           q.text(col + 3),
                         q.text(col + 4), q.text(col + 5), fromMS(q.integer(col + 6))};
}

// The statement must select the group columns first. If there is no row, the result is
// ErrNotFound.
Result<model::Group> scanGroup(Query& q) {
    if (auto row = q.one(ErrNotFound); !row) return row.error();
    return readGroup(q, 0);
}

// ---- lifecycle -------------------------------------------------------------------------------

namespace {

// The pool's size: enough readers to keep up with the I/O threads on a small host without
// holding many idle connections (each keeps its own page cache).
std::size_t readerCount() {
    // Half the usable processors, held between 2 and 4. For example, 1 processor gives 2 readers,
    // 6 gives 3 and 16 gives 4.
    unsigned const n = common::usable_processors();
    return std::clamp<std::size_t>(n / 2, 2, 4);
}

// The connection settings every connection gets before its first statement; a reader also
// refuses to write, so an operation routed to the pool by mistake fails instead of writing
// beside the store thread.
constexpr char kReaderSettings[] =
    "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA query_only = ON;";

// Set on a reader thread for its whole life: the store it serves and its connection.
thread_local Store const* tlsReaderStore = nullptr;
// Both pointers are null on any thread that is not a reader, so readerImpl may be called only
// where OnReaderThread is true.
thread_local Store::Impl* tlsReaderImpl = nullptr;

}  // namespace

// If Open fails before the threads start, the returned error drops the shared_ptr. Close then
// finds no thread to join, and releasing the Impls closes whatever connections were opened.
Result<std::shared_ptr<Store>> Store::Open(std::string const& dataDir) {
    if (auto err = mkdirAll(dataDir, 0700); !err.empty()) return Error::Failure("create data directory: " + err);
    std::string const filesDir = dataDir + "/files";
    if (auto err = mkdirAll(filesDir, 0700); !err.empty()) return Error::Failure("create files directory: " + err);

    std::shared_ptr<Store> s(new Store());
    s->clock_ = model::TimeNow;
    s->impl_ = std::make_unique<Impl>();
    // Every connection's Impl points at the store's single clock_, so one SetClock changes the
    // time seen by the writer and by all readers.
    s->impl_->clock = &s->clock_;
    s->dataDir_ = dataDir;
    s->filesDir_ = filesDir;
    std::string const dbPath = dataDir + "/node.db";
    // With NOMUTEX, SQLite does not serialize calls on this connection. The code relies on each
    // connection being used by one thread only: this one by the store thread, and each reader's by
    // its own reader thread.
    int const rc = sqlite3_open_v2(dbPath.c_str(), &s->impl_->db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still allocate a handle, which carries the detailed message; without a
        // handle, only the generic text for the code is available.
        std::string const msg = s->impl_->db ? sqlite3_errmsg(s->impl_->db) : sqlite3_errstr(rc);
        return Error::Failure("open sqlite: " + msg);
    }
    char* err = nullptr;
    if (sqlite3_exec(s->impl_->db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string const msg = err ? err : sqlite3_errmsg(s->impl_->db);
        sqlite3_free(err);
        return Error::Failure("apply schema: " + msg);  // Impl's destructor closes the database
    }
    auto nid = ensureNodeID(*s->impl_);
    if (!nid) return nid.error();
    s->nodeID_ = *nid;
    s->impl_->nodeID = *nid;
    // The readers open the file the schema script has just put in WAL mode.
    for (std::size_t i = 0, n = readerCount(); i < n; ++i) {
        auto r = std::make_unique<Impl>();
        r->clock = &s->clock_;
        r->nodeID = *nid;
        // Readers open without CREATE, because the writer has just created the file.
        int const orc = sqlite3_open_v2(dbPath.c_str(), &r->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (orc != SQLITE_OK) {
            std::string const msg = r->db ? sqlite3_errmsg(r->db) : sqlite3_errstr(orc);
            return Error::Failure("open sqlite: " + msg);
        }
        if (sqlite3_exec(r->db, kReaderSettings, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string const msg = err ? err : sqlite3_errmsg(r->db);
            sqlite3_free(err);
            return Error::Failure("open sqlite: " + msg);
        }
        s->readers_.push_back(std::move(r));
    }
    // The threads start last, so no earlier failure return has any thread to join. They hold a raw
    // pointer, and Close, which the destructor runs, joins them before the members they use are
    // destroyed.
    s->thread_ = std::thread([raw = s.get()] { raw->loop(); });
    for (auto& r : s->readers_) {
        s->readerThreads_.emplace_back([raw = s.get(), impl = r.get()] { raw->readerLoop(impl); });
    }
    return s;
}

namespace {
// Every store gets a distinct serial starting at 1, so a thread-local slot filled for one store
// never matches another store, even one at the same address. Zero is left free to mark an empty
// slot.
std::atomic<std::uint64_t> storeSerials{0};
}  // namespace

Store::Store()
    : authMemo_(std::make_unique<AuthMemo>()),
      pageMemo_(std::make_unique<PageMemo>()),
      serial_(storeSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

void Store::wrote() { pageMemo_->wrote(); }

Store::~Store() { Close(); }

// Guarded by closeMu_ and the closed_ flag, so a second call, such as the destructor's after an
// explicit Close, does nothing.
void Store::Close() {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    // Readers first: what they have queued finishes, and may still hand a write to the store
    // thread, which is running until they are done.
    reads_.Stop();
    for (auto& t : readerThreads_) {
        if (t.joinable()) t.join();
    }
    // The writer stops only after every reader has been joined, so writes handed over by readers
    // during shutdown still run.
    writes_.Stop();
    if (thread_.joinable()) thread_.join();
    // The connections are released only after the threads that use them have been joined.
    readers_.clear();
    impl_.reset();
}

// Once Stop has been called, new jobs are refused and false is returned. The notify happens after
// the lock is released, so the woken thread does not block on it at once.
bool Store::Jobs::Push(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
}

// Jobs run first in, first out. After Stop, Pop keeps handing out queued jobs until the queue is
// empty, then returns an empty function, which ends the loop that called it.
std::function<void()> Store::Jobs::Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return {};  // stopping, and everything queued has run
    auto job = std::move(queue_.front());
    queue_.pop_front();
    return job;
}

void Store::Jobs::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
}

bool Store::Post(std::function<void()> fn) { return writes_.Push(std::move(fn)); }

bool Store::PostRead(std::function<void()> fn) { return reads_.Push(std::move(fn)); }

// Compares this thread's store with this one, so a reader thread of another store gets false.
bool Store::OnReaderThread() const { return tlsReaderStore == this; }

Store::Impl& Store::readerImpl() const { return *tlsReaderImpl; }

void Store::loop() {
    while (auto job = writes_.Pop()) job();
}

// Sets the thread-locals for the thread's whole run, which lets read() and readerImpl find this
// connection. They are cleared after the queue stops.
void Store::readerLoop(Impl* impl) {
    tlsReaderStore = this;
    tlsReaderImpl = impl;
    while (auto job = reads_.Pop()) job();
    tlsReaderStore = nullptr;
    tlsReaderImpl = nullptr;
}

void Store::SetClock(Clock clock) {
    // On the store thread, like every write; the readers see it through their queue's lock.
    run([&] {
        clock_ = std::move(clock);
        return 0;
    });
}

// ---- bootstrap and sessions ------------------------------------------------------------------

Result<bool> Store::IsProvisioned() {
    // Returns true as soon as any group exists; the query runs on a reader connection.
    return read([&](Impl& db) -> Result<bool> {
        Query q(db, "SELECT EXISTS (SELECT 1 FROM groups)");
        if (q.step() != SQLITE_ROW) return q.error();
        return q.integer(0) != 0;
    });
}

// Everything is checked before the job is queued: version 1, a group ID and title that are not
// blank after trimming, an owner display name, and a valid secret. Only the secret's hash is
// stored. The group ID is stored as given, while the title and owner fields are trimmed. A
// repeated group ID or secret becomes ErrConflict.
Result<void> Store::Provision(model::DeploymentToken const& t) {
    if (t.Version != 1 || common::trim(t.GroupID).empty() || common::trim(t.Title).empty()) {
        return ErrInvalidDeploymentToken;
    }
    if (common::trim(t.Owner.DisplayName).empty()) return ErrOwnerDisplayNameRequired;
    if (!secret::Validate(t.Secret).empty()) return ErrInvalidSecret;
    return run([&]() -> Result<void> {
        Query q(*impl_,
                "INSERT INTO pending_bootstraps (group_id, title, owner_display_name, owner_username, "
                "owner_avatar_url, secret_hash, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?)");
        q.bind(t.GroupID, common::trim(t.Title), common::trim(t.Owner.DisplayName), common::trim(t.Owner.Username),
               common::trim(t.Owner.AvatarURL), secret::Hash(t.Secret), impl_->nowMS());
        if (auto r = q.exec(); !r) {
            if (isUniqueError(r.error())) return ErrConflict;
            return r.error();
        }
        return {};
    });
}

// Creates fresh access and refresh secrets and a session ID, stores only the hashes, and returns
// the plain tokens to be handed out once. Expiries are the current time plus each TTL; for
// example, at T ms with a 15-minute access TTL, the access token expires at T + 900000. It runs on
// the connection it is given, inside that connection's current transaction if there is one.
Result<model::SessionTokens> issueSession(Store::Impl& impl, std::string_view memberID, Duration accessTTL,
                                          Duration refreshTTL) {
    auto access = secret::New();
    if (!access) return Error::Failure(access.error());
    auto refresh = secret::New();
    if (!refresh) return Error::Failure(refresh.error());
    auto sid = id::New();
    if (!sid) return Error::Failure(sid.error());
    model::Time const now = impl.now();
    model::SessionTokens tokens{*access, *refresh, now + accessTTL, now + refreshTTL};
    Query q(impl,
            "INSERT INTO sessions (id, member_id, access_hash, refresh_hash, access_expires_ms, "
            "refresh_expires_ms, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(*sid, memberID, secret::Hash(*access), secret::Hash(*refresh), toMS(tokens.AccessExpiresAt),
           toMS(tokens.RefreshExpiresAt), toMS(now));
    if (auto r = q.exec(); !r) return r.error();
    return tokens;
}

// Finds the pending bootstrap by its secret hash and refuses it if already claimed. It then
// creates the group and its owner member, marks the bootstrap claimed and issues a session, all in
// one immediate transaction. If any step fails, the Tx destructor rolls everything back, so no
// group is left without its owner or its session.
Result<model::AuthResult> Store::ClaimBootstrap(std::string_view secretText, Duration accessTTL, Duration refreshTTL) {
    if (!secret::Validate(secretText).empty()) return ErrUnauthorized;
    return run([&]() -> Result<model::AuthResult> {
        Tx tx(*impl_);
        if (auto r = tx.begin(); !r) return r.error();
        model::AuthResult out;
        out.NodeID = nodeID_;
        {
            Query q(*impl_,
                    "SELECT group_id, title, owner_display_name, owner_username, owner_avatar_url, claimed_ms "
                    "FROM pending_bootstraps WHERE secret_hash = ?");
            q.bind(secret::Hash(secretText));
            if (auto row = q.one(ErrUnauthorized); !row) return row.error();
            // Column 5 is claimed_ms; any non-null value means the bootstrap has already been
            // used.
            if (!q.isNull(5)) return ErrBootstrapClaimed;
            out.Group.ID = q.text(0);
            out.Group.Title = q.text(1);
            out.Member.DisplayName = q.text(2);
            out.Member.Username = q.text(3);
            out.Member.AvatarURL = q.text(4);
        }
        auto mid = id::New();
        if (!mid) return Error::Failure(mid.error());
        model::Time const now = impl_->now();
        std::int64_t const nowMS = toMS(now);
        {
            Query q(*impl_, "INSERT INTO groups (id, title, owner_member_id, created_ms) VALUES (?, ?, ?, ?)");
            // If a group with this ID already exists, the claim reports a conflict.
            if (auto r = q.bind(out.Group.ID, out.Group.Title, *mid, nowMS).exec(); !r) {
                if (isUniqueError(r.error())) return ErrConflict;
                return r.error();
            }
        }
        {
            Query q(*impl_,
                    "INSERT INTO members (id, group_id, display_name, username, avatar_url, role, created_ms) "
                    "VALUES (?, ?, ?, ?, ?, 'owner', ?)");
            q.bind(*mid, out.Group.ID, out.Member.DisplayName, out.Member.Username, out.Member.AvatarURL, nowMS);
            if (auto r = q.exec(); !r) return r.error();
        }
        {
            // The row was already checked inside this same immediate transaction; the IS NULL
            // condition also keeps an existing claim time from being overwritten.
            Query q(*impl_, "UPDATE pending_bootstraps SET claimed_ms = ? WHERE group_id = ? AND claimed_ms IS NULL");
            if (auto r = q.bind(nowMS, out.Group.ID).exec(); !r) return r.error();
        }
        auto tokens = issueSession(*impl_, *mid, accessTTL, refreshTTL);
        if (!tokens) return tokens.error();
        // The remaining fields are filled only after the commit, so out is complete only on
        // success.
        if (auto r = tx.commit(); !r) return r.error();
        out.Group.OwnerMemberID = *mid;
        out.Group.CreatedAt = now;
        out.Member.ID = *mid;
        out.Member.GroupID = out.Group.ID;
        out.Member.Role = "owner";
        out.Member.CreatedAt = now;
        out.Tokens = std::move(*tokens);
        return out;
    });
}

namespace {

// The session, member and group of a token; the member columns come first, then the group's.
#define QUILBAN_AUTH_COLUMNS                                                                            \
    "m.id, m.group_id, m.display_name, m.username, m.avatar_url, m.role, m.created_ms, g.id, g.title, " \
    "g.owner_member_id, g.created_ms "
// Joins a session to its member and the member's group. Each query that uses it also requires
// m.removed_ms IS NULL, so a removed member's sessions stop working.
#define QUILBAN_AUTH_JOIN "FROM sessions s JOIN members m ON m.id = s.member_id JOIN groups g ON g.id = m.group_id "

// The member's seven columns start at col and the group's four start at col + 7. Eleven columns in
// all, which puts any column after them at index 11.
Auth scanAuth(Query const& q, int col) { return Auth{readMember(q, col), readGroup(q, col + 7)}; }

}  // namespace

// The epoch is read before the query. If a write changes it while the query runs, remember
// discards the answer. The result carries this ReadEpoch so that KnownPage can later tell whether
// the membership still holds.
Result<Auth> Store::Authenticate(std::string_view accessToken) {
    if (common::trim(accessToken).empty()) return ErrUnauthorized;
    std::string digest = secret::Hash(accessToken);
    std::uint64_t const epoch = authMemo_->epoch();
    std::int64_t expiresMS = 0;
    auto auth = read([&](Impl& db) -> Result<Auth> {
        Query q(db, "SELECT " QUILBAN_AUTH_COLUMNS ", s.access_expires_ms " QUILBAN_AUTH_JOIN
                    "WHERE s.access_hash = ? AND s.revoked_ms IS NULL AND s.access_expires_ms > ? "
                    "AND m.removed_ms IS NULL");
        q.bind(digest, db.nowMS());
        if (auto row = q.one(ErrUnauthorized); !row) return row.error();
        // Column 11 is s.access_expires_ms, which comes right after the eleven auth columns.
        expiresMS = q.integer(11);
        return scanAuth(q, 0);
    });
    if (!auth) return auth;
    auth->ReadEpoch = epoch;
    authMemo_->remember(std::move(digest), std::make_shared<Auth const>(*auth), expiresMS, epoch);
    return auth;
}

namespace {

// Each thread's own memory of the last sessions KnownAuth answered, in front of the shared one:
// the I/O threads serving one session (its client's connections, or the streams of one) then
// meet on no lock and no shared count, and the token is not hashed again. A slot holds the token
// itself, compared in constant time; it holds under the same rules as the shared entry it came
// from (the epoch, the expiry), and takes a copy of the caller of its own once it is used often.
struct FrontSlot {
    // The store's serial; a slot holding another store's serial does not match, and 0 marks an
    // empty slot.
    std::uint64_t store = 0;  // the store's serial; 0 for an empty slot
    // The auth memo epoch of the shared entry this slot was copied from.
    std::uint64_t epoch = 0;
    // The access token's expiry in milliseconds; the slot holds only while this lies ahead of the
    // clock.
    std::int64_t expiresMS = 0;
    // Counts answers since the slot was filled; it is reset to 0 on each refill.
    std::uint32_t hits = 0;
    std::string token;
    std::shared_ptr<Auth const> auth;
};
// Each thread has 64 slots, and a token's hash chooses one. A different token that lands on the
// same slot replaces the old one.
constexpr std::size_t kFrontSlots = 64;
constexpr std::uint32_t kOwnCopyAfter = 8;
thread_local std::array<FrontSlot, kFrontSlots> tlsFront;

// Lengths are compared first. Only equal-length strings reach CRYPTO_memcmp, whose time does not
// depend on where the bytes differ.
bool sameToken(std::string const& held, std::string_view token) {
    return held.size() == token.size() && CRYPTO_memcmp(held.data(), token.data(), token.size()) == 0;
}

}  // namespace

// Answers from memory only and never touches the database. nullptr means the caller has to go
// through Authenticate.
std::shared_ptr<Auth const> Store::KnownAuth(std::string_view accessToken) const {
    if (accessToken.empty()) return nullptr;
    std::int64_t const nowMS = toMS(clock_());
    FrontSlot& slot = tlsFront[std::hash<std::string_view>{}(accessToken) % kFrontSlots];
    if (slot.store == serial_ && sameToken(slot.token, accessToken)) {
        // A slot holds only while the memo's epoch is unchanged and the token's expiry still lies
        // ahead.
        if (slot.epoch == authMemo_->epoch() && slot.expiresMS > nowMS) {
            // On the eighth answer, the slot's pointer is swapped for a copy owned by this thread,
            // so later copies of the pointer here no longer update the count shared with other
            // threads.
            if (++slot.hits == kOwnCopyAfter) slot.auth = std::make_shared<Auth const>(*slot.auth);
            return slot.auth;
        }
        // No longer holds: the shared entry goes too (find drops it).
        slot.store = 0;
        slot.auth.reset();
    }
    // On a miss, the token is hashed and looked up in the shared memo. A hit refills the slot with
    // the hits count reset.
    AuthMemo::Entry e = authMemo_->find(secret::Hash(accessToken), nowMS);
    if (!e.auth) return nullptr;
    slot.store = serial_;
    slot.epoch = e.epoch;
    slot.expiresMS = e.expiresMS;
    slot.hits = 0;
    slot.token.assign(accessToken);
    slot.auth = e.auth;
    return e.auth;
}

// A stale or expired entry is erased on lookup, under its shard's lock.
Store::AuthMemo::Entry Store::AuthMemo::find(std::string const& digest, std::int64_t nowMS) {
    Shard& sh = shard(digest);
    std::lock_guard lock(sh.mu);
    auto it = sh.map.find(digest);
    if (it == sh.map.end()) return {};
    // Same test as the query's: the access is good while its expiry lies ahead.
    if (it->second.epoch != epoch() || it->second.expiresMS <= nowMS) {
        sh.map.erase(it);
        return {};
    }
    return it->second;
}

// The epoch is checked under the shard's lock. When a shard is full and a new digest arrives, the
// whole shard is cleared; replacing a digest already present clears nothing.
void Store::AuthMemo::remember(std::string digest, std::shared_ptr<Auth const> auth, std::int64_t expiresMS,
                               std::uint64_t readEpoch) {
    Shard& sh = shard(digest);
    std::lock_guard lock(sh.mu);
    if (readEpoch != epoch()) return;  // a write came in between: the answer may be stale already
    if (sh.map.size() >= kPerShard && !sh.map.contains(digest)) sh.map.clear();
    sh.map.insert_or_assign(std::move(digest), Entry{std::move(auth), expiresMS, readEpoch});
}

// ---- pages of messages -----------------------------------------------------------------------

std::string Store::PageMemo::key(std::string_view groupID, std::string_view before, std::int64_t limit) {
    // The key is the group, a NUL byte, the cursor, another NUL byte, and the limit as pageLimit
    // gives it. The NUL separators keep ("ab", "c") and ("a", "bc") apart.
    std::string k;
    k.reserve(groupID.size() + before.size() + 6);
    k.append(groupID).push_back('\0');
    k.append(before).push_back('\0');
    k += std::to_string(pageLimit(limit));
    return k;
}

// An entry from an older epoch is dropped and its size taken off bytes_, which keeps bytes_ equal
// to the total size of the stored pages.
std::shared_ptr<std::string const> Store::PageMemo::find(std::string const& k) {
    std::lock_guard lock(mu_);
    auto it = pages_.find(k);
    if (it == pages_.end()) return nullptr;
    if (it->second.epoch != epoch()) {
        bytes_ -= it->second.page->size();
        pages_.erase(it);
        return nullptr;
    }
    return it->second.page;
}

// Pages larger than kPageBytes are never kept. An existing page under the same key is removed
// first, so its size is not counted twice.
void Store::PageMemo::remember(std::string k, std::shared_ptr<std::string const> page, std::uint64_t readEpoch) {
    if (!page || page->size() > kPageBytes) return;
    std::lock_guard lock(mu_);
    if (readEpoch != epoch()) return;  // a write came in between: the page may be stale already
    if (auto it = pages_.find(k); it != pages_.end()) {
        bytes_ -= it->second.page->size();
        pages_.erase(it);
    }
    if (pages_.size() >= kPages || bytes_ + page->size() > kBytes) {
        // Stale pages go first; when the live ones alone fill it, it starts over.
        std::erase_if(pages_, [&](auto const& p) {
            if (p.second.epoch == readEpoch) return false;
            bytes_ -= p.second.page->size();
            return true;
        });
        if (pages_.size() >= kPages || bytes_ + page->size() > kBytes) {
            pages_.clear();
            bytes_ = 0;
        }
    }
    bytes_ += page->size();
    pages_.emplace(std::move(k), Entry{std::move(page), readEpoch});
}

// A caller reads this before building a page and passes it back to RememberPage, so a page built
// while a write came in is not kept.
std::uint64_t Store::PageEpoch() const { return pageMemo_->epoch(); }

void Store::RememberPage(std::string_view groupID, std::string_view before, std::int64_t limit, std::uint64_t epoch,
                         std::shared_ptr<std::string const> page) {
    pageMemo_->remember(PageMemo::key(groupID, before, limit), std::move(page), epoch);
}

std::shared_ptr<std::string const> Store::KnownPage(Auth const& caller, std::string_view before,
                                                    std::int64_t limit) const {
    // The caller's membership as its session was read still holds: nothing that could end it
    // has been written since. The page then is the one its own read would give.
    if (caller.ReadEpoch != authMemo_->epoch()) return nullptr;
    // The key uses the caller's own group, so a caller is only ever given a page from its own
    // group.
    return pageMemo_->find(PageMemo::key(caller.Group.ID, before, limit));
}

// Rotates both tokens in place on the same session row. The old hashes are overwritten, so the
// previous access and refresh tokens stop matching as soon as the commit lands.
Result<model::AuthResult> Store::Refresh(std::string_view refreshToken, Duration accessTTL, Duration refreshTTL) {
    if (common::trim(refreshToken).empty()) return ErrUnauthorized;
    return runForgettingAuth([&]() -> Result<model::AuthResult> {
        Tx tx(*impl_);
        if (auto r = tx.begin(); !r) return r.error();
        std::string sessionID;
        Auth auth;
        {
            Query q(*impl_, "SELECT s.id, " QUILBAN_AUTH_COLUMNS QUILBAN_AUTH_JOIN
                            "WHERE s.refresh_hash = ? AND s.revoked_ms IS NULL AND s.refresh_expires_ms > ? "
                            "AND m.removed_ms IS NULL");
            q.bind(secret::Hash(refreshToken), impl_->nowMS());
            if (auto row = q.one(ErrUnauthorized); !row) return row.error();
            sessionID = q.text(0);
            auth = scanAuth(q, 1);
        }
        auto access = secret::New();
        if (!access) return Error::Failure(access.error());
        auto refresh = secret::New();
        if (!refresh) return Error::Failure(refresh.error());
        model::Time const now = impl_->now();
        model::SessionTokens tokens{*access, *refresh, now + accessTTL, now + refreshTTL};
        {
            Query q(*impl_,
                    "UPDATE sessions SET access_hash = ?, refresh_hash = ?, access_expires_ms = ?, "
                    "refresh_expires_ms = ? WHERE id = ? AND revoked_ms IS NULL");
            q.bind(secret::Hash(*access), secret::Hash(*refresh), toMS(tokens.AccessExpiresAt),
                   toMS(tokens.RefreshExpiresAt), sessionID);
            if (auto r = q.exec(); !r) return r.error();
            // Any row count other than one reports unauthorized, and the Tx destructor rolls the
            // change back.
            if (q.changes() != 1) return ErrUnauthorized;
        }
        if (auto r = tx.commit(); !r) return r.error();
        // The member and group returned are as they were read before the update.
        return model::AuthResult{nodeID_, std::move(auth.Group), std::move(auth.Member), std::move(tokens)};
    });
}

}  // namespace quilban::node::store

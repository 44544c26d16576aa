#pragma once
// The pieces of the store shared by its source files: the connection with its reused
// statements, one-statement queries, transactions, times and the row readers. Store thread only.
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/internal/store/store.h"

namespace quilban::node::store {

struct Store::Impl {
    sqlite3* db = nullptr;
    std::unordered_map<std::string_view, sqlite3_stmt*> stmts;  // keyed by the SQL literal
    Clock const* clock = nullptr;                               // the store's
    std::string nodeID;

    ~Impl();
    model::Time now() const { return (*clock)(); }
    std::int64_t nowMS() const;
    Error dbError() const { return Error::Sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }
};

// Authenticate's successes by token digest. An entry holds while the epoch is the one it was read
// under: a write that can change an answer moves the epoch once it has committed, so an answer
// read before that write (or while it ran) is never given out after it.
class Store::AuthMemo {
public:
    // Taken before the read whose answer is remembered under it.
    std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
    void forgetAll() { epoch_.fetch_add(1, std::memory_order_acq_rel); }
    struct Entry {
        std::shared_ptr<Auth const> auth;
        std::int64_t expiresMS = 0;
        std::uint64_t epoch = 0;
    };
    // The entry while it holds (auth null otherwise); one that no longer holds is dropped.
    Entry find(std::string const& digest, std::int64_t nowMS);
    void remember(std::string digest, std::shared_ptr<Auth const> auth, std::int64_t expiresMS, std::uint64_t epoch);

private:
    // Several locks, so that the I/O threads rarely meet on one; each map is bounded, and a
    // full one starts over (the database still has every session).
    static constexpr std::size_t kShards = 16;
    static constexpr std::size_t kPerShard = 128;
    struct Shard {
        std::mutex mu;  // guards map
        std::unordered_map<std::string, Entry> map;
    };
    Shard& shard(std::string const& digest) { return shards_[std::hash<std::string>{}(digest) % kShards]; }

    std::atomic<std::uint64_t> epoch_{0};
    std::array<Shard, kShards> shards_;
};

// The pages RememberPage kept, each under the count of committed writes its read began at; an
// entry holds while the count has not moved.
class Store::PageMemo {
public:
    std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
    void wrote() { epoch_.fetch_add(1, std::memory_order_acq_rel); }
    std::shared_ptr<std::string const> find(std::string const& key);
    void remember(std::string key, std::shared_ptr<std::string const> page, std::uint64_t epoch);

    // The key of (group, before, limit); the limit as VisitMessages reads it.
    static std::string key(std::string_view groupID, std::string_view before, std::int64_t limit);

private:
    // A node serves a few groups, each read mostly at its newest page: a few pages are enough.
    // Their bytes are bounded too, as a page of long messages runs to megabytes: such a page is
    // not kept at all.
    static constexpr std::size_t kPages = 16;
    static constexpr std::size_t kPageBytes = 256 * 1024;
    static constexpr std::size_t kBytes = 1024 * 1024;
    struct Entry {
        std::shared_ptr<std::string const> page;
        std::uint64_t epoch = 0;
    };
    std::atomic<std::uint64_t> epoch_{0};
    std::mutex mu_;  // guards pages_ and bytes_
    std::unordered_map<std::string, Entry> pages_;
    std::size_t bytes_ = 0;  // of the pages in pages_
};

template <class F>
auto Store::runForgettingAuth(F&& f) -> decltype(f()) {
    auto r = run(std::forward<F>(f));
    authMemo_->forgetAll();
    return r;
}

template <class F>
auto Store::read(F&& f) -> decltype(f(std::declval<Impl&>())) {
    if (OnStoreThread()) return f(*impl_);
    if (OnReaderThread()) return f(readerImpl());
    using R = decltype(f(std::declval<Impl&>()));
    std::promise<R> done;
    auto fut = done.get_future();
    if (!PostRead([&] {
            try {
                done.set_value(f(readerImpl()));
            } catch (...) { done.set_exception(std::current_exception()); }
        })) {
        throw std::logic_error("store is closed");
    }
    return fut.get();
}

// Whole Unix milliseconds, the fraction dropped.
std::int64_t toMS(model::Time t);
// The instant that many milliseconds after the Unix epoch, in UTC.
model::Time fromMS(std::int64_t ms);

// The number of messages a page holds for a requested limit: 1 to 100, anything else the
// default of 50.
inline std::int64_t pageLimit(std::int64_t limit) { return limit < 1 || limit > 100 ? 50 : limit; }

// True for a database failure whose extended code is a UNIQUE or PRIMARY KEY violation. Other
// constraint failures (foreign key, CHECK, NOT NULL) are not: they pass through as failures.
bool isUniqueError(Error const& e);

// One reused prepared statement; reset and unbound when the Query goes out of scope.
class Query {
public:
    Query(Store::Impl& impl, std::string_view sql);
    ~Query();
    Query(Query const&) = delete;
    Query& operator=(Query const&) = delete;

    template <class... A>
    Query& bind(A const&... args) {
        int i = 0;
        (bindOne(++i, args), ...);
        return *this;
    }

    // One step: SQLITE_ROW, SQLITE_DONE, or an error code (error() then has its text).
    int step();
    // Steps to the first row; `none` when the query found nothing, the database error otherwise.
    Result<void> one(Error none);
    // Steps to the end of a statement that returns no rows.
    Result<void> exec();
    int changes() const { return sqlite3_changes(impl_.db); }
    Error error() const;

    std::string text(int col) const;
    // The column's text as SQLite holds it: valid until the next step or reset.
    std::string_view view(int col) const;
    std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
    bool isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
    std::optional<std::int64_t> optInteger(int col) const {
        if (isNull(col)) return std::nullopt;
        return integer(col);
    }

private:
    void bindOne(int i, std::string_view v);
    void bindOne(int i, std::string const& v) { bindOne(i, std::string_view(v)); }
    void bindOne(int i, char const* v) { bindOne(i, std::string_view(v)); }
    void bindOne(int i, std::int64_t v);
    void bindOne(int i, int v) { bindOne(i, static_cast<std::int64_t>(v)); }
    void bindOne(int i, std::nullopt_t);
    void bindOne(int i, std::optional<std::int64_t> const& v) {
        if (v)
            bindOne(i, *v);
        else
            bindOne(i, std::nullopt);
    }
    void bindOne(int i, std::optional<std::string_view> const& v) {
        if (v)
            bindOne(i, *v);
        else
            bindOne(i, std::nullopt);
    }

    Store::Impl& impl_;
    sqlite3_stmt* st_ = nullptr;
    int prepareRC_ = SQLITE_OK;
    int prepareExtendedRC_ = SQLITE_OK;
    std::string prepareError_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when it goes out of scope uncommitted. Taking the write
// lock at the start means a busy wait (another process on the file) happens before any read, so
// a transaction never fails half-way on a lock upgrade.
class Tx {
public:
    explicit Tx(Store::Impl& impl) : impl_(impl) {}
    ~Tx();
    Result<void> begin();
    Result<void> commit();

private:
    Store::Impl& impl_;
    bool open_ = false;
};

// Row readers: columns from `col` onwards, in the order their record lists them.
model::Group readGroup(Query const& q, int col);  // id, title, owner_member_id, created_ms
model::Member readMember(Query const& q,
                         int col);  // id, group_id, display_name, username, avatar_url, role, created_ms

// Every row of q through read, in order; a failing step fails the whole read.
template <class T, class Read>
Result<std::vector<T>> readAll(Query& q, Read read, std::size_t expected = 0) {
    std::vector<T> out;
    out.reserve(expected);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) out.push_back(read(q));
    if (rc != SQLITE_DONE) return q.error();
    return out;
}

// The first row of q as a Group; no row gives ErrNotFound.
Result<model::Group> scanGroup(Query& q);

// A new session for the member inside the caller's transaction.
Result<model::SessionTokens> issueSession(Store::Impl& impl, std::string_view memberID, Duration accessTTL,
                                          Duration refreshTTL);

}  // namespace quilban::node::store

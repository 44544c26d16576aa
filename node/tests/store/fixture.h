#pragma once
// A real store on a real SQLite file in a fresh temporary directory, with a clock the test sets.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "node/internal/store/store.h"

namespace quilban::node::store::testing {

inline constexpr auto kAccessTTL = std::chrono::minutes(15);
inline constexpr auto kRefreshTTL = std::chrono::hours(24 * 90);

inline std::string makeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quilban-store-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

inline std::string newSecret(std::size_t bytes = 32) {
    return common::base64_encode(common::random_bytes(bytes), common::base64_url_raw());
}

inline model::DeploymentToken newToken(std::string groupID = "group-1") {
    model::DeploymentToken t;
    t.Version = 1;
    t.GroupID = std::move(groupID);
    t.Title = "Book club";
    t.Owner.DisplayName = "Ada";
    t.Secret = newSecret();
    return t;
}

// Holds one kind of store thread until released: the store thread, or every reader thread, so
// that later calls of that kind wait for their turn.
class Gate {
public:
    enum Kind { writer, readers };
    Gate(Store& s, Kind kind) {
        std::size_t const n = kind == writer ? 1 : s.ReaderCount();
        auto release = release_.get_future().share();
        for (std::size_t i = 0; i < n; ++i) {
            auto job = [this, release] {
                {
                    std::lock_guard lock(mu_);
                    ++entered_;
                }
                cv_.notify_all();
                release.wait();
            };
            EXPECT_TRUE(kind == writer ? s.Post(job) : s.PostRead(job));
        }
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_ == n; });
    }
    ~Gate() { open(); }
    void open() {
        if (!opened_) release_.set_value();
        opened_ = true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t entered_ = 0;
    std::promise<void> release_;
    bool opened_ = false;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = makeTempDir();
        dataDir_ = root_ + "/data";
        auto s = Store::Open(dataDir_);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        store_ = *s;
        // 2026-01-02T03:04:05.123456789Z: a time with a sub-millisecond part.
        nowNS_ = 1767323045123456789LL;
        store_->SetClock([this] { return model::Time(std::chrono::nanoseconds(nowNS_.load())); });
    }
    void TearDown() override {
        if (store_) store_->Close();
        store_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void setNowMS(std::int64_t ms) { nowNS_ = ms * 1000000; }
    void advance(std::chrono::nanoseconds d) { nowNS_ += d.count(); }
    std::int64_t nowMS() const { return nowNS_ / 1000000; }

    // The owner's claim of a freshly provisioned group.
    model::AuthResult provisionAndClaim(std::string groupID = "group-1") {
        auto t = newToken(std::move(groupID));
        auto p = store_->Provision(t);
        EXPECT_TRUE(p.has_value()) << p.error().message();
        auto r = store_->ClaimBootstrap(t.Secret, kAccessTTL, kRefreshTTL);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r.has_value() ? *r : model::AuthResult{};
    }

    // Reads one integer with a separate connection, as another process would.
    std::int64_t queryInt(std::string const& sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2((dataDir_ + "/node.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::int64_t v = -1;
        if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return v;
    }

    std::string root_;
    std::string dataDir_;
    std::shared_ptr<Store> store_;
    std::atomic<std::int64_t> nowNS_{0};
};

}  // namespace quilban::node::store::testing

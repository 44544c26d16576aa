#pragma once
// The node's state in one SQLite file ("node.db" in the data directory) and the uploaded blobs in
// "files" beside it.
//
// Threading: the store owns one writing SQLite connection on a dedicated thread (the store thread)
// and a small pool of read-only connections, each on a thread of its own. Every operation that
// writes runs on the store thread, one at a time, so a transaction is never interleaved with
// another write and SQLite never blocks an I/O thread. Operations that only read (Authenticate,
// the group, member, file and message reads, invite previews) run on the pool, several at once:
// in WAL mode a reader never waits for the writer, and each reader statement starts a fresh read
// transaction, so it sees every write committed before it began (a client's read after its own
// write sees that write). Statements are prepared once per connection and reused.
//
// Two ways to call it:
//  - Synchronously: every method below may be called from any thread; it runs on the store thread
//    (or a reader thread for a read) and the caller blocks until it is done (the command line and
//    tests do this). Called on the store thread, a read runs there, on the writing connection.
//  - From a coroutine: `auto op = [=](Store& s) { return s.CreateMessage(...); };` then
//    `co_await store::Call(store, op)` (the function named first: GCC's coroutines have had
//    faults with temporaries inside a co_await expression) posts the function to the store
//    thread and resumes the coroutine on its own executor with the function's result;
//    `store::CallRead` does the same on the reader pool and is meant for functions that only
//    read. If the awaiting operation is cancelled (its cancellation slot
//    fires, e.g. the request went away) before the function has started, the function never runs
//    and the co_await throws boost::system::system_error(operation_aborted). Once started, it runs
//    to the end and its result is delivered. The function must not wait for anything the I/O
//    threads do, and it must use only the Store it is given.
//    `store::Call(store, f, req.stopToken())` gives up in the same way when the std::stop_token
//    is stopped before the function's turn (the server's requests carry one).
//    store::AsyncCall(store, f, stop, token) (and AsyncCallRead) is the same for any completion
//    token; its signature is void(std::exception_ptr, std::optional<R>) (a std::monostate for a
//    function returning void).
//
// Results are Result<T> (boost::system::result<T, store::Error>); compare an error with the
// shared values of errors.h (r.error() == store::ErrNotFound). Nothing is ever deleted: removal
// and revocation set a time stamp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "node/internal/model/model.h"
#include "node/internal/store/errors.h"

struct sqlite3;

namespace quilban::node::store {

// The authenticated caller (kept by the API for the request; never written as JSON).
struct Auth {
    model::Member Member;
    model::Group Group;
    // The memory of sessions' epoch its read began under: while it is still the epoch, nothing
    // that could end this session or membership has been written since (see KnownPage).
    std::uint64_t ReadEpoch = 0;
};

// The body of a message post; the API has checked it before the store sees it.
struct CreateMessageInput {
    std::string ClientID;
    std::string Kind;
    std::string Text;
    std::string FileID;
};

using Duration = std::chrono::nanoseconds;
using Clock = std::function<model::Time()>;

class Store {
public:
    // Creates the data directory and "files" (mode 0700), opens "node.db", applies the schema and
    // makes sure the node has its id. Error texts: "create data directory: …",
    // "create files directory: …", "open sqlite: …", "apply schema: …".
    static Result<std::shared_ptr<Store>> Open(std::string const& dataDir);

    Store(Store const&) = delete;
    Store& operator=(Store const&) = delete;
    ~Store();  // Close()

    // Finishes the operations already queued, stops the store thread and closes the database.
    // Later calls fail (synchronous ones throw std::logic_error). Must not be called from the
    // store thread.
    void Close();

    std::string const& NodeID() const { return nodeID_; }
    std::string const& DataDir() const { return dataDir_; }
    std::string const& FilesDir() const { return filesDir_; }

    // Bootstrap and sessions.
    Result<bool> IsProvisioned();
    Result<void> Provision(model::DeploymentToken const& token);
    Result<model::AuthResult> ClaimBootstrap(std::string_view secret, Duration accessTTL, Duration refreshTTL);
    Result<Auth> Authenticate(std::string_view accessToken);
    // What Authenticate last answered for this token, while it still holds: nothing that could
    // change it (a removal, a refresh) has been written since, and the access has not expired.
    // nullptr when there is no such answer; Authenticate then reads the database. Any thread,
    // never waits for the store.
    std::shared_ptr<Auth const> KnownAuth(std::string_view accessToken) const;
    Result<model::AuthResult> Refresh(std::string_view refreshToken, Duration accessTTL, Duration refreshTTL);

    // Groups, members and invites.
    Result<model::Group> GroupForMember(std::string_view memberID, std::string_view groupID);
    Result<std::vector<model::Group>> GroupsForMember(std::string_view memberID);
    Result<std::vector<model::Member>> Members(std::string_view groupID);
    Result<void> RemoveMember(std::string_view groupID, std::string_view actingMemberID,
                              std::string_view targetMemberID);
    // maxUses outside 1..1000 gives ErrInvalidMaxUses before anything else.
    Result<model::Invite> CreateInvite(std::string_view groupID, std::string_view actingMemberID, std::int64_t maxUses,
                                       std::optional<model::Time> expiresAt);
    Result<void> RevokeInvite(std::string_view groupID, std::string_view actingMemberID, std::string_view inviteID);
    Result<model::InvitePreview> PreviewInvite(std::string_view code);
    // A blank display name gives ErrInvalidDisplayName before any transaction.
    Result<model::AuthResult> JoinInvite(std::string_view code, model::OwnerProfile const& profile, Duration accessTTL,
                                         Duration refreshTTL);

    // Messages and files.
    Result<model::File> CreateFile(std::string_view groupID, std::string_view uploaderID, std::string_view name,
                                   std::string_view mime, std::string_view storageName, std::int64_t size);
    struct StoredFile {
        model::File File;
        std::string StorageName;
    };
    Result<StoredFile> File(std::string_view groupID, std::string_view memberID, std::string_view fileID);
    Result<model::Message> CreateMessage(std::string_view groupID, model::Member const& sender,
                                         CreateMessageInput const& in);
    Result<model::Message> MessageByClientID(std::string_view groupID, std::string_view senderID,
                                             std::string_view clientID);
    // A page of at most `limit` messages (1..100, otherwise 50) older than the cursor message
    // ("before", empty for the newest page), oldest first. Messages are ordered by creation
    // millisecond and then by insertion order, so paging visits every message exactly once.
    Result<std::vector<model::Message>> ListMessages(std::string_view groupID, std::string_view memberID,
                                                     std::string_view before, std::int64_t limit);
    // The same page, each message handed to `row` newest first, as a view valid during the call:
    // for writing the page out without a record of each message.
    Result<void> VisitMessages(std::string_view groupID, std::string_view memberID, std::string_view before,
                               std::int64_t limit, std::function<void(model::MessageView const&)> const& row);

    // Pages of messages as the API wrote them out, kept so that members reading the same page
    // (most often a group's newest) need no read while nothing has been written. Every write the
    // store commits forgets them all before its caller hears back. A page is the same for every
    // member of its group, so only a page that has rows may be remembered: an empty one may mean
    // only that its reader was no member.
    // The epoch a page read begins under; taken before VisitMessages.
    std::uint64_t PageEpoch() const;
    // Keeps `page` for (group, before, limit) unless a write has committed since `epoch`.
    void RememberPage(std::string_view groupID, std::string_view before, std::int64_t limit, std::uint64_t epoch,
                      std::shared_ptr<std::string const> page);
    // The kept page of the caller's group, if no write has committed since it was read and the
    // caller's session still holds as it was read (nothing that could end it written since).
    // nullptr otherwise. Any thread, never waits for the store.
    std::shared_ptr<std::string const> KnownPage(Auth const& caller, std::string_view before, std::int64_t limit) const;

    // The clock behind every time stamp; tests set a fixed one. Call before the store is shared.
    void SetClock(Clock clock);

    // Queues fn for the store thread. False when the store is closed (fn is then not run).
    bool Post(std::function<void()> fn);
    // Queues fn for the reader pool (any one of its threads). False when the store is closed.
    bool PostRead(std::function<void()> fn);
    bool OnStoreThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // True on one of this store's reader threads.
    bool OnReaderThread() const;
    std::size_t ReaderCount() const { return readerThreads_.size(); }

    struct Impl;  // statements and helpers on one connection; used by its own thread only

private:
    // The jobs of one kind of thread, in arrival order; Stop lets the queued ones finish.
    class Jobs {
    public:
        bool Push(std::function<void()> fn);
        // The next job, or an empty function once stopped and drained.
        std::function<void()> Pop();
        void Stop();

    private:
        std::mutex mu_;  // guards queue_ and stopping_
        std::condition_variable cv_;
        std::deque<std::function<void()>> queue_;
        bool stopping_ = false;
    };

    // Authenticate's successes by token digest, kept so that most requests need no read.
    class AuthMemo;
    // The pages RememberPage kept and the count of committed writes.
    class PageMemo;

    Store();
    template <class F>
    auto run(F&& f) -> decltype(f());
    // run() for a write that can revoke a session or change the member or group it carries: once
    // the write is done, and before its caller hears back, no answer KnownAuth kept holds any more.
    template <class F>
    auto runForgettingAuth(F&& f) -> decltype(f());
    // Runs f(Impl&) on a connection that may only read: the caller's own when it is the store
    // thread or a reader thread, otherwise on the pool while the caller waits.
    template <class F>
    auto read(F&& f) -> decltype(f(std::declval<Impl&>()));
    Impl& readerImpl() const;  // the calling reader thread's connection
    void wrote();              // after every write run() ran, committed or not
    void loop();
    void readerLoop(Impl* impl);

    std::unique_ptr<Impl> impl_;
    std::vector<std::unique_ptr<Impl>> readers_;
    std::unique_ptr<AuthMemo> authMemo_;
    std::unique_ptr<PageMemo> pageMemo_;
    // Tells this store's entries in the I/O threads' own memories of sessions from those of a
    // store that was at the same address before.
    std::uint64_t serial_ = 0;
    std::string nodeID_;
    std::string dataDir_;
    std::string filesDir_;
    Clock clock_;

    std::mutex closeMu_;  // serialises Close
    bool closed_ = false;
    Jobs writes_;
    Jobs reads_;
    std::thread thread_;
    std::vector<std::thread> readerThreads_;
};

template <class F>
auto Store::run(F&& f) -> decltype(f()) {
    // Whatever the write did, the pages kept are forgotten before its caller hears back.
    struct Wrote {
        Store& s;
        ~Wrote() { s.wrote(); }
    };
    if (OnStoreThread()) {
        Wrote w{*this};
        return f();
    }
    using R = decltype(f());
    std::promise<R> done;
    auto fut = done.get_future();
    if (!Post([&] {
            try {
                std::optional<R> r;
                {
                    Wrote w{*this};
                    r.emplace(f());
                }
                done.set_value(std::move(*r));
            } catch (...) { done.set_exception(std::current_exception()); }
        })) {
        throw std::logic_error("store is closed");
    }
    return fut.get();
}

namespace detail {

template <class V, class Handler, class F>
void startCall(Store& store, bool reads, Handler handler, F f, std::stop_token stop) {
    namespace asio = boost::asio;
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    struct State {
        std::atomic<int> phase{0};  // 0 waiting for its turn, 1 taken by the store thread, 2 given up
        Handler handler;
        std::optional<decltype(work)> executor;
        F fn;
        std::optional<std::stop_callback<std::function<void()>>> onStop;
        State(Handler h, decltype(work) w, F f) : handler(std::move(h)), executor(std::move(w)), fn(std::move(f)) {}
        void complete(std::exception_ptr ep, std::optional<V> v) {
            asio::get_associated_cancellation_slot(handler).clear();
            onStop.reset();
            // The abandoned function may still sit in the store's queue holding this state; the
            // caller's executor must not count it as outstanding work any longer.
            auto done = std::move(*executor);
            executor.reset();
            std::move(handler)(ep, std::move(v));
        }
        // The caller stopped waiting before the store thread took the function.
        static void giveUp(std::shared_ptr<State> const& st) {
            int expected = 0;
            if (!st->phase.compare_exchange_strong(expected, 2)) return;  // running: let it finish
            asio::post(*st->executor, [st] {
                st->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                             std::nullopt);
            });
        }
    };
    auto st = std::make_shared<State>(std::move(handler), std::move(work), std::move(f));
    auto slot = asio::get_associated_cancellation_slot(st->handler);
    if (slot.is_connected()) {
        slot.assign([st](asio::cancellation_type) { State::giveUp(st); });
    }
    if (stop.stop_possible()) {
        // A weak reference: the callback is destroyed with the state, so it must not own it.
        std::weak_ptr<State> weak = st;
        st->onStop.emplace(stop, std::function<void()>([weak] {
                               if (auto s = weak.lock()) State::giveUp(s);
                           }));
    }
    auto job = [st, &store] {
        int expected = 0;
        if (!st->phase.compare_exchange_strong(expected, 1)) return;  // the caller gave up
        std::exception_ptr ep;
        std::optional<V> v;
        try {
            if constexpr (std::is_same_v<V, std::monostate>) {
                st->fn(store);
                v.emplace();
            } else {
                v.emplace(st->fn(store));
            }
        } catch (...) { ep = std::current_exception(); }
        asio::post(*st->executor, [st, ep, v = std::move(v)]() mutable { st->complete(ep, std::move(v)); });
    };
    bool const queued = reads ? store.PostRead(std::move(job)) : store.Post(std::move(job));
    if (!queued) {
        int expected = 0;
        if (st->phase.compare_exchange_strong(expected, 2)) {
            asio::post(*st->executor, [st] {
                st->complete(std::make_exception_ptr(std::logic_error("store is closed")), std::nullopt);
            });
        }
    }
}

template <class F>
using CallResult = std::invoke_result_t<F&, Store&>;
template <class F>
using CallValue = std::conditional_t<std::is_void_v<CallResult<F>>, std::monostate, CallResult<F>>;

template <bool Reads, class F, class CompletionToken>
auto asyncCall(Store& store, F f, std::stop_token stop, CompletionToken&& token) {
    using V = CallValue<F>;
    return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr, std::optional<V>)>(
        [&store](auto handler, F fn, std::stop_token st) {
            startCall<V>(store, Reads, std::move(handler), std::move(fn), std::move(st));
        },
        token, std::move(f), std::move(stop));
}

}  // namespace detail

template <class F, class CompletionToken>
auto AsyncCall(Store& store, F f, std::stop_token stop, CompletionToken&& token) {
    return detail::asyncCall<false>(store, std::move(f), std::move(stop), std::forward<CompletionToken>(token));
}

// AsyncCall on the reader pool, for a function that only reads.
template <class F, class CompletionToken>
auto AsyncCallRead(Store& store, F f, std::stop_token stop, CompletionToken&& token) {
    return detail::asyncCall<true>(store, std::move(f), std::move(stop), std::forward<CompletionToken>(token));
}

template <class F>
auto Call(Store& store, F f, std::stop_token stop = {}) -> boost::asio::awaitable<detail::CallResult<F>> {
    auto v = co_await AsyncCall(store, std::move(f), std::move(stop), boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<detail::CallResult<F>>) co_return std::move(*v);
}

template <class F>
auto CallRead(Store& store, F f, std::stop_token stop = {}) -> boost::asio::awaitable<detail::CallResult<F>> {
    auto v = co_await AsyncCallRead(store, std::move(f), std::move(stop), boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<detail::CallResult<F>>) co_return std::move(*v);
}

}  // namespace quilban::node::store

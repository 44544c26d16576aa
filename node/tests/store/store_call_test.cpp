// The coroutine bridge: functions run on the store thread, results come back on the caller's
// executor, and a caller that gives up before its turn never runs its function.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>

#include "node/tests/store/fixture.h"

namespace quilban::node::store::testing {
namespace {

namespace asio = boost::asio;

TEST_F(StoreTest, CallRunsOnStoreThreadAndResumesOnCaller) {
    auto owner = provisionAndClaim();
    asio::io_context io;
    std::thread::id ranOn, resumedOn;
    std::optional<Result<Auth>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto authenticate = [&](Store& s) {
                ranOn = std::this_thread::get_id();
                return s.Authenticate(owner.Tokens.AccessToken);
            };
            got = co_await Call(*store_, std::move(authenticate));
            resumedOn = std::this_thread::get_id();
            auto nothing = [](Store&) {};  // a function returning nothing
            co_await Call(*store_, std::move(nothing));
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Member.ID, owner.Member.ID);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// Runs one Call to completion on a fresh io_context and gives the text of what it threw.
template <class F>
std::string callError(Store& store, F fn) {
    asio::io_context io;
    std::string caught = "nothing thrown";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await Call(store, fn);
            } catch (std::exception const& e) { caught = e.what(); }
        },
        asio::detached);
    io.run();
    return caught;
}

TEST_F(StoreTest, CallPassesExceptionsThrough) {
    EXPECT_EQ(callError(*store_, [](Store&) -> int { throw std::runtime_error("boom"); }), "boom");
}

TEST_F(StoreTest, CallGivesUpBeforeItsTurn) {
    enum class How { slot, stopToken };
    // The store thread's calls and the reader pool's give up the same way.
    for (Gate::Kind lane : {Gate::writer, Gate::readers}) {
        for (How how : {How::slot, How::stopToken}) {
            Gate gate(*store_, lane);
            asio::io_context io;
            asio::cancellation_signal signal;
            std::stop_source stop;
            std::atomic<bool> ran{false};
            std::string outcome;
            auto fn = [&](Store&) {
                ran = true;
                return 1;
            };
            auto body = [&]() -> asio::awaitable<void> {
                try {
                    auto slotted = asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable);
                    if (lane == Gate::writer) {
                        if (how == How::slot)
                            co_await AsyncCall(*store_, fn, {}, slotted);
                        else
                            co_await Call(*store_, fn, stop.get_token());
                    } else {
                        if (how == How::slot)
                            co_await AsyncCallRead(*store_, fn, {}, slotted);
                        else
                            co_await CallRead(*store_, fn, stop.get_token());
                    }
                    outcome = "completed";
                } catch (boost::system::system_error const& e) {
                    outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
                }
            };
            asio::co_spawn(io, body, asio::detached);
            io.poll();  // the call is queued behind the gate
            if (how == How::slot) {
                signal.emit(asio::cancellation_type::terminal);
            } else {
                stop.request_stop();
            }
            io.run();  // completes without the held threads
            EXPECT_EQ(outcome, "aborted");
            // With every reader held, writes still go through.
            if (lane == Gate::readers) {
                EXPECT_TRUE(store_->Provision(newToken(how == How::slot ? "g-slot" : "g-stop")).has_value());
            }
            gate.open();
            // Anything queued after the abandoned call runs once the gate opens, and the abandoned
            // function has not run before it.
            EXPECT_TRUE(store_->IsProvisioned().has_value());
            EXPECT_FALSE(ran.load());
        }
    }
}

TEST_F(StoreTest, CallAfterCloseFails) {
    store_->Close();
    EXPECT_EQ(callError(*store_, [](Store&) { return 1; }), "store is closed");
    EXPECT_THROW(store_->IsProvisioned(), std::logic_error);
}

}  // namespace
}  // namespace quilban::node::store::testing

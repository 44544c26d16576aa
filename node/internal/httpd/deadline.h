#pragma once
// The time limit of the wait in progress on a connection, watched by one timer for the
// connection's whole life. Setting the deadline is a store: the timer re-arms itself when it fires
// before the deadline, stops when it fires with no deadline set (the next set starts it again),
// and is moved only when a deadline comes earlier than the one it waits for. So it runs at most
// about once per time limit however often the deadline moves; a timer reset per read or write
// would cost a timer-queue insert, a cancel and a cancelled wait to run, for each of them.
#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace quilban::node::httpd {

inline constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();

// A member of `Owner`, which is held by a std::shared_ptr (through std::enable_shared_from_this)
// by the time a deadline is first set. Used on the owner's executor only. The timer's wait does
// not keep the owner alive: an owner destroyed meanwhile is simply not called.
template <class Owner>
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // `onExpiry` runs on `ex` once for each deadline that passes while it is still set.
    Deadline(boost::asio::any_io_executor ex, Owner& owner, void (Owner::*onExpiry)())
        : timer_(std::move(ex)), owner_(owner), onExpiry_(onExpiry) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The deadline of the wait that starts now; kNoDeadline when the next wait has none. Does
    // nothing after stop().
    void set(Clock::time_point d) {
        if (stopped_) return;
        deadline_ = d;
        if (d < armedFor_) arm(d);
    }
    void clear() { deadline_ = kNoDeadline; }

    // For good: cancels the timer's wait, and no expiry runs after this.
    void stop() {
        stopped_ = true;
        deadline_ = kNoDeadline;
        timer_.cancel();
    }

    // A deadline has passed (and the owner was told) since construction.
    bool expired() const { return expired_; }

private:
    void arm(Clock::time_point d) {
        armedFor_ = d;
        // Moving the expiry ends the earlier wait, whose handler then sees it is not the current one.
        timer_.expires_at(d);
        timer_.async_wait([this, w = owner_.weak_from_this(), gen = ++gen_](const boost::system::error_code&) {
            // The owner holds this object: while it lives, so does this.
            if (auto keep = w.lock()) onTimer(gen);
        });
    }

    void onTimer(std::uint64_t gen) {
        if (gen != gen_) return;
        armedFor_ = kNoDeadline;
        if (deadline_ == kNoDeadline) return;
        if (Clock::now() < deadline_) {
            arm(deadline_);
            return;
        }
        deadline_ = kNoDeadline;
        expired_ = true;
        (owner_.*onExpiry_)();
    }

    boost::asio::steady_timer timer_;
    Owner& owner_;
    void (Owner::*onExpiry_)();
    Clock::time_point deadline_ = kNoDeadline;
    Clock::time_point armedFor_ = kNoDeadline;  // the expiry of the timer's wait; kNoDeadline with none
    std::uint64_t gen_ = 0;                     // of the timer's current wait
    bool stopped_ = false;
    bool expired_ = false;
};

}  // namespace quilban::node::httpd

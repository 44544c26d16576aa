// The connection deadline on a real io_context with short real timers: when it expires, that it
// follows a deadline moved either way, and that nothing of it is left waiting once it is cleared,
// stopped or its owner is gone (the io_context's run() returns by itself).
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "node/internal/httpd/deadline.h"

namespace quilban::node::httpd {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Watched : std::enable_shared_from_this<Watched> {
    Watched(asio::any_io_executor ex, std::vector<Clock::time_point>& fired)
        : expiries(fired), deadline(std::move(ex), *this, &Watched::passed) {}
    void passed() { expiries.push_back(Clock::now()); }

    std::vector<Clock::time_point>& expiries;  // outlives the owner
    Deadline<Watched> deadline;
};

TEST(Deadline, ExpiresOnceAtTheLatestDeadlineAndLeavesNothingWaiting) {
    enum class Op { set, clear, stop, drop };
    struct Step {
        int atMS;  // after the start
        Op op;
        int deadlineMS = 0;  // for set: after the start
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> wantMS;  // the deadline each expiry is for, in order; none: no expiry
        int doneBeforeMS;         // run() has returned by then: nothing was left waiting
    };
    const Case cases[] = {
        {"expires at its deadline", {{0, Op::set, 40}}, {40}, 1500},
        {"moved later before expiry", {{0, Op::set, 40}, {20, Op::set, 100}, {30, Op::set, 150}}, {150}, 1500},
        {"moved earlier", {{0, Op::set, 5000}, {10, Op::set, 40}}, {40}, 2500},
        {"cleared", {{0, Op::set, 40}, {10, Op::clear}}, {}, 1500},
        {"cleared, then set again while the timer waits",
         {{0, Op::set, 60}, {10, Op::clear}, {20, Op::set, 120}},
         {120},
         1500},
        {"set again after it expired", {{0, Op::set, 30}, {100, Op::set, 150}}, {30, 150}, 1500},
        {"a past deadline expires at once", {{20, Op::set, 0}}, {0}, 1500},
        {"stopped", {{0, Op::set, 5000}, {10, Op::stop}, {20, Op::set, 40}}, {}, 2500},
        {"owner released while waiting", {{0, Op::set, 5000}, {10, Op::drop}}, {}, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::vector<Clock::time_point> fired;
        auto owner = std::make_shared<Watched>(io.get_executor(), fired);
        const auto start = Clock::now();
        std::vector<std::unique_ptr<asio::steady_timer>> steps;
        for (const Step& s : c.steps) {
            auto& t = steps.emplace_back(std::make_unique<asio::steady_timer>(io, start + milliseconds(s.atMS)));
            t->async_wait([&owner, s, start](const boost::system::error_code&) {
                if (!owner) return;
                switch (s.op) {
                case Op::set: owner->deadline.set(start + milliseconds(s.deadlineMS)); break;
                case Op::clear: owner->deadline.clear(); break;
                case Op::stop: owner->deadline.stop(); break;
                case Op::drop: owner.reset(); break;
                }
            });
        }
        // Bounded: a timer left waiting shows as run() still busy at the limit.
        io.run_for(milliseconds(c.doneBeforeMS));
        EXPECT_TRUE(io.stopped()) << "still waiting after " << c.doneBeforeMS << " ms";
        ASSERT_EQ(fired.size(), c.wantMS.size());
        for (std::size_t i = 0; i < fired.size(); ++i) {
            EXPECT_GE(fired[i], start + milliseconds(c.wantMS[i])) << "expiry " << i << " came early";
        }
        if (owner) { EXPECT_EQ(owner->deadline.expired(), !c.wantMS.empty()); }
    }
}

}  // namespace
}  // namespace quilban::node::httpd

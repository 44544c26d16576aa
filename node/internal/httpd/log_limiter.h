#pragma once
// A log line that anyone on the network can cause (a failed TLS handshake) must not let them grow
// the journal: LogLimiter lets one such line through per interval and counts the rest. When an
// interval ends with lines held back, one line says how many:
//     "http: 4821 more TLS handshake errors in the last 60s"
// and that line opens the next interval, so a steady stream of failures writes one line per
// interval and a lone failure is still logged at once, in full.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quilban::node::httpd::detail {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // `what` names the lines in the count ("TLS handshake errors"); `log` writes one line.
    // The count's timer runs on `ex`, which must be a strand or a one-thread context.
    LogLimiter(boost::asio::any_io_executor ex, std::chrono::milliseconds interval, std::string what,
               std::function<void(std::string_view)> log);

    // From any thread: writes `line` now, or counts it when a line went out less than an interval
    // ago.
    void line(std::string_view text);

    // Writes the count held back so far, if any, without waiting for the interval to end (at the
    // stop, once the event loops have ended).
    void flush();

private:
    void onTimer();
    void writeCount(std::uint64_t held, Clock::duration over);

    boost::asio::any_io_executor ex_;
    boost::asio::steady_timer timer_;  // used on ex_ only
    const std::chrono::milliseconds interval_;
    const std::string what_;
    const std::function<void(std::string_view)> log_;

    std::mutex mu_;  // guards lastLine_, quietUntil_, held_, timerArmed_
    Clock::time_point lastLine_{};
    Clock::time_point quietUntil_{};  // no line goes out before this
    std::uint64_t held_ = 0;
    bool timerArmed_ = false;
};

}  // namespace quilban::node::httpd::detail

#include "node/internal/httpd/log_limiter.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace quilban::node::httpd::detail {

LogLimiter::LogLimiter(boost::asio::any_io_executor ex, std::chrono::milliseconds interval, std::string what,
                       std::function<void(std::string_view)> log)
    : ex_(ex), timer_(ex), interval_(interval), what_(std::move(what)), log_(std::move(log)) {}

void LogLimiter::line(std::string_view text) {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    if (!timerArmed_ && now >= quietUntil_) {
        lastLine_ = now;
        quietUntil_ = now + interval_;
        lock.unlock();
        log_(text);
        return;
    }
    ++held_;
    if (timerArmed_) return;
    timerArmed_ = true;
    const auto at = quietUntil_;
    lock.unlock();
    boost::asio::post(ex_, [this, at] {
        timer_.expires_at(at);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) onTimer();
        });
    });
}

void LogLimiter::onTimer() {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    const std::uint64_t held = held_;
    const auto over = now - lastLine_;
    held_ = 0;
    timerArmed_ = false;
    lastLine_ = now;
    quietUntil_ = now + interval_;
    lock.unlock();
    if (held > 0) writeCount(held, over);
}

void LogLimiter::flush() {
    std::unique_lock lock(mu_);
    const std::uint64_t held = held_;
    const auto over = Clock::now() - lastLine_;
    held_ = 0;
    lock.unlock();
    if (held > 0) writeCount(held, over);
}

void LogLimiter::writeCount(std::uint64_t held, Clock::duration over) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(over).count();
    long long seconds = std::max<long long>(1, (ms + 500) / 1000);
    log_("http: " + std::to_string(held) + " more " + what_ + " in the last " + std::to_string(seconds) + "s");
}

}  // namespace quilban::node::httpd::detail

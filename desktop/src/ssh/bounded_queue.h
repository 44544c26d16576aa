#pragma once
// A closable queue with an optional capacity: push waits while it is full, pop waits while it is
// empty. Closing wakes everyone: later pushes are dropped, pops drain what is left and then give
// nothing. It carries work and messages between a connection's protocol thread and its callers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quilban::desktop::ssh {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue was closed (the item is dropped).
    bool push(T item) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }

    // Nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return take_locked();
    }

    // Like pop, but gives up after d; `timed_out` tells the two empty answers apart.
    std::optional<T> pop_for(std::chrono::milliseconds d, bool& timed_out) {
        std::unique_lock lock(mu_);
        timed_out = !not_empty_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
        return take_locked();
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

private:
    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }

    std::size_t const capacity_;
    std::mutex mu_;  // mu_ guards items_ and closed_
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace quilban::desktop::ssh

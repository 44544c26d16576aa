#include "node/internal/httpd/limits.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quilban::node::httpd::detail {

namespace asio = boost::asio;

DescriptorLimits DescriptorLimits::forOpenFiles(std::uint64_t openFiles) {
    const std::size_t files = static_cast<std::size_t>(std::min<std::uint64_t>(openFiles, SIZE_MAX / 2));
    const std::size_t reserve = std::clamp<std::size_t>(files / 8, 64, 1024);
    DescriptorLimits l;
    l.total = files > 2 * reserve ? files - reserve : files / 2;
    l.perAddress = std::min(l.total, std::max<std::size_t>(256, l.total / 4));
    return l;
}

AddressKey addressKey(const asio::ip::address& a) {
    asio::ip::address_v6 v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
    return v6.to_bytes();
}

std::size_t AddressBudget::KeyHash::operator()(const AddressKey& k) const noexcept {
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&hi, k.data(), 8);
    std::memcpy(&lo, k.data() + 8, 8);
    return std::hash<std::uint64_t>()(lo ^ (hi * 0x9e3779b97f4a7c15ULL));
}

bool AddressBudget::take(const AddressKey& a) {
    std::lock_guard lock(mu_);
    if (total_ >= limits_.total) return false;
    std::size_t& n = held_[a];
    if (n >= limits_.perAddress) return false;
    ++n;
    ++total_;
    return true;
}

void AddressBudget::giveBack(const AddressKey& a) {
    std::lock_guard lock(mu_);
    auto it = held_.find(a);
    if (it == held_.end()) return;
    --total_;
    if (--it->second == 0) held_.erase(it);
}

std::size_t AddressBudget::held() const {
    std::lock_guard lock(mu_);
    return total_;
}

Seat::Seat(std::shared_ptr<AddressBudget> budget, const AddressKey& key) : key_(key) {
    if (budget && budget->take(key)) budget_ = std::move(budget);
}

struct ConnectionFiles::Permit {
    Seat seat;
    std::shared_ptr<ConnectionFiles> owner;
    ~Permit() {
        seat = Seat();
        owner->giveBack();
    }
};

ConnectionFiles::ConnectionFiles(std::shared_ptr<AddressBudget> budget, const AddressKey& key, std::size_t slots,
                                 asio::any_io_executor executor)
    : budget_(std::move(budget)), key_(key), slots_(slots), executor_(executor), freed_(executor) {}

asio::awaitable<FilePermit> ConnectionFiles::acquire(std::stop_token stop, bool queue) {
    auto self = shared_from_this();
    // A stop ends the wait: the timer is touched only on the connection's executor.
    std::stop_callback onStop(stop, [self] { asio::post(self->executor_, [self] { self->freed_.cancel(); }); });
    while (queue && inUse_ >= slots_) {
        if (stop.stop_requested()) co_return nullptr;
        freed_.expires_at(asio::steady_timer::time_point::max());
        co_await freed_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stop.stop_requested()) co_return nullptr;
    Seat seat(budget_, key_);
    if (!seat) co_return nullptr;
    ++inUse_;
    auto permit = std::make_shared<Permit>();
    permit->seat = std::move(seat);
    permit->owner = std::move(self);
    co_return permit;
}

void ConnectionFiles::giveBack() {
    --inUse_;
    freed_.cancel();
}

}  // namespace quilban::node::httpd::detail

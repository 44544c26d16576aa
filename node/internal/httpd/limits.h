// How many descriptors the server lets its clients hold: their sockets and the files their
// requests have open, counted per client address and in all, so that neither one address nor a
// crowd of connections can take the descriptors the node needs to go on answering everybody else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "node/internal/httpd/http.h"

namespace quilban::node::httpd::detail {

struct DescriptorLimits {
    std::size_t total = 0;       // sockets and open files of all clients together
    std::size_t perAddress = 0;  // of which the clients of one address may hold

    // Sized from the process's open-file limit. A reserve is kept back for the node's own
    // descriptors (the database, the event loops, the listening sockets, and the accept that
    // finds the server full); one address may hold a quarter of the rest, but never less than 256
    // unless the rest is smaller: a family or an office behind one address must fit.
    static DescriptorLimits forOpenFiles(std::uint64_t openFiles);
};

// A client address as the budget counts it: IPv4 and IPv4-mapped IPv6 are the same client.
using AddressKey = std::array<unsigned char, 16>;
AddressKey addressKey(const boost::asio::ip::address& a);

class AddressBudget {
public:
    explicit AddressBudget(DescriptorLimits limits) : limits_(limits) {}
    AddressBudget(const AddressBudget&) = delete;
    AddressBudget& operator=(const AddressBudget&) = delete;

    // One more descriptor for the address; false, and nothing taken, when the address or the
    // server is at its limit.
    bool take(const AddressKey& a);
    void giveBack(const AddressKey& a);

    const DescriptorLimits& limits() const { return limits_; }
    std::size_t held() const;

private:
    struct KeyHash {
        std::size_t operator()(const AddressKey& k) const noexcept;
    };
    const DescriptorLimits limits_;
    mutable std::mutex mu_;  // mu_ guards held_ and total_
    std::unordered_map<AddressKey, std::size_t, KeyHash> held_;
    std::size_t total_ = 0;
};

// One descriptor taken from an AddressBudget, given back when the Seat goes.
class Seat {
public:
    Seat() = default;
    // Takes one for `key`; the Seat is empty when there was no room.
    Seat(std::shared_ptr<AddressBudget> budget, const AddressKey& key);
    ~Seat() { release(); }
    Seat(Seat&& o) noexcept : budget_(std::move(o.budget_)), key_(o.key_) {}
    Seat& operator=(Seat&& o) noexcept {
        if (this != &o) {
            release();
            budget_ = std::move(o.budget_);
            key_ = o.key_;
        }
        return *this;
    }
    explicit operator bool() const { return budget_ != nullptr; }

private:
    void release() {
        if (budget_) budget_->giveBack(key_);
        budget_.reset();
    }
    std::shared_ptr<AddressBudget> budget_;
    AddressKey key_{};
};

// The open files of one connection: a request that queues waits while `slots` are held (for one
// to be given back, holding no descriptor meanwhile); every file is also a seat of the
// connection's address. Used on the connection's executor only.
class ConnectionFiles : public FileSlots, public std::enable_shared_from_this<ConnectionFiles> {
public:
    ConnectionFiles(std::shared_ptr<AddressBudget> budget, const AddressKey& key, std::size_t slots,
                    boost::asio::any_io_executor executor);

    boost::asio::awaitable<FilePermit> acquire(std::stop_token stop, bool queue) override;

private:
    struct Permit;
    void giveBack();

    std::shared_ptr<AddressBudget> budget_;
    const AddressKey key_;
    const std::size_t slots_;
    std::size_t inUse_ = 0;
    boost::asio::any_io_executor executor_;
    boost::asio::steady_timer freed_;  // its waits end when a slot is given back
};

}  // namespace quilban::node::httpd::detail

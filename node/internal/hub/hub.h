#pragma once
// The real-time hub: every open WebSocket of the node, and the fan-out of one group's events to
// that group's sockets. Events live only as long as they are queued: nothing is stored, numbered
// or replayed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "node/internal/model/model.h"

namespace quilban::node::hub {

// One encoded event, shared by every socket of the group it goes to.
using Frame = std::shared_ptr<const std::string>;

// One open socket as the hub sees it: whose it is, its queue of unsent frames, and how to end it.
// The socket code derives from it; the hub never touches the connection itself.
class wsClient : public std::enable_shared_from_this<wsClient> {
public:
    static constexpr std::size_t kQueueFrames = 64;

    wsClient(std::string groupID, std::string memberID);
    virtual ~wsClient() = default;
    wsClient(const wsClient&) = delete;
    wsClient& operator=(const wsClient&) = delete;

    const std::string& groupID() const { return groupID_; }
    const std::string& memberID() const { return memberID_; }

    // Queues the frame without waiting. False when the queue is full (or already closed); the
    // frame is then not queued.
    bool offer(Frame frame);

    // After this, offer() refuses and takeAll() moves nothing more.
    void closeQueue();

    // Set before the queue closes when the hub let a newer socket of the same member in: the
    // writer then ends with a close frame that says why, where other ends send none.
    bool superseded() const { return superseded_.load(std::memory_order_acquire); }

    // The executor on which this socket's work runs; the hub starts tasks for it there.
    virtual boost::asio::any_io_executor executor() const = 0;

    // Closes the network connection without a close frame. Callable from any thread, any number
    // of times; it does not wait for the close to happen.
    virtual void closeConnection() = 0;

protected:
    // The writer's side of the queue: moves every queued frame, in order, into `batch` (empty
    // before), so that one write can send them all. Until batchWritten(), all but one of them
    // still take room in the queue: a client that falls behind is then dropped at the same
    // frame as if its writer took one frame at a time. Finding nothing, the writer counts as
    // waiting, and the next offer wakes it. False once the queue is closed (nothing is moved:
    // frames left in an unregistered client's queue are dropped).
    bool takeAll(std::vector<Frame>& batch);
    void batchWritten();

    // Tells the writer that it has something to do (a frame for a waiting writer, or the queue
    // closed). Called from any thread, never under the queue's own lock.
    virtual void wakeWriter() = 0;

private:
    friend class Hub;

    enum class Queued { no, yes, wakeWriter };
    // offer() without the wake: the hub wakes every waiting writer of one event loop with one
    // task on that loop, not one cross-thread post per socket.
    Queued queue(Frame frame);

    const std::string groupID_;
    const std::string memberID_;
    std::atomic<bool> superseded_{false};
    // Guarded by the hub's mu_: the registration order, and the client's place among its
    // group's sockets while it is registered.
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    std::uint64_t registered_ = 0;
    std::size_t slot_ = kNoSlot;
    // The event loop this socket runs on, and an executor of that loop that is no strand (a
    // strand held by one socket must not hold up its neighbours' wakes). Set by Register.
    const boost::asio::execution_context* loop_ = nullptr;
    boost::asio::any_io_executor loopExecutor_;

    std::mutex queueMu_;  // queueMu_ guards the members below
    std::vector<Frame> queue_;
    std::size_t batchFrames_ = 0;  // taken by the writer and not yet written
    bool writerWaiting_ = false;
    bool queueClosed_ = false;
};

// One per process. Safe to use from any thread.
class Hub {
public:
    // A member's sockets at once. A member's devices and tabs need a few; the cap keeps one
    // member, or whoever holds a member's token, from taking the node's descriptors.
    static constexpr std::size_t kSocketsPerMember = 16;

    Hub() = default;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Adds the client. A member who already has kSocketsPerMember sockets loses the oldest of
    // them (marked superseded, its queue closed and its connection closing): the oldest is the
    // likeliest to be one a client left behind when it reconnected, and the newest is the one
    // in use.
    void Register(std::shared_ptr<wsClient> client);

    // Removes the client and closes its queue if it was registered; always closes its network
    // connection. Calling it again for the same client is harmless.
    void Unregister(const std::shared_ptr<wsClient>& client);

    // Encodes the event once and offers the same bytes to every client of its group without
    // waiting on any of them. A client whose queue is full is unregistered in a task of its own;
    // the others are not affected.
    void Broadcast(const model::Event& event);

    // Unregisters every client of that member in that group before it returns: their queues are
    // closed and their connections are being closed, so nothing broadcast afterwards reaches them.
    void DisconnectMember(const std::string& groupID, const std::string& memberID);

    std::size_t Count() const;

    // Only removes the client from the set: no queue or connection is touched. For a socket whose
    // executor is being torn down (the server's io_context going away with sockets still open),
    // where nothing may be posted to it any more.
    void Forget(const std::shared_ptr<wsClient>& client);

private:
    // One group's sockets, so that an event or a member's removal looks at that group only.
    struct groupSockets {
        std::vector<std::shared_ptr<wsClient>> clients;          // in no order; each knows its slot
        std::unordered_map<std::string, std::size_t> perMember;  // sockets per member
    };

    // The client's group while the client is registered there, or null.
    groupSockets* groupOfLocked(const wsClient& client);
    // Takes the client out of its group (the group's last socket moves into its slot) and
    // returns it; drops the group once it has no socket left.
    std::shared_ptr<wsClient> removeLocked(groupSockets& group, const wsClient& client);

    mutable std::shared_mutex mu_;  // mu_ guards groups_, count_ and registered_
    std::unordered_map<std::string, groupSockets> groups_;
    std::size_t count_ = 0;
    std::uint64_t registered_ = 0;
};

// Builds an event (a fresh id, the current time) and broadcasts it to the group's sockets. The
// payload is an encoded JSON value ("" is sent as null). An event whose id cannot be made is
// dropped silently: callers answer their request the same either way.
void Emit(Hub& hub, std::string_view nodeID, std::string_view groupID, std::string_view type, std::string payload);

}  // namespace quilban::node::hub

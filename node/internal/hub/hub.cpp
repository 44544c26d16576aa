#include "node/internal/hub/hub.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "node/internal/id/id.h"

namespace quilban::node::hub {

wsClient::wsClient(std::string groupID, std::string memberID)
    : groupID_(std::move(groupID)), memberID_(std::move(memberID)) {}

bool wsClient::offer(Frame frame) {
    const Queued queued = queue(std::move(frame));
    if (queued == Queued::wakeWriter) wakeWriter();
    return queued != Queued::no;
}

wsClient::Queued wsClient::queue(Frame frame) {
    std::lock_guard lock(queueMu_);
    const std::size_t stillWaiting = batchFrames_ > 0 ? batchFrames_ - 1 : 0;
    if (queueClosed_ || queue_.size() + stillWaiting >= kQueueFrames) return Queued::no;
    queue_.push_back(std::move(frame));
    // A writer that is busy takes the rest before it waits again; only a waiting one needs
    // waking, and once.
    return std::exchange(writerWaiting_, false) ? Queued::wakeWriter : Queued::yes;
}

void wsClient::closeQueue() {
    {
        std::lock_guard lock(queueMu_);
        if (queueClosed_) return;
        queueClosed_ = true;
    }
    wakeWriter();
}

bool wsClient::takeAll(std::vector<Frame>& batch) {
    std::lock_guard lock(queueMu_);
    if (queueClosed_) return false;
    batch.swap(queue_);  // the two vectors trade their storage back and forth: no allocation
    batchFrames_ = batch.size();
    writerWaiting_ = batch.empty();
    return true;
}

void wsClient::batchWritten() {
    std::lock_guard lock(queueMu_);
    batchFrames_ = 0;
}

Hub::groupSockets* Hub::groupOfLocked(const wsClient& client) {
    if (client.slot_ == wsClient::kNoSlot) return nullptr;
    auto it = groups_.find(client.groupID());
    if (it == groups_.end()) return nullptr;
    auto& clients = it->second.clients;
    if (client.slot_ >= clients.size() || clients[client.slot_].get() != &client) return nullptr;
    return &it->second;
}

std::shared_ptr<wsClient> Hub::removeLocked(groupSockets& group, const wsClient& client) {
    const std::size_t slot = client.slot_;
    std::shared_ptr<wsClient> removed = std::move(group.clients[slot]);
    if (slot + 1 < group.clients.size()) {
        group.clients[slot] = std::move(group.clients.back());
        group.clients[slot]->slot_ = slot;
    }
    group.clients.pop_back();
    removed->slot_ = wsClient::kNoSlot;
    --count_;
    auto member = group.perMember.find(removed->memberID());
    if (member != group.perMember.end() && --member->second == 0) group.perMember.erase(member);
    if (group.clients.empty()) groups_.erase(removed->groupID());
    return removed;
}

void Hub::Register(std::shared_ptr<wsClient> client) {
    std::unique_lock lock(mu_);
    if (groupOfLocked(*client)) return;
    groupSockets& group = groups_[client->groupID()];
    if (group.perMember[client->memberID()] >= kSocketsPerMember) {
        const wsClient* oldest = nullptr;
        for (const auto& c : group.clients) {
            if (c->memberID() == client->memberID() && (!oldest || c->registered_ < oldest->registered_)) {
                oldest = c.get();
            }
        }
        if (oldest) {
            // The member's other sockets keep the group, and `group` with it, in place.
            auto superseded = removeLocked(group, *oldest);
            superseded->superseded_.store(true, std::memory_order_release);
            superseded->closeQueue();
            // The superseded socket's writer sends its close frame and ends the connection itself.
        }
    }
    client->registered_ = ++registered_;
    client->loopExecutor_ = client->executor();
    client->loop_ = &boost::asio::query(client->loopExecutor_, boost::asio::execution::context);
    using strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    if (const auto* s = client->loopExecutor_.target<strand>()) client->loopExecutor_ = s->get_inner_executor();
    client->slot_ = group.clients.size();
    ++group.perMember[client->memberID()];
    group.clients.push_back(std::move(client));
    ++count_;
}

void Hub::Unregister(const std::shared_ptr<wsClient>& client) {
    {
        std::unique_lock lock(mu_);
        // The queue is closed only once its client has left its group, so no broadcast can
        // still be offering to it.
        if (auto* group = groupOfLocked(*client)) removeLocked(*group, *client)->closeQueue();
    }
    client->closeConnection();
}

void Hub::Broadcast(const model::Event& event) {
    Frame frame;
    try {
        frame = std::make_shared<const std::string>(model::ToJSON(event));
    } catch (const std::exception&) {
        return;  // nothing is sent and nobody is told: events are best effort
    }
    // Waking a socket's writer from this thread costs a post to its loop and, most often, that
    // loop's wake-up; one task per loop then wakes all its writers from inside it, which is
    // cheap. The frames themselves are queued here, so every socket gets events in the order
    // they were broadcast.
    struct LoopWakes {
        const boost::asio::execution_context* loop;
        boost::asio::any_io_executor executor;
        std::vector<std::shared_ptr<wsClient>> writers;
    };
    std::vector<LoopWakes> wakes;
    std::vector<std::shared_ptr<wsClient>> full;
    {
        std::shared_lock lock(mu_);
        auto group = groups_.find(event.GroupID);
        if (group == groups_.end()) return;
        for (const auto& client : group->second.clients) {
            switch (client->queue(frame)) {
            case wsClient::Queued::yes: break;
            case wsClient::Queued::wakeWriter: {
                auto it = wakes.begin();
                while (it != wakes.end() && it->loop != client->loop_) ++it;
                if (it == wakes.end()) it = wakes.insert(it, LoopWakes{client->loop_, client->loopExecutor_, {}});
                it->writers.push_back(client);
                break;
            }
            case wsClient::Queued::no: full.push_back(client); break;
            }
        }
    }
    for (auto& loop : wakes) {
        boost::asio::post(loop.executor, [writers = std::move(loop.writers)] {
            for (const auto& writer : writers) writer->wakeWriter();
        });
    }
    // A slow client must not hold up the broadcast, so it is dropped from a task of its own.
    for (auto& client : full) boost::asio::post(client->executor(), [this, client] { Unregister(client); });
}

void Hub::DisconnectMember(const std::string& groupID, const std::string& memberID) {
    std::vector<std::shared_ptr<wsClient>> matched;
    {
        std::shared_lock lock(mu_);
        auto group = groups_.find(groupID);
        if (group == groups_.end()) return;
        for (const auto& client : group->second.clients) {
            if (client->memberID() == memberID) matched.push_back(client);
        }
    }
    for (const auto& client : matched) Unregister(client);
}

void Hub::Forget(const std::shared_ptr<wsClient>& client) {
    std::unique_lock lock(mu_);
    if (auto* group = groupOfLocked(*client)) removeLocked(*group, *client);
}

void Emit(Hub& hub, std::string_view nodeID, std::string_view groupID, std::string_view type, std::string payload) {
    auto eventID = id::New();
    if (!eventID) return;
    model::Event event;
    event.ID = std::move(*eventID);
    event.Type = type;
    event.NodeID = nodeID;
    event.GroupID = groupID;
    event.Payload = std::move(payload);
    event.CreatedAt = model::TimeNow();
    hub.Broadcast(event);
}

std::size_t Hub::Count() const {
    std::shared_lock lock(mu_);
    return count_;
}

}  // namespace quilban::node::hub

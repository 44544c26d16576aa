#include "node/internal/server/hub.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "node/internal/id/id.h"

namespace quilban::node::server {

wsClient::wsClient(std::string groupID, std::string memberID)
    : groupID_(std::move(groupID)), memberID_(std::move(memberID)) {}

bool wsClient::offer(Frame frame) {
    bool wake;
    {
        std::lock_guard lock(queueMu_);
        const std::size_t stillWaiting = batchFrames_ > 0 ? batchFrames_ - 1 : 0;
        if (queueClosed_ || queue_.size() + stillWaiting >= kQueueFrames) return false;
        queue_.push_back(std::move(frame));
        // A writer that is busy takes the rest before it waits again; only a waiting one needs
        // waking, and once.
        wake = std::exchange(writerWaiting_, false);
    }
    if (wake) wakeWriter();
    return true;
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

void Hub::Register(std::shared_ptr<wsClient> client) {
    std::unique_lock lock(mu_);
    clients_.insert(std::move(client));
}

void Hub::Unregister(const std::shared_ptr<wsClient>& client) {
    {
        std::unique_lock lock(mu_);
        // The queue is closed only once its client has left the set, so no broadcast can still
        // be offering to it.
        if (clients_.erase(client) > 0) client->closeQueue();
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
    std::shared_lock lock(mu_);
    for (const auto& client : clients_) {
        if (client->groupID() != event.GroupID) continue;
        if (client->offer(frame)) continue;
        // Unregistering needs the write lock, which this reader holds; and a slow client must
        // not hold up the broadcast, so it is dropped from a task of its own.
        boost::asio::post(client->executor(), [this, client] { Unregister(client); });
    }
}

void Hub::DisconnectMember(const std::string& groupID, const std::string& memberID) {
    std::vector<std::shared_ptr<wsClient>> matched;
    {
        std::shared_lock lock(mu_);
        for (const auto& client : clients_) {
            if (client->groupID() == groupID && client->memberID() == memberID) matched.push_back(client);
        }
    }
    for (const auto& client : matched) Unregister(client);
}

void Hub::Forget(const std::shared_ptr<wsClient>& client) {
    std::unique_lock lock(mu_);
    clients_.erase(client);
}

void Emit(Hub& hub, std::string_view nodeID, std::string_view groupID, std::string_view type,
          std::string payload) {
    auto eventID = id::New();
    if (!eventID) return;
    model::Event event;
    event.ID = std::move(*eventID);
    event.Type = type;
    event.NodeID = nodeID;
    event.GroupID = groupID;
    event.Payload = std::move(payload);
    event.CreatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    hub.Broadcast(event);
}

std::size_t Hub::Count() const {
    std::shared_lock lock(mu_);
    return clients_.size();
}

}  // namespace quilban::node::server

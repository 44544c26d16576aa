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

std::string Hub::memberKey(const wsClient& client) {
    std::string key = client.groupID();
    key.push_back('\0');
    key += client.memberID();
    return key;
}

bool Hub::eraseLocked(const std::shared_ptr<wsClient>& client) {
    if (clients_.erase(client) == 0) return false;
    auto it = perMember_.find(memberKey(*client));
    if (it != perMember_.end() && --it->second == 0) perMember_.erase(it);
    return true;
}

void Hub::Register(std::shared_ptr<wsClient> client) {
    std::shared_ptr<wsClient> oldest;
    {
        std::unique_lock lock(mu_);
        if (clients_.count(client) > 0) return;
        std::size_t& count = perMember_[memberKey(*client)];
        if (count >= kSocketsPerMember) {
            for (const auto& c : clients_) {
                if (c->groupID() == client->groupID() && c->memberID() == client->memberID() &&
                    (!oldest || c->registered_ < oldest->registered_)) {
                    oldest = c;
                }
            }
        }
        if (oldest) {
            oldest->superseded_.store(true, std::memory_order_release);
            clients_.erase(oldest);
            --count;
            oldest->closeQueue();
        }
        client->registered_ = ++registered_;
        client->loopExecutor_ = client->executor();
        client->loop_ = &boost::asio::query(client->loopExecutor_, boost::asio::execution::context);
        using strand = boost::asio::strand<boost::asio::io_context::executor_type>;
        if (const auto* s = client->loopExecutor_.target<strand>()) client->loopExecutor_ = s->get_inner_executor();
        clients_.insert(std::move(client));
        ++count;
    }
    // The superseded socket's writer sends its close frame and ends the connection itself.
}

void Hub::Unregister(const std::shared_ptr<wsClient>& client) {
    {
        std::unique_lock lock(mu_);
        // The queue is closed only once its client has left the set, so no broadcast can still
        // be offering to it.
        if (eraseLocked(client)) client->closeQueue();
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
        for (const auto& client : clients_) {
            if (client->groupID() != event.GroupID) continue;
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
        for (const auto& client : clients_) {
            if (client->groupID() == groupID && client->memberID() == memberID) matched.push_back(client);
        }
    }
    for (const auto& client : matched) Unregister(client);
}

void Hub::Forget(const std::shared_ptr<wsClient>& client) {
    std::unique_lock lock(mu_);
    eraseLocked(client);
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
    return clients_.size();
}

}  // namespace quilban::node::hub

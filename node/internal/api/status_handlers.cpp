// The node's public status: health and node info.
#include "node/internal/model/json_writer.h"
#include "node/internal/api/api.h"
#include "node/internal/api/handlers.h"
#include "node/internal/hub/hub.h"
#include "node/internal/api/respond.h"

namespace quilban::node::api {

using boost::asio::awaitable;

awaitable<Response> API::health(Request&) {
    model::JSONWriter w;
    w.BeginObject()
        .Key("connections")
        .Int(static_cast<std::int64_t>(hub_.Count()))
        .Field("node_id", store_.NodeID())
        .Key("ok")
        .Bool(true)
        .Field("version", config::kVersion)
        .EndObject();
    co_return writeJSON(200, w.Take());
}

awaitable<Response> API::nodeInfo(Request& req) {
    auto op = [](store::Store& s) { return s.IsProvisioned(); };
    std::stop_token stop = req.stopToken();
    auto provisioned = co_await store::CallRead(store_, std::move(op), std::move(stop));
    if (!provisioned) co_return writeError(provisioned.error(), "IsProvisioned");
    model::NodeInfo info{store_.NodeID(), config::kVersion, *provisioned, model::TimeNow()};
    co_return record(200, info);
}

}  // namespace quilban::node::api

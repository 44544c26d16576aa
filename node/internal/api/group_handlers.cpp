// Groups, their members and invites. Every route here under one group's path runs behind
// API::groupScoped, except "GET /v1/groups/{groupID}", which answers 404 for another group.
#include <chrono>

#include "node/internal/model/json_writer.h"
#include "node/internal/api/api.h"
#include "node/internal/api/handlers.h"
#include "node/internal/hub/hub.h"
#include "node/internal/api/respond.h"

namespace quilban::node::api {

using boost::asio::awaitable;

namespace {

constexpr std::int64_t kMaxInviteExpirySeconds = 31536000;  // 365 days

std::string idPayload(std::string_view id) {
    model::JSONWriter w;
    w.BeginObject().Field("id", id).EndObject();
    return w.Take();
}

}  // namespace

awaitable<Response> API::groups(Request& req, const store::Auth& auth) {
    auto op = [m = auth.Member.ID](store::Store& s) { return s.GroupsForMember(m); };
    std::stop_token stop = req.stopToken();
    auto list = co_await store::CallRead(store_, std::move(op), std::move(stop));
    if (!list) co_return writeError(list.error(), "GroupsForMember");
    co_return writeList("groups", *list);
}

awaitable<Response> API::group(Request& req, const store::Auth& auth) {
    auto op = [m = auth.Member.ID, g = std::string(req.pathValue("groupID"))](store::Store& s) {
        return s.GroupForMember(m, g);
    };
    std::stop_token stop = req.stopToken();
    auto g = co_await store::CallRead(store_, std::move(op), std::move(stop));
    if (!g) co_return writeError(g.error(), "GroupForMember");
    co_return record(200, *g);
}

awaitable<Response> API::members(Request& req, const store::Auth& auth) {
    auto op = [g = auth.Group.ID](store::Store& s) { return s.Members(g); };
    std::stop_token stop = req.stopToken();
    auto list = co_await store::CallRead(store_, std::move(op), std::move(stop));
    if (!list) co_return writeError(list.error(), "Members");
    co_return writeList("members", *list);
}

awaitable<Response> API::createInvite(Request& req, const store::Auth& auth) {
    std::int64_t maxUses = 0, expiresIn = 0;
    BindFn bind = [&maxUses, &expiresIn](model::Binder& b, const model::JSONValue& v) {
        b.Object(v, "createInviteRequest", "server.createInviteRequest",
                 {{"max_uses", [&](const model::JSONValue& x) { b.Int(x, maxUses); }},
                  {"expires_in_seconds", [&](const model::JSONValue& x) { b.Int(x, expiresIn); }}});
    };
    auto refused = co_await decodeJSON(req, bind);
    if (refused) co_return std::move(*refused);
    std::optional<model::Time> expiresAt;
    if (expiresIn > 0) {
        if (expiresIn > kMaxInviteExpirySeconds) {
            co_return writeStatusError(400, "invalid_expiry", "expiry is too large");
        }
        expiresAt = model::TimeNow() + std::chrono::seconds(expiresIn);
    }
    auto op = [g = auth.Group.ID, m = auth.Member.ID, maxUses, expiresAt](store::Store& s) {
        return s.CreateInvite(g, m, maxUses, expiresAt);
    };
    std::stop_token stop = req.stopToken();
    auto invite = co_await store::Call(store_, std::move(op), std::move(stop));
    if (!invite) co_return writeError(invite.error(), "CreateInvite");
    co_return record(201, *invite);
}

awaitable<Response> API::revokeInvite(Request& req, const store::Auth& auth) {
    std::string inviteID(req.pathValue("inviteID"));
    auto op = [g = auth.Group.ID, m = auth.Member.ID, inviteID](store::Store& s) {
        return s.RevokeInvite(g, m, inviteID);
    };
    std::stop_token stop = req.stopToken();
    auto done = co_await store::Call(store_, std::move(op), std::move(stop));
    if (!done) co_return writeError(done.error(), "RevokeInvite");
    emit(auth.Group.ID, "invite.revoked", idPayload(inviteID));
    co_return Response(204);
}

awaitable<Response> API::removeMember(Request& req, const store::Auth& auth) {
    std::string memberID(req.pathValue("memberID"));
    auto op = [g = auth.Group.ID, m = auth.Member.ID, memberID](store::Store& s) {
        return s.RemoveMember(g, m, memberID);
    };
    std::stop_token stop = req.stopToken();
    auto done = co_await store::Call(store_, std::move(op), std::move(stop));
    if (!done) co_return writeError(done.error(), "RemoveMember");
    // The removed member's sockets close first, so they never hear of their own removal.
    hub_.DisconnectMember(auth.Group.ID, memberID);
    emit(auth.Group.ID, "member.removed", idPayload(memberID));
    co_return Response(204);
}

}  // namespace quilban::node::api

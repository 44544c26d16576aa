// Sessions and the caller's own account: the bootstrap claim, invite preview and join, token
// refresh, and "me".
#include "node/internal/model/json_writer.h"
#include "node/internal/api/api.h"
#include "node/internal/api/handlers.h"
#include "node/internal/api/respond.h"

namespace quilban::node::api {

using boost::asio::awaitable;

namespace {

// A body of one text field, {"<key>": text}.
awaitable<std::optional<Response>> decodeText(Request& req, std::string_view key, std::string& out) {
    BindFn bind = [key, &out](model::Binder& b, const model::JSONValue& v) {
        b.Object(v, "request", "server.request", {{key, [&](const model::JSONValue& x) { b.String(x, out); }}});
    };
    co_return co_await decodeJSON(req, bind);
}

}  // namespace

awaitable<Response> API::claimBootstrap(Request& req) {
    std::string secret;
    auto refused = co_await decodeText(req, "secret", secret);
    if (refused) co_return std::move(*refused);
    auto op = [secret, a = config_.AccessTokenTTL, r = config_.RefreshTokenTTL](store::Store& s) {
        return s.ClaimBootstrap(secret, a, r);
    };
    std::stop_token stop = req.stopToken();
    auto result = co_await store::Call(store_, std::move(op), std::move(stop));
    if (!result) co_return writeError(result.error(), "ClaimBootstrap");
    co_return record(201, *result);
}

awaitable<Response> API::previewInvite(Request& req) {
    auto op = [code = std::string(req.pathValue("code"))](store::Store& s) { return s.PreviewInvite(code); };
    std::stop_token stop = req.stopToken();
    auto preview = co_await store::CallRead(store_, std::move(op), std::move(stop));
    if (!preview) co_return writeError(preview.error(), "PreviewInvite");
    co_return record(200, *preview);
}

awaitable<Response> API::joinInvite(Request& req) {
    model::OwnerProfile profile;
    BindFn bind = [&profile](model::Binder& b, const model::JSONValue& v) {
        b.Object(v, "OwnerProfile", "model.OwnerProfile",
                 {{"display_name", [&](const model::JSONValue& x) { b.String(x, profile.DisplayName); }},
                  {"username", [&](const model::JSONValue& x) { b.String(x, profile.Username); }},
                  {"avatar_url", [&](const model::JSONValue& x) { b.String(x, profile.AvatarURL); }}});
    };
    auto refused = co_await decodeJSON(req, bind);
    if (refused) co_return std::move(*refused);
    auto op = [code = std::string(req.pathValue("code")), profile, a = config_.AccessTokenTTL,
               r = config_.RefreshTokenTTL](store::Store& s) { return s.JoinInvite(code, profile, a, r); };
    std::stop_token stop = req.stopToken();
    auto result = co_await store::Call(store_, std::move(op), std::move(stop));
    if (!result) co_return writeError(result.error(), "JoinInvite");
    emit(result->Group.ID, "member.joined", model::ToJSON(result->Member));
    co_return record(201, *result);
}

awaitable<Response> API::refresh(Request& req) {
    std::string token;
    auto refused = co_await decodeText(req, "refresh_token", token);
    if (refused) co_return std::move(*refused);
    auto op = [token, a = config_.AccessTokenTTL, r = config_.RefreshTokenTTL](store::Store& s) {
        return s.Refresh(token, a, r);
    };
    std::stop_token stop = req.stopToken();
    auto result = co_await store::Call(store_, std::move(op), std::move(stop));
    if (!result) co_return writeError(result.error(), "Refresh");
    co_return record(200, *result);
}

awaitable<Response> API::me(Request&, const store::Auth& auth) {
    model::JSONWriter w;
    w.BeginObject().Key("group");
    model::WriteJSON(w, auth.Group);
    w.Key("member");
    model::WriteJSON(w, auth.Member);
    w.Field("node_id", store_.NodeID()).EndObject();
    co_return writeJSON(200, w.Take());
}

}  // namespace quilban::node::api

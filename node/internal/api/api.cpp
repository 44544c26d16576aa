#include "node/internal/api/api.h"

#include <chrono>

#include "common/text.h"
#include "node/internal/model/json_writer.h"
#include "node/internal/hub/hub.h"
#include "node/internal/api/respond.h"
#include "node/internal/hub/ws.h"
#include "node/internal/hub/ws_handshake.h"

namespace quilban::node::api {

namespace {

using boost::asio::awaitable;

constexpr std::int64_t kMaxInviteExpirySeconds = 31536000;  // 365 days

model::Time now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Splits at runs of Unicode white space, as Go's strings.Fields does.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto step = common::decode_utf8(s, i);
    bool blank = step.ok && common::is_white_space(step.cp);
    std::size_t len = step.ok ? step.len : 1;
    if (blank) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string id_payload(std::string_view id) {
  model::JSONWriter w;
  w.BeginObject().Field("id", id).EndObject();
  return w.Take();
}

// What decodeJSON hands the parsed value to. Callers name theirs in a local before the
// co_await: g++ 12 destroys a temporary argument of a co_awaited call too early or twice.
using BindFn = std::function<void(model::Binder&, const model::JSONValue&)>;

// A body of one text field, {"<key>": text}.
awaitable<std::optional<Response>> decodeText(Request& req, std::string_view key, std::string& out) {
  BindFn bind = [key, &out](model::Binder& b, const model::JSONValue& v) {
    b.Object(v, "request", "server.request",
             {{key, [&](const model::JSONValue& x) { b.String(x, out); }}});
  };
  co_return co_await decodeJSON(req, bind);
}

// The node's own refusal of a request to the socket route that is no opening handshake it
// accepts; nullopt for one it accepts.
std::optional<Response> refuseWebSocket(const Request& req) {
  switch (hub::checkWebSocketHandshake(req.method, req.http_version, req.headers)) {
    case hub::HandshakeCheck::ok:
      return std::nullopt;
    case hub::HandshakeCheck::unsupportedVersion: {
      Response r = write_status_error(426, "unsupported_websocket_version", "websocket version 13 is required");
      r.headers.set("Sec-WebSocket-Version", "13");
      return r;
    }
    case hub::HandshakeCheck::invalid:
      break;
  }
  return write_status_error(400, "invalid_websocket_handshake", "websocket handshake is invalid");
}

template <class T>
Response record(int status, const T& v) {
  return write_json(status, model::ToJSON(v));
}

}  // namespace

std::string bearerToken(std::string_view authorization) {
  auto f = fields(authorization);
  if (f.size() != 2 || !httpd::iequals(f[0], "Bearer")) return {};
  return std::string(f[1]);
}

awaitable<std::optional<Response>> decodeJSON(
    Request& req, std::function<void(model::Binder&, const model::JSONValue&)> bind) {
  auto invalid = [] { return write_status_error(400, "invalid_json", "request body is invalid"); };
  auto notOne = [] { return write_status_error(400, "invalid_json", "request body must contain one JSON value"); };
  std::error_code ec;
  std::string body = co_await req.read_all(kMaxJSONBody, ec);
  // A body past the limit is judged by the bytes within it: a first value that ends there is read,
  // and what follows it is then not the body's end.
  const bool over = ec == httpd::BodyError::too_large;
  if (ec && !over) co_return invalid();
  std::string_view seen(body.data(), std::min(body.size(), kMaxJSONBody));
  model::JSONValue v;
  std::size_t end = 0;
  std::string error;
  if (!model::ReadFirstValue(seen, v, end, error)) co_return invalid();
  // Only an object or an array ends at its last byte; any other value needs the byte after it.
  if (over && end == seen.size() && seen.back() != '}' && seen.back() != ']') co_return invalid();
  model::Binder b(true);
  bind(b, v);
  if (!b.ok()) co_return invalid();
  if (over) co_return notOne();
  // Only JSON white space may follow the one value.
  for (std::size_t i = end; i < body.size(); ++i) {
    char c = body[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') co_return notOne();
  }
  co_return std::nullopt;
}

API::API(const config::Config& cfg, store::Store& store, Hub& hub)
    : config_(cfg), store_(store), hub_(hub), files_{config_, store_, &hub_} {}

httpd::Handler API::requireAuth(AuthedHandler inner) {
  auto shared = std::make_shared<const AuthedHandler>(std::move(inner));
  return [this, shared](Request& req) { return authenticate(*shared, req); };
}

awaitable<Response> API::authenticate(const AuthedHandler& inner, Request& req) {
  std::string token = bearerToken(req.headers.value("Authorization"));
  if (token.empty() && httpd::percent_decode(req.path, false).value_or("") == "/v1/ws") {
    // Browsers cannot set headers on a WebSocket, so the socket alone may carry the token in
    // its query. A bearer header, right or wrong, is never replaced by it.
    token = std::string(common::trim(req.query_value("access_token").value_or("")));
  }
  // Most requests come with a session the node has just seen: its answer is kept in the store,
  // which forgets it as soon as anything could change it.
  std::shared_ptr<const store::Auth> known = store_.KnownAuth(token);
  if (known) co_return co_await inner(req, *known);
  auto op = [token](store::Store& s) { return s.Authenticate(token); };
  auto auth = co_await store::CallRead(store_, std::move(op), req.stop_token());
  if (!auth) co_return write_error(auth.error(), "Authenticate");
  store::Auth caller = std::move(*auth);
  co_return co_await inner(req, caller);
}

void API::emit(const std::string& groupID, std::string_view type, std::string payload) {
  hub::Emit(hub_, store_.NodeID(), groupID, type, std::move(payload));
}

awaitable<Response> API::health(Request&) {
  model::JSONWriter w;
  w.BeginObject()
      .Key("connections").Int(static_cast<std::int64_t>(hub_.Count()))
      .Field("node_id", store_.NodeID())
      .Key("ok").Bool(true)
      .Field("version", config::kVersion)
      .EndObject();
  co_return write_json(200, w.Take());
}

awaitable<Response> API::nodeInfo(Request& req) {
  auto op = [](store::Store& s) { return s.IsProvisioned(); };
  auto provisioned = co_await store::CallRead(store_, std::move(op), req.stop_token());
  if (!provisioned) co_return write_error(provisioned.error(), "IsProvisioned");
  model::NodeInfo info{store_.NodeID(), config::kVersion, *provisioned, now_utc()};
  co_return record(200, info);
}

awaitable<Response> API::claimBootstrap(Request& req) {
  std::string secret;
  auto refused = co_await decodeText(req, "secret", secret);
  if (refused) co_return std::move(*refused);
  auto op = [secret, a = config_.AccessTokenTTL, r = config_.RefreshTokenTTL](store::Store& s) {
    return s.ClaimBootstrap(secret, a, r);
  };
  auto result = co_await store::Call(store_, std::move(op), req.stop_token());
  if (!result) co_return write_error(result.error(), "ClaimBootstrap");
  co_return record(201, *result);
}

awaitable<Response> API::previewInvite(Request& req) {
  auto op = [code = std::string(req.path_value("code"))](store::Store& s) {
    return s.PreviewInvite(code);
  };
  auto preview = co_await store::CallRead(store_, std::move(op), req.stop_token());
  if (!preview) co_return write_error(preview.error(), "PreviewInvite");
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
  auto op = [code = std::string(req.path_value("code")), profile, a = config_.AccessTokenTTL,
             r = config_.RefreshTokenTTL](store::Store& s) {
    return s.JoinInvite(code, profile, a, r);
  };
  auto result = co_await store::Call(store_, std::move(op), req.stop_token());
  if (!result) co_return write_error(result.error(), "JoinInvite");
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
  auto result = co_await store::Call(store_, std::move(op), req.stop_token());
  if (!result) co_return write_error(result.error(), "Refresh");
  co_return record(200, *result);
}

awaitable<Response> API::me(Request&, const store::Auth& auth) {
  model::JSONWriter w;
  w.BeginObject().Key("group");
  model::WriteJSON(w, auth.Group);
  w.Key("member");
  model::WriteJSON(w, auth.Member);
  w.Field("node_id", store_.NodeID()).EndObject();
  co_return write_json(200, w.Take());
}

awaitable<Response> API::groups(Request& req, const store::Auth& auth) {
  auto op = [m = auth.Member.ID](store::Store& s) { return s.GroupsForMember(m); };
  auto list = co_await store::CallRead(store_, std::move(op), req.stop_token());
  if (!list) co_return write_error(list.error(), "GroupsForMember");
  co_return write_list("groups", *list);
}

awaitable<Response> API::group(Request& req, const store::Auth& auth) {
  // Not scoped like the others: another group is simply not found from here.
  auto op = [m = auth.Member.ID, g = std::string(req.path_value("groupID"))](store::Store& s) {
    return s.GroupForMember(m, g);
  };
  auto g = co_await store::CallRead(store_, std::move(op), req.stop_token());
  if (!g) co_return write_error(g.error(), "GroupForMember");
  co_return record(200, *g);
}

awaitable<Response> API::members(Request& req, const store::Auth& auth) {
  if (req.path_value("groupID") != auth.Group.ID) co_return write_error(store::ErrForbidden);
  auto op = [g = auth.Group.ID](store::Store& s) { return s.Members(g); };
  auto list = co_await store::CallRead(store_, std::move(op), req.stop_token());
  if (!list) co_return write_error(list.error(), "Members");
  co_return write_list("members", *list);
}

awaitable<Response> API::createInvite(Request& req, const store::Auth& auth) {
  if (req.path_value("groupID") != auth.Group.ID) co_return write_error(store::ErrForbidden);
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
      co_return write_status_error(400, "invalid_expiry", "expiry is too large");
    }
    expiresAt = now_utc() + std::chrono::seconds(expiresIn);
  }
  auto op = [g = auth.Group.ID, m = auth.Member.ID, maxUses, expiresAt](store::Store& s) {
    return s.CreateInvite(g, m, maxUses, expiresAt);
  };
  auto invite = co_await store::Call(store_, std::move(op), req.stop_token());
  if (!invite) co_return write_error(invite.error(), "CreateInvite");
  co_return record(201, *invite);
}

awaitable<Response> API::revokeInvite(Request& req, const store::Auth& auth) {
  if (req.path_value("groupID") != auth.Group.ID) co_return write_error(store::ErrForbidden);
  std::string inviteID(req.path_value("inviteID"));
  auto op = [g = auth.Group.ID, m = auth.Member.ID, inviteID](store::Store& s) {
    return s.RevokeInvite(g, m, inviteID);
  };
  auto done = co_await store::Call(store_, std::move(op), req.stop_token());
  if (!done) co_return write_error(done.error(), "RevokeInvite");
  emit(auth.Group.ID, "invite.revoked", id_payload(inviteID));
  co_return Response(204);
}

awaitable<Response> API::removeMember(Request& req, const store::Auth& auth) {
  if (req.path_value("groupID") != auth.Group.ID) co_return write_error(store::ErrForbidden);
  std::string memberID(req.path_value("memberID"));
  auto op = [g = auth.Group.ID, m = auth.Member.ID, memberID](store::Store& s) {
    return s.RemoveMember(g, m, memberID);
  };
  auto done = co_await store::Call(store_, std::move(op), req.stop_token());
  if (!done) co_return write_error(done.error(), "RemoveMember");
  // The removed member's sockets close first, so they never hear of their own removal.
  hub_.DisconnectMember(auth.Group.ID, memberID);
  emit(auth.Group.ID, "member.removed", id_payload(memberID));
  co_return Response(204);
}

httpd::Handler API::Handler() {
  if (!built_) {
    built_ = true;
    auto pub = [this](auto fn) -> httpd::Handler {
      return [this, fn](Request& r) { return (this->*fn)(r); };
    };
    auto authed = [this](auto fn) -> httpd::Handler {
      return requireAuth([this, fn](Request& r, const store::Auth& a) { return (this->*fn)(r, a); });
    };
    auto files = [this](auto fn) -> httpd::Handler {
      return requireAuth([this, fn](Request& r, const store::Auth& a) { return fn(files_, r, a); });
    };
    router_.handle("GET /health", pub(&API::health));
    router_.handle("GET /invite/{code}", [this](Request& r) { return inviteLanding(files_, r); });
    router_.handle("GET /v1/node", pub(&API::nodeInfo));
    router_.handle("POST /v1/bootstrap/claim", pub(&API::claimBootstrap));
    router_.handle("GET /v1/invites/{code}/preview", pub(&API::previewInvite));
    router_.handle("POST /v1/invites/{code}/join", pub(&API::joinInvite));
    router_.handle("POST /v1/auth/refresh", pub(&API::refresh));
    router_.handle("GET /v1/me", authed(&API::me));
    router_.handle("GET /v1/groups", authed(&API::groups));
    router_.handle("GET /v1/groups/{groupID}", authed(&API::group));
    router_.handle("GET /v1/groups/{groupID}/messages", files(&listMessages));
    router_.handle("POST /v1/groups/{groupID}/messages", files(&createMessage));
    router_.handle("POST /v1/groups/{groupID}/files", files(&uploadFile));
    router_.handle("GET /v1/groups/{groupID}/files/{fileID}", files(&downloadFile));
    router_.handle("GET /v1/groups/{groupID}/members", authed(&API::members));
    router_.handle("POST /v1/groups/{groupID}/invites", authed(&API::createInvite));
    router_.handle("DELETE /v1/groups/{groupID}/invites/{inviteID}", authed(&API::revokeInvite));
    router_.handle("DELETE /v1/groups/{groupID}/members/{memberID}", authed(&API::removeMember));
    router_.handle("GET /v1/ws", requireAuth([this](Request& r, const store::Auth& a) -> awaitable<Response> {
                     if (auto refused = refuseWebSocket(r)) co_return std::move(*refused);
                     co_return hub::WebSocketUpgrade(hub_, a.Group.ID, a.Member.ID);
                   }));
  }
  return security_headers(router_.handler());
}

}  // namespace quilban::node::api

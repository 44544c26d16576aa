#include "node/internal/api/api.h"

#include <type_traits>

#include "common/text.h"
#include "node/internal/hub/hub.h"
#include "node/internal/api/respond.h"
#include "node/internal/hub/ws.h"
#include "node/internal/hub/ws_handshake.h"

namespace quilban::node::api {

namespace {

using boost::asio::awaitable;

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

// The node's own refusal of a request to the socket route that is no opening handshake it
// accepts; nullopt for one it accepts.
std::optional<Response> refuseWebSocket(const Request& req) {
    switch (hub::checkWebSocketHandshake(req.method, req.httpVersion, req.headers)) {
    case hub::HandshakeCheck::ok: return std::nullopt;
    case hub::HandshakeCheck::unsupportedVersion: {
        Response r = writeStatusError(426, "unsupported_websocket_version", "websocket version 13 is required");
        r.headers.set("Sec-WebSocket-Version", "13");
        return r;
    }
    case hub::HandshakeCheck::invalid: break;
    }
    return writeStatusError(400, "invalid_websocket_handshake", "websocket handshake is invalid");
}

awaitable<Response> forbidden() { co_return writeError(store::ErrForbidden); }

}  // namespace

std::string bearerToken(std::string_view authorization) {
    auto f = fields(authorization);
    if (f.size() != 2 || !httpd::iequals(f[0], "Bearer")) return {};
    return std::string(f[1]);
}

awaitable<std::optional<Response>> decodeJSON(Request& req, BindFn bind) {
    auto invalid = [] { return writeStatusError(400, "invalid_json", "request body is invalid"); };
    auto notOne = [] { return writeStatusError(400, "invalid_json", "request body must contain one JSON value"); };
    std::error_code ec;
    std::string body = co_await req.readAll(kMaxJSONBody, ec);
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
    : config_(cfg), store_(store), hub_(hub), context_{config_, store_, &hub_} {}

httpd::Handler API::requireAuth(AuthedHandler inner) {
    auto shared = std::make_shared<const AuthedHandler>(std::move(inner));
    return [this, shared](Request& req) { return authenticate(*shared, req); };
}

awaitable<Response> API::authenticate(const AuthedHandler& inner, Request& req) {
    std::string token = bearerToken(req.headers.value("Authorization"));
    if (token.empty() && httpd::percentDecode(req.path, false).value_or("") == "/v1/ws") {
        // Browsers cannot set headers on a WebSocket, so the socket alone may carry the token in
        // its query. A bearer header, right or wrong, is never replaced by it.
        token = std::string(common::trim(req.queryValue("access_token").value_or("")));
    }
    // Most requests come with a session the node has just seen: its answer is kept in the store,
    // which forgets it as soon as anything could change it.
    std::shared_ptr<const store::Auth> known = store_.KnownAuth(token);
    if (known) co_return co_await inner(req, *known);
    auto op = [token](store::Store& s) { return s.Authenticate(token); };
    std::stop_token stop = req.stopToken();
    auto auth = co_await store::CallRead(store_, std::move(op), std::move(stop));
    if (!auth) co_return writeError(auth.error(), "Authenticate");
    store::Auth caller = std::move(*auth);
    co_return co_await inner(req, caller);
}

API::AuthedHandler API::groupScoped(AuthedHandler inner) {
    // Not a coroutine itself: the check is made when the caller is known, and a request in scope
    // goes straight on to `inner`'s own awaitable.
    return [inner = std::move(inner)](Request& req, const store::Auth& auth) -> awaitable<Response> {
        if (req.pathValue("groupID") != auth.Group.ID) return forbidden();
        return inner(req, auth);
    };
}

void API::emit(const std::string& groupID, std::string_view type, std::string payload) {
    hub::Emit(hub_, store_.NodeID(), groupID, type, std::move(payload));
}

httpd::Handler API::Handler() {
    if (!built_) {
        built_ = true;
        auto pub = [this](auto fn) -> httpd::Handler { return [this, fn](Request& r) { return (this->*fn)(r); }; };
        // A handler for a known caller: one of the API's own or a plain one over the context.
        auto forCaller = [this](auto fn) -> AuthedHandler {
            if constexpr (std::is_member_function_pointer_v<decltype(fn)>) {
                return [this, fn](Request& r, const store::Auth& a) { return (this->*fn)(r, a); };
            } else {
                return [this, fn](Request& r, const store::Auth& a) { return fn(context_, r, a); };
            }
        };
        auto authed = [this, forCaller](auto fn) { return requireAuth(forCaller(fn)); };
        // A route under one group's path: authentication first, then the group, then the handler.
        auto scoped = [this, forCaller](auto fn) { return requireAuth(groupScoped(forCaller(fn))); };
        router_.handle("GET /health", pub(&API::health));
        router_.handle("GET /invite/{code}", [this](Request& r) { return inviteLanding(context_, r); });
        router_.handle("GET /v1/node", pub(&API::nodeInfo));
        router_.handle("POST /v1/bootstrap/claim", pub(&API::claimBootstrap));
        router_.handle("GET /v1/invites/{code}/preview", pub(&API::previewInvite));
        router_.handle("POST /v1/invites/{code}/join", pub(&API::joinInvite));
        router_.handle("POST /v1/auth/refresh", pub(&API::refresh));
        router_.handle("GET /v1/me", authed(&API::me));
        router_.handle("GET /v1/groups", authed(&API::groups));
        // Not scoped: another group is simply not found from here.
        router_.handle("GET /v1/groups/{groupID}", authed(&API::group));
        router_.handle("GET /v1/groups/{groupID}/messages", scoped(&listMessages));
        router_.handle("POST /v1/groups/{groupID}/messages", scoped(&createMessage));
        router_.handle("POST /v1/groups/{groupID}/files", scoped(&uploadFile));
        router_.handle("GET /v1/groups/{groupID}/files/{fileID}", scoped(&downloadFile));
        router_.handle("GET /v1/groups/{groupID}/members", scoped(&API::members));
        router_.handle("POST /v1/groups/{groupID}/invites", scoped(&API::createInvite));
        router_.handle("DELETE /v1/groups/{groupID}/invites/{inviteID}", scoped(&API::revokeInvite));
        router_.handle("DELETE /v1/groups/{groupID}/members/{memberID}", scoped(&API::removeMember));
        router_.handle("GET /v1/ws", requireAuth([this](Request& r, const store::Auth& a) -> awaitable<Response> {
                           if (auto refused = refuseWebSocket(r)) co_return std::move(*refused);
                           co_return hub::WebSocketUpgrade(hub_, a.Group.ID, a.Member.ID);
                       }));
    }
    return securityHeaders(router_.handler());
}

}  // namespace quilban::node::api

// The node's HTTP API: the route table, bearer authentication, group scoping and the strict JSON
// body reader. The handlers live beside it (status_handlers.cpp, account_handlers.cpp,
// group_handlers.cpp, and the plain ones of handlers.h) and are registered here.
//
// Use from `serve`:
//     hub::Hub hub;
//     api::API api(cfg, *store, hub);
//     httpd::Server srv(settings, api.Handler());
// The API keeps references to the store and the hub: both must outlive it and the Server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "node/internal/config/config.h"
#include "node/internal/model/json_reader.h"
#include "node/internal/api/handlers.h"
#include "node/internal/httpd/http.h"
#include "node/internal/httpd/router.h"
#include "node/internal/store/store.h"

namespace quilban::node::api {

using httpd::Router;

// The token of an Authorization value: exactly two fields separated by white space, the first
// "Bearer" in any letter case; "" otherwise.
std::string bearerToken(std::string_view authorization);

// Largest JSON request body.
inline constexpr std::size_t kMaxJSONBody = 1048576;

// What decodeJSON hands the parsed value to. Callers name theirs in a local before the
// co_await: g++ 12 destroys a temporary argument of a co_awaited call too early or twice.
using BindFn = std::function<void(model::Binder&, const model::JSONValue&)>;

// Reads the body (at most kMaxJSONBody bytes) as exactly one JSON value and hands it to `bind`,
// which fills the destination through the Binder (unknown keys refused). nullopt when the
// destination was filled; otherwise the 400 "invalid_json" answer to send.
boost::asio::awaitable<std::optional<Response>> decodeJSON(Request& req, BindFn bind);

class API {
public:
    API(const config::Config& cfg, store::Store& store, Hub& hub);
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    // The node's root handler: the 19 routes, the protected ones behind requireAuth, all of it
    // behind the security headers. The API must outlive the handler.
    httpd::Handler Handler();

    using AuthedHandler = std::function<boost::asio::awaitable<Response>(Request&, const store::Auth&)>;
    // Authenticates the request (bearer header; on "/v1/ws" also the "access_token" query value)
    // and runs `inner` with the caller, or answers 401 / 500 itself.
    httpd::Handler requireAuth(AuthedHandler inner);
    // Runs `inner` only for a caller of the route's own group (the {groupID} path value) and
    // answers 403 "forbidden" to any other, before `inner` reads anything of the request.
    static AuthedHandler groupScoped(AuthedHandler inner);

private:
    boost::asio::awaitable<Response> authenticate(const AuthedHandler& inner, Request& req);

    // The node's public status (status_handlers.cpp).
    boost::asio::awaitable<Response> health(Request& req);
    boost::asio::awaitable<Response> nodeInfo(Request& req);
    // Sessions and the caller's own account (account_handlers.cpp).
    boost::asio::awaitable<Response> claimBootstrap(Request& req);
    boost::asio::awaitable<Response> previewInvite(Request& req);
    boost::asio::awaitable<Response> joinInvite(Request& req);
    boost::asio::awaitable<Response> refresh(Request& req);
    boost::asio::awaitable<Response> me(Request& req, const store::Auth& auth);
    // Groups, their members and invites (group_handlers.cpp).
    boost::asio::awaitable<Response> groups(Request& req, const store::Auth& auth);
    boost::asio::awaitable<Response> group(Request& req, const store::Auth& auth);
    boost::asio::awaitable<Response> members(Request& req, const store::Auth& auth);
    boost::asio::awaitable<Response> createInvite(Request& req, const store::Auth& auth);
    boost::asio::awaitable<Response> revokeInvite(Request& req, const store::Auth& auth);
    boost::asio::awaitable<Response> removeMember(Request& req, const store::Auth& auth);

    void emit(const std::string& groupID, std::string_view type, std::string payload);

    config::Config config_;
    store::Store& store_;
    Hub& hub_;
    HandlerContext context_;
    Router router_;
    bool built_ = false;
};

}  // namespace quilban::node::api

#pragma once
// What the node's API handlers are given, and the handlers that are plain functions over it: the
// message, file and invite-page handlers. The API's route table calls them with the caller it
// has authenticated (and, for a group's routes, scoped); they know nothing of HTTP/1.1 versus
// HTTP/2.
#include <boost/asio/awaitable.hpp>

#include "node/internal/config/config.h"
#include "node/internal/model/model.h"
#include "node/internal/httpd/http.h"
#include "node/internal/api/respond.h"
#include "node/internal/store/store.h"

namespace quilban::node::hub {
class Hub;
}

namespace quilban::node::api {

using httpd::Request;
using httpd::Response;
using hub::Hub;

// The API's handler context: the settings, store and hub every handler works with.
struct HandlerContext {
    const config::Config& config;
    store::Store& store;
    Hub* hub;  // events of new messages; none in tests that do not listen
};

// Each handler holds `ctx`, `req` and `auth` by reference until its awaitable completes. The
// group's own routes run behind API::groupScoped, so these handlers do not check the group.

// "GET /v1/groups/{groupID}/messages"
boost::asio::awaitable<Response> listMessages(const HandlerContext& ctx, Request& req, const store::Auth& auth);
// "POST /v1/groups/{groupID}/messages"
boost::asio::awaitable<Response> createMessage(const HandlerContext& ctx, Request& req, const store::Auth& auth);
// "POST /v1/groups/{groupID}/files"
boost::asio::awaitable<Response> uploadFile(const HandlerContext& ctx, Request& req, const store::Auth& auth);
// "GET /v1/groups/{groupID}/files/{fileID}"
boost::asio::awaitable<Response> downloadFile(const HandlerContext& ctx, Request& req, const store::Auth& auth);
// "GET /invite/{code}" (public)
boost::asio::awaitable<Response> inviteLanding(const HandlerContext& ctx, Request& req);

// The "limit" query value as a page size: a decimal integer with an optional sign, clamped to
// the signed 64-bit range; anything else (absent included) is 0.
std::int64_t pageSizeValue(const std::optional<std::string>& text);

// An answer of `status` with one record as its JSON.
template <class T>
Response record(int status, const T& v) {
    return writeJSON(status, model::ToJSON(v));
}

}  // namespace quilban::node::api

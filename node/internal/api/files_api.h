#pragma once
// The message, file and invite-page handlers of the node's API. They are plain functions over
// what they use (settings, store, hub), so the API's route table calls them with the caller it
// has authenticated; they know nothing of HTTP/1.1 versus HTTP/2.
#include <boost/asio/awaitable.hpp>

#include "node/internal/config/config.h"
#include "node/internal/httpd/http.h"
#include "node/internal/store/store.h"

namespace quilban::node::hub {
class Hub;
}

namespace quilban::node::api {

using httpd::Request;
using httpd::Response;

using hub::Hub;

struct FilesEnv {
  const config::Config& config;
  store::Store& store;
  Hub* hub;  // events of new messages; none in tests that do not listen
};

// Each handler holds `env`, `req` and `auth` by reference until its awaitable completes.

// "GET /v1/groups/{groupID}/messages"
boost::asio::awaitable<Response> listMessages(const FilesEnv& env, Request& req, const store::Auth& auth);
// "POST /v1/groups/{groupID}/messages"
boost::asio::awaitable<Response> createMessage(const FilesEnv& env, Request& req, const store::Auth& auth);
// "POST /v1/groups/{groupID}/files"
boost::asio::awaitable<Response> uploadFile(const FilesEnv& env, Request& req, const store::Auth& auth);
// "GET /v1/groups/{groupID}/files/{fileID}"
boost::asio::awaitable<Response> downloadFile(const FilesEnv& env, Request& req, const store::Auth& auth);
// "GET /invite/{code}" (public)
boost::asio::awaitable<Response> inviteLanding(const FilesEnv& env, Request& req);

// The "limit" query value as a page size: a decimal integer with an optional sign, clamped to
// the signed 64-bit range; anything else (absent included) is 0.
std::int64_t pageSizeValue(const std::optional<std::string>& text);

}  // namespace quilban::node::api

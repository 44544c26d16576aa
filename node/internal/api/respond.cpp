#include "node/internal/api/respond.h"

#include "node/internal/httpd/server.h"

namespace quilban::node::api {

Response write_error(const std::error_code& ec) {
  using namespace store;
  if (ec == ErrUnauthorized) return write_status_error(401, "unauthorized", "authentication required");
  if (ec == ErrForbidden) return write_status_error(403, "forbidden", "operation is not allowed");
  if (ec == ErrNotFound) return write_status_error(404, "not_found", "resource not found");
  if (ec == ErrConflict) return write_status_error(409, "conflict", "conflict");
  if (ec == ErrBootstrapClaimed) return write_status_error(409, "conflict", "bootstrap already claimed");
  if (ec == ErrInviteExpired) return write_status_error(410, "invite_expired", "invite has expired");
  if (ec == ErrInviteExhausted) return write_status_error(410, "invite_exhausted", "invite use limit reached");
  // The caller's own mistakes are bad requests, not failures of the node.
  if (ec == ErrInvalidMaxUses) {
    return write_status_error(400, "invalid_max_uses", "max uses must be between 1 and 1000");
  }
  if (ec == ErrInvalidDisplayName) {
    return write_status_error(400, "invalid_display_name", "display name is required");
  }
  return write_status_error(500, "internal_error", "internal server error");
}

Response write_error(const store::Error& err, std::string_view what) {
  Response r = write_error(err.code());
  if (r.status == 500) log_failure("store: " + std::string(what), err.cause());
  return r;
}

void log_failure(std::string_view what, std::string_view cause) {
  std::string line(what);
  line += ": ";
  line += cause;
  httpd::log_line(line);
}

}  // namespace quilban::node::api

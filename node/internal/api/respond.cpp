#include "node/internal/api/respond.h"

#include "node/internal/httpd/server.h"

namespace quilban::node::api {

Response writeError(const std::error_code& ec) {
    using namespace store;
    if (ec == ErrUnauthorized) return writeStatusError(401, "unauthorized", "authentication required");
    if (ec == ErrForbidden) return writeStatusError(403, "forbidden", "operation is not allowed");
    if (ec == ErrNotFound) return writeStatusError(404, "not_found", "resource not found");
    if (ec == ErrConflict) return writeStatusError(409, "conflict", "conflict");
    if (ec == ErrBootstrapClaimed) return writeStatusError(409, "conflict", "bootstrap already claimed");
    if (ec == ErrInviteExpired) return writeStatusError(410, "invite_expired", "invite has expired");
    if (ec == ErrInviteExhausted) return writeStatusError(410, "invite_exhausted", "invite use limit reached");
    // The caller's own mistakes are bad requests, not failures of the node.
    if (ec == ErrInvalidMaxUses) {
        return writeStatusError(400, "invalid_max_uses", "max uses must be between 1 and 1000");
    }
    if (ec == ErrInvalidDisplayName) {
        return writeStatusError(400, "invalid_display_name", "display name is required");
    }
    return writeStatusError(500, "internal_error", "internal server error");
}

Response writeError(const store::Error& err, std::string_view what) {
    Response r = writeError(err.code());
    if (r.status == 500) logFailure("store: " + std::string(what), err.cause());
    return r;
}

void logFailure(std::string_view what, std::string_view cause) {
    std::string line(what);
    line += ": ";
    line += cause;
    httpd::logLine(line);
}

}  // namespace quilban::node::api

// JSON answers: the API's and the server's own (its 500 for a handler that failed).
#pragma once

#include <string>
#include <string_view>

#include "node/internal/httpd/http.h"

namespace quilban::node::httpd {

// An answer with a compact JSON text (without the trailing newline: it is added here) and
// "Content-Type: application/json; charset=utf-8".
Response writeJSON(int status, std::string json);

// writeJSON with {"error": code, "message": message}.
Response writeStatusError(int status, std::string_view code, std::string_view message);

}  // namespace quilban::node::httpd

// JSON answers and the node's error answers: {"error": code, "message": text}.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "node/internal/model/model.h"
#include "node/internal/httpd/http.h"
#include "node/internal/httpd/json_answer.h"
#include "node/internal/store/errors.h"

namespace quilban::node::api {

using httpd::Response;
using httpd::writeJSON;
using httpd::writeStatusError;

// 200 with {"<key>": [the records as JSON]}; the array is there even when empty.
template <class T>
Response writeList(std::string_view key, const std::vector<T>& items) {
    model::JSONWriter w;
    w.BeginObject().Key(key).BeginArray();
    for (const auto& item : items) model::WriteJSON(w, item);
    w.EndArray().EndObject();
    return writeJSON(200, w.Take());
}

// Maps a store error to its answer: unauthorized 401, forbidden 403, not found 404, conflict and
// bootstrap claimed 409 (with the error's own text), invite expired / exhausted 410; invalid max
// uses and invalid display name 400 ("invalid_max_uses", "invalid_display_name"); anything else
// 500 "internal_error" "internal server error".
Response writeError(const std::error_code& ec);

// writeError for a failed store call `what` (the operation's name). A failure that answers 500
// is logged once, with its cause (SQLite's extended code and text), before the answer goes out.
Response writeError(const store::Error& err, std::string_view what);

// Logs one failure that answers 500: "<what>: <cause>", in the node's log line form.
void logFailure(std::string_view what, std::string_view cause);

}  // namespace quilban::node::api

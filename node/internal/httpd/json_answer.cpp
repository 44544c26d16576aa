#include "node/internal/httpd/json_answer.h"

#include "node/internal/model/json_writer.h"

namespace quilban::node::httpd {

Response writeJSON(int status, std::string json) {
    Response r(status);
    r.headers.set("Content-Type", "application/json; charset=utf-8");
    json.push_back('\n');
    r.body = std::move(json);
    return r;
}

Response writeStatusError(int status, std::string_view code, std::string_view message) {
    model::JSONWriter w;
    w.BeginObject().Field("error", code).Field("message", message).EndObject();
    return writeJSON(status, w.Take());
}

}  // namespace quilban::node::httpd

#pragma once
// File answers over the node's request/response model: the range/conditional plan of
// file_serving.h turned into a Response whose body the listener streams from the open file.
#include <string>

#include "node/internal/httpd/http.h"

namespace quilban::node::api {

using httpd::Request;
using httpd::Response;

// Answers `req` with the file at `path`. `resp` carries the headers the caller has chosen
// (Content-Type, Content-Disposition, Cache-Control, ...); Last-Modified, Accept-Ranges and, for
// ranges, Content-Range are added. A file that is missing answers a plain-text 404, one that
// cannot be opened or is not a regular file a plain-text 403 or 500; those answers carry none of
// the caller's headers, so nothing marks them cacheable.
Response serveFile(const Request& req, Response resp, const std::string& path);

}  // namespace quilban::node::api

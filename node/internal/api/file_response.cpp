#include "node/internal/api/file_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/crypto.h"
#include "common/encoding.h"
#include "node/internal/api/file_serving.h"
#include "node/internal/api/respond.h"

namespace quilban::node::api {

Response serveFile(const Request& req, Response resp, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return Response::text(404, "404 page not found\n");
        if (errno == EACCES || errno == EPERM) return Response::text(403, "403 Forbidden\n");
        logFailure("download: open " + path, std::generic_category().message(errno));
        return Response::text(500, "500 Internal Server Error\n");
    }
    auto file = std::make_shared<httpd::FileHandle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        logFailure("download: stat " + path, std::generic_category().message(errno));
        return Response::text(500, "500 Internal Server Error\n");
    }
    if (!S_ISREG(st.st_mode)) {
        logFailure("download: " + path, "not a regular file");
        return Response::text(500, "500 Internal Server Error\n");
    }

    ServeRequest sr;
    sr.method = req.method;
    sr.range = req.headers.value("Range");
    sr.ifRange = req.headers.value("If-Range");
    sr.ifModifiedSince = req.headers.value("If-Modified-Since");
    sr.ifUnmodifiedSince = req.headers.value("If-Unmodified-Since");
    sr.ifMatch = req.headers.value("If-Match");
    sr.ifNoneMatch = req.headers.value("If-None-Match");
    // A fresh boundary per answer, so no file's bytes can be mistaken for one.
    std::string boundary = common::hex_encode(common::random_bytes(30));
    ServePlan plan =
        planFileResponse(sr, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                         resp.headers.value("Content-Type"), boundary);

    resp.status = plan.status;
    for (const auto& name : plan.removeHeaders) resp.headers.remove(name);
    for (const auto& [name, value] : plan.setHeaders) resp.headers.set(name, value);
    bool fromFile = false;
    for (const auto& piece : plan.body) fromFile = fromFile || std::holds_alternative<ByteRange>(piece);
    if (!fromFile) {
        std::string text;
        for (const auto& piece : plan.body) text += std::get<std::string>(piece);
        resp.body = std::move(text);
        return resp;
    }
    httpd::FileBody body;
    body.file = std::move(file);
    body.pieces.reserve(plan.body.size());
    for (auto& piece : plan.body) {
        if (auto r = std::get_if<ByteRange>(&piece))
            body.pieces.emplace_back(httpd::FileRange{r->start, r->length});
        else
            body.pieces.emplace_back(std::move(std::get<std::string>(piece)));
    }
    resp.body = std::move(body);
    return resp;
}

}  // namespace quilban::node::api

// Uploading and downloading files.
#include "common/text.h"
#include "node/internal/id/id.h"
#include "node/internal/model/json_writer.h"
#include "node/internal/api/disposition.h"
#include "node/internal/api/file_response.h"
#include "node/internal/api/handlers.h"
#include "node/internal/api/respond.h"
#include "node/internal/api/upload.h"

namespace quilban::node::api {

namespace {

// Every blob sent or received holds a descriptor; a client address that holds its share of the
// node's is asked to come back later rather than allowed to take the rest.
Response tooManyFiles() {
    return writeStatusError(503, "too_many_transfers", "too many transfers are open from this address");
}

}  // namespace

boost::asio::awaitable<Response> uploadFile(const HandlerContext& ctx, Request& req, const store::Auth& auth) {
    // The blob's name is ours alone: a fresh id, never anything the client sent.
    auto newID = id::New();
    if (!newID) {
        logFailure("upload: storage name", newID.error());
        co_return writeStatusError(500, "internal_error", "internal server error");
    }
    const std::string storageName = *newID + ".blob";

    auto permit = co_await req.filePermit(false);
    if (!permit) co_return tooManyFiles();
    Upload up =
        co_await receiveUpload(req, ctx.store.FilesDir(), storageName, ctx.config.MaxUploadBytes, ctx.store.DataDir());
    switch (up.status) {
    case UploadStatus::invalidForm:
        co_return writeStatusError(400, "invalid_upload", "multipart upload is invalid or too large");
    case UploadStatus::noFile: co_return writeStatusError(400, "file_required", "file is required");
    case UploadStatus::createFailed:
        logFailure("upload: create blob " + ctx.store.FilesDir() + "/" + storageName, up.createError.message());
        co_return writeStatusError(500, "internal_error", "internal server error");
    case UploadStatus::notStored:
        co_return writeStatusError(400, "invalid_upload", "file is too large or could not be stored");
    case UploadStatus::noSpace:
        co_return writeStatusError(507, "insufficient_storage", "not enough free disk space to store the file");
    case UploadStatus::stored: break;
    }
    std::string name = safeFilename(up.fileName);
    std::string mime(common::trim(up.contentType));
    if (mime.empty()) mime = kDefaultMediaType;
    auto fileOp = [g = auth.Group.ID, m = auth.Member.ID, name, mime, storageName, size = up.size](store::Store& s) {
        return s.CreateFile(g, m, name, mime, storageName, size);
    };
    std::stop_token stop = req.stopToken();
    auto file = co_await store::Call(ctx.store, std::move(fileOp), std::move(stop));
    if (!file) {
        up.blob.reset();  // removed before the answer goes out
        co_return writeError(file.error(), "CreateFile");
    }
    up.blob->keep();
    co_return writeJSON(201, model::ToJSON(*file));
}

boost::asio::awaitable<Response> downloadFile(const HandlerContext& ctx, Request& req, const store::Auth& auth) {
    auto foundOp = [g = auth.Group.ID, m = auth.Member.ID, f = std::string(req.pathValue("fileID"))](store::Store& s) {
        return s.File(g, m, f);
    };
    std::stop_token stop = req.stopToken();
    auto found = co_await store::CallRead(ctx.store, std::move(foundOp), std::move(stop));
    if (!found) co_return writeError(found.error(), "File");
    // Only names the node gave its blobs reach the file system.
    if (!isPlainStorageName(found->StorageName)) co_return Response::text(404, "404 page not found\n");
    Response resp;
    resp.headers.set("Content-Type", found->File.Mime);
    resp.headers.set("Content-Disposition", contentDisposition("inline", found->File.Name));
    resp.headers.set("Cache-Control", "private, max-age=31536000, immutable");
    // Uploaded HTML or SVG opened from here must not run as a page of the node's own origin.
    resp.headers.set("Content-Security-Policy", "sandbox");
    auto permit = co_await req.filePermit();
    if (!permit) co_return tooManyFiles();
    resp = serveFile(req, std::move(resp), ctx.store.FilesDir() + "/" + found->StorageName);
    if (auto* body = std::get_if<httpd::FileBody>(&resp.body)) body->permit = std::move(permit);
    co_return resp;
}

}  // namespace quilban::node::api

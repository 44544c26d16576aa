#pragma once
// Receiving an upload: the multipart body is read as it arrives and the first file part of the
// form field "file" goes straight into a new blob in the files directory. Nothing of the file is
// held in memory beyond one read buffer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "node/internal/httpd/http.h"

namespace quilban::node::api {

using httpd::Request;

// One blob file, created new and exclusively with mode 0600. Unless keep() is called, the file
// is removed when the Blob goes, so every failure after its creation leaves nothing behind.
class Blob {
public:
    // `storageName` must be a plain file name (no slash, not starting with a dot); anything else
    // is refused with EINVAL and never reaches the file system.
    static std::unique_ptr<Blob> create(const std::string& dir, const std::string& storageName, std::error_code& ec);
    ~Blob();
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    bool write(std::string_view bytes);
    bool close();
    void keep() { kept_ = true; }
    const std::string& path() const { return path_; }

private:
    Blob(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
    bool kept_ = false;
};

// True for a name the node may have given a blob: no path separator, no NUL, no leading dot.
bool isPlainStorageName(std::string_view name);

// Space uploads leave free on the file system of the data directory, so that the database can
// still take posts and session refreshes when uploads have filled the disk: 64 MiB, or 1 % of
// the file system when that is more (a large disk is usually shared with the system's own
// writers, such as its journal, which keep taking space while the node runs).
inline constexpr std::uint64_t kMinDiskReserve = 64 * 1048576;
std::uint64_t diskReserve(std::uint64_t fileSystemBytes);

// Bytes an upload may still write to the file system that holds `dir` before it reaches the
// reserve (negative once it is inside it), counting only the space an unprivileged writer may
// use. nullopt when the file system cannot be asked; the upload then goes on unchecked.
std::optional<std::int64_t> roomAboveReserve(const std::string& dir);

enum class UploadStatus {
    stored,        // the blob holds the file; `size` bytes
    invalidForm,   // not a multipart form, malformed, or over the body limit
    noFile,        // no file part named "file"
    createFailed,  // the blob could not be created
    notStored,     // larger than the upload limit, or writing the blob failed
    noSpace,       // storing it would eat into the disk reserve
};

struct Upload {
    UploadStatus status = UploadStatus::invalidForm;
    std::string fileName;         // as the client sent it
    std::string contentType;      // the part's Content-Type as sent
    std::int64_t size = 0;        // bytes copied into the blob (at most maxUploadBytes + 1)
    std::unique_ptr<Blob> blob;   // set when status is `stored`; removed unless kept
    std::error_code createError;  // why the blob could not be created (`createFailed`)
};

// Reads the whole body of `req` (limited to maxUploadBytes + 1 MiB) as a multipart form and
// copies the first file part of the field "file" into the blob `storageName` in `filesDir`.
// With a `reserveDir`, the disk reserve of its file system is kept: a body whose declared length
// does not fit above it is refused before any of it is read, and a file that reaches it while
// it is written loses its blob at once (the rest of the body is still read and dropped, so the
// client gets the answer). An empty `reserveDir` checks nothing. (It is taken by value: the
// coroutine may start after a temporary passed here is gone.)
boost::asio::awaitable<Upload> receiveUpload(Request& req, const std::string& filesDir, const std::string& storageName,
                                             std::int64_t maxUploadBytes, std::string reserveDir = {});

}  // namespace quilban::node::api

#pragma once
// Receiving an upload: the multipart body is read as it arrives and the first file part of the
// form field "file" goes straight into a new blob in the files directory. Nothing of the file is
// held in memory beyond one read buffer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "node/internal/server/http.h"

namespace quilban::node::server {

// One blob file, created new and exclusively with mode 0600. Unless keep() is called, the file
// is removed when the Blob goes, so every failure after its creation leaves nothing behind.
class Blob {
 public:
  // `storageName` must be a plain file name (no slash, not starting with a dot); anything else
  // is refused with EINVAL and never reaches the file system.
  static std::unique_ptr<Blob> create(const std::string& dir, const std::string& storageName,
                                      std::error_code& ec);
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

enum class UploadStatus {
  stored,        // the blob holds the file; `size` bytes
  invalidForm,   // not a multipart form, malformed, or over the body limit
  noFile,        // no file part named "file"
  createFailed,  // the blob could not be created
  notStored,     // larger than the upload limit, or writing the blob failed
};

struct Upload {
  UploadStatus status = UploadStatus::invalidForm;
  std::string fileName;     // as the client sent it
  std::string contentType;  // the part's Content-Type as sent
  std::int64_t size = 0;    // bytes copied into the blob (at most maxUploadBytes + 1)
  std::unique_ptr<Blob> blob;  // set when status is `stored`; removed unless kept
  std::error_code createError;  // why the blob could not be created (`createFailed`)
};

// Reads the whole body of `req` (limited to maxUploadBytes + 1 MiB) as a multipart form and
// copies the first file part of the field "file" into the blob `storageName` in `filesDir`.
boost::asio::awaitable<Upload> receiveUpload(Request& req, const std::string& filesDir,
                                             const std::string& storageName,
                                             std::int64_t maxUploadBytes);

}  // namespace quilban::node::server

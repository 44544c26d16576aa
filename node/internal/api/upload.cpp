#include "node/internal/api/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "node/internal/api/multipart.h"

namespace quilban::node::api {
namespace {

// Memory a form may take while it is read: the read buffer, and far less than the 1 MiB a
// part may keep in memory.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::int64_t kFormAllowance = 1048576;

// The body's declared length, when it has a valid one.
std::optional<std::int64_t> declaredLength(const Request& req) {
    auto text = req.headers.get("Content-Length");
    if (!text || text->empty()) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size() || n < 0) return std::nullopt;
    return n;
}

class FileFieldSink : public MultipartHandler {
public:
    FileFieldSink(const std::string& dir, const std::string& storageName, std::int64_t max,
                  const std::string& reserveDir)
        : dir_(dir), storageName_(storageName), reserveDir_(reserveDir), max_(max) {}

    bool onPartBegin(const MultipartPart& part) override {
        inFile_ = false;
        if (found_ || part.disposition != "form-data" || part.name != "file" || !part.filename) return true;
        found_ = true;
        inFile_ = true;
        upload.fileName = *part.filename;
        upload.contentType = part.contentType;
        upload.blob = Blob::create(dir_, storageName_, createError);
        if (!upload.blob) {
            createFailed = true;
            return false;
        }
        return true;
    }

    bool onPartData(std::string_view bytes) override {
        if (!inFile_ || writeFailed || noSpace) return true;
        // Copy at most one byte more than the limit: enough to tell that the file is too large.
        std::int64_t room = max_ + 1 - upload.size;
        if (room <= 0) return true;
        auto take = bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, bytes.size())));
        if (!reserveDir_.empty()) {
            auto free = roomAboveReserve(reserveDir_);
            if (free && *free < static_cast<std::int64_t>(take.size())) {
                noSpace = true;
                upload.blob.reset();  // its space is given back now, not when the body ends
                return true;
            }
        }
        if (!upload.blob->write(take)) writeFailed = true;
        upload.size += static_cast<std::int64_t>(take.size());
        return true;
    }

    bool onPartEnd() override {
        if (inFile_ && !writeFailed && !noSpace && !upload.blob->close()) writeFailed = true;
        inFile_ = false;
        return true;
    }

    Upload upload;
    bool found_ = false;
    bool createFailed = false;
    std::error_code createError;
    bool writeFailed = false;
    bool noSpace = false;

private:
    const std::string& dir_;
    const std::string& storageName_;
    const std::string& reserveDir_;
    std::int64_t max_;
    bool inFile_ = false;
};

}  // namespace

std::uint64_t diskReserve(std::uint64_t fileSystemBytes) { return std::max(kMinDiskReserve, fileSystemBytes / 100); }

std::optional<std::int64_t> roomAboveReserve(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0 || st.f_frsize == 0) return std::nullopt;
    const std::uint64_t unit = st.f_frsize;
    const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * unit;
    const std::uint64_t avail = static_cast<std::uint64_t>(st.f_bavail) * unit;
    const std::uint64_t reserve = diskReserve(total);
    if (avail >= reserve) { return static_cast<std::int64_t>(std::min<std::uint64_t>(avail - reserve, INT64_MAX)); }
    return -static_cast<std::int64_t>(std::min<std::uint64_t>(reserve - avail, INT64_MAX));
}

bool isPlainStorageName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::unique_ptr<Blob> Blob::create(const std::string& dir, const std::string& storageName, std::error_code& ec) {
    if (!isPlainStorageName(storageName)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    std::string path = dir + "/" + storageName;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    return std::unique_ptr<Blob>(new Blob(std::move(path), fd));
}

Blob::~Blob() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
}

bool Blob::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool Blob::close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
}

boost::asio::awaitable<Upload> receiveUpload(Request& req, const std::string& filesDir, const std::string& storageName,
                                             std::int64_t maxUploadBytes, std::string reserveDir) {
    Upload fail;
    fail.status = UploadStatus::invalidForm;
    const std::uint64_t bodyLimit = static_cast<std::uint64_t>(maxUploadBytes) + kFormAllowance;
    req.setBodyLimit(bodyLimit);
    auto boundary = multipartBoundary(req.headers.value("Content-Type"));
    if (!boundary) co_return fail;
    if (!reserveDir.empty()) {
        // A body declared larger than the limit is refused as too large when it is read, whatever
        // the disk holds. Once the reserve is reached, nothing more is taken, not even an empty file.
        std::int64_t declared = declaredLength(req).value_or(0);
        auto room = roomAboveReserve(reserveDir);
        if (static_cast<std::uint64_t>(declared) <= bodyLimit && room && *room < std::max<std::int64_t>(declared, 1)) {
            fail.status = UploadStatus::noSpace;
            co_return fail;
        }
    }

    FileFieldSink sink(filesDir, storageName, maxUploadBytes, reserveDir);
    MultipartReader reader(*boundary, sink);
    std::vector<char> buf(kReadChunk);
    bool formOK = true;
    while (true) {
        std::error_code ec;
        std::size_t n = co_await req.read_some(boost::asio::buffer(buf), ec);
        if (ec) {
            formOK = false;
            break;
        }
        if (n == 0) {
            formOK = reader.finish();
            break;
        }
        if (!reader.feed(std::string_view(buf.data(), n))) {
            formOK = false;
            break;
        }
    }
    if (sink.createFailed) {
        fail.status = UploadStatus::createFailed;
        fail.createError = sink.createError;
        co_return fail;
    }
    if (!formOK) co_return fail;  // the blob, if any, goes with the sink
    Upload& up = sink.upload;
    if (sink.noSpace) {
        up.status = UploadStatus::noSpace;
    } else if (!sink.found_) {
        up.status = UploadStatus::noFile;
    } else if (sink.writeFailed || up.size > maxUploadBytes) {
        up.status = UploadStatus::notStored;
        up.blob.reset();
    } else {
        up.status = UploadStatus::stored;
    }
    co_return std::move(up);
}

}  // namespace quilban::node::api

#include "node/internal/api/upload.h"
#include "node/tests/files/string_body.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quilban::node::api {
namespace {

namespace fs = std::filesystem;
using httpd::Request;

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quilban-upload-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    Upload receive(std::string contentType, std::string body, std::int64_t max, const std::string& name = "s.blob") {
        Request req;
        req.method = "POST";
        req.headers.set("Content-Type", contentType);
        req.setBodySource(std::make_shared<testing::StringBody>(std::move(body), 3000));
        boost::asio::io_context io;
        auto fut = boost::asio::co_spawn(io, receiveUpload(req, dir_, name, max), boost::asio::use_future);
        io.run();
        return fut.get();
    }

    std::size_t filesLeft() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

    std::string dir_;
};

std::string form(const std::string& content, const std::string& partHeaders =
                                                 "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                                                 "Content-Type: image/png\r\n") {
    return "--XB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--XB\r\n" + partHeaders + "\r\n" +
           content + "\r\n--XB--\r\n";
}

const std::string kType = "multipart/form-data; boundary=XB";

TEST_F(UploadTest, Outcomes) {
    const std::int64_t max = 10000;
    struct Case {
        const char* what;
        std::string contentType, body;
        UploadStatus want;
        std::int64_t size;
    } cases[] = {
        {"exactly the limit", kType, form(std::string(max, 'x')), UploadStatus::stored, max},
        {"one byte more", kType, form(std::string(max + 1, 'x')), UploadStatus::notStored, max + 1},
        {"far more, still inside the body limit", kType, form(std::string(max + 5000, 'x')), UploadStatus::notStored,
         max + 1},
        {"body past the body limit", kType, form(std::string(max + 1048576 + 10, 'x')), UploadStatus::invalidForm, 0},
        {"not multipart", "application/octet-stream", form("x"), UploadStatus::invalidForm, 0},
        {"epilogue after the form", kType, form("abc") + "trailing words", UploadStatus::stored, 3},
        {"malformed after the file", kType,
         "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\nabc\r\n--XB junk\r\n",
         UploadStatus::invalidForm, 0},
        {"truncated form", kType, form("abc").substr(0, 120), UploadStatus::invalidForm, 0},
        {"plain value named file", kType, form("abc", "Content-Disposition: form-data; name=\"file\"\r\n"),
         UploadStatus::noFile, 0},
        {"other field only", kType, form("abc", "Content-Disposition: form-data; name=\"other\"; filename=\"a\"\r\n"),
         UploadStatus::noFile, 0},
    };
    for (const auto& c : cases) {
        auto up = receive(c.contentType, c.body, max);
        EXPECT_EQ(up.status, c.want) << c.what;
        if (c.want == UploadStatus::stored || c.want == UploadStatus::notStored) EXPECT_EQ(up.size, c.size) << c.what;
        if (c.want == UploadStatus::stored) {
            ASSERT_TRUE(up.blob) << c.what;
            EXPECT_EQ(up.fileName, "a.bin");
            EXPECT_EQ(up.contentType, "image/png");
            EXPECT_EQ(fs::file_size(up.blob->path()), static_cast<std::uintmax_t>(c.size));
            struct stat st {};
            ASSERT_EQ(::stat(up.blob->path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        up.blob.reset();  // not kept: the blob goes
        EXPECT_EQ(filesLeft(), 0u) << c.what;
    }
}

TEST_F(UploadTest, KeptBlobStaysAndNamesAreNeverPaths) {
    auto up = receive(kType, form("payload"), 100);
    ASSERT_EQ(up.status, UploadStatus::stored);
    up.blob->keep();
    up.blob.reset();
    EXPECT_EQ(filesLeft(), 1u);
    // The same storage name again is refused, never overwritten.
    auto again = receive(kType, form("other"), 100);
    EXPECT_EQ(again.status, UploadStatus::createFailed);
    std::ifstream in(dir_ + "/s.blob");
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "payload");
    for (const char* bad : {"../x.blob", "a/b", ".hidden", "", "a\\b"})
        EXPECT_EQ(receive(kType, form("p"), 100, bad).status, UploadStatus::createFailed) << bad;
    EXPECT_EQ(filesLeft(), 1u);
}

// On a file system of 72 MiB, whose reserve is 64 MiB, 8 MiB of uploads fit.
TEST_F(UploadTest, ReserveOfASmallFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    const std::string data = dir_ + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    if (::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=72m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{data};
    const std::string files = data + "/files";
    ASSERT_EQ(::mkdir(files.c_str(), 0700), 0);
    auto room = roomAboveReserve(data);
    ASSERT_TRUE(room.has_value());
    ASSERT_GT(*room, 7 * 1048576);
    ASSERT_LE(*room, 8 * 1048576);

    const std::int64_t max = 16 * 1048576;
    const std::string big = form(std::string(10 * 1048576, 'b'));
    const std::string small = form(std::string(1048576, 's'));
    const std::string tooLarge = form(std::string(max + 2 * 1048576, 't'));
    struct Case {
        const char* what;
        std::optional<std::string> declared;  // Content-Length
        const std::string& body;
        UploadStatus want;
        bool bodyRead;  // all of it was taken from the client
    } cases[] = {
        {"declared and too big: refused before any of it is read", std::to_string(big.size()), big,
         UploadStatus::noSpace, false},
        {"of no declared size: cut off at the reserve, read to its end", std::nullopt, big, UploadStatus::noSpace,
         true},
        {"past the body limit: too large, whatever the disk holds", std::to_string(tooLarge.size()), tooLarge,
         UploadStatus::invalidForm, false},
        {"small enough", std::to_string(small.size()), small, UploadStatus::stored, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request req;
        req.method = "POST";
        req.headers.set("Content-Type", kType);
        if (c.declared) req.headers.set("Content-Length", *c.declared);
        req.setBodySource(std::make_shared<testing::StringBody>(c.body, 65536));
        boost::asio::io_context io;
        const std::string name = "r.blob";  // held by reference until the upload ends
        auto fut = boost::asio::co_spawn(io, receiveUpload(req, files, name, max, data), boost::asio::use_future);
        io.run();
        Upload up = fut.get();
        EXPECT_EQ(up.status, c.want);
        EXPECT_EQ(req.bodyBytesRead() == c.body.size(), c.bodyRead) << req.bodyBytesRead();
        up.blob.reset();
        EXPECT_TRUE(fs::is_empty(files));
        // Nothing of the refused files stays behind to take the space.
        auto now = roomAboveReserve(data);
        ASSERT_TRUE(now.has_value());
        EXPECT_GE(*now + 65536, *room);
    }
}

}  // namespace
}  // namespace quilban::node::api

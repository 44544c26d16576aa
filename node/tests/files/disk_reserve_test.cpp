// The real node on a small file system of its own: uploads fill it up to the reserve and are then
// refused, while posts and session refreshes go on working.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "node/internal/api/upload.h"
#include "node/tests/files/node_process.h"

namespace quilban::node {
namespace {

namespace json = boost::json;
using testing::kMaxUpload;
using testing::Node;
using testing::Reply;

// A tmpfs of `megabytes` at `path` for as long as this lives.
class SmallFileSystem {
public:
    SmallFileSystem(std::string path, int megabytes) : path_(std::move(path)) {
        ::mkdir(path_.c_str(), 0700);
        std::string opts = "size=" + std::to_string(megabytes) + "m,mode=0700";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::uint64_t available() const {
        struct statvfs st {};
        ::statvfs(path_.c_str(), &st);
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

std::string form(const std::string& content) {
    return "--qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fill.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           content + "\r\n--qb--\r\n";
}

TEST(DiskReserve, UploadsStopAtTheReserveAndTheDatabaseGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    testing::TempDir scratch;
    SmallFileSystem fs(scratch.file("data"), 80);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.why();
    Node node(true, "Group A", scratch.file("data"));
    const std::string member = Node::tokenOf(node.memberA);
    const std::string files = "/v1/groups/" + node.groupA + "/files";
    auto upload = [&](const std::string& content, bool h2, std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: multipart/form-data; boundary=qb");
        return node.send("POST", files, member, form(content), h2, std::move(headers));
    };
    const std::string refusal =
        R"({"error":"insufficient_storage","message":"not enough free disk space to store the file"})"
        "\n";

    // Files whose size is declared, until the node refuses one. 80 MiB less a reserve of 64 MiB
    // leaves room for about fifteen of them. (The client waits for "100 Continue", so a refusal
    // before the body is read reaches it whole.)
    const std::string chunk(kMaxUpload, 'f');
    std::size_t stored = 0;
    Reply refused;
    for (int i = 0; i < 80; ++i) {
        Reply r = upload(chunk, false, {"Expect: 100-continue"});
        if (r.status != 201) {
            refused = r;
            break;
        }
        ++stored;
    }
    EXPECT_EQ(refused.status, 507) << refused.body << refused.error;
    EXPECT_EQ(refused.body, refusal);
    EXPECT_GE(stored, 5u);
    EXPECT_LE(stored, 16u);
    EXPECT_EQ(node.blobs(), stored);
    EXPECT_GE(fs.available(), api::kMinDiskReserve);

    // A body of no declared size is cut off where the reserve begins, and its partial blob goes.
    const std::uint64_t before = fs.available();
    Reply chunked = upload(chunk, false, {"Transfer-Encoding: chunked"});
    EXPECT_EQ(chunked.status, 507) << chunked.body << chunked.error;
    EXPECT_EQ(chunked.body, refusal);
    EXPECT_EQ(node.blobs(), stored);
    EXPECT_GE(fs.available() + 65536, before);
    EXPECT_GE(fs.available(), api::kMinDiskReserve);

    // Smaller files over HTTP/2 fill what is left. Their bodies are small enough that the node
    // reads the rest of a refused one rather than resetting the stream while the client sends.
    const std::string piece(64 * 1024, 'p');
    Reply refusedH2;
    for (int i = 0; i < 40; ++i) {
        Reply r = upload(piece, true);
        if (r.status != 201) {
            refusedH2 = r;
            break;
        }
        ++stored;
    }
    EXPECT_EQ(refusedH2.status, 507) << refusedH2.body << refusedH2.error;
    EXPECT_EQ(refusedH2.httpVersion, 20);
    EXPECT_EQ(refusedH2.body, refusal);
    EXPECT_EQ(node.blobs(), stored);
    EXPECT_GE(fs.available(), api::kMinDiskReserve);

    // The reserve is there for the database: members post, and sessions are refreshed.
    for (bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "http2" : "http1");
        for (int i = 0; i < 20; ++i) {
            std::string body = R"({"client_id":"full-)" + std::to_string(h2) + "-" + std::to_string(i) +
                               R"(","kind":"text","text":")" + std::string(4000, 't') + R"("})";
            Reply post = node.send("POST", "/v1/groups/" + node.groupA + "/messages", member, body, h2);
            ASSERT_EQ(post.status, 201) << post.body;
        }
        Reply list = node.send("GET", "/v1/groups/" + node.groupA + "/messages?limit=5", member, std::nullopt, h2);
        EXPECT_EQ(list.status, 200);
    }
    const std::string refresh(node.ownerA.at("tokens").at("refresh_token").as_string());
    Reply renewed =
        node.send("POST", "/v1/auth/refresh", "", json::serialize(json::value{{"refresh_token", refresh}}), false);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const std::string fresh = Node::tokenOf(json::parse(renewed.body));
    EXPECT_EQ(node.send("GET", "/v1/me", fresh, std::nullopt, true).status, 200);
}

}  // namespace
}  // namespace quilban::node

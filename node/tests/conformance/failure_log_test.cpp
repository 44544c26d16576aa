// Failures that answer 500 leave one line in the node's log with their cause. The real node runs
// with its data directory on a small file system of its own, in a mount namespace of this test
// process: the database fails when that file system is full, a new blob when its directory is
// mounted read-only, a download when its blob is no longer a file. (Root ignores permission bits, and a file system
// with the database open for writing cannot be remounted read-only, so a full disk is how the database fails here.)
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "node/tests/files/node_process.h"

namespace quilban::node {
namespace {

using testing::Node;
using testing::Reply;

// This process gets mounts of its own; false when it may not (not root).
bool privateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The data directory on a tmpfs of 80 MiB (room for a small upload above the disk reserve that
// uploads keep), and its files directory a mount of its own that can be made read-only later.
void smallDataDir(const std::string& data) {
    const std::string files = data + "/files";
    if (::mkdir(data.c_str(), 0700) != 0 || ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=80m,mode=0700") != 0 ||
        ::mkdir(files.c_str(), 0700) != 0 || ::mount(files.c_str(), files.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("cannot mount the data directory");
    }
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FailureLog : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateMounts()) GTEST_SKIP() << "needs root for a mount namespace";
        node_ = std::make_unique<Node>(true, "Group A", std::string(), smallDataDir);
    }
    void TearDown() override {
        // The mounts go before the node's directory is removed; the node itself ends after.
        if (node_) {
            ::umount2((node_->dataDir() + "/files").c_str(), MNT_DETACH);
            ::umount2(node_->dataDir().c_str(), MNT_DETACH);
        }
    }
    Reply post(const std::string& clientID, const std::string& text) {
        return node_->send("POST", "/v1/groups/" + node_->groupA + "/messages", Node::tokenOf(node_->ownerA),
                           R"({"client_id":")" + clientID + R"(","kind":"text","text":")" + text + R"("})", false);
    }
    std::unique_ptr<Node> node_;
};

TEST_F(FailureLog, StoreFailureOnAFullDisk) {
    ASSERT_EQ(post("before", "fits").status, 201);
    {
        std::ofstream filler(node_->dataDir() + "/filler", std::ios::binary);
        std::string block(65536, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
    }
    Reply r = post("after", "private words");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"internal_error\",\"message\":\"internal server error\"}\n");
    const std::string log = node_->log();
    static const std::regex kLine(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d store: CreateMessage: database or disk is full \(SQLite extended code 13\)\n)");
    EXPECT_TRUE(std::regex_search(log, kLine)) << log;
    EXPECT_EQ(count(log, "store: "), 1u) << log;
    EXPECT_EQ(count(log, "private words"), 0u) << log;
    EXPECT_EQ(count(log, Node::tokenOf(node_->ownerA)), 0u) << log;
}

TEST_F(FailureLog, BlobCreationOnAReadOnlyDirectory) {
    const std::string files = node_->dataDir() + "/files";
    ASSERT_EQ(::mount(nullptr, files.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    std::string form =
        "--qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nsome content\r\n--qb--\r\n";
    Reply r = node_->send("POST", "/v1/groups/" + node_->groupA + "/files", Node::tokenOf(node_->ownerA), form, false,
                          {"Content-Type: multipart/form-data; boundary=qb"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"internal_error\",\"message\":\"internal server error\"}\n");
    const std::string log = node_->log();
    const std::regex line(R"(\d\d:\d\d:\d\d upload: create blob )" + files +
                          R"(/[0-9a-f-]{36}\.blob: Read-only file system\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_EQ(count(log, "upload: "), 1u) << log;
    EXPECT_EQ(count(log, "some content"), 0u) << log;
}

TEST_F(FailureLog, DownloadOfABlobThatIsNoFile) {
    std::string form =
        "--qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nsome content\r\n--qb--\r\n";
    const std::string token = Node::tokenOf(node_->ownerA);
    Reply up = node_->send("POST", "/v1/groups/" + node_->groupA + "/files", token, form, false,
                           {"Content-Type: multipart/form-data; boundary=qb"});
    ASSERT_EQ(up.status, 201) << up.body;
    const std::string blob = std::filesystem::directory_iterator(node_->dataDir() + "/files")->path().string();
    std::filesystem::remove(blob);
    std::filesystem::create_directory(blob);
    Reply r = node_->send(
        "GET",
        "/v1/groups/" + node_->groupA + "/files/" + std::string(boost::json::parse(up.body).at("id").as_string()),
        token, std::nullopt, true);
    EXPECT_EQ(r.status, 500);
    const std::string log = node_->log();
    EXPECT_NE(log.find(" download: " + blob + ": not a regular file\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, "download: "), 1u) << log;
}

}  // namespace
}  // namespace quilban::node

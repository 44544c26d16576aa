// The real node executable over real TLS, with HTTP/1.1 and HTTP/2: messages, uploads,
// downloads and the invite page as a client sees them.
#include <gtest/gtest.h>

#include <set>

#include "node/tests/files/node_process.h"

namespace quilban::node {
namespace {

namespace json = boost::json;
using testing::Call;
using testing::kMaxUpload;
using testing::Node;
using testing::Reply;

class FilesBlackBox : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { node_ = new Node(); }
    static void TearDownTestSuite() {
        delete node_;
        node_ = nullptr;
    }
    // The removal test runs once, outside the protocol instances, on a node of its own.
    bool h2() const { return ::testing::UnitTest::GetInstance()->current_test_info()->value_param() && GetParam(); }
    std::string member() const { return Node::tokenOf(node_->memberA); }
    std::string owner() const { return Node::tokenOf(node_->ownerA); }
    std::string messages() const { return "/v1/groups/" + node_->groupA + "/messages"; }
    Reply post(const std::string& body) const { return node_->send("POST", messages(), member(), body, h2()); }
    Reply upload(const std::string& token, const std::string& group, const std::string& name,
                 const std::string& content) {
        std::string body = "--qb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--qb--\r\n";
        return node_->send("POST", "/v1/groups/" + group + "/files", token, body, h2(),
                           {"Content-Type: multipart/form-data; boundary=qb"});
    }
    static std::string errorOf(const Reply& r) {
        auto v = json::parse(r.body);
        return std::string(v.at("error").as_string()) + " / " + std::string(v.at("message").as_string());
    }
    static Node* node_;
};
Node* FilesBlackBox::node_ = nullptr;

TEST_P(FilesBlackBox, MessagesPagesAndChecks) {
    // Each protocol pages through a group of its own, posted to by its owner.
    const json::value& who = h2() ? node_->ownerB : node_->ownerA;
    const std::string group = h2() ? node_->groupB : node_->groupA;
    const std::string other = h2() ? node_->groupA : node_->groupB;
    const std::string token = Node::tokenOf(who);
    const std::string path = "/v1/groups/" + group + "/messages";
    auto send = [&](const std::string& body) { return node_->send("POST", path, token, body, h2()); };
    // The newest page is exactly the posts' own answers, oldest first, one comma between them.
    std::string newest;
    for (int i = 0; i < 120; ++i) {
        const char* text = i == 119 ? R"(<b>\"&\"</b> \u2028)" : "m";
        Reply r = send(R"({"client_id":"m)" + std::to_string(i) + R"(","kind":"text","text":")" + text + R"("})");
        ASSERT_EQ(r.status, 201) << r.body;
        ASSERT_EQ(r.body.back(), '\n');
        if (i >= 70) newest += (newest.empty() ? "" : ",") + r.body.substr(0, r.body.size() - 1);
    }
    Reply top = node_->send("GET", path + "?limit=50", token, std::nullopt, h2());
    EXPECT_EQ(top.body, R"({"messages":[)" + newest + "]}\n");
    for (const char* q : {"limit=0", "limit=-1", "limit=101", "limit=ten"}) {
        Reply r = node_->send("GET", path + "?" + q, token, std::nullopt, h2());
        EXPECT_EQ(json::parse(r.body).at("messages").as_array().size(), 50u) << q;
    }
    std::vector<std::size_t> sizes;
    std::set<std::string> seen;
    std::string before;
    for (int page = 0; page < 4; ++page) {
        Reply r = node_->send("GET", path + "?limit=50" + (before.empty() ? "" : "&before=" + before), token,
                              std::nullopt, h2());
        ASSERT_EQ(r.status, 200);
        auto v = json::parse(r.body);
        const auto& msgs = v.at("messages").as_array();
        sizes.push_back(msgs.size());
        for (const auto& m : msgs) seen.insert(std::string(m.at("client_id").as_string()));
        if (msgs.empty()) break;
        before = std::string(msgs.front().at("id").as_string());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20, 0}));
    EXPECT_EQ(seen.size(), 120u);

    Reply first = send(R"({"client_id":"replay","kind":"text","text":"first"})");
    Reply again = send(R"({"client_id":"replay","kind":"text","text":"second"})");
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(json::parse(again.body).at("id"), json::parse(first.body).at("id"));
    EXPECT_EQ(json::parse(again.body).at("text").as_string(), "first");

    const std::string id128(128, 'c');
    EXPECT_EQ(send(R"({"client_id":")" + id128 + R"(","kind":"text","text":"x"})").status, 201);
    Reply tooLong = send(R"({"client_id":")" + id128 + R"(c","kind":"text","text":"x"})");
    EXPECT_EQ(errorOf(tooLong), "invalid_client_id / client_id is required");
    EXPECT_EQ(send(R"({"client_id":"long","kind":"text","text":" )" + std::string(65536, 't') + R"( "})").status, 201);
    Reply cross = node_->send("GET", "/v1/groups/" + other + "/messages", token, std::nullopt, h2());
    EXPECT_EQ(cross.status, 403);
}

TEST_P(FilesBlackBox, UploadsAndDownloads) {
    std::size_t before = node_->blobs();
    std::string exact(kMaxUpload, 'e');
    Reply stored = upload(member(), node_->groupA, "exact.pdf", exact);
    ASSERT_EQ(stored.status, 201) << stored.body;
    EXPECT_EQ(node_->blobs(), before + 1);
    Reply over = upload(member(), node_->groupA, "over.pdf", exact + "!");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(errorOf(over), "invalid_upload / file is too large or could not be stored");
    Reply farOver = upload(member(), node_->groupA, "far.pdf", exact + std::string(kMaxUpload, '!'));
    EXPECT_EQ(errorOf(farOver), "invalid_upload / multipart upload is invalid or too large");
    EXPECT_EQ(node_->blobs(), before + 1);

    const std::string fileID(json::parse(stored.body).at("id").as_string());
    const std::string path = "/v1/groups/" + node_->groupA + "/files/" + fileID;
    Reply whole = node_->send("GET", path, owner(), std::nullopt, h2());
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.httpVersion, h2() ? 20 : 11);
    EXPECT_EQ(whole.body, exact);
    EXPECT_EQ(whole.header("content-type"), "application/pdf");
    EXPECT_EQ(whole.header("cache-control"), "private, max-age=31536000, immutable");
    EXPECT_EQ(whole.header("x-content-type-options"), "nosniff");
    Reply part = node_->send("GET", path, owner(), std::nullopt, h2(), {"Range: bytes=0-99"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), 100u);
    Reply two = node_->send("GET", path, owner(), std::nullopt, h2(), {"Range: bytes=0-9,20-29"});
    EXPECT_EQ(two.status, 206);
    EXPECT_EQ(two.header("content-type").rfind("multipart/byteranges; boundary=", 0), 0u);
    Reply past =
        node_->send("GET", path, owner(), std::nullopt, h2(), {"Range: bytes=" + std::to_string(kMaxUpload) + "-"});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("content-range"), "bytes */" + std::to_string(kMaxUpload));
    Reply same =
        node_->send("GET", path, owner(), std::nullopt, h2(), {"If-Modified-Since: " + whole.header("last-modified")});
    EXPECT_EQ(same.status, 304);
    // Uploaded HTML opened from a link must not run as a page of the node's origin.
    for (const Reply* r : {&whole, &part, &two, &past, &same}) {
        EXPECT_EQ(r->header("content-security-policy"), "sandbox") << r->status;
        EXPECT_EQ(r->header("x-content-type-options"), "nosniff") << r->status;
    }

    // Another group's owner, through their own group.
    Reply other = node_->send("GET", "/v1/groups/" + node_->groupB + "/files/" + fileID, Node::tokenOf(node_->ownerB),
                              std::nullopt, h2());
    EXPECT_EQ(other.status, 404);

    struct Case {
        std::string name, disposition;
    } cases[] = {
        {"notes.v1.pdf", "inline; filename=notes.v1.pdf"},
        {"my notes.pdf", "inline; filename=\"my notes.pdf\""},
        {"Заметки.pdf", "inline; filename*=utf-8''%D0%97%D0%B0%D0%BC%D0%B5%D1%82%D0%BA%D0%B8.pdf"},
    };
    for (const auto& c : cases) {
        Reply up = upload(member(), node_->groupA, c.name, "content");
        ASSERT_EQ(up.status, 201);
        Reply got = node_->send(
            "GET", "/v1/groups/" + node_->groupA + "/files/" + std::string(json::parse(up.body).at("id").as_string()),
            owner(), std::nullopt, h2());
        EXPECT_EQ(got.header("content-disposition"), c.disposition) << c.name;
    }
}

TEST_P(FilesBlackBox, InvitePage) {
    Reply page = node_->send("GET", "/invite/" + node_->invite, "", std::nullopt, h2());
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_NE(page.header("content-security-policy").find("default-src 'none'"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"sandrilo://selfhost/join?base=https%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(node_->port()) + "&amp;code=" + node_->invite + "&amp;group=group-a\""),
              std::string::npos)
        << page.body;
    Reply unknown = node_->send("GET", "/invite/nope?pin=zz", "", std::nullopt, h2());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(errorOf(unknown), "not_found / resource not found");
    Reply badPin = node_->send("GET", "/invite/" + node_->invite + "?pin=abc", "", std::nullopt, h2());
    EXPECT_EQ(errorOf(badPin), "invalid_tls_pin / invalid TLS pin");
}

// The member is removed and loses every route.
TEST_F(FilesBlackBox, RemovedMember) {
    Reply up = upload(member(), node_->groupA, "kept.txt", "kept");
    ASSERT_EQ(up.status, 201);
    const std::string fileID(json::parse(up.body).at("id").as_string());
    const std::string memberID(node_->memberA.at("member").at("id").as_string());
    Reply removed =
        node_->send("DELETE", "/v1/groups/" + node_->groupA + "/members/" + memberID, owner(), std::nullopt, false);
    ASSERT_EQ(removed.status, 204);
    EXPECT_EQ(upload(member(), node_->groupA, "late.txt", "late").status, 401);
    EXPECT_EQ(post(R"({"client_id":"late","kind":"text","text":"x"})").status, 401);
    EXPECT_EQ(
        node_->send("GET", "/v1/groups/" + node_->groupA + "/files/" + fileID, member(), std::nullopt, false).status,
        401);
    EXPECT_EQ(
        node_->send("GET", "/v1/groups/" + node_->groupA + "/files/" + fileID, owner(), std::nullopt, false).status,
        200);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FilesBlackBox, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "http2" : "http1"; });

}  // namespace
}  // namespace quilban::node

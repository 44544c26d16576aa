// The message, file and invite page handlers with a real store on a real SQLite file, a real hub
// and real blobs, behind the group scope check as the route table runs them but without the
// bearer check: a stale caller (authenticated before being removed) reaches the handlers here,
// which the bearer check in front of them never lets through over HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/crypto.h"
#include "common/encoding.h"
#include "node/internal/api/api.h"
#include "node/internal/api/handlers.h"
#include "node/internal/hub/hub.h"
#include "node/tests/files/string_body.h"

namespace quilban::node::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using hub::Frame;
using hub::wsClient;
using Handler3 = boost::asio::awaitable<Response> (*)(const HandlerContext&, Request&, const store::Auth&);

constexpr auto kTTL = std::chrono::minutes(15);

// A socket as the hub sees it, keeping what it is sent.
class Listener : public wsClient {
public:
    Listener(std::string g, std::string m, boost::asio::io_context& io)
        : wsClient(std::move(g), std::move(m)), io_(io) {}
    boost::asio::any_io_executor executor() const override { return io_.get_executor(); }
    void closeConnection() override {}
    std::vector<std::string> frames() {
        std::vector<Frame> batch;
        takeAll(batch);
        batchWritten();
        std::vector<std::string> out;
        for (const auto& f : batch) out.push_back(*f);
        return out;
    }

protected:
    void wakeWriter() override {}

private:
    boost::asio::io_context& io_;
};

struct Req {
    std::string method = "GET";
    std::map<std::string, std::string, std::less<>> path = {};
    std::string query = {};
    std::string body = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
};

std::string bodyText(const Response& r) {
    if (auto s = std::get_if<std::string>(&r.body)) return *s;
    const auto& fb = std::get<httpd::FileBody>(r.body);
    std::string out;
    for (const auto& p : fb.pieces) {
        if (auto s = std::get_if<std::string>(&p)) {
            out += *s;
            continue;
        }
        auto fr = std::get<httpd::FileRange>(p);
        std::string chunk(fr.length, '\0');
        EXPECT_EQ(::pread(fb.file->fd(), chunk.data(), chunk.size(), static_cast<off_t>(fr.offset)),
                  static_cast<ssize_t>(fr.length));
        out += chunk;
    }
    return out;
}

json::value bodyJSON(const Response& r) { return json::parse(bodyText(r)); }

std::string errorOf(const Response& r) {
    auto v = bodyJSON(r);
    return std::string(v.at("error").as_string()) + " / " + std::string(v.at("message").as_string());
}

class FilesAPI : public ::testing::Test {
protected:
    void SetUp() override {
        root_ =
            (fs::temp_directory_path() / ("quilban-files-api-" + common::hex_encode(common::random_bytes(6)))).string();
        auto s = store::Store::Open(root_ + "/data");
        ASSERT_TRUE(s.has_value()) << s.error().message();
        store_ = *s;
        cfg_.MaxUploadBytes = 1048576;
        ownerA_ = claim("group-a", "Group <A> & co");
        ownerB_ = claim("group-b", "Group B");
        auto inv = store_->CreateInvite(ownerA_.Group.ID, ownerA_.Member.ID, 10, std::nullopt);
        ASSERT_TRUE(inv.has_value());
        invite_ = inv->Code;
        model::OwnerProfile p;
        p.DisplayName = "Member";
        auto joined = store_->JoinInvite(invite_, p, kTTL, kTTL);
        ASSERT_TRUE(joined.has_value());
        memberA_ = *joined;
    }
    void TearDown() override {
        store_->Close();
        fs::remove_all(root_);
    }

    model::AuthResult claim(std::string groupID, std::string title) {
        model::DeploymentToken t;
        t.Version = 1;
        t.GroupID = std::move(groupID);
        t.Title = std::move(title);
        t.Owner.DisplayName = "Owner";
        t.Secret = common::base64_encode(common::random_bytes(32), common::base64_url_raw());
        EXPECT_TRUE(store_->Provision(t).has_value());
        auto r = store_->ClaimBootstrap(t.Secret, kTTL, kTTL);
        EXPECT_TRUE(r.has_value());
        return *r;
    }

    static store::Auth authOf(const model::AuthResult& r) { return {r.Member, r.Group}; }

    Request build(const Req& in) {
        Request req;
        req.method = in.method;
        req.pathValues = in.path;
        req.rawQuery = in.query;
        for (const auto& [k, v] : in.headers) req.headers.set(k, v);
        req.setBodySource(std::make_shared<testing::StringBody>(in.body));
        return req;
    }

    Response run(Handler3 h, const Req& in, const model::AuthResult& who) {
        Request req = build(in);
        HandlerContext ctx{cfg_, *store_, &hub_};
        const store::Auth auth = authOf(who);  // the handler holds it by reference until it ends
        const API::AuthedHandler scoped =
            API::groupScoped([&ctx, h](Request& r, const store::Auth& a) { return h(ctx, r, a); });
        auto fut = boost::asio::co_spawn(io_, scoped(req, auth), boost::asio::use_future);
        io_.restart();
        io_.run();
        return fut.get();
    }
    Response landing(const Req& in) {
        Request req = build(in);
        HandlerContext ctx{cfg_, *store_, &hub_};
        auto fut = boost::asio::co_spawn(io_, inviteLanding(ctx, req), boost::asio::use_future);
        io_.restart();
        io_.run();
        return fut.get();
    }

    Response post(const model::AuthResult& who, const std::string& body, std::string group = "") {
        return run(createMessage,
                   {.method = "POST", .path = {{"groupID", group.empty() ? who.Group.ID : group}}, .body = body}, who);
    }
    Response list(const model::AuthResult& who, const std::string& query) {
        return run(listMessages, {.path = {{"groupID", who.Group.ID}}, .query = query}, who);
    }
    Response upload(const model::AuthResult& who, const std::string& content, const std::string& partHeaders) {
        std::string body = "--B0undary\r\n" + partHeaders + "\r\n" + content + "\r\n--B0undary--\r\n";
        return run(uploadFile,
                   {.method = "POST",
                    .path = {{"groupID", who.Group.ID}},
                    .body = body,
                    .headers = {{"Content-Type", "multipart/form-data; boundary=B0undary"}}},
                   who);
    }
    static std::string filePart(const std::string& name, const std::string& type = "text/plain") {
        std::string h = "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
        if (!type.empty()) h += "Content-Type: " + type + "\r\n";
        return h;
    }
    Response download(const model::AuthResult& who, const std::string& fileID, Req extra = {}) {
        extra.path = {{"groupID", who.Group.ID}, {"fileID", fileID}};
        return run(downloadFile, extra, who);
    }
    std::size_t blobs() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(store_->FilesDir()), {}));
    }

    std::string root_;
    std::shared_ptr<store::Store> store_;
    config::Config cfg_;
    Hub hub_;
    boost::asio::io_context io_;
    model::AuthResult ownerA_, ownerB_, memberA_;
    std::string invite_;
};

TEST_F(FilesAPI, MessageChecksInOrder) {
    const std::string big(65536, 'x');
    struct Case {
        std::string body;
        int status;
        std::string error;  // "" for success
    } cases[] = {
        {R"({"client_id":"c1","kind":"text","text":"hello"})", 201, ""},
        {R"({"client_id":")" + std::string(128, 'k') + R"(","kind":"text","text":"hi"})", 201, ""},
        {R"({"client_id":")" + std::string(129, 'k') + R"(","kind":"text","text":"hi"})", 400,
         "invalid_client_id / client_id is required"},
        {R"({"client_id":"   ","kind":"text","text":"hi"})", 400, "invalid_client_id / client_id is required"},
        {R"({"client_id":"c2","kind":"Text","text":"hi"})", 400, "invalid_kind / unsupported message kind"},
        {R"({"client_id":"c2","kind":"text","text":"  \n "})", 400, "invalid_text / message text is invalid"},
        {R"({"client_id":"c3","kind":"text","text":"  )" + big + R"(  "})", 201, ""},
        {R"({"client_id":"c4","kind":"text","text":")" + big + R"(y"})", 400, "invalid_text / message text is invalid"},
        {R"({"client_id":"c5","kind":"image"})", 400, "file_required / file_id is required"},
        {R"({"client_id":"c5","kind":"image","file_id":"no-such-file"})", 404, "not_found / resource not found"},
        {R"({"client_id":"c6","kind":"text","text":"hi","extra":1})", 400, "invalid_json / request body is invalid"},
        {R"({"client_id":"c6","kind":"text","text":"hi"} {})", 400,
         "invalid_json / request body must contain one JSON value"},
        {R"({"client_id":"c7","kind":"text","text":"hi"})"
         "\n\n",
         201, ""},
        {"", 400, "invalid_json / request body is invalid"},
        {R"({"client_id":"","kind":"nope"})", 400, "invalid_client_id / client_id is required"},
    };
    for (const auto& c : cases) {
        auto r = post(memberA_, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
        if (!c.error.empty()) { EXPECT_EQ(errorOf(r), c.error) << c.body.substr(0, 80); }
    }
    // Another group's path is refused before the body is read.
    auto other = post(memberA_, "not json", ownerB_.Group.ID);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(errorOf(other), "forbidden / operation is not allowed");
}

TEST_F(FilesAPI, RepostGivesTheFirstMessageAndAnEventEachTime) {
    auto sock = std::make_shared<Listener>(ownerA_.Group.ID, ownerA_.Member.ID, io_);
    hub_.Register(sock);
    auto first = post(memberA_, R"({"client_id":"same","kind":"text","text":"first"})");
    auto again = post(memberA_, R"({"client_id":" same ","kind":"text","text":"second"})");
    ASSERT_EQ(first.status, 201);
    ASSERT_EQ(again.status, 201);
    EXPECT_EQ(bodyText(first), bodyText(again));
    EXPECT_EQ(bodyJSON(again).at("text").as_string(), "first");
    auto frames = sock->frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        auto ev = json::parse(f);
        EXPECT_EQ(ev.at("type").as_string(), "message.new");
        EXPECT_EQ(ev.at("payload").at("id"), bodyJSON(first).at("id"));
    }
    // A refused post sends nothing.
    post(memberA_, R"({"client_id":"x","kind":"bad"})");
    EXPECT_TRUE(sock->frames().empty());
    hub_.Unregister(sock);
}

TEST_F(FilesAPI, PagesAndLimits) {
    auto empty = list(ownerA_, "");
    EXPECT_EQ(bodyText(empty), "{\"messages\":[]}\n");
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(post(memberA_, R"({"client_id":"m)" + std::to_string(i) + R"(","kind":"text","text":"n)" +
                                     std::to_string(i) + R"("})")
                      .status,
                  201);
    struct Case {
        std::string query;
        std::size_t want;
    } cases[] = {{"limit=0", 50},   {"limit=-1", 50},   {"limit=101", 50},
                 {"limit=abc", 50}, {"limit=", 50},     {"", 50},
                 {"limit=1", 1},    {"limit=100", 100}, {"limit=99999999999999999999", 50},
                 {"limit=%2B7", 7}, {"limit=+7", 50},   {"limit=7&limit=3", 7}};
    for (const auto& c : cases)
        EXPECT_EQ(bodyJSON(list(ownerA_, c.query)).at("messages").as_array().size(), c.want) << c.query;

    std::vector<std::size_t> sizes;
    std::set<std::string> seen;
    std::string before;
    for (int page = 0; page < 4; ++page) {
        auto r = list(ownerA_, "limit=50" + (before.empty() ? "" : "&before=%20" + before + "%20"));
        ASSERT_EQ(r.status, 200);
        const json::value got = bodyJSON(r);
        const auto& msgs = got.at("messages").as_array();
        sizes.push_back(msgs.size());
        for (const auto& m : msgs) seen.insert(std::string(m.at("client_id").as_string()));
        if (msgs.empty()) break;
        before = std::string(msgs.front().at("id").as_string());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20, 0}));
    EXPECT_EQ(seen.size(), 120u);
    auto unknown = list(ownerA_, "before=nope");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(errorOf(unknown), "not_found / resource not found");
}

TEST_F(FilesAPI, UploadLimitsAndNames) {
    const std::string exact(cfg_.MaxUploadBytes, 'u');
    auto ok = upload(memberA_, exact, filePart("exact.bin", "application/x-test"));
    ASSERT_EQ(ok.status, 201) << bodyText(ok);
    auto f = bodyJSON(ok);
    EXPECT_EQ(f.at("size").as_int64(), cfg_.MaxUploadBytes);
    EXPECT_EQ(f.at("mime").as_string(), "application/x-test");
    EXPECT_FALSE(f.as_object().contains("storage_name"));
    EXPECT_EQ(blobs(), 1u);
    for (const auto& e : fs::directory_iterator(store_->FilesDir())) {
        EXPECT_EQ(e.path().extension(), ".blob");
        EXPECT_EQ(fs::status(e).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }

    auto tooBig = upload(memberA_, exact + "!", filePart("big.bin"));
    EXPECT_EQ(tooBig.status, 400);
    EXPECT_EQ(errorOf(tooBig), "invalid_upload / file is too large or could not be stored");
    auto farTooBig = upload(memberA_, exact + std::string(1048576, '!'), filePart("huge.bin"));
    EXPECT_EQ(errorOf(farTooBig), "invalid_upload / multipart upload is invalid or too large");
    auto notForm = run(uploadFile,
                       {.method = "POST",
                        .path = {{"groupID", memberA_.Group.ID}},
                        .body = "x",
                        .headers = {{"Content-Type", "application/octet-stream"}}},
                       memberA_);
    EXPECT_EQ(errorOf(notForm), "invalid_upload / multipart upload is invalid or too large");
    auto noFile = upload(memberA_, "v", "Content-Disposition: form-data; name=\"file\"\r\n");
    EXPECT_EQ(errorOf(noFile), "file_required / file is required");
    EXPECT_EQ(blobs(), 1u);

    struct Name {
        std::string sent, stored;
    } names[] = {
        {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
        {"../../../etc/passwd", "passwd"},
        {"   ", "file"},
        {"", "file"},
        {"///", "/"},
        {std::string(300, 'n'), std::string(240, 'n')},
    };
    for (const auto& n : names) {
        auto r = upload(memberA_, "data", filePart(n.sent, ""));
        ASSERT_EQ(r.status, 201) << n.sent;
        EXPECT_EQ(bodyJSON(r).at("name").as_string(), n.stored) << n.sent;
        EXPECT_EQ(bodyJSON(r).at("mime").as_string(), "application/octet-stream");
    }
    // Every blob is in the files directory and nowhere else.
    EXPECT_EQ(blobs(), 1u + std::size(names));
    EXPECT_FALSE(fs::exists(root_ + "/etc"));
}

TEST_F(FilesAPI, DownloadsAndDisposition) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('0' + i % 10));
    struct Case {
        std::string name, disposition;
    } cases[] = {
        {"report.v2.pdf", "inline; filename=report.v2.pdf"},
        {"my report.pdf", "inline; filename=\"my report.pdf\""},
        {"Отчёт.pdf", "inline; filename*=utf-8''%D0%9E%D1%82%D1%87%D1%91%D1%82.pdf"},
    };
    std::string lastID;
    for (const auto& c : cases) {
        auto up = upload(memberA_, content, filePart(c.name, "application/pdf"));
        ASSERT_EQ(up.status, 201);
        lastID = std::string(bodyJSON(up).at("id").as_string());
        auto r = download(ownerA_, lastID);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.value("Content-Disposition"), c.disposition);
        EXPECT_EQ(r.headers.value("Content-Type"), "application/pdf");
        EXPECT_EQ(r.headers.value("Cache-Control"), "private, max-age=31536000, immutable");
        EXPECT_EQ(r.headers.value("Content-Security-Policy"), "sandbox");
        EXPECT_EQ(r.headers.value("Accept-Ranges"), "bytes");
        EXPECT_EQ(bodyText(r), content);
    }
    auto part = download(ownerA_, lastID, {.headers = {{"Range", "bytes=0-99"}}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(bodyText(part), content.substr(0, 100));
    auto two = download(ownerA_, lastID, {.headers = {{"Range", "bytes=0-1,5-6"}}});
    EXPECT_EQ(two.status, 206);
    EXPECT_EQ(two.headers.value("Content-Type").substr(0, 31), "multipart/byteranges; boundary=");
    auto past = download(ownerA_, lastID, {.headers = {{"Range", "bytes=1000-"}}});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.headers.value("Content-Range"), "bytes */1000");
    auto lm = std::string(part.headers.value("Last-Modified"));
    auto same = download(ownerA_, lastID, {.headers = {{"If-Modified-Since", lm}}});
    EXPECT_EQ(same.status, 304);
    // A file opened in a browser never runs as a page of the node, whichever part of it is asked.
    for (const Response* r : {&part, &two, &past, &same}) {
        EXPECT_EQ(r->headers.value("Content-Security-Policy"), "sandbox") << r->status;
    }

    // Another group's member, through their own group or through ours.
    EXPECT_EQ(errorOf(download(ownerB_, lastID)), "not_found / resource not found");
    auto cross = run(downloadFile, {.path = {{"groupID", ownerA_.Group.ID}, {"fileID", lastID}}}, ownerB_);
    EXPECT_EQ(cross.status, 403);
    // A blob gone from disk: the file server's own plain answer.
    auto gone = upload(memberA_, "x", filePart("gone.txt"));
    std::string goneID(bodyJSON(gone).at("id").as_string());
    for (const auto& e : fs::directory_iterator(store_->FilesDir())) {
        if (fs::file_size(e) == 1) fs::remove(e);
    }
    auto missing = download(ownerA_, goneID);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(bodyText(missing), "404 page not found\n");
}

TEST_F(FilesAPI, RemovedMemberIsRefusedByTheStore) {
    auto up = upload(memberA_, "mine", filePart("mine.txt"));
    ASSERT_EQ(up.status, 201);
    std::string fileID(bodyJSON(up).at("id").as_string());
    ASSERT_EQ(post(memberA_, R"({"client_id":"before","kind":"file","file_id":")" + fileID + R"("})").status, 201);
    ASSERT_TRUE(store_->RemoveMember(ownerA_.Group.ID, ownerA_.Member.ID, memberA_.Member.ID).has_value());
    // The session is gone: over HTTP the bearer check answers 401 first.
    EXPECT_FALSE(store_->Authenticate(memberA_.Tokens.AccessToken).has_value());
    std::size_t before = blobs();
    auto refusedUpload = upload(memberA_, "late", filePart("late.txt"));
    EXPECT_EQ(refusedUpload.status, 403);
    EXPECT_EQ(blobs(), before);  // the blob written before the store refused is gone
    EXPECT_EQ(post(memberA_, R"({"client_id":"after","kind":"text","text":"x"})").status, 404);
    EXPECT_EQ(download(memberA_, fileID).status, 404);
    // What the member posted stays, with its sender.
    auto page = bodyJSON(list(ownerA_, ""));
    ASSERT_EQ(page.at("messages").as_array().size(), 1u);
    EXPECT_EQ(page.at("messages").at(0).at("sender").at("id").as_string(), memberA_.Member.ID);
    EXPECT_EQ(download(ownerA_, fileID).status, 200);
}

TEST_F(FilesAPI, InviteLanding) {
    const std::string pin(64, 'A');
    Req base{.path = {{"code", invite_}}, .headers = {{"Host", "node.test:7443"}}};
    auto page = landing(base);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.value("Cache-Control"), "no-store");
    EXPECT_EQ(page.headers.value("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'");
    std::string html = bodyText(page);
    EXPECT_NE(html.find("href=\"sandrilo://selfhost/join?base=http%3A%2F%2Fnode.test%3A7443&amp;code=" + invite_ +
                        "&amp;group=group-a\""),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<h1>Group &lt;A&gt; &amp; co</h1>"), std::string::npos);
    EXPECT_NE(html.find("<div class=\"node\">http://node.test:7443</div>"), std::string::npos);

    Req pinned = base;
    pinned.query = "pin=%20" + pin + "%20";
    EXPECT_NE(bodyText(landing(pinned)).find("&amp;pin=" + pin + "\""), std::string::npos);
    Req blank = base;
    blank.query = "pin=+++";
    EXPECT_EQ(bodyText(landing(blank)).find("pin="), std::string::npos);

    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        Req r = base;
        r.query = "pin=" + bad;
        auto refused = landing(r);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(errorOf(refused), "invalid_tls_pin / invalid TLS pin");
    }
    Req unknown{.path = {{"code", "nope"}}, .query = "pin=bad", .body = "", .headers = {}};
    auto nf = landing(unknown);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(errorOf(nf), "not_found / resource not found");

    cfg_.PublicURL = "https://public.example:9443//";
    auto pub = bodyText(landing(base));
    EXPECT_NE(pub.find("base=https%3A%2F%2Fpublic.example%3A9443&amp;"), std::string::npos);
    EXPECT_NE(pub.find("<div class=\"node\">https://public.example:9443</div>"), std::string::npos);

    // Viewing never uses the invite.
    auto preview = store_->PreviewInvite(invite_);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->Uses, 1);  // the member's join only
}

}  // namespace
}  // namespace quilban::node::api

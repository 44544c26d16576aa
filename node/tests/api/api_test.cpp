// The account and group API of the real node over real TLS. One node serves the whole suite:
// group A and group B are claimed at the start, group C is left for the claim test.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "node/internal/model/json_reader.h"
#include "node/tests/httpd/test_support.h"

namespace quilban::node::testing {
namespace {

model::JSONValue parse(const std::string& s) {
    model::JSONValue v;
    std::size_t end = 0;
    std::string err;
    if (!model::ReadFirstValue(s, v, end, err)) ADD_FAILURE() << "not JSON: " << s;
    return v;
}

const model::JSONValue* memberOf(const model::JSONValue& v, std::string_view key) {
    for (const auto& [k, x] : v.members) {
        if (k == key) return &x;
    }
    return nullptr;
}

// The text at a path of keys, "" when absent.
std::string at(const std::string& body, std::initializer_list<std::string_view> path) {
    model::JSONValue v = parse(body);
    const model::JSONValue* cur = &v;
    for (auto k : path) {
        cur = memberOf(*cur, k);
        if (!cur) return "";
    }
    return cur->text;
}

bool has(const std::string& body, std::string_view key) { return memberOf(parse(body), key) != nullptr; }

std::string errorBody(const std::string& code, const std::string& message) {
    return "{\"error\":\"" + code + "\",\"message\":\"" + message + "\"}\n";
}

struct Session {
    std::string access, refresh, memberID, group_id;
};

class Api : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        cert_ = new CertPair(makeCertificate(*dir_));
        port_ = freePort();
        env_ = {"QUILBAN_NODE_DATA_DIR=" + dir_->file("data"), "QUILBAN_NODE_LISTEN=127.0.0.1:" + std::to_string(port_),
                "QUILBAN_NODE_TLS_CERT=" + cert_->cert, "QUILBAN_NODE_TLS_KEY=" + cert_->key};
        for (auto* g : {&a_, &b_, &c_}) {
            std::string id = g == &a_ ? "grp-a" : g == &b_ ? "grp-b" : "grp-c";
            std::string token = makeDeploymentToken(id, "Group " + id, "Owner of " + id, &g->secret);
            g->id = id;
            RunResult r = runNode({"provision"}, env_, token);
            ASSERT_EQ(r.exitStatus, 0) << r.err;
        }
        node_ = new NodeProcess(env_, dir_->path());
        ASSERT_TRUE(node_->waitUntilAnswering(base() + "/health", cert_->cert)) << node_->log();
        for (auto* g : {&a_, &b_}) {
            Reply r = call("POST", "/v1/bootstrap/claim", "", "{\"secret\":\"" + g->secret + "\"}");
            ASSERT_EQ(r.status, 201) << r.body;
            g->owner = sessionOf(r.body);
        }
    }
    static void TearDownTestSuite() {
        if (node_) EXPECT_EQ(node_->signalAndWait(SIGTERM), 0) << node_->log();
        delete node_;
        delete cert_;
        delete dir_;
    }

    static std::string base() { return "https://127.0.0.1:" + std::to_string(port_); }

    static Reply call(const std::string& method, const std::string& path, const std::string& token,
                      std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {}) {
        Call c;
        c.method = method;
        c.url = base() + path;
        c.caFile = cert_->cert;
        c.body = std::move(body);
        c.headers = std::move(headers);
        if (!token.empty()) c.headers.push_back("Authorization: Bearer " + token);
        Reply r = fetch(c);
        EXPECT_EQ(r.error, "") << method << " " << path;
        return r;
    }

    static Session sessionOf(const std::string& body) {
        return {at(body, {"tokens", "access_token"}), at(body, {"tokens", "refresh_token"}), at(body, {"member", "id"}),
                at(body, {"group", "id"})};
    }

    // A new invite of group A by its owner; the code.
    static std::string invite(const std::string& body) {
        Reply r = call("POST", "/v1/groups/grp-a/invites", a_.owner.access, body);
        EXPECT_EQ(r.status, 201) << r.body;
        return at(r.body, {"code"});
    }

    static Session join(const std::string& code, const std::string& name) {
        Reply r = call("POST", "/v1/invites/" + code + "/join", "", "{\"display_name\":\"" + name + "\"}");
        EXPECT_EQ(r.status, 201) << r.body;
        return sessionOf(r.body);
    }

    struct Group {
        std::string id, secret;
        Session owner;
    };
    static inline TempDir* dir_ = nullptr;
    static inline CertPair* cert_ = nullptr;
    static inline unsigned short port_ = 0;
    static inline std::vector<std::string> env_;
    static inline NodeProcess* node_ = nullptr;
    static inline Group a_, b_, c_;
};

TEST_F(Api, ClaimIsOnce) {
    std::string body = "{\"secret\":\"" + c_.secret + "\"}";
    Reply first = call("POST", "/v1/bootstrap/claim", "", body);
    EXPECT_EQ(first.status, 201) << first.body;
    EXPECT_EQ(at(first.body, {"group", "id"}), "grp-c");
    EXPECT_EQ(at(first.body, {"member", "role"}), "owner");
    Reply again = call("POST", "/v1/bootstrap/claim", "", body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, errorBody("conflict", "bootstrap already claimed"));
    Reply unknown = call("POST", "/v1/bootstrap/claim", "", "{\"secret\":\"AAAA\"}");
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.body, errorBody("unauthorized", "authentication required"));
}

TEST_F(Api, NodeInfoAndMe) {
    Reply node = call("GET", "/v1/node", "");
    EXPECT_EQ(node.status, 200);
    EXPECT_EQ(at(node.body, {"version"}), "0.1.0");
    EXPECT_EQ(parse(node.body).members.size(), 4u);
    Reply me = call("GET", "/v1/me", a_.owner.access);
    EXPECT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(at(me.body, {"group", "id"}), "grp-a");
    EXPECT_EQ(at(me.body, {"member", "id"}), a_.owner.memberID);
    EXPECT_EQ(at(me.body, {"node_id"}), at(node.body, {"node_id"}));
    Reply groups = call("GET", "/v1/groups", a_.owner.access);
    EXPECT_EQ(groups.status, 200);
    auto v = parse(groups.body);
    ASSERT_EQ(v.members.size(), 1u);
    ASSERT_EQ(v.members[0].second.items.size(), 1u);
    EXPECT_EQ(v.members[0].second.items[0].members[0].second.text, "grp-a");
}

TEST_F(Api, InviteOfOneUseJoinsOnce) {
    std::string code = invite("{\"max_uses\":1}");
    Reply preview = call("GET", "/v1/invites/" + code + "/preview", "");
    EXPECT_EQ(preview.status, 200);
    EXPECT_EQ(at(preview.body, {"group", "id"}), "grp-a");
    Session m = join(code, "Once");
    EXPECT_FALSE(m.access.empty());
    Reply again = call("POST", "/v1/invites/" + code + "/join", "", "{\"display_name\":\"Twice\"}");
    EXPECT_EQ(again.status, 410);
    EXPECT_EQ(again.body, errorBody("invite_exhausted", "invite use limit reached"));
    Reply members = call("GET", "/v1/groups/grp-a/members", m.access);
    EXPECT_EQ(members.status, 200);
    EXPECT_NE(members.body.find("\"display_name\":\"Once\""), std::string::npos);
    EXPECT_EQ(members.body.find("\"display_name\":\"Twice\""), std::string::npos);
}

TEST_F(Api, ExpiredAndExhaustedIsExpired) {
    std::string code = invite("{\"max_uses\":1,\"expires_in_seconds\":1}");
    join(code, "Before expiry");
    // Wait for the second to pass, as the node sees it.
    Reply preview;
    for (int i = 0; i < 3000; ++i) {
        preview = call("GET", "/v1/invites/" + code + "/preview", "");
        if (preview.status != 410 || preview.body.find("invite_expired") != std::string::npos) {
            if (preview.body.find("invite_expired") != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(preview.body, errorBody("invite_expired", "invite has expired"));
    Reply r = call("POST", "/v1/invites/" + code + "/join", "", "{\"display_name\":\"Late\"}");
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, errorBody("invite_expired", "invite has expired"));
}

TEST_F(Api, RevokeTwice) {
    Reply created = call("POST", "/v1/groups/grp-a/invites", a_.owner.access, "{\"max_uses\":5}");
    std::string id = at(created.body, {"id"});
    std::string code = at(created.body, {"code"});
    Reply first = call("DELETE", "/v1/groups/grp-a/invites/" + id, a_.owner.access);
    EXPECT_EQ(first.status, 204);
    EXPECT_EQ(first.body, "");
    Reply second = call("DELETE", "/v1/groups/grp-a/invites/" + id, a_.owner.access);
    EXPECT_EQ(second.status, 404);
    EXPECT_EQ(second.body, errorBody("not_found", "resource not found"));
    EXPECT_EQ(call("GET", "/v1/invites/" + code + "/preview", "").status, 404);
}

TEST_F(Api, RemoveMember) {
    Session m = join(invite("{\"max_uses\":2}"), "Leaving");
    Session other = join(invite("{\"max_uses\":1}"), "Staying");
    ASSERT_EQ(call("GET", "/v1/me", m.access).status, 200);  // a session the node has just seen
    std::string path = "/v1/groups/grp-a/members/";
    struct Step {
        std::string who, target;
        long status;
    } steps[] = {
        {"owner", a_.owner.memberID, 403},  // the owner cannot be removed
        {"other", m.memberID, 403},         // only the owner removes
        {"owner", m.memberID, 204},        {"owner", m.memberID, 404}, {"owner", "no-such-member", 404},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.who + " removes " + s.target);
        Reply r = call("DELETE", path + s.target, s.who == "owner" ? a_.owner.access : other.access);
        EXPECT_EQ(r.status, s.status) << r.body;
    }
    // The removed member's session is gone with them.
    Reply me = call("GET", "/v1/me", m.access);
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.body, errorBody("unauthorized", "authentication required"));
    EXPECT_EQ(call("POST", "/v1/auth/refresh", "", "{\"refresh_token\":\"" + m.refresh + "\"}").status, 401);
}

// A page read again, over either protocol, is the same answer byte for byte, and every post or
// removal shows in the next read at once: for the poster, the other members and the removed.
TEST_F(Api, PagesFollowEveryWrite) {
    Session m = join(invite("{\"max_uses\":1}"), "Reader");
    const std::string path = "/v1/groups/grp-a/messages?limit=3";
    auto post = [&](const std::string& clientID) {
        Reply r = call("POST", "/v1/groups/grp-a/messages", a_.owner.access,
                       "{\"client_id\":\"" + clientID + "\",\"kind\":\"text\",\"text\":\"page " + clientID + "\"}");
        EXPECT_EQ(r.status, 201) << r.body;
        return at(r.body, {"id"});
    };
    auto read = [&](const std::string& token, bool http2) {
        Call c;
        c.url = base() + path;
        c.caFile = cert_->cert;
        c.http2 = http2;
        c.headers.push_back("Authorization: Bearer " + token);
        Reply r = fetch(c);
        EXPECT_EQ(r.error, "");
        return r;
    };
    for (int i = 0; i < 4; ++i) post("pf" + std::to_string(i));
    Reply first = read(m.access, false);
    ASSERT_EQ(first.status, 200) << first.body;
    for (bool http2 : {false, true, false}) {
        for (const std::string* token : {&m.access, &a_.owner.access}) {
            Reply again = read(*token, http2);
            EXPECT_EQ(again.status, 200);
            EXPECT_EQ(again.body, first.body) << http2;
            EXPECT_EQ(again.header("content-type"), first.header("content-type"));
            EXPECT_EQ(again.header("content-length"), first.header("content-length"));
        }
    }
    for (int i = 0; i < 3; ++i) {
        std::string id = post("pn" + std::to_string(i));
        for (const std::string* token : {&m.access, &a_.owner.access}) {
            Reply r = read(*token, i % 2 == 1);
            EXPECT_EQ(r.status, 200);
            EXPECT_NE(r.body.find("\"" + id + "\""), std::string::npos) << i << " " << r.body;
        }
    }
    ASSERT_EQ(call("DELETE", "/v1/groups/grp-a/members/" + m.memberID, a_.owner.access).status, 204);
    EXPECT_EQ(read(m.access, true).status, 401);
    EXPECT_EQ(read(m.access, false).status, 401);
    EXPECT_EQ(read(a_.owner.access, true).status, 200);
}

TEST_F(Api, OtherGroupsAreOutOfReach) {
    Session m = join(invite("{\"max_uses\":1}"), "Member of A");
    struct Case {
        std::string method, path;
        std::optional<std::string> body;
        long status;
        std::string error;
    } cases[] = {
        {"GET", "/v1/groups/grp-b/members", std::nullopt, 403, "forbidden"},
        // Scoping comes before the body is read: a broken body still gives 403.
        {"POST", "/v1/groups/grp-b/invites", std::string("not json"), 403, "forbidden"},
        {"DELETE", "/v1/groups/grp-b/invites/x", std::nullopt, 403, "forbidden"},
        {"DELETE", "/v1/groups/grp-b/members/" + b_.owner.memberID, std::nullopt, 403, "forbidden"},
        {"GET", "/v1/groups/grp-b/messages", std::nullopt, 403, "forbidden"},
        {"POST", "/v1/groups/grp-b/messages", std::string("not json"), 403, "forbidden"},
        {"POST", "/v1/groups/grp-b/files", std::string("not a form"), 403, "forbidden"},
        // Before the file is looked up: an unknown one is refused the same way.
        {"GET", "/v1/groups/grp-b/files/no-such-file", std::nullopt, 403, "forbidden"},
        {"GET", "/v1/groups/grp-b", std::nullopt, 404, "not_found"},
        {"GET", "/v1/groups/grp-a", std::nullopt, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Reply r = call(c.method, c.path, m.access, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(at(r.body, {"error"}), c.error);
    }
}

TEST_F(Api, BearerHeaderForms) {
    const std::string t = a_.owner.access;
    struct Case {
        std::string header;
        long status;
    } cases[] = {
        {"Authorization: Bearer " + t, 200},
        {"Authorization: bearer " + t, 200},
        {"Authorization: BEARER    " + t, 200},
        {"Authorization: Bearer\t" + t + "  ", 200},
        {"Authorization: Bearer " + t + " extra", 401},
        {"Authorization: " + t, 401},
        {"Authorization: Basic " + t, 401},
        {"Authorization: Bearer", 401},
        {"Authorization: Bearer %%%not-a-token", 401},
        {"Authorization: Bearer " + a_.owner.refresh, 401},  // a refresh token is not an access token
        {"Authorization: Bearer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 401},
        {"X-Nothing: 1", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Reply r = call("GET", "/v1/me", "", std::nullopt, {c.header});
        EXPECT_EQ(r.status, c.status) << r.body;
    }
}

TEST_F(Api, QueryTokenOnlyOpensTheSocket) {
    const std::string t = a_.owner.access;
    struct Case {
        std::string path;
        std::vector<std::string> headers;
        bool authenticated;
    } cases[] = {
        {"/v1/me?access_token=" + t, {}, false},
        {"/v1/ws?access_token=" + t, {}, true},
        {"/v1/ws?access_token=%20" + t + "%20", {}, true},
        {"/v1/ws?access_token=" + t, {"Authorization: Bearer wrong"}, false},
        {"/v1/ws?access_token=wrong", {"Authorization: Bearer " + t}, true},
        {"/v1/ws", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Not a WebSocket handshake: once authenticated, the WebSocket side refuses it itself.
        Reply r = call("GET", c.path, "", std::nullopt, c.headers);
        if (c.authenticated) {
            EXPECT_NE(r.status, 401) << r.body;
        } else {
            EXPECT_EQ(r.status, 401) << r.body;
            EXPECT_EQ(r.body, errorBody("unauthorized", "authentication required"));
        }
    }
}

TEST_F(Api, JsonBodiesAreStrict) {
    const std::string invalid = errorBody("invalid_json", "request body is invalid");
    const std::string two = errorBody("invalid_json", "request body must contain one JSON value");
    const std::string refused = errorBody("unauthorized", "authentication required");
    const std::string prefix = "{\"refresh_token\":\"";
    const std::string suffix = "\"}";
    std::string exact = prefix + std::string(1048576 - prefix.size() - suffix.size(), 'x') + suffix;
    std::string over = prefix + std::string(1048577 - prefix.size() - suffix.size(), 'x') + suffix;
    struct Case {
        std::string name, body, answer;
    } cases[] = {
        {"empty", "", invalid},
        {"unknown key", "{\"refresh_token\":\"x\",\"extra\":1}", invalid},
        {"wrong type", "{\"refresh_token\":1}", invalid},
        {"not an object", "[]", invalid},
        {"broken", "{\"refresh_token\":", invalid},
        {"two objects", "{\"refresh_token\":\"x\"}{}", two},
        {"stray text", "{\"refresh_token\":\"x\"} x", two},
        {"blank lines after", "{\"refresh_token\":\"x\"}\n\n  \r\n", refused},
        {"null", "null", refused},
        {"key in other case", "{\"Refresh_Token\":\"x\"}", refused},
        {"exactly 1 MiB", exact, refused},
        {"one byte over 1 MiB", over, invalid},
        {"one value, then blanks past 1 MiB", "{\"refresh_token\":\"x\"}" + std::string(1048576, ' '), two},
        {"value ending at 1 MiB, then blanks", exact + "  ", two},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = call("POST", "/v1/auth/refresh", "", c.body);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    }
}

TEST_F(Api, InviteCreationChecks) {
    Session m = join(invite("{\"max_uses\":1}"), "Not the owner");
    struct Case {
        std::string body;
        bool owner;
        long status;
        std::string error;
        bool expires;
    } cases[] = {
        {"{\"max_uses\":0}", true, 400, "invalid_max_uses", false},
        {"{\"max_uses\":1001}", true, 400, "invalid_max_uses", false},
        {"{}", true, 400, "invalid_max_uses", false},
        {"{\"max_uses\":1000}", true, 201, "", false},
        {"{\"max_uses\":1,\"expires_in_seconds\":31536000}", true, 201, "", true},
        {"{\"max_uses\":1,\"expires_in_seconds\":31536001}", true, 400, "invalid_expiry", false},
        {"{\"max_uses\":0,\"expires_in_seconds\":31536001}", true, 400, "invalid_expiry", false},
        {"{\"max_uses\":1,\"expires_in_seconds\":0}", true, 201, "", false},
        {"{\"max_uses\":1,\"expires_in_seconds\":-5}", true, 201, "", false},
        {"{\"max_uses\":1.5}", true, 400, "invalid_json", false},
        {"{\"max_uses\":1}", false, 403, "forbidden", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + (c.owner ? " by the owner" : " by a member"));
        Reply r = call("POST", "/v1/groups/grp-a/invites", c.owner ? a_.owner.access : m.access, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(at(r.body, {"error"}), c.error);
        if (c.status == 201) {
            EXPECT_FALSE(at(r.body, {"code"}).empty());
            EXPECT_EQ(has(r.body, "expires_at"), c.expires);
        }
    }
    Reply bad = call("POST", "/v1/groups/grp-a/invites", a_.owner.access, "{\"max_uses\":0}");
    EXPECT_EQ(bad.body, errorBody("invalid_max_uses", "max uses must be between 1 and 1000"));
}

TEST_F(Api, JoinNeedsADisplayName) {
    std::string code = invite("{\"max_uses\":1}");
    const std::string blank = errorBody("invalid_display_name", "display name is required");
    struct Case {
        std::string code, body, answerError;
        long status;
    } cases[] = {
        {code, "{\"display_name\":\"  \"}", "invalid_display_name", 400},
        {code, "{}", "invalid_display_name", 400},
        // The name is checked before the code is looked up.
        {"no-such-code", "{\"display_name\":\"\"}", "invalid_display_name", 400},
        {"no-such-code", "{\"display_name\":\"Someone\"}", "not_found", 404},
        {code, "{\"display_name\":\"Someone\",\"role\":\"owner\"}", "invalid_json", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + c.body);
        Reply r = call("POST", "/v1/invites/" + c.code + "/join", "", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(at(r.body, {"error"}), c.answerError);
        if (c.answerError == "invalid_display_name") { EXPECT_EQ(r.body, blank); }
    }
    // The invite was not used up by the refusals.
    join(code, "Finally");
}

TEST_F(Api, RefreshRotatesThePair) {
    Session m = join(invite("{\"max_uses\":1}"), "Refresher");
    ASSERT_EQ(call("GET", "/v1/me", m.access).status, 200);
    Reply r = call("POST", "/v1/auth/refresh", "", "{\"refresh_token\":\"" + m.refresh + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    Session next = sessionOf(r.body);
    // The old access token is refused at once, though the node saw it a moment ago.
    EXPECT_EQ(call("GET", "/v1/me", m.access).status, 401);
    EXPECT_NE(next.access, m.access);
    EXPECT_NE(next.refresh, m.refresh);
    EXPECT_EQ(call("GET", "/v1/me", next.access).status, 200);
    EXPECT_EQ(call("POST", "/v1/auth/refresh", "", "{\"refresh_token\":\"" + m.refresh + "\"}").status, 401);
}

TEST_F(Api, ParallelJoinsRespectTheUseLimit) {
    std::string code = invite("{\"max_uses\":10}");
    std::atomic<int> joined{0}, exhausted{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
        threads.emplace_back([&, i] {
            Call c;
            c.method = "POST";
            c.url = base() + "/v1/invites/" + code + "/join";
            c.caFile = cert_->cert;
            c.body = "{\"display_name\":\"Racer " + std::to_string(i) + "\"}";
            Reply r = fetch(c);
            if (r.status == 201) {
                ++joined;
            } else if (r.status == 410 && r.body == errorBody("invite_exhausted", "invite use limit reached")) {
                ++exhausted;
            } else {
                ++other;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(joined.load(), 10);
    EXPECT_EQ(exhausted.load(), 40);
    EXPECT_EQ(other.load(), 0);
    Reply members = call("GET", "/v1/groups/grp-a/members", a_.owner.access);
    std::size_t racers = 0;
    for (std::size_t p = 0; (p = members.body.find("\"Racer ", p)) != std::string::npos; ++p) ++racers;
    EXPECT_EQ(racers, 10u);
}

// Events go out after the store call and only when it succeeded: a second revocation (404) and
// a refused join send nothing. A later join serves as the marker that everything before it
// has arrived.
TEST_F(Api, EventsFollowSuccessfulChangesOnly) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(cert_->cert);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, ctx);
    auto& sock = ws.next_layer().next_layer();
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    timeval tv{60, 0};  // a missing event fails the read instead of hanging the test
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/v1/ws?access_token=" + a_.owner.access);

    Reply created = call("POST", "/v1/groups/grp-a/invites", a_.owner.access, "{\"max_uses\":1}");
    std::string id = at(created.body, {"id"});
    EXPECT_EQ(call("DELETE", "/v1/groups/grp-a/invites/" + id, a_.owner.access).status, 204);
    EXPECT_EQ(call("DELETE", "/v1/groups/grp-a/invites/" + id, a_.owner.access).status, 404);
    EXPECT_EQ(call("POST", "/v1/invites/" + at(created.body, {"code"}) + "/join", "", "{\"display_name\":\"Too late\"}")
                  .status,
              404);
    Session marker = join(invite("{\"max_uses\":1}"), "Marker");

    std::vector<std::string> types;
    for (;;) {
        boost::beast::flat_buffer b;
        boost::system::error_code ec;
        ws.read(b, ec);
        ASSERT_FALSE(ec) << ec.message();
        std::string frame = boost::beast::buffers_to_string(b.data());
        EXPECT_EQ(at(frame, {"group_id"}), "grp-a");
        std::string type = at(frame, {"type"});
        types.push_back(type);
        if (type == "invite.revoked") { EXPECT_EQ(at(frame, {"payload", "id"}), id); }
        if (type == "member.joined" && at(frame, {"payload", "id"}) == marker.memberID) break;
    }
    EXPECT_EQ(std::count(types.begin(), types.end(), "invite.revoked"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "member.joined"), 1);
}

}  // namespace
}  // namespace quilban::node::testing

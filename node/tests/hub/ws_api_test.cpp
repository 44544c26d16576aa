// "GET /v1/ws" through the node's own API and listener over real TLS: who may open a socket, and
// what the group's sockets hear when the API changes the group.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "node/internal/config/config.h"
#include "node/internal/api/api.h"
#include "node/internal/hub/hub.h"
#include "node/internal/hub/ws.h"
#include "node/internal/store/store.h"
#include "node/tests/hub/ws_client.h"
#include "node/tests/httpd/test_support.h"

namespace quilban::node::hub {
namespace {

using api::API;
using httpd::Settings;
using testing::WsClient;
using testing::WsRefused;
using testing::WsTarget;

constexpr auto kAccessTTL = std::chrono::minutes(15);
constexpr auto kRefreshTTL = std::chrono::hours(24);

class WebSocketRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        cert_ = testing::makeCertificate(dir_);
        auto opened = store::Store::Open(dir_.file("data"));
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        store_ = *opened;

        model::DeploymentToken token;
        token.Version = 1;
        token.GroupID = "group-1";
        token.Title = "Book club";
        token.Owner.DisplayName = "Ada";
        token.Secret = std::string(43, 'A');
        ASSERT_TRUE(store_->Provision(token).has_value());
        auto owner = store_->ClaimBootstrap(token.Secret, kAccessTTL, kRefreshTTL);
        ASSERT_TRUE(owner.has_value()) << owner.error().message();
        ownerToken_ = owner->Tokens.AccessToken;
        auto invite = store_->CreateInvite("group-1", owner->Member.ID, 10, std::nullopt);
        ASSERT_TRUE(invite.has_value()) << invite.error().message();
        inviteCode_ = invite->Code;
        auto member = store_->JoinInvite(inviteCode_, {"Bob", "", ""}, kAccessTTL, kRefreshTTL);
        ASSERT_TRUE(member.has_value()) << member.error().message();
        memberToken_ = member->Tokens.AccessToken;
        memberID_ = member->Member.ID;

        config_.DataDir = dir_.file("data");
        api_ = std::make_unique<API>(config_, *store_, hub_);
        Settings settings;
        settings.listen = "127.0.0.1:0";
        settings.tlsCertFile = cert_.cert;
        settings.tlsKeyFile = cert_.key;
        settings.threads = threads_;
        server_ = std::make_unique<testing::ServerThread>(settings, api_->Handler());
    }

    void TearDown() override {
        server_.reset();
        api_.reset();
        if (store_) store_->Close();
    }

    WsTarget target(std::string path, std::string authorization = "") const {
        return WsTarget{server_->port(), std::move(path), std::move(authorization), cert_.cert};
    }

    std::unique_ptr<WsClient> open(const WsTarget& t) {
        const auto before = connections();
        auto client = std::make_unique<WsClient>(t);
        // The upgrade answer can reach the client just before the socket is registered.
        EXPECT_TRUE(testing::waitFor([&] { return connections() == before + 1; }));
        return client;
    }

    testing::Reply call(std::string method, const std::string& path, const std::string& token,
                        std::optional<std::string> body = std::nullopt) {
        testing::Call c;
        c.method = std::move(method);
        c.url = "https://127.0.0.1:" + std::to_string(server_->port()) + path;
        c.caFile = cert_.cert;
        if (!token.empty()) c.headers.push_back("Authorization: Bearer " + token);
        if (body) {
            c.headers.push_back("Content-Type: application/json");
            c.body = std::move(body);
        }
        return testing::fetch(c);
    }

    // "connections" of the health answer.
    std::int64_t connections() {
        auto reply = call("GET", "/health", "");
        if (reply.status != 200) return -1;
        return boost::json::parse(reply.body).at("connections").as_int64();
    }

    static boost::json::value parse(const std::optional<std::string>& frame) {
        if (!frame) return nullptr;
        return boost::json::parse(*frame);
    }

    unsigned threads_ = 0;  // the server's event loops: one per processor unless a test says
    testing::TempDir dir_;
    testing::CertPair cert_;
    std::shared_ptr<store::Store> store_;
    Hub hub_;  // the store and the hub outlive the API and the server, as in serve
    config::Config config_;
    std::unique_ptr<API> api_;
    std::unique_ptr<testing::ServerThread> server_;
    std::string ownerToken_, memberToken_, memberID_, inviteCode_;
};

TEST_F(WebSocketRouteTest, WhichTokenOpensASocket) {
    struct Case {
        const char* name;
        std::string path;
        std::string authorization;
        bool opens;
    };
    const Case cases[] = {
        {"query value alone", "/v1/ws?access_token=" + ownerToken_, "", true},
        {"query value with blanks around", "/v1/ws?access_token=%20" + ownerToken_ + "%20", "", true},
        {"bearer header", "/v1/ws", "Bearer " + memberToken_, true},
        {"valid header, wrong query", "/v1/ws?access_token=wrong", "Bearer " + ownerToken_, true},
        {"wrong header, valid query", "/v1/ws?access_token=" + ownerToken_, "Bearer wrong", false},
        {"no token", "/v1/ws", "", false},
        {"unknown token", "/v1/ws?access_token=wrong", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.opens) {
            auto client = open(target(c.path, c.authorization));
            client->close();
            EXPECT_TRUE(testing::waitFor([&] { return connections() == 0; }));
            continue;
        }
        try {
            WsClient refused(target(c.path, c.authorization));
            ADD_FAILURE() << "upgraded";
        } catch (const WsRefused& e) {
            EXPECT_EQ(e.status, 401u);
            auto body = boost::json::parse(e.body);
            EXPECT_EQ(body.at("error"), "unauthorized");
            EXPECT_EQ(body.at("message"), "authentication required");
        }
        EXPECT_EQ(connections(), 0);
    }
}

TEST_F(WebSocketRouteTest, QueryValueIsIgnoredOffTheSocketRoute) {
    auto reply = call("GET", "/v1/me?access_token=" + ownerToken_, "");
    EXPECT_EQ(reply.status, 401);
}

TEST_F(WebSocketRouteTest, RemovedMemberIsCutOffBeforeTheOthersHearOfIt) {
    auto owner = open(target("/v1/ws", "Bearer " + ownerToken_));
    auto removed = open(target("/v1/ws?access_token=" + memberToken_));
    EXPECT_EQ(connections(), 2);

    auto reply = call("DELETE", "/v1/groups/group-1/members/" + memberID_, ownerToken_);
    ASSERT_EQ(reply.status, 204) << reply.body;

    auto event = parse(owner->read());
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event.at("type"), "member.removed");
    EXPECT_EQ(event.at("group_id"), "group-1");
    EXPECT_EQ(event.at("node_id").as_string(), store_->NodeID());
    EXPECT_EQ(event.at("payload"), boost::json::parse(R"({"id":")" + memberID_ + R"("})"));
    EXPECT_FALSE(removed->read()) << "the removed member heard of its own removal";
    EXPECT_TRUE(removed->error());
    EXPECT_EQ(connections(), 1);
}

TEST_F(WebSocketRouteTest, JoinIsHeardByTheGroupsSockets) {
    auto owner = open(target("/v1/ws", "Bearer " + ownerToken_));
    auto reply = call("POST", "/v1/invites/" + inviteCode_ + "/join", "", R"({"display_name":"Cy"})");
    ASSERT_EQ(reply.status, 201) << reply.body;

    auto event = parse(owner->read());
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event.at("type"), "member.joined");
    EXPECT_EQ(event.at("payload").at("display_name"), "Cy");
}

// Connections are dealt out to the event loops in turn; the writers of each loop are woken
// together, and every socket still hears every event once and in order.
class WebSocketLoopsTest : public WebSocketRouteTest {
protected:
    WebSocketLoopsTest() { threads_ = 3; }
};

TEST_F(WebSocketLoopsTest, SocketsOnEveryLoopHearEveryEventInOrder) {
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < 7; ++i)
        sockets.push_back(open(target("/v1/ws", "Bearer " + (i % 2 ? memberToken_ : ownerToken_))));
    constexpr int kEvents = 40;  // under the 64-frame queue, however late a writer runs
    for (int e = 0; e < kEvents; ++e) Emit(hub_, "node-1", "group-1", "e" + std::to_string(e), "");
    for (std::size_t s = 0; s < sockets.size(); ++s) {
        for (int e = 0; e < kEvents; ++e) {
            auto event = parse(sockets[s]->read());
            ASSERT_TRUE(event.is_object()) << "socket " << s << ", event " << e;
            EXPECT_EQ(std::string(event.at("type").as_string()), "e" + std::to_string(e)) << "socket " << s;
        }
    }
    EXPECT_EQ(connections(), 7);
}

TEST_F(WebSocketRouteTest, HealthCountFallsWhenASocketEnds) {
    auto first = open(target("/v1/ws", "Bearer " + ownerToken_));
    auto second = open(target("/v1/ws", "Bearer " + memberToken_));
    EXPECT_EQ(connections(), 2);
    first->close();
    EXPECT_TRUE(testing::waitFor([&] { return connections() == 1; }));
    second.reset();  // the connection just goes away, without a close frame
    EXPECT_TRUE(testing::waitFor([&] { return connections() == 0; }));
}

// A member's socket past the cap pushes out that member's oldest, which is told why; the rest
// of the member's sockets and other members' are not touched.
TEST_F(WebSocketRouteTest, MemberPastTheSocketCapLosesTheOldest) {
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (std::size_t i = 0; i < Hub::kSocketsPerMember; ++i)
        sockets.push_back(open(target("/v1/ws", "Bearer " + memberToken_)));
    auto owners = open(target("/v1/ws", "Bearer " + ownerToken_));
    const auto full = connections();
    ASSERT_EQ(full, static_cast<std::int64_t>(Hub::kSocketsPerMember) + 1);
    auto newest = std::make_unique<WsClient>(target("/v1/ws", "Bearer " + memberToken_));
    EXPECT_FALSE(sockets.front()->read());
    EXPECT_EQ(sockets.front()->closeReason().code, boost::beast::websocket::close_code::policy_error);
    EXPECT_EQ(
        std::string_view(sockets.front()->closeReason().reason.data(), sockets.front()->closeReason().reason.size()),
        "too many sockets for this member");
    EXPECT_TRUE(testing::waitFor([&] { return connections() == full; }));
    // The others still hear the group.
    auto joined = call("POST", "/v1/invites/" + inviteCode_ + "/join", "", R"({"display_name":"Cy"})");
    ASSERT_EQ(joined.status, 201);
    for (auto* c : {sockets[1].get(), sockets.back().get(), newest.get(), owners.get()}) {
        EXPECT_EQ(parse(c->read()).at("type"), "member.joined");
    }
}

TEST_F(WebSocketRouteTest, MessageOverTheLimitClosesWith1009OverTls) {
    auto client = open(target("/v1/ws", "Bearer " + ownerToken_));
    client->send(std::string(kWsReadLimit, 'x'));
    EXPECT_TRUE(client->pingAndWaitForPong());
    client->send(std::string(kWsReadLimit + 1, 'x'));
    EXPECT_FALSE(client->read());
    EXPECT_EQ(client->closeReason().code, boost::beast::websocket::close_code::too_big);
    EXPECT_TRUE(testing::waitFor([&] { return connections() == 0; }));
}

}  // namespace
}  // namespace quilban::node::hub

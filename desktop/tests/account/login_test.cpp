#include "desktop/src/account/login.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <type_traits>

#include "desktop/src/account/records.h"
#include "desktop/src/account/session_gate.h"
#include "desktop/tests/account/fake_account.h"

namespace quilban::desktop::account {
namespace {
namespace json = boost::json;
using testing::FakeAccount;
using testing::FakeReply;
using testing::FakeRequest;

constexpr char kGoodSession[] =
    R"({"tokens":{"access_token":"a1","refresh_token":"r1"},"user":{"id":7,"username":"owner"}})";

LoginInput input(std::string user = "owner", std::string password = "pw") {
    return {std::move(user), std::move(password), "dev-1", std::nullopt, std::nullopt};
}

std::optional<AuthSession> held(AppState& s) {
    return s.session.with([](std::optional<AuthSession>& v) { return v; }).value();
}

class WithFake : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("all_proxy");
        ::setenv("QUILBAN_SSH_API_BASE", fake.base().c_str(), 1);
    }
    void answer(int status, std::string body, std::string type = "application/json") {
        fake.on_request([=](FakeRequest const&) { return FakeReply{status, body, type}; });
    }
    FakeAccount fake;
    AppState state;
};

TEST(LoginInputReader, ReadsAndRefusesAsTheJsonReaderDoes) {
    struct Row {
        char const* json;
        char const* error;  // empty: read succeeds
    } const rows[] = {
        {R"({"username":"u","password":"p","deviceId":"d","totpCode":"1","loginChallenge":"c"})", ""},
        {R"({"username":"u","password":"p","deviceId":"d","extra":5})", ""},
        {R"({"username":"u","password":"p","deviceId":"d","totpCode":null,"loginChallenge":null})", ""},
        {R"({"password":"p","deviceId":"d"})", "missing field `username`"},
        {R"({"Username":"u","password":"p","deviceId":"d"})", "missing field `username`"},
        {R"({"username":"u","deviceId":"d"})", "missing field `password`"},
        {R"({"username":"u","password":"p"})", "missing field `deviceId`"},
        {R"({})", "missing field `username`"},
        // Members are looked at in ascending byte order: deviceId < password < username.
        {R"({"username":1,"password":true,"deviceId":[]})", "invalid type: sequence, expected a string"},
        {R"({"username":1,"password":true,"deviceId":"d"})", "invalid type: boolean `true`, expected a string"},
        {R"({"username":"u","password":"p","deviceId":"d","totpCode":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"username":null,"password":"p","deviceId":"d"})", "invalid type: null, expected a string"},
        {R"(["u","p","d",null,null])", ""},
        {R"(["u","p","d","1","c"])", ""},
        {R"(["u","p","d"])", "invalid length 3, expected struct LoginInput with 5 elements"},
        {R"([])", "invalid length 0, expected struct LoginInput with 5 elements"},
        {R"(["u","p","d",null,null,null])", "invalid length 6, expected fewer elements in array"},
        {R"(["u",1,"d",null,null])", "invalid type: integer `1`, expected a string"},
        {R"("u")", "invalid type: string \"u\", expected struct LoginInput"},
        {R"(null)", "invalid type: null, expected struct LoginInput"},
    };
    for (auto const& row : rows) {
        auto const r = read_login_input(json::parse(row.json));
        if (*row.error) {
            ASSERT_FALSE(r) << row.json;
            EXPECT_EQ(r.error(), row.error) << row.json;
        } else {
            ASSERT_TRUE(r) << row.json << ": " << r.error();
            EXPECT_EQ(r->username, "u");
            EXPECT_EQ(r->password, "p");
            EXPECT_EQ(r->device_id, "d");
        }
    }
    auto const full = read_login_input(json::parse(R"(["u","p","d","123","ch"])"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->totp_code, "123");
    EXPECT_EQ(full->login_challenge, "ch");
    auto const nulls = read_login_input(json::parse(R"(["u","p","d",null,null])"));
    EXPECT_FALSE(nulls->totp_code);
    EXPECT_FALSE(nulls->login_challenge);
}

TEST(LoginRequestBody, KeysSortedAndTrimmedExceptThePassword) {
    struct Row {
        LoginInput in;
        char const* body;
    } const rows[] = {
        {{"owner", "pw", "dev", std::nullopt, std::nullopt},
         R"({"client_device_id":"dev","device_name":"QUILBANtovik","device_type":"desktop","password":"pw","platform":"desktop","username":"owner"})"},
        {{"  owner\t", " ", "   ", " 123456 ", "\u00a0ch-1 "},
         R"({"client_device_id":"","device_name":"QUILBANtovik","device_type":"desktop","login_challenge":"ch-1","password":" ","platform":"desktop","totp_code":"123456","username":"owner"})"},
        {{"o", " p\"w ", "d", "   ", " "},
         R"({"client_device_id":"d","device_name":"QUILBANtovik","device_type":"desktop","password":" p\"w ","platform":"desktop","username":"o"})"},
    };
    for (auto const& row : rows) EXPECT_EQ(login_request_json(row.in), row.body);
}

TEST(LoginErrorMessage, StatusAndDetail) {
    struct Row {
        int status;
        char const* body;
        char const* text;
    } const rows[] = {
        {401, R"({"error":"bad password"})", "Неверный логин, пароль или код 2FA"},
        {403, R"({"totp_required":"true"})", "Неверный логин, пароль или код 2FA"},
        {500, R"({"error":"db down","message":"m"})", "Sandrilo ответил 500: db down"},
        {500, R"({"message":"only message"})", "Sandrilo ответил 500: only message"},
        {500, R"({"error":{"code":1},"message":"m"})", "Sandrilo ответил 500: Не удалось войти в аккаунт"},
        {500, R"({"error":null,"message":"m"})", "Sandrilo ответил 500: Не удалось войти в аккаунт"},
        {429, R"(["error"])", "Sandrilo ответил 429: Не удалось войти в аккаунт"},
        {404, R"({})", "Sandrilo ответил 404: Не удалось войти в аккаунт"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(login_error_message(static_cast<std::uint16_t>(row.status), json::parse(row.body)), row.text)
            << row.status << " " << row.body;
}

TEST(ApiBase, EnvironmentWithTrailingSlashesRemoved) {
    struct Row {
        char const* env;  // nullptr: unset
        std::string base;
    } const rows[] = {
        {nullptr, "https://api.sandrilo.app/api/v1"},
        {"http://127.0.0.1:9/api/v1///", "http://127.0.0.1:9/api/v1"},
        {" http://h/api/ ", " http://h/api/ "},
        {"///", ""},
        {"", ""},
        {"\xff\xfe", "https://api.sandrilo.app/api/v1"},
    };
    for (auto const& row : rows) {
        if (row.env)
            ::setenv("QUILBAN_SSH_API_BASE", row.env, 1);
        else
            ::unsetenv("QUILBAN_SSH_API_BASE");
        EXPECT_EQ(api_base(), row.base) << (row.env ? row.env : "(unset)");
    }
    ::unsetenv("QUILBAN_SSH_API_BASE");
}

TEST_F(WithFake, SignInSendsTheRequestAndStoresTheSession) {
    answer(200, kGoodSession);
    auto const r = login(state, input("  owner ", " pw "));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(),
              R"({"authenticated":true,"totpRequired":false,"loginChallenge":"","user":{"id":7,"username":"owner"}})");
    auto const reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/v1/auth/login");
    EXPECT_EQ(reqs[0].headers.at("x-client-platform"), "desktop");
    EXPECT_EQ(reqs[0].headers.at("user-agent"), "QUILBANtovik/0.1");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(json::parse(reqs[0].body).at("password"), " pw ");
    EXPECT_EQ(json::parse(reqs[0].body).at("username"), "owner");
    auto const s = held(state);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->access_token, "a1");
    EXPECT_EQ(s->refresh_token, "r1");
    EXPECT_TRUE(require_session(state));
}

TEST_F(WithFake, TwoStepTotpFlow) {
    fake.on_request([](FakeRequest const& r) {
        auto const body = json::parse(r.body).as_object();
        if (!body.contains("totp_code")) return FakeReply{403, R"({"totp_required":true,"login_challenge":" ch-9 "})"};
        if (body.at("totp_code") == "654321" && body.at("login_challenge") == "ch-9")
            return FakeReply{200, kGoodSession};
        return FakeReply{401, R"({"error":"bad code"})"};
    });
    auto const first = login(state, input());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value(), R"({"authenticated":false,"totpRequired":true,"loginChallenge":" ch-9 ","user":null})");
    EXPECT_FALSE(held(state));

    LoginInput second = input();
    second.totp_code = " 654321 ";
    second.login_challenge = " ch-9 ";
    auto const done = login(state, second);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(json::parse(done.value()).at("authenticated"), true);
    EXPECT_TRUE(held(state));
}

TEST_F(WithFake, FailedAnswersKeepTheSessionAndGiveTheirText) {
    struct Row {
        int status;
        char const* body;
        char const* type;
        char const* text;
    } const rows[] = {
        {403, R"({"totp_required":"true","login_challenge":"c"})", "application/json",
         "Неверный логин, пароль или код 2FA"},
        {403, R"({"error":"forbidden"})", "application/json", "Неверный логин, пароль или код 2FA"},
        {401, R"({"error":"invalid credentials"})", "application/json", "Неверный логин, пароль или код 2FA"},
        {500, R"({"error":"database is down"})", "application/json", "Sandrilo ответил 500: database is down"},
        {500, R"({"message":"try later"})", "application/json", "Sandrilo ответил 500: try later"},
        {500, R"({"error":{"code":"x"},"message":"try later"})", "application/json",
         "Sandrilo ответил 500: Не удалось войти в аккаунт"},
        {502, "<html><body>Bad Gateway</body></html>", "text/html", "error decoding response body"},
        {200, "", "application/json", "error decoding response body"},
        {200, R"({"tokens":{"access_token":"a","refresh_token":"r"},"user":null})", "application/json",
         "Сервер вернул неполную сессию"},
        {200, R"({"tokens":{"access_token":"a","refresh_token":"r"}})", "application/json",
         "Сервер вернул неполную сессию"},
        {200, R"({"tokens":{"access_token":"a","refresh_token":""},"user":{}})", "application/json",
         "Сервер вернул неполную сессию"},
        {201, R"({"tokens":{"access_token":5,"refresh_token":"r"},"user":{}})", "application/json",
         "Сервер вернул неполную сессию"},
        {200, R"({"access_token":"a","refresh_token":"r","user":{}})", "application/json",
         "Сервер вернул неполную сессию"},
        {200, R"([1,2])", "application/json", "Сервер вернул неполную сессию"},
    };
    (void)state.session.with([](std::optional<AuthSession>& s) { s = AuthSession{"old-a", "old-r", json::object{}}; });
    for (auto const& row : rows) {
        answer(row.status, row.body, row.type);
        auto const r = login(state, input());
        ASSERT_FALSE(r) << row.status << " " << row.body;
        EXPECT_EQ(r.error(), row.text) << row.status << " " << row.body;
        EXPECT_EQ(held(state)->access_token, "old-a");
    }
}

TEST_F(WithFake, EmptyUserObjectIsASession) {
    answer(200, R"({"tokens":{"access_token":"a","refresh_token":"r"},"user":{}})");
    auto const r = login(state, input());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), R"({"authenticated":true,"totpRequired":false,"loginChallenge":"","user":{}})");
}

TEST_F(WithFake, NothingSentWithoutUserNameOrPassword) {
    answer(200, kGoodSession);
    for (auto const& in : {input("   ", "pw"), input("owner", ""), input("", "")}) {
        auto const r = login(state, in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Введите логин и пароль");
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(login(state, input("owner", " ")));  // a password of one space is a password
    EXPECT_EQ(json::parse(fake.requests().at(0).body).at("password"), " ");
}

TEST_F(WithFake, TrailingSlashesOfTheBase) {
    answer(200, kGoodSession);
    ::setenv("QUILBAN_SSH_API_BASE", (fake.base() + "///").c_str(), 1);
    ASSERT_TRUE(login(state, input()));
    EXPECT_EQ(fake.requests().at(0).target, "/api/v1/auth/login");
}

TEST_F(WithFake, UnusableAddressesGiveTheClientsText) {
    ::setenv("QUILBAN_SSH_API_BASE", "", 1);
    auto const empty = login(state, input());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "builder error: relative URL without a base");

    // A port nobody listens on: take one from the system, then let it go.
    std::string closed;
    {
        FakeAccount gone;
        closed = gone.base();
    }
    ::setenv("QUILBAN_SSH_API_BASE", closed.c_str(), 1);
    auto const refused = login(state, input());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("error sending request for url (" + closed + "/auth/login)", 0), 0u)
        << refused.error();
    EXPECT_FALSE(held(state));
}

TEST_F(WithFake, LogoutWithoutASessionSendsNothing) {
    auto const r = logout(state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), "null");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(WithFake, LogoutEmptiesTheSessionAndSendsTheRefreshToken) {
    answer(200, kGoodSession);
    ASSERT_TRUE(login(state, input()));
    answer(500, "not json at all", "text/plain");  // the outcome is ignored
    auto const r = logout(state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), "null");
    auto const reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/api/v1/auth/logout");
    EXPECT_EQ(reqs[1].body, R"({"refresh_token":"r1"})");
    EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
    EXPECT_EQ(reqs[1].headers.count("user-agent"), 0u);
    EXPECT_EQ(reqs[1].headers.count("x-client-platform"), 0u);
    EXPECT_FALSE(held(state));
    auto const gate = require_session(state);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(), "Сначала войдите в аккаунт Sandrilo");
}

TEST_F(WithFake, SignOutDuringASignInLetsTheLaterAnswerStore) {
    std::atomic<int> n{0};
    fake.on_request([&](FakeRequest const& r) {
        if (r.target != "/api/v1/auth/login") return FakeReply{200, "{}"};
        int const i = ++n;
        return FakeReply{200, R"({"tokens":{"access_token":"a)" + std::to_string(i) +
                                  R"(","refresh_token":"r"},"user":{"n":)" + std::to_string(i) + "}}"};
    });
    ASSERT_TRUE(login(state, input()));
    fake.hold("/api/v1/auth/login");
    Result<std::string> late = fail("not run");
    std::thread signing_in([&] { late = login(state, input()); });
    ASSERT_TRUE(fake.wait_for_requests(2));
    ASSERT_TRUE(logout(state));  // the sign-out request itself is not held
    EXPECT_FALSE(held(state));
    fake.release();
    signing_in.join();
    ASSERT_TRUE(late) << late.error();
    ASSERT_TRUE(held(state));
    EXPECT_EQ(held(state)->access_token, "a2");
}

TEST_F(WithFake, BrokenLockFailsEveryUse) {
    answer(200, kGoodSession);
    state.session.break_for_test();
    auto const in = login(state, input());
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), "auth state is unavailable");
    EXPECT_EQ(fake.requests().size(), 1u);  // the lock is taken only after the answer is judged
    auto const out = logout(state);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "auth state is unavailable");
    auto const gate = require_session(state);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(), "auth state is unavailable");
}

// The deploy bodies rely on this: no pass without the gate.
static_assert(!std::is_default_constructible_v<SessionPass>);

TEST(SessionGate, EmptyAccessTokenIsNotASession) {
    AppState state;
    (void)state.session.with([](std::optional<AuthSession>& s) { s = AuthSession{"", "r", json::object{}}; });
    auto const gate = require_session(state);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(), "Сессия Sandrilo недействительна");
}

}  // namespace
}  // namespace quilban::desktop::account

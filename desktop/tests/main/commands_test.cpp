#include "desktop/src/main/commands.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/src/main/runtime.h"
#include "desktop/tests/account/fake_account.h"

namespace quilban::desktop {
namespace {
namespace json = boost::json;
using testing::FakeAccount;
using testing::FakeReply;
using testing::FakeRequest;

// Collects answers from whichever thread gives them.
class Answers {
public:
    std::function<void(Answer)> sink() {
        return [this](Answer a) {
            std::lock_guard lock(mu_);
            got_.push_back(std::move(a));
            cv_.notify_all();
        };
    }
    Answer wait_one() {
        std::unique_lock lock(mu_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(90), [&] { return !got_.empty(); }));
        if (got_.empty()) return fail("no answer");
        Answer a = std::move(got_.front());
        got_.erase(got_.begin());
        return a;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return got_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Answer> got_;
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        ::setenv("QUILBAN_SSH_API_BASE", fake.base().c_str(), 1);
        fake.on_request([](FakeRequest const& r) {
            if (r.target.ends_with("/auth/logout")) return FakeReply{200, "{}"};
            return FakeReply{200, R"({"tokens":{"access_token":"a","refresh_token":"r"},"user":{"name":"Оля"}})"};
        });
    }
    // Calls one command the way the bridge does and waits for its one answer.
    Answer call(std::string name, char const* args = "{}") {
        Answers answers;
        handle_call(ctx, CommandCall{std::move(name), json::parse(args), answers.sink()});
        return answers.wait_one();
    }
    FakeAccount fake;
    account::AppState state;
    std::vector<std::string> events;
    CommandContext ctx{state, [this](std::string const& e, std::string const&) { events.push_back(e); },
                       runtime_spawn()};
};

constexpr char kSignedOut[] = R"({"authenticated":false,"totpRequired":false,"loginChallenge":"","user":null})";
constexpr char kLogin[] = R"({"input":{"username":"owner","password":"pw","deviceId":"d"}})";
constexpr char kInspect[] = R"({"input":{"host":"127.0.0.1","port":22}})";
constexpr char kDeploy[] = R"({"input":{"host":"127.0.0.1","sshPort":22,"servicePort":7443,"username":"root",
    "authKind":"password","password":"pw","privateKey":"","keyPassphrase":"","sudoPassword":"",
    "expectedFingerprint":"SHA256:x","deploymentToken":"t"}})";

TEST_F(Commands, AuthStatusBeforeAndAfterSignInAndAfterSignOut) {
    auto const before = call("auth_status", R"({"ignored":1})");
    ASSERT_TRUE(before);
    EXPECT_EQ(before.value(), kSignedOut);

    auto const in = call("login", kLogin);
    ASSERT_TRUE(in) << in.error();
    auto const after = call("auth_status");
    ASSERT_TRUE(after);
    EXPECT_EQ(after.value(),
              R"({"authenticated":true,"totpRequired":false,"loginChallenge":"","user":{"name":"Оля"}})");
    EXPECT_EQ(json::parse(after.value()).at("user"), json::parse(in.value()).at("user"));

    auto const out = call("logout", R"({"input":5})");
    ASSERT_TRUE(out);
    EXPECT_EQ(out.value(), "null");
    EXPECT_EQ(call("auth_status").value(), kSignedOut);
}

TEST_F(Commands, AuthStatusIsAnsweredBeforeDispatchReturns) {
    Answers answers;
    CommandCall c{"auth_status", json::object{}, answers.sink()};
    ASSERT_TRUE(dispatch_command(ctx, c));
    EXPECT_EQ(answers.count(), 1u);
}

TEST_F(Commands, NamesMatchExactly) {
    for (char const* name : {"Login", "auth-status", "AUTH_STATUS", "login ", "", "inspect-host", "Deploy"}) {
        Answers answers;
        CommandCall c{name, json::object{}, answers.sink()};
        EXPECT_FALSE(dispatch_command(ctx, c)) << name;
        EXPECT_EQ(answers.count(), 0u);
        auto const r = call(name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Commands, ArgumentErrorsOfLogin) {
    struct Row {
        char const* args;
        char const* error;
    } const rows[] = {
        {"{}", "invalid args `input` for command `login`: command login missing required key input"},
        {"[]", "invalid args `input` for command `login`: command login missing required key input"},
        {R"({"Input":{}})", "invalid args `input` for command `login`: command login missing required key input"},
        {R"({"input":{}})", "invalid args `input` for command `login`: missing field `username`"},
        {R"({"input":null})",
         "invalid args `input` for command `login`: invalid type: null, expected struct LoginInput"},
        {R"({"input":["u","p","d"]})",
         "invalid args `input` for command `login`: invalid length 3, expected struct LoginInput with 5 elements"},
        {R"({"input":["u","p","d",null,null,"x"]})",
         "invalid args `input` for command `login`: invalid length 6, expected fewer elements in array"},
    };
    for (auto const& row : rows) {
        auto const r = call("login", row.args);
        ASSERT_FALSE(r) << row.args;
        EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_TRUE(fake.requests().empty());
    auto const array_form = call("login", R"({"input":["owner","pw","d",null,null]})");
    ASSERT_TRUE(array_form) << array_form.error();
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Commands, ArgumentErrorOfTheDeployCommandsNamesThem) {
    for (char const* name : {"inspect_host", "deploy"}) {
        auto const r = call(name, "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("invalid args `input` for command `") + name + "`: command " + name +
                                 " missing required key input");
    }
}

TEST_F(Commands, BrokenLockOnEveryCommand) {
    state.session.break_for_test();
    for (auto const& [name, args] : std::vector<std::pair<char const*, char const*>>{{"auth_status", "{}"},
                                                                                     {"login", kLogin},
                                                                                     {"logout", "{}"},
                                                                                     {"inspect_host", kInspect},
                                                                                     {"deploy", kDeploy},
                                                                                     {"auth_status", "{}"}}) {
        auto const r = call(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "auth state is unavailable") << name;
    }
}

TEST_F(Commands, DeployCommandsAskForASessionFirst) {
    for (auto const& [name, args] :
         std::vector<std::pair<char const*, char const*>>{{"inspect_host", kInspect}, {"deploy", kDeploy}}) {
        auto const r = call(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Сначала войдите в аккаунт Sandrilo") << name;
    }
    EXPECT_TRUE(events.empty());
}

// The table reads the input, then asks for the session, and only then lets the body check the
// input's values: an unreadable input is refused as such, a readable one with no usable session
// with the gate's text, whatever its values.
TEST_F(Commands, TheSessionGateSitsBetweenReadingAndChecking) {
    constexpr char kBadHost[] = R"({"input":{"host":"https://bad","port":22}})";
    constexpr char kNoPort[] = R"({"input":{"host":"ok.example","port":0}})";
    constexpr char kDeployNoPort[] = R"({"input":{"host":"127.0.0.1","sshPort":0,"servicePort":7443,
        "username":"root","authKind":"password","password":"pw","privateKey":"","keyPassphrase":"",
        "sudoPassword":"","expectedFingerprint":"SHA256:x","deploymentToken":"t"}})";
    constexpr char kNoSession[] = "Сначала войдите в аккаунт Sandrilo";
    constexpr char kEmptyToken[] = "Сессия Sandrilo недействительна";
    constexpr char kNotAHost[] = "Укажите IP или DNS-имя без протокола";
    constexpr char kBadPort[] = "Некорректный SSH-порт";
    enum class Held { none, empty_token, usable };
    struct Row {
        Held held;
        char const* name;
        char const* args;
        std::string error;
    } const rows[] = {
        {Held::none, "inspect_host", R"({"input":{"host":"h"}})",
         "invalid args `input` for command `inspect_host`: missing field `port`"},
        {Held::none, "inspect_host", kBadHost, kNoSession},
        {Held::empty_token, "inspect_host", kBadHost, kEmptyToken},
        {Held::usable, "inspect_host", kBadHost, kNotAHost},
        {Held::usable, "inspect_host", kNoPort, kBadPort},
        {Held::none, "deploy", R"({"input":5})",
         "invalid args `input` for command `deploy`: invalid type: integer `5`, expected struct DeployInput"},
        {Held::none, "deploy", kDeployNoPort, kNoSession},
        {Held::empty_token, "deploy", kDeployNoPort, kEmptyToken},
        {Held::usable, "deploy", kDeployNoPort, kBadPort},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.args);
        (void)state.session.with([&](std::optional<account::AuthSession>& s) {
            if (row.held == Held::none)
                s.reset();
            else
                s = account::AuthSession{row.held == Held::usable ? "a" : "", "r", json::object{}};
        });
        auto const r = call(row.name, row.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(Commands, TwoSignInsAtOnceBothAnswer) {
    fake.hold("/api/v1/auth/login");
    Answers answers;
    handle_call(ctx, CommandCall{"login", json::parse(kLogin), answers.sink()});
    handle_call(ctx, CommandCall{"login", json::parse(kLogin), answers.sink()});
    ASSERT_TRUE(fake.wait_for_requests(2));
    fake.release();
    EXPECT_TRUE(answers.wait_one());
    EXPECT_TRUE(answers.wait_one());
    EXPECT_EQ(json::parse(call("auth_status").value()).at("authenticated"), true);
}

TEST_F(Commands, AHolderThatThrowsBreaksTheLockForGood) {
    CommandContext inline_ctx{state, {}, [](std::function<void()> task) { task(); }};
    (void)state.session.with([](std::optional<account::AuthSession>& s) {
        s = account::AuthSession{"a", "r", json::object{}};
    });
    try {
        (void)state.session.with([](std::optional<account::AuthSession>&) -> int { throw std::runtime_error("boom"); });
    } catch (std::runtime_error const&) {}
    Answers answers;
    handle_call(inline_ctx, CommandCall{"logout", json::object{}, answers.sink()});
    auto const r = answers.wait_one();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "auth state is unavailable");
}

}  // namespace
}  // namespace quilban::desktop

// The account service for the GUI test: the shared loopback stand-in, answering a sign-in that
// asks for a TOTP code. Prints its base URL on the first line, then one JSON line per request it
// received; ends when its standard input closes, so it never outlives the test that started it.
// The line "hold logout" on standard input makes it keep sign-out answers back (a slow service)
// until the line "release logout"; it then prints {"released": target} for each one it answers.
//
//   gui_fake_account USERNAME PASSWORD CODE
#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "desktop/tests/account/fake_account.h"

namespace json = boost::json;
using quilban::desktop::testing::FakeAccount;
using quilban::desktop::testing::FakeReply;
using quilban::desktop::testing::FakeRequest;

namespace {

constexpr char kChallenge[] = "gui-challenge-1";

std::string text_member(json::value const& body, char const* key) {
    if (auto const* obj = body.if_object())
        if (auto const* v = obj->if_contains(key); v && v->is_string()) return std::string(v->as_string());
    return {};
}

FakeReply answer_login(FakeRequest const& req, std::string const& user, std::string const& password,
                       std::string const& code) {
    boost::system::error_code ec;
    json::value const body = json::parse(req.body, ec);
    if (ec || text_member(body, "username") != user || text_member(body, "password") != password)
        return {401, R"({"error":"invalid credentials"})"};
    if (text_member(body, "totp_code").empty())
        return {403, json::serialize(json::object{{"totp_required", true}, {"login_challenge", kChallenge}})};
    if (text_member(body, "totp_code") != code || text_member(body, "login_challenge") != kChallenge)
        return {401, R"({"error":"invalid code"})"};
    json::object answer{
        {"tokens", json::object{{"access_token", "gui-access-token"}, {"refresh_token", "gui-refresh-token"}}},
        {"user", json::object{{"id", 42}, {"username", user}, {"first_name", "Анна"}, {"last_name", "Тестова"}}},
    };
    return {200, json::serialize(answer)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: gui_fake_account USERNAME PASSWORD CODE\n";
        return 2;
    }
    std::string const user = argv[1], password = argv[2], code = argv[3];
    std::mutex out_mu;   // out_mu guards std::cout
    std::mutex hold_mu;  // hold_mu guards holding_logout
    std::condition_variable hold_cv;
    bool holding_logout = false;
    auto const print = [&](json::value const& line) {
        std::lock_guard lock(out_mu);
        std::cout << json::serialize(line) << std::endl;
    };
    FakeAccount fake;
    fake.on_request([&](FakeRequest const& req) {
        {
            json::object headers;
            for (auto const& [name, value] : req.headers) headers[name] = value;
            print(json::object{
                {"method", req.method}, {"target", req.target}, {"headers", std::move(headers)}, {"body", req.body}});
        }
        if (req.method == "POST" && req.target == "/api/v1/auth/login") return answer_login(req, user, password, code);
        if (req.method == "POST" && req.target == "/api/v1/auth/logout") {
            std::unique_lock lock(hold_mu);
            if (holding_logout) {
                // Bounded, so a test that never releases cannot keep this process up.
                hold_cv.wait_for(lock, std::chrono::seconds(90), [&] { return !holding_logout; });
                lock.unlock();
                print(json::object{{"released", req.target}});
            }
            return FakeReply{200, "{}"};
        }
        return FakeReply{404, R"({"error":"not found"})"};
    });
    {
        std::lock_guard lock(out_mu);
        std::cout << fake.base() << std::endl;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "hold logout" && line != "release logout") continue;
        {
            std::lock_guard lock(hold_mu);
            holding_logout = line == "hold logout";
        }
        hold_cv.notify_all();
    }
    {
        std::lock_guard lock(hold_mu);
        holding_logout = false;
    }
    hold_cv.notify_all();
    return 0;
}

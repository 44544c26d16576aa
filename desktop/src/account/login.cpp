#include "desktop/src/account/login.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/text.h"
#include "desktop/src/net/http_client.h"

namespace quilban::desktop::account {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

std::string text_at(json::value const& body, char const* pointer) {
    boost::system::error_code ec;
    auto const* v = body.find_pointer(pointer, ec);
    if (!v || !v->is_string()) return {};
    return std::string(v->get_string());
}

}  // namespace

std::string api_base() {
    std::string base(DEFAULT_API_BASE);
    if (char const* env = std::getenv("QUILBAN_SSH_API_BASE"); env && common::is_valid_utf8(env)) base = env;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string login_error_message(std::uint16_t status, json::value const& body) {
    if (status == 401 || status == 403) return "Неверный логин, пароль или код 2FA";
    std::string detail = "Не удалось войти в аккаунт";
    if (auto const* obj = body.if_object()) {
        json::value const* taken = obj->if_contains("error");
        if (!taken) taken = obj->if_contains("message");
        if (taken && taken->is_string()) detail = std::string(taken->get_string());
    }
    return "Sandrilo ответил " + std::to_string(status) + ": " + detail;
}

Result<std::string> login(AppState& state, LoginInput const& input) {
    if (common::trim(input.username).empty() || input.password.empty()) return fail("Введите логин и пароль");
    std::string const body = login_request_json(input);

    auto client = net::HttpClient::make(
        {.connect_timeout = 8s, .total_timeout = 30s, .user_agent = "QUILBANtovik/0.1", .extra_root_pem = {}});
    if (!client) return fail(client.error());
    auto answer = client->post_json(api_base() + "/auth/login", body, {{"X-Client-Platform", "desktop"}});
    if (!answer) return fail(answer.error());
    long const status = answer->status;
    auto parsed = net::decode_json(answer->body);
    if (!parsed) return fail(parsed.error());
    json::value const& reply = parsed.value();

    if (status == 403) {
        auto const* obj = reply.if_object();
        json::value const* mark = obj ? obj->if_contains("totp_required") : nullptr;
        if (mark && mark->is_bool() && mark->get_bool()) {
            json::value const* ch = obj->if_contains("login_challenge");
            return write_login_result({.authenticated = false,
                                       .totp_required = true,
                                       .login_challenge = ch && ch->is_string() ? std::string(ch->get_string()) : "",
                                       .user = nullptr});
        }
    }
    if (status < 200 || status > 299) return fail(login_error_message(static_cast<std::uint16_t>(status), reply));

    AuthSession fresh{text_at(reply, "/tokens/access_token"), text_at(reply, "/tokens/refresh_token"), nullptr};
    if (auto const* obj = reply.if_object())
        if (auto const* u = obj->if_contains("user")) fresh.user = *u;
    if (fresh.access_token.empty() || fresh.refresh_token.empty() || fresh.user.is_null())
        return fail("Сервер вернул неполную сессию");

    auto stored = state.session.with([&](std::optional<AuthSession>& s) {
        s = std::move(fresh);
        return s->user;  // the copy the answer carries, made under the lock
    });
    if (!stored) return fail(stored.error());
    return write_login_result(
        {.authenticated = true, .totp_required = false, .login_challenge = "", .user = std::move(stored.value())});
}

Result<std::string> logout(AppState& state) {
    auto taken = state.session.with([](std::optional<AuthSession>& s) {
        std::string refresh = s ? std::move(s->refresh_token) : std::string();
        s.reset();
        return refresh;
    });
    if (!taken) return fail(taken.error());
    if (!taken->empty()) {
        // The outcome is ignored either way; the limit only keeps a dead service from holding a
        // worker of the runtime for long.
        if (auto client = net::HttpClient::make(
                {.connect_timeout = 8s, .total_timeout = 30s, .user_agent = {}, .extra_root_pem = {}}))
            (void)client->post_json(api_base() + "/auth/logout", logout_request_json(taken.value()));
    }
    return std::string("null");
}

}  // namespace quilban::desktop::account

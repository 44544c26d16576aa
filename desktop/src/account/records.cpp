#include "desktop/src/account/records.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "desktop/src/record/record.h"

namespace quilban::desktop::account {
namespace json = boost::json;
using record::ObjectWriter;

namespace {

constexpr std::string_view kStructName = "struct LoginInput";

// One field's slot: where it goes and whether null is allowed.
struct Slot {
    std::string_view key;
    bool optional;
    std::optional<std::string> LoginInput::*maybe;  // for the optional two
    std::string LoginInput::*text;                  // for the required three
};

constexpr Slot kSlots[] = {
    {"username", false, nullptr, &LoginInput::username},
    {"password", false, nullptr, &LoginInput::password},
    {"deviceId", false, nullptr, &LoginInput::device_id},
    {"totpCode", true, &LoginInput::totp_code, nullptr},
    {"loginChallenge", true, &LoginInput::login_challenge, nullptr},
};

// Stores v into the slot; gives the reader's message when the type is wrong.
std::string put(LoginInput& in, Slot const& slot, json::value const& v) {
    if (slot.optional) {
        auto t = record::read_optional_string(v);
        if (!t.error.empty()) return t.error;
        in.*slot.maybe = std::move(t.value);
        return {};
    }
    auto t = record::read_string(v);
    if (!t.error.empty()) return t.error;
    in.*slot.text = std::move(*t.value);
    return {};
}

Result<LoginInput> read_object(json::object const& obj) {
    std::vector<json::key_value_pair const*> members;
    members.reserve(obj.size());
    for (auto const& kv : obj) members.push_back(&kv);
    std::stable_sort(members.begin(), members.end(), [](auto const* a, auto const* b) { return a->key() < b->key(); });
    LoginInput in;
    bool seen[std::size(kSlots)] = {};
    for (auto const* kv : members) {
        for (std::size_t i = 0; i < std::size(kSlots); ++i) {
            if (kv->key() != kSlots[i].key) continue;
            if (auto e = put(in, kSlots[i], kv->value()); !e.empty()) return fail(std::move(e));
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < std::size(kSlots); ++i)
        if (!kSlots[i].optional && !seen[i]) return fail(record::missing_field(kSlots[i].key));
    return in;
}

Result<LoginInput> read_array(json::array const& arr) {
    LoginInput in;
    for (std::size_t i = 0; i < std::size(kSlots); ++i) {
        if (i >= arr.size())
            return fail(record::invalid_length(arr.size(), std::string(kStructName) + " with 5 elements"));
        if (auto e = put(in, kSlots[i], arr[i]); !e.empty()) return fail(std::move(e));
    }
    if (arr.size() > std::size(kSlots)) return fail(record::invalid_length(arr.size(), "fewer elements in array"));
    return in;
}

}  // namespace

Result<LoginInput> read_login_input(json::value const& input) {
    if (input.is_object()) return read_object(input.get_object());
    if (input.is_array()) return read_array(input.get_array());
    return fail(record::invalid_type(input, kStructName));
}

std::string write_login_result(LoginResult const& r) {
    return ObjectWriter{}
        .field("authenticated", r.authenticated)
        .field("totpRequired", r.totp_required)
        .field("loginChallenge", r.login_challenge)
        .field_json("user", r.user)
        .finish();
}

std::string login_request_json(LoginInput const& input) {
    auto trimmed_nonempty = [](std::optional<std::string> const& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        auto const t = common::trim(*s);
        if (t.empty()) return std::nullopt;
        return t;
    };
    ObjectWriter w;
    w.field("client_device_id", common::trim(input.device_id))
        .field("device_name", "QUILBANtovik")
        .field("device_type", "desktop");
    if (auto c = trimmed_nonempty(input.login_challenge)) w.field("login_challenge", *c);
    w.field("password", input.password).field("platform", "desktop");
    if (auto c = trimmed_nonempty(input.totp_code)) w.field("totp_code", *c);
    w.field("username", common::trim(input.username));
    return w.finish();
}

std::string logout_request_json(std::string const& refresh_token) {
    return ObjectWriter{}.field("refresh_token", refresh_token).finish();
}

}  // namespace quilban::desktop::account

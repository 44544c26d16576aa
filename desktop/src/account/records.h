#pragma once
// The sign-in command's records: its input as the page sends it, the request body sent to the
// account service, and the answer written back to the page.
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "desktop/src/record/result.h"

namespace quilban::desktop::account {

struct LoginInput {
    std::string username;
    std::string password;
    std::string device_id;
    std::optional<std::string> totp_code;
    std::optional<std::string> login_challenge;
};

// Reads `input`: an object (keys matched exactly, looked at in ascending byte order, unknown keys
// skipped) or an array of the five values in declaration order. Fails with the JSON reader's text.
Result<LoginInput> read_login_input(boost::json::value const& input);

struct LoginResult {
    bool authenticated = false;
    bool totp_required = false;
    std::string login_challenge;
    boost::json::value user;  // null when there is no session
};

// Compact JSON, members in the order authenticated, totpRequired, loginChallenge, user.
std::string write_login_result(LoginResult const& r);

// The sign-in request body: compact JSON with keys in ascending byte order. The password is put
// in exactly as typed; everything else that identifies the sign-in is trimmed.
std::string login_request_json(LoginInput const& input);

// The sign-out request body {"refresh_token": …}.
std::string logout_request_json(std::string const& refresh_token);

}  // namespace quilban::desktop::account

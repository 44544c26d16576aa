#pragma once
// Sign-in and sign-out against the account service. The session lives only in AppState; the
// password is sent as typed and never kept or written anywhere.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/account/app_state.h"
#include "desktop/src/account/records.h"
#include "desktop/src/record/result.h"

namespace quilban::desktop::account {

// The service's built-in address, used when QUILBAN_SSH_API_BASE is not set.
inline constexpr std::string_view DEFAULT_API_BASE = "https://api.sandrilo.app/api/v1";

// QUILBAN_SSH_API_BASE (when set and valid UTF-8, taken as is, even empty) or the default, with
// every trailing "/" removed. Read anew on every call.
std::string api_base();

// The text of a failed sign-in for a status outside 200..299 and the answer's JSON body.
std::string login_error_message(std::uint16_t status, boost::json::value const& body);

// The `login` command: the compact JSON of the LoginResult, or the failure text. The session
// lock is taken only after the service's answer has been read and judged.
Result<std::string> login(AppState& state, LoginInput const& input);

// The `logout` command: empties the session first, then tells the service (outcome ignored).
// Answers the JSON text "null".
Result<std::string> logout(AppState& state);

}  // namespace quilban::desktop::account

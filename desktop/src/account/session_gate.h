#pragma once
#include "desktop/src/account/app_state.h"
#include "desktop/src/record/result.h"

namespace quilban::desktop::account {

// What the session gate hands out when it lets a call through. Only require_session makes one,
// and every deploy command that reaches a host asks for one, so none of them can be run around
// the gate. It carries nothing of the session.
class SessionPass {
    SessionPass() = default;
    friend Result<SessionPass> require_session(AppState& state);
};

// The gate every deploy command passes first: succeeds only while a session with a non-empty
// access token is held. Nothing of the session leaves this call.
Result<SessionPass> require_session(AppState& state);

}  // namespace quilban::desktop::account

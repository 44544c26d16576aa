#pragma once
#include "desktop/src/main/app_state.h"
#include "desktop/src/record/result.h"

namespace quilban::desktop::account {

// The gate every deploy command passes first: succeeds only while a session with a non-empty
// access token is held. Nothing of the session leaves this call.
Status require_session(AppState& state);

}  // namespace quilban::desktop::account

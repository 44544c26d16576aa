#pragma once
// For the tests and benchmarks that call the deploy bodies directly: the pass the command table
// gets from the session gate after a sign-in.
#include <optional>
#include <stdexcept>

#include "desktop/src/account/app_state.h"
#include "desktop/src/account/session_gate.h"

namespace quilban::desktop::test_support {

inline account::SessionPass signed_in() {
    account::AppState state;
    (void)state.session.with([](std::optional<account::AuthSession>& s) {
        s = account::AuthSession{"access", "refresh", nullptr};
    });
    auto pass = account::require_session(state);
    if (!pass) throw std::logic_error("the session gate refused a held session: " + pass.error());
    return pass.value();
}

}  // namespace quilban::desktop::test_support

#include "desktop/src/account/session_gate.h"

namespace quilban::desktop::account {

Result<SessionPass> require_session(AppState& state) {
    auto const held = state.session.with([](std::optional<AuthSession>& s) -> int {
        if (!s) return 0;
        return s->access_token.empty() ? 1 : 2;
    });
    if (!held) return fail(held.error());
    switch (held.value()) {
    case 0: return fail("Сначала войдите в аккаунт Sandrilo");
    case 1: return fail("Сессия Sandrilo недействительна");
    default: return SessionPass();
    }
}

}  // namespace quilban::desktop::account

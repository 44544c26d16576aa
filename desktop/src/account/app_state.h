#pragma once
// AppState: the desktop program's one piece of shared, mutable state, the signed-in session, kept
// beside the account code that fills, empties and checks it. It lives in memory only; nothing here
// is ever written anywhere.
#include <boost/json/value.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "desktop/src/record/result.h"

namespace quilban::desktop::account {

struct AuthSession {
    std::string access_token;
    std::string refresh_token;
    boost::json::value user;  // the account's user record exactly as the service sent it
};

// A lock that carries a broken mark: a holder that ends abnormally (throws) while holding it
// breaks it for the rest of the process, and every later user gets "auth state is unavailable".
template <class T>
class BreakableLock {
public:
    // Runs f(T&) under the lock, for one read, copy or replacement; never across a wait. f
    // returns a value (given back as Result<value>) or nothing (given back as Status).
    template <class F>
    auto with(F&& f) {
        using R = decltype(f(std::declval<T&>()));
        using Out = std::conditional_t<std::is_void_v<R>, Status, Result<R>>;
        std::unique_lock lock(mu_);
        if (broken_) return Out::fail("auth state is unavailable");
        try {
            if constexpr (std::is_void_v<R>) {
                f(value_);
                return ok_status();
            } else {
                return Out::ok(f(value_));
            }
        } catch (...) {
            broken_ = true;
            throw;
        }
    }

    // For tests of the broken path: marks the lock as a failed holder would.
    void break_for_test() {
        std::lock_guard lock(mu_);
        broken_ = true;
    }

private:
    std::mutex mu_;
    bool broken_ = false;  // mu_ guards broken_ and value_
    T value_{};
};

struct AppState {
    BreakableLock<std::optional<AuthSession>> session;
};

}  // namespace quilban::desktop::account

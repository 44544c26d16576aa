#pragma once
// Result<T>: a value or one human-readable error text, the way every desktop command and reader
// reports failure (the text reaches the page unchanged).
#include <optional>
#include <string>
#include <utility>

namespace quilban::desktop {

template <class T>
class [[nodiscard]] Result {
public:
    static Result ok(T v) { return Result(std::move(v), {}); }
    static Result fail(std::string e) { return Result(std::nullopt, std::move(e)); }
    Result(T v) : value_(std::move(v)) {}  // NOLINT: implicit, so a body can `return value;`

    explicit operator bool() const { return value_.has_value(); }
    T& value() & { return *value_; }
    T const& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    T const* operator->() const { return &*value_; }
    std::string const& error() const { return error_; }

private:
    Result(std::optional<T> v, std::string e) : value_(std::move(v)), error_(std::move(e)) {}
    std::optional<T> value_;
    std::string error_;
};

// A failure carrying no value type: Status::fail("…"), or Status{} for success.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Status::ok(Unit{}); }

// Makes `return fail("text");` work in any function returning a Result.
struct Failure {
    std::string text;
    template <class T>
    operator Result<T>() && {
        return Result<T>::fail(std::move(text));
    }  // NOLINT
};
inline Failure fail(std::string text) { return Failure{std::move(text)}; }

}  // namespace quilban::desktop

#pragma once
// The store's error values. Each outcome a caller must tell apart is one shared value of the
// store's own std::error_category, compared by identity (err == store::ErrNotFound); the store
// never wraps them. Every other failure (database, random source) carries its own text unchanged.
#include <string>
#include <system_error>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace quilban::node::store {

enum class Errc {
    notFound = 1,
    unauthorized,
    forbidden,
    conflict,
    inviteExpired,
    inviteExhausted,
    bootstrapClaimed,
    // Caller mistakes, distinct so that the API answers them as bad requests.
    invalidMaxUses,      // "max uses must be between 1 and 1000"
    invalidDisplayName,  // "display name is required"
    // Refusals of a deployment token by Provision.
    invalidDeploymentToken,  // "invalid deployment token"
    ownerDisplayNameRequired,
    invalidSecret,
    // Not one of the values above: the Error's text says what failed.
    failure = 100,
};

std::error_category const& category();
std::error_code make_error_code(Errc e);

}  // namespace quilban::node::store

template <>
struct std::is_error_code_enum<quilban::node::store::Errc> : std::true_type {};

namespace quilban::node::store {

inline std::error_code const ErrNotFound = make_error_code(Errc::notFound);
inline std::error_code const ErrUnauthorized = make_error_code(Errc::unauthorized);
inline std::error_code const ErrForbidden = make_error_code(Errc::forbidden);
inline std::error_code const ErrConflict = make_error_code(Errc::conflict);
inline std::error_code const ErrInviteExpired = make_error_code(Errc::inviteExpired);
inline std::error_code const ErrInviteExhausted = make_error_code(Errc::inviteExhausted);
inline std::error_code const ErrBootstrapClaimed = make_error_code(Errc::bootstrapClaimed);
inline std::error_code const ErrInvalidMaxUses = make_error_code(Errc::invalidMaxUses);
inline std::error_code const ErrInvalidDisplayName = make_error_code(Errc::invalidDisplayName);
inline std::error_code const ErrInvalidDeploymentToken = make_error_code(Errc::invalidDeploymentToken);
inline std::error_code const ErrOwnerDisplayNameRequired = make_error_code(Errc::ownerDisplayNameRequired);
inline std::error_code const ErrInvalidSecret = make_error_code(Errc::invalidSecret);

// One store failure: a shared value, or (code() == Errc::failure) any other failure with its text.
class Error {
public:
    Error() = default;
    Error(std::error_code code) : code_(code) {}  // NOLINT: `return ErrNotFound;` reads best
    static Error Failure(std::string text) {
        Error e(make_error_code(Errc::failure));
        e.text_ = std::move(text);
        return e;
    }
    // A failure reported by SQLite: its extended result code and its text.
    static Error Sqlite(int extendedCode, std::string text) {
        Error e = Failure(std::move(text));
        e.sqliteCode_ = extendedCode;
        return e;
    }

    std::error_code code() const { return code_; }
    std::string message() const { return text_.empty() ? code_.message() : text_; }
    // SQLite's extended result code of a database failure; 0 for every other error.
    int sqliteCode() const { return sqliteCode_; }
    // The text for the operator's log: the message, and SQLite's extended code when it has one.
    std::string cause() const;

    friend bool operator==(Error const& a, std::error_code const& b) { return a.code_ == b; }

private:
    std::error_code code_;
    std::string text_;
    int sqliteCode_ = 0;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() throw when it holds an error (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(Error const& e, boost::source_location const& loc);

}  // namespace quilban::node::store

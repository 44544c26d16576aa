#pragma once
// The node's settings, read once from the QUILBAN_NODE_* environment variables and then copied by
// value into the server and the API; nothing changes a Config after Load.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/system/result.hpp>

namespace quilban::node::config {

inline constexpr char kVersion[] = "0.1.0";

inline constexpr std::int64_t kDefaultMaxUploadBytes = 104857600;  // 100 MiB
inline constexpr std::int64_t kMinMaxUploadBytes = 1048576;        // 1 MiB

struct Config {
    std::string Listen = ":7443";  // host:port; an empty host means every interface
    std::string DataDir;           // absolute and cleaned
    std::string TLSCertFile;       // checked together with TLSKeyFile by serve only
    std::string TLSKeyFile;
    std::string PublicURL;  // without any trailing "/"
    std::int64_t MaxUploadBytes = kDefaultMaxUploadBytes;
    // Fixed lifetimes: no variable changes them.
    std::chrono::nanoseconds AccessTokenTTL = std::chrono::minutes(15);
    std::chrono::nanoseconds RefreshTokenTTL = std::chrono::hours(24 * 90);
};

// The error is the text the command line prints after "quilban-group-node: ".
using LoadResult = boost::system::result<Config, std::string>;

// Reads the environment. Every value is trimmed first, so a value of only blanks counts as unset.
LoadResult Load();

// Lexical path cleaning with the rules of Go's filepath.Clean (no file system access).
std::string CleanPath(std::string_view path);

// The system's text for an errno value as the node prints it inside its own messages
// ("no such file or directory": lower-case first letter, as Go's runtime writes these).
std::string ErrnoText(int err);

// Base-10 signed 64-bit parse with an optional sign and nothing else around the digits.
bool ParseInt64(std::string_view text, std::int64_t& out);

}  // namespace quilban::node::config

#include "node/internal/config/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <unistd.h>

#include "common/text.h"

namespace quilban::node::config {
namespace {

std::string env(char const* name) {
    char const* v = std::getenv(name);
    return v ? std::string(common::trim(v)) : std::string();
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool const rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t const start = i;
        while (i < path.size() && path[i] != '/') ++i;
        std::string_view const part = path.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path keeps leading ".." elements
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string ErrnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 32;
    return s;
}

bool ParseInt64(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    bool neg = false;
    if (s.front() == '+' || s.front() == '-') {
        neg = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return false;
    }
    // Accumulate as a negative number so that the minimum value fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        int const d = c - '0';
        if (v < (kMin + d) / 10) return false;
        v = v * 10 - d;
    }
    if (!neg) {
        if (v == kMin) return false;
        v = -v;
    }
    out = v;
    return true;
}

LoadResult Load() {
    Config cfg;

    std::string dir = env("QUILBAN_NODE_DATA_DIR");
    if (dir.empty()) dir = "./data";
    if (dir.front() != '/') {
        std::vector<char> buf(4096);
        while (::getcwd(buf.data(), buf.size()) == nullptr) {
            if (errno != ERANGE) {
                return LoadResult(boost::system::in_place_error, "resolve data directory: getwd: " + ErrnoText(errno));
            }
            buf.resize(buf.size() * 2);
        }
        dir = std::string(buf.data()) + "/" + dir;
    }
    cfg.DataDir = CleanPath(dir);

    std::string const limit = env("QUILBAN_NODE_MAX_UPLOAD_BYTES");
    if (!limit.empty()) {
        std::int64_t v = 0;
        if (!ParseInt64(limit, v) || v < kMinMaxUploadBytes) {
            return LoadResult(boost::system::in_place_error, "invalid QUILBAN_NODE_MAX_UPLOAD_BYTES");
        }
        cfg.MaxUploadBytes = v;
    }

    cfg.Listen = env("QUILBAN_NODE_LISTEN");
    if (cfg.Listen.empty()) cfg.Listen = ":7443";
    cfg.TLSCertFile = env("QUILBAN_NODE_TLS_CERT");
    cfg.TLSKeyFile = env("QUILBAN_NODE_TLS_KEY");

    cfg.PublicURL = env("QUILBAN_NODE_PUBLIC_URL");
    while (!cfg.PublicURL.empty() && cfg.PublicURL.back() == '/') cfg.PublicURL.pop_back();

    return cfg;
}

}  // namespace quilban::node::config

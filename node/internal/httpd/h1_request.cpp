#include "node/internal/httpd/h1_request.h"

#include <cstring>
#include <string>

namespace quilban::node::httpd::detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved / sub-delims of RFC 3986: what a registered name may hold besides %XX escapes.
bool isRegNameChar(char c) {
    return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("-._~!$&'()*+,;=", c) != nullptr);
}

bool validRegName(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!isRegNameChar(s[i])) {
            return false;
        }
    }
    return true;
}

bool validPort(std::string_view s) {
    for (char c : s) {
        if (!isDigit(c)) return false;
    }
    return true;
}

}  // namespace

bool validHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : host.substr(1, close - 1)) {
            // IPv6 addresses, and the "v1.x" literals of later versions.
            if (!isHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V' && !isRegNameChar(c)) return false;
        }
        std::string_view rest = host.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && validPort(rest.substr(1));
    }
    std::size_t colon = host.find(':');
    if (colon == std::string_view::npos) return validRegName(host);
    return validRegName(host.substr(0, colon)) && validPort(host.substr(colon + 1));
}

RequestLineFix fixRequestLine(char* data, std::size_t size) {
    RequestLineFix fix;
    while (fix.drop < size) {
        if (data[fix.drop] == '\n') {
            fix.drop += 1;
        } else if (data[fix.drop] == '\r' && fix.drop + 1 < size && data[fix.drop + 1] == '\n') {
            fix.drop += 2;
        } else {
            break;
        }
    }
    char* line = data + fix.drop;
    std::size_t left = size - fix.drop;
    auto* lf = static_cast<char*>(std::memchr(line, '\n', left));
    if (!lf) return fix;
    std::size_t len = static_cast<std::size_t>(lf - line);
    if (len > 0 && line[len - 1] == '\r') --len;
    // " HTTP/" DIGIT "." DIGIT at the end of the line.
    constexpr std::string_view kName = " HTTP/";
    if (len < kName.size() + 3) return fix;
    char* v = line + len - 3;
    if (std::string_view(v - kName.size(), kName.size()) != kName || !isDigit(v[0]) || v[1] != '.' || !isDigit(v[2])) {
        return fix;
    }
    if (v[0] >= '2') {
        fix.unsupportedVersion = true;
    } else if (v[0] == '1' && v[2] > '1') {
        v[2] = '1';
    }
    return fix;
}

int conformHTTP1Request(Request& req) {
    int hosts = 0;
    std::string_view host;
    for (const auto& [name, value] : req.headers.fields()) {
        if (iequals(name, "Host")) {
            ++hosts;
            host = value;
        }
    }
    // An http or https URI always names a host, so an empty Host names none of ours.
    if (hosts > 1 || (hosts == 0 && req.httpVersion >= 11) || (hosts == 1 && host.empty()) || !validHost(host)) {
        return 400;
    }

    // Absolute form: "scheme://authority[/path][?query]". The authority names the host; a Host
    // field sent beside it is not looked at.
    std::string_view t = req.target;
    if (t.empty() || t.front() == '/') return 0;
    std::size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0 || !isAlpha(t.front())) return 0;
    std::string_view scheme = t.substr(0, sep);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return 0;
    std::string_view rest = t.substr(sep + 3);
    std::size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    if (authority.empty() || authority.front() == ':' || authority.find('@') != std::string_view::npos ||
        !validHost(authority)) {
        return 400;
    }
    std::string origin = authEnd == std::string_view::npos ? std::string() : std::string(rest.substr(authEnd));
    std::size_t hash = origin.find('#');
    if (hash != std::string::npos) origin.erase(hash);
    if (origin.empty() || origin.front() != '/') origin.insert(origin.begin(), '/');
    req.headers.set("Host", authority);
    req.target = std::move(origin);
    std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.rawQuery = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    return 0;
}

}  // namespace quilban::node::httpd::detail

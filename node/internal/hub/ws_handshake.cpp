#include "node/internal/hub/ws_handshake.h"

#include <openssl/sha.h>

#include "common/encoding.h"

namespace quilban::node::hub {
namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kKeyBytes = 16;

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True when one of the comma-separated elements of any `name` field equals `token` (any case).
bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
    for (const auto& [k, v] : h.fields()) {
        if (!httpd::iequals(k, name)) continue;
        std::string_view rest = v;
        for (;;) {
            std::size_t comma = rest.find(',');
            if (httpd::iequals(trimBlanks(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::size_t count(const Headers& h, std::string_view name) {
    std::size_t n = 0;
    for (const auto& f : h.fields()) n += httpd::iequals(f.first, name) ? 1 : 0;
    return n;
}

bool validKey(const Headers& h) {
    if (count(h, "Sec-WebSocket-Key") != 1) return false;
    // Standard alphabet with its padding; the unused bits of the last character are not looked at.
    common::Base64Options padded{common::Base64Alphabet::standard, true, false, false};
    auto decoded = common::base64_decode(trimBlanks(h.value("Sec-WebSocket-Key")), padded);
    return decoded.bytes && decoded.bytes->size() == kKeyBytes;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

HandshakeCheck checkWebSocketHandshake(std::string_view method, int version, const Headers& fields) {
    if (method != "GET" || version != 11) return HandshakeCheck::invalid;
    if (!hasToken(fields, "Upgrade", "websocket") || !hasToken(fields, "Connection", "upgrade")) {
        return HandshakeCheck::invalid;
    }
    const std::size_t versions = count(fields, "Sec-WebSocket-Version");
    if (versions == 0) return HandshakeCheck::invalid;
    if (versions != 1 || trimBlanks(fields.value("Sec-WebSocket-Version")) != "13") {
        return HandshakeCheck::unsupportedVersion;
    }
    if (!validKey(fields)) return HandshakeCheck::invalid;
    return HandshakeCheck::ok;
}

std::string webSocketAccept(std::string_view key) {
    std::string text(trimBlanks(key));
    text += kAcceptGUID;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return common::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                                 common::base64_std_padded());
}

HandshakeAnswer answerWebSocketHandshake(std::string_view method, int version, const Headers& fields,
                                         const Headers& extra) {
    HandshakeAnswer a;
    HandshakeCheck check = checkWebSocketHandshake(method, version, fields);
    if (check != HandshakeCheck::ok) {
        const bool otherVersion = check == HandshakeCheck::unsupportedVersion;
        std::string body = otherVersion ? "426 Upgrade Required\n" : "400 Bad Request\n";
        a.head = otherVersion ? "HTTP/1.1 426 Upgrade Required\r\n" : "HTTP/1.1 400 Bad Request\r\n";
        if (otherVersion) appendField(a.head, "Sec-WebSocket-Version", "13");
        appendField(a.head, "Content-Type", "text/plain; charset=utf-8");
        appendField(a.head, "Content-Length", std::to_string(body.size()));
        appendField(a.head, "Connection", "close");
        a.head += "\r\n";
        a.head += body;
        return a;
    }
    a.accepted = true;
    a.head = "HTTP/1.1 101 Switching Protocols\r\n";
    appendField(a.head, "Upgrade", "websocket");
    appendField(a.head, "Connection", "Upgrade");
    appendField(a.head, "Sec-WebSocket-Accept", webSocketAccept(fields.value("Sec-WebSocket-Key")));
    for (const auto& [k, v] : extra.fields()) {
        if (httpd::iequals(k, "Upgrade") || httpd::iequals(k, "Connection") ||
            httpd::iequals(k, "Sec-WebSocket-Accept") || httpd::iequals(k, "Content-Length") ||
            httpd::iequals(k, "Transfer-Encoding") || httpd::iequals(k, "Content-Type")) {
            continue;
        }
        appendField(a.head, k, v);
    }
    a.head += "\r\n";
    return a;
}

}  // namespace quilban::node::hub

// The WebSocket opening handshake of RFC 6455 (section 4.2), checked and answered by the node
// itself rather than by the WebSocket library: a refusal of "GET /v1/ws" is one of the node's own
// error answers (the API checks the request first), and the 101 carries the fields every answer
// of the node carries.
#pragma once

#include <string>
#include <string_view>

#include "node/internal/httpd/http.h"

namespace quilban::node::hub {

using httpd::Headers;
using httpd::Request;
using httpd::Response;

enum class HandshakeCheck {
    ok,
    invalid,             // not an opening handshake the node accepts
    unsupportedVersion,  // a handshake for a version other than 13
};

// A handshake is a GET over HTTP/1.1 with "websocket" among the Upgrade options, "upgrade" among
// the Connection options, one Sec-WebSocket-Version of 13 and one Sec-WebSocket-Key that is 16
// bytes in base64. `version` is 11 for HTTP/1.1.
HandshakeCheck checkWebSocketHandshake(std::string_view method, int version, const Headers& fields);

// The Sec-WebSocket-Accept value for a client's key.
std::string webSocketAccept(std::string_view key);

struct HandshakeAnswer {
    bool accepted = false;
    std::string head;  // the whole HTTP/1.1 answer: a 101, or a plain-text refusal
};

// The answer to a handshake that reached the socket: the 101 with Upgrade, Connection,
// Sec-WebSocket-Accept and the fields of `extra` (the ones the node puts on every answer), or,
// for a request that is no handshake, a plain-text 400 (426 with Sec-WebSocket-Version for
// another version) that closes the connection.
HandshakeAnswer answerWebSocketHandshake(std::string_view method, int version, const Headers& fields,
                                         const Headers& extra);

}  // namespace quilban::node::hub

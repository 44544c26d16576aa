#pragma once
// One member's WebSocket: the upgrade of a "GET /v1/ws" request that has already been
// authenticated, its registration with the hub, its writer (events and pings) and its reader
// (which throws incoming messages away and watches for pongs).
//
// Per socket: the handshake must finish within 8 s; a ping goes out every 25 s; each frame
// (pings included) must be written within 8 s; an incoming message may have at most 16384 bytes
// (a longer one is answered with close code 1009); 70 s without a pong end the socket. Every
// Origin is accepted, no subprotocol and no compression are negotiated. Whatever ends a socket,
// it leaves the hub.
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "node/internal/httpd/http.h"
#include "node/internal/hub/hub.h"

namespace quilban::node::hub {

using httpd::Request;
using httpd::Response;
using httpd::UpgradedStream;

inline constexpr auto kWsHandshakeTimeout = std::chrono::seconds(8);
inline constexpr auto kWsPingInterval = std::chrono::seconds(25);
inline constexpr auto kWsWriteTimeout = std::chrono::seconds(8);
inline constexpr std::size_t kWsReadLimit = 16384;
inline constexpr auto kWsReadTimeout = std::chrono::seconds(70);

// Makes the socket of one authenticated member over the handed-off connection and gives back its
// coroutine, which writes the 101 (with the answer fields handed over beside the stream),
// registers the socket with the hub, and completes once the socket has ended and left the hub. A
// request that is not a valid handshake (the API refuses those before the hand-off) gets a
// plain-text 400 or 426 and is never registered. Not a coroutine itself: the socket holds no frame
// of it. The stream's executor must be a strand, and the coroutine must run on it: the socket's
// reader, writer and timers all run there.
boost::asio::awaitable<void> ServeWebSocket(Hub& hub, UpgradedStream upgraded, std::string groupID,
                                            std::string memberID);

// The answer of "GET /v1/ws" for an authenticated caller: the hand-off to ServeWebSocket.
// The hub must outlive the connection.
Response WebSocketUpgrade(Hub& hub, std::string groupID, std::string memberID);

}  // namespace quilban::node::hub

// The WebSocket opening handshake and framing as RFC 6455 has a server answer them: raw
// handshakes and frames over TLS to the real node's "/v1/ws".
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "node/tests/conformance/raw_tls.h"
#include "node/tests/conformance/shared_node.h"
#include "node/tests/files/node_process.h"

namespace quilban::node {
namespace {

using testing::Node;
using testing::RawTls;

bool sameLetters(std::string a, std::string b) {
    for (auto* s : {&a, &b}) {
        for (auto& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return a == b;
}

// The key and accept value of RFC 6455 section 1.3.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

class WebSocket : public testing::SharedNodeSuite {
protected:
    static std::string handshake(const std::string& fields, const std::string& requestLine = "GET /v1/ws HTTP/1.1") {
        return requestLine + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + Node::tokenOf(node_->ownerA) + "\r\n" +
               fields + "\r\n";
    }
    static std::string standard() {
        return std::string(
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ") +
               kKey + "\r\n";
    }
};

TEST_F(WebSocket, Handshake) {
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string key = std::string("Sec-WebSocket-Key: ") + kKey + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string error;  // the node's error code for a refusal
    } cases[] = {
        {"a handshake", handshake(standard()), 101, ""},
        {"names and options in other letter case",
         handshake("upgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\nsec-websocket-version: 13\r\n"
                   "sec-websocket-key: " +
                   std::string(kKey) + "\r\n"),
         101, ""},
        {"a key of 15 bytes", handshake(upgrade + version + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n"), 400,
         "invalid_websocket_handshake"},
        {"a key of 17 bytes", handshake(upgrade + version + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n"), 400,
         "invalid_websocket_handshake"},
        {"a key of 16 bytes without its padding",
         handshake(upgrade + version + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n"), 400,
         "invalid_websocket_handshake"},
        {"a key that is no base64", handshake(upgrade + version + "Sec-WebSocket-Key: not a base64 key!!!!!!!\r\n"),
         400, "invalid_websocket_handshake"},
        {"two keys", handshake(upgrade + version + key + key), 400, "invalid_websocket_handshake"},
        {"no key", handshake(upgrade + version), 400, "invalid_websocket_handshake"},
        {"no version", handshake(upgrade + key), 400, "invalid_websocket_handshake"},
        {"version 8", handshake(upgrade + "Sec-WebSocket-Version: 8\r\n" + key), 426, "unsupported_websocket_version"},
        {"no Upgrade", handshake("Connection: Upgrade\r\n" + version + key), 400, "invalid_websocket_handshake"},
        {"an upgrade to another protocol", handshake("Upgrade: h2c\r\nConnection: Upgrade\r\n" + version + key), 400,
         "invalid_websocket_handshake"},
        {"no upgrade option in Connection",
         handshake("Upgrade: websocket\r\nConnection: keep-alive\r\n" + version + key), 400,
         "invalid_websocket_handshake"},
        {"HTTP/1.0", handshake(standard(), "GET /v1/ws HTTP/1.0"), 400, "invalid_websocket_handshake"},
        {"HEAD", handshake(standard(), "HEAD /v1/ws HTTP/1.1"), 400, "invalid_websocket_handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawTls tls(node_->port());
        ASSERT_TRUE(tls.write(c.request));
        RawTls::Answer a = tls.readAnswer(c.request.rfind("HEAD", 0) == 0);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.fields.count("server"), 0u);
        EXPECT_EQ(a.field("x-content-type-options"), "nosniff");
        EXPECT_EQ(a.field("x-frame-options"), "DENY");
        if (c.status == 101) {
            EXPECT_EQ(a.field("sec-websocket-accept"), kAccept);
            EXPECT_TRUE(sameLetters(a.field("upgrade"), "websocket"));
            EXPECT_TRUE(sameLetters(a.field("connection"), "upgrade"));
            EXPECT_EQ(a.fields.count("sec-websocket-extensions"), 0u);
        } else {
            EXPECT_EQ(a.field("content-type"), "application/json; charset=utf-8");
            if (!a.body.empty()) { EXPECT_EQ(boost::json::parse(a.body).at("error").as_string(), c.error) << a.body; }
            if (c.status == 426) { EXPECT_EQ(a.field("sec-websocket-version"), "13"); }
        }
    }
}

// A client frame: FIN, the opcode and the payload, masked unless asked otherwise. Its length
// takes the fewest bytes unless `lengthBytes` asks for the 2- or 8-byte form.
std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked = true, int lengthBytes = 0) {
    std::string out(1, static_cast<char>(first));
    const std::size_t n = payload.size();
    const char mask = masked ? '\x80' : '\0';
    if (lengthBytes == 0 && n < 126) {
        out += static_cast<char>(mask | n);
    } else if (lengthBytes != 8 && n <= 0xffff) {
        out += static_cast<char>(mask | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(mask | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i));
    }
    const std::string key = "\x11\x22\x33\x44";
    if (masked) out += key;
    for (std::size_t i = 0; i < n; ++i) out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return out;
}

// Only the header of a masked frame whose payload has `length` bytes, in the 2- or 8-byte form.
std::string frameHeader(std::uint8_t first, std::uint64_t length, int lengthBytes) {
    std::string out{static_cast<char>(first), static_cast<char>(0x80 | (lengthBytes == 2 ? 126 : 127))};
    for (int i = lengthBytes - 1; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
    return out + "\x11\x22\x33\x44";
}

TEST_F(WebSocket, Framing) {
    constexpr std::uint8_t kPong = 0x8A, kClose = 0x88;
    auto closeCode = [](int code) { return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; };
    const std::string ping = clientFrame(0x89, "p");
    struct Case {
        const char* what;
        std::string frames;
        std::uint8_t answer;     // first byte of the node's first frame
        std::string payload;     // its whole payload (for a close frame, the code, which is all the node sends)
        std::string early = {};  // sent in the same write as the handshake, before `frames`
    } cases[] = {
        {"a ping", clientFrame(0x89, "hi"), kPong, "hi"},
        {"a ping without payload", clientFrame(0x89, ""), kPong, ""},
        {"a ping of 125 bytes", clientFrame(0x89, std::string(125, 'x')), kPong, std::string(125, 'x')},
        {"messages are read and dropped",
         clientFrame(0x81, "hello") + clientFrame(0x82, "\x01\x02") + clientFrame(0x89, "p"), kPong, "p"},
        {"a message in fragments, a ping between them",
         clientFrame(0x01, "he") + clientFrame(0x89, "q") + clientFrame(0x80, "llo"), kPong, "q"},
        {"a pong between fragments is ignored",
         clientFrame(0x01, "he") + clientFrame(0x8A, "") + clientFrame(0x80, "llo") + ping, kPong, "p"},
        {"a pong from the client is ignored", clientFrame(0x8A, "x") + ping, kPong, "p"},
        {"a close between fragments", clientFrame(0x01, "he") + clientFrame(0x88, closeCode(1000)), kClose,
         closeCode(1000)},
        {"a new message before the last one ended", clientFrame(0x01, "he") + clientFrame(0x81, "x"), kClose,
         closeCode(1002)},
        {"a message of 16384 bytes", clientFrame(0x82, std::string(16384, 'x')) + ping, kPong, "p"},
        {"fragments of 16384 bytes in all",
         clientFrame(0x01, std::string(8192, 'x')) + clientFrame(0x80, std::string(8192, 'x')) + ping, kPong, "p"},
        {"a message of 16385 bytes", frameHeader(0x82, 16385, 2), kClose, closeCode(1009)},
        {"a message of 16385 bytes in fragments",
         clientFrame(0x01, std::string(10000, 'x')) + frameHeader(0x80, 6385, 2), kClose, closeCode(1009)},
        {"a 64-bit length over the limit", frameHeader(0x82, 65536, 8), kClose, closeCode(1009)},
        {"a 64-bit length with its top bit set", frameHeader(0x82, std::uint64_t{1} << 63, 8), kClose, closeCode(1002)},
        {"a 16-bit length that fits in 7 bits", clientFrame(0x81, "hi", true, 2), kClose, closeCode(1002)},
        {"a 64-bit length that fits in 16 bits", clientFrame(0x82, std::string(200, 'x'), true, 8), kClose,
         closeCode(1002)},
        {"a close", clientFrame(0x88, closeCode(1000)), kClose, closeCode(1000)},
        {"a close without a code", clientFrame(0x88, ""), kClose, closeCode(1000)},
        {"a close with a reason", clientFrame(0x88, closeCode(1001) + "bye"), kClose, closeCode(1001)},
        {"a close with a code from the private range", clientFrame(0x88, closeCode(4000)), kClose, closeCode(4000)},
        {"a close with a reason that is no UTF-8", clientFrame(0x88, closeCode(1000) + "\xff"), kClose,
         closeCode(1002)},
        {"a close with a one-byte payload", clientFrame(0x88, "\x03"), kClose, closeCode(1002)},
        {"a close with a code no endpoint may send", clientFrame(0x88, closeCode(1005)), kClose, closeCode(1002)},
        {"a close with a reserved code", clientFrame(0x88, closeCode(1016)), kClose, closeCode(1002)},
        {"a close with a code under 1000", clientFrame(0x88, closeCode(999)), kClose, closeCode(1002)},
        {"an unmasked frame", clientFrame(0x81, "hi", false), kClose, closeCode(1002)},
        {"a reserved opcode", clientFrame(0x83, "hi"), kClose, closeCode(1002)},
        {"a reserved control opcode", clientFrame(0x8B, "hi"), kClose, closeCode(1002)},
        {"a reserved bit without an extension", clientFrame(0xC1, "hi"), kClose, closeCode(1002)},
        {"a reserved bit on a continuation", clientFrame(0x01, "he") + clientFrame(0xA0, "llo"), kClose,
         closeCode(1002)},
        {"a ping in fragments", clientFrame(0x09, "hi"), kClose, closeCode(1002)},
        {"a ping of 126 bytes", clientFrame(0x89, std::string(126, 'x')), kClose, closeCode(1002)},
        {"a continuation with nothing to continue", clientFrame(0x80, "hi"), kClose, closeCode(1002)},
        {"text in UTF-8", clientFrame(0x81, "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80") + ping, kPong, "p"},
        {"text with a character split across fragments",
         clientFrame(0x01, "\xc3") + clientFrame(0x00, "") + clientFrame(0x80, "\xa9") + ping, kPong, "p"},
        {"binary that is no UTF-8", clientFrame(0x82, "\xff\xfe") + ping, kPong, "p"},
        {"text that is no UTF-8", clientFrame(0x81, "\xff\xfe"), kClose, closeCode(1007)},
        {"text that is no UTF-8 in a later fragment", clientFrame(0x01, "ok") + clientFrame(0x80, "\x80"), kClose,
         closeCode(1007)},
        {"text ending inside a character", clientFrame(0x81, "a\xc3"), kClose, closeCode(1007)},
        {"text ending inside a character, with an empty last fragment",
         clientFrame(0x01, "a\xc3") + clientFrame(0x80, ""), kClose, closeCode(1007)},
        {"an overlong encoding", clientFrame(0x81, "\xc0\xaf"), kClose, closeCode(1007)},
        {"a UTF-16 surrogate", clientFrame(0x81, "\xed\xa0\x80"), kClose, closeCode(1007)},
        {"a code point over U+10FFFF", clientFrame(0x81, "\xf4\x90\x80\x80"), kClose, closeCode(1007)},
        {"a ping right behind the handshake", "", kPong, "e", clientFrame(0x89, "e")},
        {"a close right behind the handshake", "", kClose, closeCode(1000), clientFrame(0x88, closeCode(1000))},
        {"a message and a ping right behind the handshake", "", kPong, "e",
         clientFrame(0x82, std::string(1000, 'x')) + clientFrame(0x89, "e")},
        {"a frame begun right behind the handshake", clientFrame(0x89, "split").substr(3), kPong, "split",
         clientFrame(0x89, "split").substr(0, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawTls tls(node_->port());
        ASSERT_TRUE(tls.write(handshake(standard()) + c.early));
        RawTls::Answer a = tls.readAnswer();
        ASSERT_EQ(a.status, 101);
        if (!c.frames.empty()) { ASSERT_TRUE(tls.write(c.frames)); }
        ASSERT_TRUE(tls.fill(2));
        const std::string& b = tls.buffered();
        EXPECT_EQ(static_cast<std::uint8_t>(b[0]), c.answer);
        std::size_t len = static_cast<unsigned char>(b[1]) & 0x7f;
        ASSERT_LT(len, 126u);
        ASSERT_TRUE(tls.fill(2 + len));
        std::string payload = tls.take(2 + len).substr(2);
        EXPECT_EQ(payload, c.payload);
        // Nothing follows the node's close frame but the end of the connection.
        if (c.answer == kClose) { EXPECT_FALSE(tls.fill(1)) << tls.buffered().size() << " more bytes"; }
    }
}

// Far more pings at once than one write of pongs holds: each is answered, in order, and the
// socket stays open.
TEST_F(WebSocket, PingsAtOnceAreAllAnsweredInOrder) {
    RawTls tls(node_->port());
    std::string pings;
    constexpr int kPings = 300;
    for (int i = 0; i < kPings; ++i) pings += clientFrame(0x89, std::to_string(i) + std::string(120, 'x'));
    ASSERT_TRUE(tls.write(handshake(standard()) + pings));
    ASSERT_EQ(tls.readAnswer().status, 101);
    for (int i = 0; i < kPings; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tls.fill(2));
        ASSERT_EQ(static_cast<std::uint8_t>(tls.buffered()[0]), 0x8A);
        const std::size_t len = static_cast<unsigned char>(tls.buffered()[1]);
        ASSERT_TRUE(tls.fill(2 + len));
        ASSERT_EQ(tls.take(2 + len).substr(2), std::to_string(i) + std::string(120, 'x'));
    }
    ASSERT_TRUE(tls.write(clientFrame(0x89, "end")));
    ASSERT_TRUE(tls.fill(5));
    EXPECT_EQ(tls.take(5), std::string("\x8A\x03") + "end");
}

// The oldest socket of a member who opens one past the cap is told why it goes, and its close
// handshake has the write's time limit (8 s) whether or not the client answers.
TEST_F(WebSocket, SocketPastTheCapIsClosedWithinTheWriteLimit) {
    constexpr int kCap = 16;  // a member's sockets at once
    const std::string request = "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                Node::tokenOf(node_->memberA) + "\r\n" + standard() + "\r\n";
    std::vector<std::unique_ptr<RawTls>> sockets;
    for (int i = 0; i <= kCap; ++i) {
        SCOPED_TRACE(i);
        auto& tls = *sockets.emplace_back(std::make_unique<RawTls>(node_->port()));
        ASSERT_TRUE(tls.write(request));
        ASSERT_EQ(tls.readAnswer().status, 101);
        // The pong comes from a registered socket: the next one is registered after it.
        ASSERT_TRUE(tls.write(clientFrame(0x89, "r")));
        ASSERT_TRUE(tls.fill(3));
        ASSERT_EQ(tls.take(3), std::string("\x8A\x01") + "r");
    }
    RawTls& oldest = *sockets.front();
    const std::string reason = "too many sockets for this member";
    const std::string close = std::string("\x88") + static_cast<char>(2 + reason.size()) + "\x03\xf0" + reason;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(oldest.fill(close.size()));
    EXPECT_EQ(oldest.take(close.size()), close);
    EXPECT_FALSE(oldest.fill(1));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(6));
    EXPECT_LE(waited, std::chrono::seconds(11));
    // The newest socket is still open.
    ASSERT_TRUE(sockets.back()->write(clientFrame(0x89, "n")));
    ASSERT_TRUE(sockets.back()->fill(3));
    EXPECT_EQ(sockets.back()->take(3), std::string("\x8A\x01") + "n");
}

}  // namespace
}  // namespace quilban::node

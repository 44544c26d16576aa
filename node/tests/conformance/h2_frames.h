#pragma once
// HTTP/2 frames written and read by hand over a raw TLS connection (ALPN "h2"), so that a test
// can send the sequences a correct client never would. Header blocks are encoded as HPACK
// literals without indexing; the server's blocks are decoded with nghttp2's HPACK inflater.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "node/tests/conformance/raw_tls.h"

namespace quilban::node::testing {

namespace h2 {

inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                              kGoaway = 0x7, kWindowUpdate = 0x8;
inline constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::string payload;
};

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, const std::string& payload) {
    std::string out;
    const std::size_t n = payload.size();
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((static_cast<std::uint32_t>(stream) >> shift) & 0xff);
    return out + payload;
}

// An HPACK integer with an N-bit prefix, the prefix's other bits set to `first`.
inline void hpackInt(std::string& out, std::uint8_t first, int prefixBits, std::size_t v) {
    const std::size_t max = (1u << prefixBits) - 1;
    if (v < max) {
        out += static_cast<char>(first | v);
        return;
    }
    out += static_cast<char>(first | max);
    v -= max;
    while (v >= 128) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Literal header fields without indexing, with literal names, no Huffman coding.
inline std::string headerBlock(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        out += '\0';
        hpackInt(out, 0, 7, name.size());
        out += name;
        hpackInt(out, 0, 7, value.size());
        out += value;
    }
    return out;
}

inline std::string headers(std::int32_t stream, const Fields& fields, bool endStream) {
    return frame(kHeaders, kEndHeaders | (endStream ? kEndStream : 0), stream, headerBlock(fields));
}

inline std::string data(std::int32_t stream, const std::string& bytes, bool endStream) {
    return frame(kData, endStream ? kEndStream : 0, stream, bytes);
}

inline Fields request(const std::string& method, const std::string& path, Fields more = {}) {
    Fields f{{":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
    f.insert(f.end(), more.begin(), more.end());
    return f;
}

inline std::uint32_t u32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// One client connection: the preface and an empty SETTINGS go out at once; the server's SETTINGS
// are acknowledged as they come.
class Client {
public:
    explicit Client(unsigned short port) : tls_(port, {"h2"}) {
        if (tls_.alpn() != "h2") throw std::runtime_error("the node did not choose h2");
        nghttp2_hd_inflate_new(&inflater_);
        tls_.write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, ""));
    }
    ~Client() { nghttp2_hd_inflate_del(inflater_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(const std::string& bytes) { return tls_.write(bytes); }

    // The next frame other than SETTINGS, WINDOW_UPDATE and PING acknowledgements; nullopt when
    // the connection ended first.
    std::optional<Frame> next() {
        for (;;) {
            if (!tls_.fill(9)) return std::nullopt;
            const std::string& b = tls_.buffered();
            std::size_t len = (static_cast<unsigned char>(b[0]) << 16) | (static_cast<unsigned char>(b[1]) << 8) |
                              static_cast<unsigned char>(b[2]);
            if (!tls_.fill(9 + len)) return std::nullopt;
            std::string raw = tls_.take(9 + len);
            Frame f{static_cast<std::uint8_t>(raw[3]), static_cast<std::uint8_t>(raw[4]),
                    static_cast<std::int32_t>(u32(raw, 5) & 0x7fffffff), raw.substr(9)};
            if (f.type == kSettings && !(f.flags & kAck)) {
                tls_.write(frame(kSettings, kAck, 0, ""));
                continue;
            }
            if (f.type == kSettings || f.type == kWindowUpdate) continue;
            return f;
        }
    }

    // The fields of a HEADERS frame (which must end its header block).
    Fields decode(const Frame& f) {
        std::string block = f.payload;
        std::size_t pad = 0;
        if (f.flags & kPadded) {
            pad = static_cast<unsigned char>(block[0]);
            block.erase(0, 1);
        }
        if (f.flags & kPriority) block.erase(0, 5);
        block.resize(block.size() - pad);
        Fields out;
        auto* in = reinterpret_cast<std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (used < 0) throw std::runtime_error("bad header block from the node");
            in += used;
            left -= static_cast<std::size_t>(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                 std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            if (used == 0 && left == 0) break;
        }
        return out;
    }

    RawTls& tls() { return tls_; }

private:
    RawTls tls_;
    nghttp2_hd_inflater* inflater_ = nullptr;
};

inline std::string field(const Fields& f, const std::string& name) {
    for (const auto& [k, v] : f) {
        if (k == name) return v;
    }
    return {};
}

}  // namespace h2

}  // namespace quilban::node::testing

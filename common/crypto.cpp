#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/encoding.h"

namespace quilban::common {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

std::string sha256_bytes(std::string_view bytes) {
    auto const d = sha256(bytes);
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_bytes(bytes)); }

void random_bytes(void* out, std::size_t n) {
    // getrandom(2) straight from the kernel: no library state, nothing to seed, safe after fork.
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t const got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("random source failed: ") + std::strerror(errno));
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    random_bytes(s.data(), n);
    return s;
}

std::string uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string const h = hex_encode({reinterpret_cast<const char*>(b), sizeof b});
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

}  // namespace quilban::common

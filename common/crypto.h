#pragma once
// SHA-256, the cryptographic random source and version-4 UUIDs. Implemented over OpenSSL's
// libcrypto; the program that links this library chooses how libcrypto is linked.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quilban::common {

std::array<unsigned char, 32> sha256(std::string_view bytes);
std::string sha256_bytes(std::string_view bytes);  // the 32 digest bytes as a string
std::string sha256_hex(std::string_view bytes);    // 64 lower-case hex digits

// Fills out with bytes from the operating system's cryptographic source; throws std::runtime_error
// when the source fails (it does not on Linux once the pool is ready).
void random_bytes(void* out, std::size_t n);
std::string random_bytes(std::size_t n);

// A random version-4 UUID in lower-case text (xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx).
std::string uuid_v4();

}  // namespace quilban::common

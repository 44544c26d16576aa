#pragma once
// Private-key decoding for public-key login. OpenSSH keys go to libssh as they are; PEM keys
// (PKCS#1 RSA, SEC1 EC, PKCS#8, each also encrypted) are read by OpenSSL and PuTTY key files by
// our own reader, and both reach libssh as an unencrypted OpenSSH key held only in memory.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/record/result.h"
#include "desktop/src/ssh/session.h"

namespace quilban::desktop::ssh {

// A key in SSH wire terms: the public key blob (RFC 4253) and the private fields as the OpenSSH
// key format lists them after the key type.
struct KeyParts {
    std::string type;
    std::string public_blob;
    std::string private_fields;
    std::string comment;
    ~KeyParts();
};

// The passphrase is used only when given; an empty one means none (the caller's rule).
Result<KeyPtr> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase);

// The unencrypted OpenSSH private key text for parts.
std::string openssh_private_key(KeyParts const& parts);

// SSH wire helpers shared by the key readers.
namespace wire {
void put_u32(std::string& out, std::uint32_t v);
void put_string(std::string& out, std::string_view s);
void put_mpint(std::string& out, std::string_view big_endian_unsigned);
struct Reader {
    std::string_view rest;
    bool ok = true;
    std::uint32_t u32();
    std::string_view string();
};
}  // namespace wire

}  // namespace quilban::desktop::ssh

#pragma once
// Reader of PuTTY key files (.ppk, format versions 2 and 3, plain or AES-256-CBC encrypted, with
// Argon2 key derivation in version 3) for RSA, ECDSA and Ed25519 keys.
#include <optional>
#include <string_view>

#include "desktop/src/record/result.h"
#include "desktop/src/ssh/private_key.h"

namespace quilban::desktop::ssh {

bool looks_like_putty_key(std::string_view text);
Result<KeyParts> read_putty_key(std::string_view text, std::optional<std::string_view> passphrase);

}  // namespace quilban::desktop::ssh

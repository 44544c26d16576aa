#pragma once
// The node's self-signed TLS certificate and key, made fresh for each deploy.
#include <string>
#include <string_view>

#include "desktop/src/record/result.h"

namespace quilban::desktop::install {

struct TlsKeyPair {
    std::string cert_pem;  // "CERTIFICATE"
    std::string key_pem;   // unencrypted PKCS #8, "PRIVATE KEY"
};

// A new P-256 key and a self-signed certificate for the trimmed address: CN = the address,
// O = "Sandrilo self-host", valid from 1975 to 4096, with the address as its one subject
// alternative name (an IP address name for an IP address, a DNS name otherwise, which must be
// ASCII). Both PEM texts have 64-character lines, each ending in CR LF. Keeps nothing.
Result<TlsKeyPair> self_signed_certificate(std::string_view address);

// PEM in the layout above for DER bytes under `label`.
std::string pem_encode(std::string_view label, std::string_view der);

}  // namespace quilban::desktop::install

/*
 * Creates, checks and digests the node's bearer secrets. New draws 32 random bytes and encodes
 * them as URL-safe base64 without padding. Validate accepts any trimmed text that decodes to at
 * least 32 bytes. Hash digests the text as given.
 */
#include "node/internal/secret/secret.h"

#include <exception>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text.h"

namespace quilban::node::secret {

boost::system::result<std::string, std::string> New() {
    std::string bytes;
    try {
        bytes = common::random_bytes(32);
    } catch (std::exception const& e) {
        // The exception's message becomes the error text.
        return boost::system::result<std::string, std::string>(boost::system::in_place_error, e.what());
    }
    return boost::system::result<std::string, std::string>(boost::system::in_place_value,
                                                           common::base64_encode(bytes, common::base64_url_raw()));
}

std::string Validate(std::string_view text) {
    // The decoder of the node's wire format: line breaks skipped, unused trailing bits ignored.
    common::Base64Options opt = common::base64_url_raw();
    opt.skip_newlines = true;
    opt.strict_trailing_bits = false;
    auto const r = common::base64_decode(common::trim(text), opt);
    // A failed decode yields no bytes. For example, 43 characters decode to 32 bytes, and their 2
    // leftover bits are ignored; longer secrets also pass.
    if (!r.bytes || r.bytes->size() < 32) return kInvalidSecret;
    return {};
}

// No trimming here, so a secret with surrounding spaces passes Validate but digests differently
// from its trimmed form.
std::string Hash(std::string_view text) { return common::sha256_hex(text); }

}  // namespace quilban::node::secret

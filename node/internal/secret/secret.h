#pragma once
// Bearer secrets of the node (access and refresh tokens, invite codes, the bootstrap secret):
// 32 random bytes in URL-safe base64 without padding. Only their SHA-256 digests are stored.
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace quilban::node::secret {

inline constexpr char kInvalidSecret[] = "invalid secret";

// A fresh 43-character secret; the only failure is the random source's.
boost::system::result<std::string, std::string> New();

// Trims surrounding white space, then requires URL-safe base64 without padding that decodes to at
// least 32 bytes. Fails with "invalid secret"; the empty text on success.
std::string Validate(std::string_view text);

// SHA-256 of the text's bytes exactly as given (no trimming), 64 lower-case hex digits.
std::string Hash(std::string_view text);

}  // namespace quilban::node::secret

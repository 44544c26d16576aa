#pragma once
// Identifiers of everything the node makes: random version-4 UUIDs in lower-case text.
#include <string>

#include <boost/system/result.hpp>

namespace quilban::node::id {

// 16 bytes from the system's cryptographic source, version and variant bits set, written
// 8-4-4-4-12. The only failure is the random source's.
boost::system::result<std::string, std::string> New();

}  // namespace quilban::node::id

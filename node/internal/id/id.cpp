#include "node/internal/id/id.h"

#include <cstdio>
#include <exception>

#include "common/crypto.h"

namespace quilban::node::id {

boost::system::result<std::string, std::string> New() {
    unsigned char b[16];
    try {
        common::random_bytes(b, sizeof b);
    } catch (std::exception const& e) {
        return boost::system::result<std::string, std::string>(boost::system::in_place_error, e.what());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return boost::system::result<std::string, std::string>(boost::system::in_place_value, out, 36);
}

}  // namespace quilban::node::id

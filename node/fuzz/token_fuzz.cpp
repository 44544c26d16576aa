// Input: the text of a deployment token as an operator might paste it. Decoding it must give a
// token or an error text, never a crash; the same text must always give the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/cmd/quilban-group-node/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto first = quilban::node::cmd::decodeDeploymentToken(in);
    auto again = quilban::node::cmd::decodeDeploymentToken(in);
    if (first.has_value() != again.has_value()) std::abort();
    if (first) {
        if (first->GroupID != again->GroupID || first->Secret != again->Secret) std::abort();
    } else if (first.error() != again.error()) {
        std::abort();
    }
    return 0;
}

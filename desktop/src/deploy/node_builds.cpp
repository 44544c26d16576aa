#include "desktop/src/deploy/flow.h"

#include "desktop/src/install/node_builds.h"

namespace quilban::desktop::deploy {

std::string_view node_build(NodeArch arch) {
    auto const b = arch == NodeArch::arm64 ? install::NODE_BUILD_ARM64() : install::NODE_BUILD_AMD64();
    return {reinterpret_cast<char const*>(b.data()), b.size()};
}

}  // namespace quilban::desktop::deploy

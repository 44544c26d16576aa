// The embedded node builds are the files they were made from, byte for byte.
#include "desktop/src/install/node_builds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>

namespace quilban::desktop::install {
namespace {

void expect_embedded(std::span<unsigned char const> embedded, std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (embedded.empty()) {
        // A build without that node cannot deploy to such a host; say which file was missing.
        GTEST_SKIP() << "nothing embedded for " << path << (in ? " (the file exists now: rebuild)" : " (missing)");
    }
    ASSERT_TRUE(in) << path;
    std::string const file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(embedded.size(), file.size()) << path;
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), reinterpret_cast<unsigned char const*>(file.data())))
        << path;
}

TEST(NodeBuilds, Amd64IsTheFile) { expect_embedded(NODE_BUILD_AMD64(), QUILBAN_NODE_BUILD_AMD64_PATH); }

TEST(NodeBuilds, Arm64IsTheFile) { expect_embedded(NODE_BUILD_ARM64(), QUILBAN_NODE_BUILD_ARM64_PATH); }

TEST(NodeBuilds, EachIsAnExecutableForItsProcessor) {
    auto const check = [](std::span<unsigned char const> b, unsigned machine) {
        if (b.empty()) return;
        ASSERT_GE(b.size(), 20u);
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(b.data()), 4),
                  "\x7f"
                  "ELF");
        EXPECT_EQ(b[18] | (b[19] << 8), static_cast<int>(machine));
    };
    check(NODE_BUILD_AMD64(), 62);   // EM_X86_64
    check(NODE_BUILD_ARM64(), 183);  // EM_AARCH64
}

}  // namespace
}  // namespace quilban::desktop::install

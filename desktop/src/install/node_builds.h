#pragma once
// The two builds of the group node that the desktop program carries and uploads to a host,
// embedded at build time. Either is empty when the build had no file to embed; a deploy that
// needs it then fails plainly.
#include <span>

namespace quilban::desktop::install {

std::span<unsigned char const> NODE_BUILD_AMD64();  // x86-64
std::span<unsigned char const> NODE_BUILD_ARM64();  // 64-bit Arm

}  // namespace quilban::desktop::install

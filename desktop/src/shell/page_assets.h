#pragma once
// The page's build output as compiled into the program (the source is generated at build time).
#include <cstddef>
#include <span>
#include <string_view>

namespace quilban::desktop::shell {

struct PageAsset {
    std::string_view key;  // absolute path within the page's origin, "/index.html"
    std::string_view content_type;
    std::string_view brotli;  // the file's bytes, brotli-compressed
    std::size_t size;         // the decompressed size
};

std::span<PageAsset const> page_assets();
// "'sha256-…'" for every script of the build, for the HTML answer's script-src.
std::span<std::string_view const> page_script_hashes();
// The program icon as 32x32 RGBA pixels, rows top to bottom.
std::string_view window_icon_rgba();

}  // namespace quilban::desktop::shell

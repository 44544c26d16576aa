// Build-time tool: turns the page's build output into a C++ source holding every file
// brotli-compressed, its content type, and the CSP hashes of its scripts, plus the window icon's
// raw pixels. Usage: quilban_embed_page <out.cpp> <page dir> <icon.rgba>
#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string content_type(fs::path const& p) {
    static std::pair<char const*, char const*> const types[] = {
        {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"}, {".txt", "text/plain"},        {".webp", "image/webp"},
    };
    auto const ext = p.extension().string();
    for (auto const& [e, t] : types)
        if (ext == e) return t;
    return "application/octet-stream";
}

std::string compress(std::string const& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<uint8_t const*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

void write_bytes(std::ostream& o, std::string const& name, std::string const& bytes) {
    o << "alignas(16) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) o << "\n ";
        o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    if (bytes.empty()) o << "0";
    o << "\n};\n";
}

std::string cpp_string(std::string const& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 4) {
        std::cerr << "usage: quilban_embed_page <out.cpp> <page dir> <icon.rgba>\n";
        return 2;
    }
    fs::path const root = argv[2];
    std::vector<fs::path> files;
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (std::none_of(files.begin(), files.end(), [&](auto const& f) { return f == root / "index.html"; }))
        throw std::runtime_error("no index.html in " + root.string());

    std::ostringstream o;
    o << "// Generated at build time from the page's build output; do not edit.\n"
         "#include \"desktop/src/shell/page_assets.h\"\n\n"
         "namespace quilban::desktop::shell {\nnamespace {\n";
    std::vector<std::string> rows, hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string const plain = read_file(files[i]);
        std::string const key = "/" + fs::relative(files[i], root).generic_string();
        write_bytes(o, "asset_" + std::to_string(i), compress(plain));
        rows.push_back("{" + cpp_string(key) + ", " + cpp_string(content_type(files[i])) +
                       ", {reinterpret_cast<char const*>(asset_" + std::to_string(i) + "), sizeof asset_" +
                       std::to_string(i) + "}, " + std::to_string(plain.size()) + "}");
        if (files[i].extension() == ".js")
            hashes.push_back("'sha256-" +
                             quilban::common::base64_encode(quilban::common::sha256_bytes(plain),
                                                            quilban::common::base64_std_padded()) +
                             "'");
    }
    std::string const icon = read_file(argv[3]);
    if (icon.size() != 32 * 32 * 4) throw std::runtime_error("the window icon must be 32x32 RGBA (4096 bytes)");
    write_bytes(o, "icon_rgba", icon);
    o << "const PageAsset assets[] = {\n";
    for (auto const& r : rows) o << "    " << r << ",\n";
    o << "};\nconstexpr std::string_view hashes[] = {\n";
    for (auto const& h : hashes) o << "    " << cpp_string(h) << ",\n";
    if (hashes.empty()) o << "    \"\",\n";
    o << "};\n}  // namespace\n\n"
         "std::span<PageAsset const> page_assets() { return assets; }\n"
         "std::span<std::string_view const> page_script_hashes() { return std::span(hashes, "
      << hashes.size()
      << "); }\n"
         "std::string_view window_icon_rgba() { return {reinterpret_cast<char const*>(icon_rgba), sizeof icon_rgba}; "
         "}\n"
         "}  // namespace quilban::desktop::shell\n";

    std::string const text = o.str();
    // Leave an unchanged output alone, so nothing downstream rebuilds.
    if (fs::exists(argv[1]) && read_file(argv[1]) == text) return 0;
    std::ofstream(argv[1], std::ios::binary) << text;
    return 0;
} catch (std::exception const& e) {
    std::cerr << "quilban_embed_page: " << e.what() << '\n';
    return 1;
}

#include "desktop/src/shell/app_context.h"

#include <brotli/decode.h>

#include <cctype>

#include "desktop/src/shell/page_assets.h"

namespace quilban::desktop::shell {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

AppContext build_app_context() {
    AppContext ctx;
    // The bridge is a script message handler, not a network origin, so the page's own origin is
    // the only source besides 'self' the page needs.
    std::string const sources = "'self' " + std::string(kPageOrigin);
    // No plugins, no <base> that could move the page's relative URLs, and no form that submits
    // anywhere: the page handles its forms in script.
    ctx.csp = "default-src " + sources + "; style-src 'self' 'unsafe-inline'; connect-src " + sources +
              "; object-src 'none'; base-uri 'none'; form-action 'none'";
    return ctx;
}

std::string html_csp(AppContext const& ctx) {
    std::string csp = ctx.csp + "; script-src 'self'";
    for (auto const h : page_script_hashes()) {
        csp += ' ';
        csp += h;
    }
    return csp;
}

Result<std::optional<ServedAsset>> serve_asset(AppContext const& ctx, std::string_view path) {
    if (path.empty() || path == "/") path = ctx.entry;
    for (auto const& a : page_assets()) {
        if (a.key != path) continue;
        ServedAsset out{std::string(a.content_type), std::string(a.size, '\0'), std::nullopt};
        std::size_t size = out.bytes.size();
        auto const rc = BrotliDecoderDecompress(a.brotli.size(), reinterpret_cast<uint8_t const*>(a.brotli.data()),
                                                &size, reinterpret_cast<uint8_t*>(out.bytes.data()));
        if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != a.size)
            return fail("the embedded asset " + std::string(path) + " is damaged");
        if (a.content_type == "text/html") out.csp = html_csp(ctx);
        return std::optional<ServedAsset>(std::move(out));
    }
    return std::optional<ServedAsset>();
}

bool is_own_page(std::string_view uri, bool dev) {
    // The origin with its path's first "/": a longer host, a port or user info after it differ.
    std::string const origin = dev ? std::string(kDevUrl) : std::string(kPageOrigin) + "/";
    return uri.starts_with(origin);
}

Status check_open_scope(std::string_view url) {
    for (std::string_view p : {"mailto:", "tel:", "http://", "https://", "sandrilo://"})
        if (starts_with_nocase(url, p)) return ok_status();
    return fail("Not allowed to open url " + std::string(url));
}

}  // namespace quilban::desktop::shell

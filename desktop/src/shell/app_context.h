#pragma once
// The program's fixed shell configuration: identity, the one window, where the page comes from,
// the embedded page with its policy, and what the page may open. Built once at start-up and never
// changed. Nothing here touches GTK, so it is tested without a display.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/record/result.h"

namespace quilban::desktop::shell {

// The page's origin: the custom scheme the shell serves the embedded page under.
inline constexpr std::string_view kPageScheme = "quilban";
inline constexpr std::string_view kPageOrigin = "quilban://localhost";
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:5188/";

struct WindowConfig {
    std::string label = "main";
    std::string title = "QUILBANtovik";
    int width = 1120, height = 760;
    int min_width = 900, min_height = 620;
    bool centred = true;
    bool resizable = true;
};

struct AppContext {
    std::string identifier = "com.sandrilo.tovik";
    std::string product_name = "QUILBANtovik";
    std::string version = "0.1.0";
    WindowConfig window;
    // The configured policy; the HTML answer adds script-src with the build's script hashes.
    std::string csp;
    std::string entry = "/index.html";
};

AppContext build_app_context();

struct ServedAsset {
    std::string content_type;
    std::string bytes;
    std::optional<std::string> csp;  // set for HTML documents only
};

// The answer for one path of the page's origin ("/" means the entry document); nothing when the
// table has no such key. Fails only when stored bytes do not decompress.
Result<std::optional<ServedAsset>> serve_asset(AppContext const& ctx, std::string_view path);

// The policy sent with HTML documents.
std::string html_csp(AppContext const& ctx);

// Whether a URI belongs to the program's own page: its custom-scheme origin, or in development
// the dev server's origin. The web view navigates only there, and only such a page gets the
// bridge and the events.
bool is_own_page(std::string_view uri, bool dev);

// The URL opener's scope: mailto:, tel:, http://, https:// and sandrilo://. Anything else fails
// with "Not allowed to open url " and the URL.
Status check_open_scope(std::string_view url);

}  // namespace quilban::desktop::shell

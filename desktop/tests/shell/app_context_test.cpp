#include "desktop/src/shell/app_context.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/encoding.h"
#include "desktop/src/shell/bridge_script.h"
#include "desktop/src/shell/page_assets.h"

namespace quilban::desktop::shell {
namespace {
namespace fs = std::filesystem;

std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AppContext, IdentityAndWindow) {
    auto const ctx = build_app_context();
    EXPECT_EQ(ctx.identifier, "com.sandrilo.tovik");
    EXPECT_EQ(ctx.product_name, "QUILBANtovik");
    EXPECT_EQ(ctx.version, "0.1.0");
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.title, "QUILBANtovik");
    EXPECT_EQ(std::pair(ctx.window.width, ctx.window.height), std::pair(1120, 760));
    EXPECT_EQ(std::pair(ctx.window.min_width, ctx.window.min_height), std::pair(900, 620));
    EXPECT_TRUE(ctx.window.centred);
    EXPECT_EQ(window_icon_rgba().size(), 4096u);
}

TEST(AppContext, EveryEmbeddedFileIsTheBuildsFileWithItsType) {
    auto const ctx = build_app_context();
    fs::path const root = QUILBAN_PAGE_DIR;
    std::size_t files = 0;
    for (auto const& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::string const key = "/" + fs::relative(e.path(), root).generic_string();
        auto const served = serve_asset(ctx, key);
        ASSERT_TRUE(served) << served.error();
        ASSERT_TRUE(served.value()) << key;
        EXPECT_EQ(served.value()->bytes, read_file(e.path())) << key;
        auto const ext = e.path().extension();
        std::string const expected = ext == ".html"  ? "text/html"
                                     : ext == ".js"  ? "text/javascript"
                                     : ext == ".css" ? "text/css"
                                                     : served.value()->content_type;
        EXPECT_EQ(served.value()->content_type, expected) << key;
        EXPECT_EQ(served.value()->csp.has_value(), ext == ".html") << key;
        if (ext == ".js") {
            std::string const hash =
                "'sha256-" +
                common::base64_encode(common::sha256_bytes(read_file(e.path())), common::base64_std_padded()) + "'";
            EXPECT_NE(html_csp(ctx).find(hash), std::string::npos) << key;
        }
    }
    EXPECT_EQ(files, page_assets().size());
    EXPECT_FALSE(serve_asset(ctx, "/missing.js").value());
    EXPECT_FALSE(serve_asset(ctx, "/index.html/..").value());
    auto const root_doc = serve_asset(ctx, "/");
    ASSERT_TRUE(root_doc.value());
    EXPECT_EQ(root_doc.value()->bytes, read_file(root / "index.html"));
}

TEST(AppContext, HtmlPolicyIsTheConfiguredOnePlusScriptHashes) {
    auto const ctx = build_app_context();
    EXPECT_EQ(ctx.csp,
              "default-src 'self' quilban://localhost; style-src 'self' 'unsafe-inline'; "
              "connect-src 'self' quilban://localhost; object-src 'none'; base-uri 'none'; form-action 'none'");
    std::string expected = ctx.csp + "; script-src 'self'";
    for (auto h : page_script_hashes()) expected += " " + std::string(h);
    EXPECT_EQ(html_csp(ctx), expected);
    EXPECT_FALSE(page_script_hashes().empty());
    EXPECT_EQ(serve_asset(ctx, "/index.html").value()->csp, expected);
}

TEST(OwnPage, OnlyThePagesOriginInItsMode) {
    struct Row {
        char const* uri;
        bool release, dev;
    } const rows[] = {
        {"quilban://localhost/index.html", true, false},
        {"quilban://localhost/", true, false},
        {"quilban://localhost/index.html#top", true, false},
        {"quilban://localhost", false, false},
        {"quilban://localhost.example.org/index.html", false, false},
        {"quilban://localhost:80/index.html", false, false},
        {"quilban://localhost@example.org/", false, false},
        {"quilban://other/index.html", false, false},
        {"http://localhost/index.html", false, false},
        {"http://127.0.0.1:5188/", false, true},
        {"http://127.0.0.1:5188/src/main.ts", false, true},
        {"http://127.0.0.1:51880/", false, false},
        {"http://127.0.0.1:5188@example.org/", false, false},
        {"https://127.0.0.1:5188/", false, false},
        {"http://127.0.0.1:8080/", false, false},
        {"about:blank", false, false},
        {"data:text/html,<p>x</p>", false, false},
        {"javascript:alert(1)", false, false},
        {"", false, false},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(is_own_page(row.uri, false), row.release) << row.uri;
        EXPECT_EQ(is_own_page(row.uri, true), row.dev) << row.uri << " (dev)";
    }
}

TEST(OpenerScope, AllowedSchemesOnly) {
    struct Row {
        char const* url;
        bool allowed;
    } const rows[] = {
        {"mailto:owner@example.org", true},
        {"tel:+70000000000", true},
        {"http://example.org/", true},
        {"https://example.org/a?b", true},
        {"HTTPS://example.org/", true},
        {"sandrilo://selfhost/connect?group=g&base=b&pin=p", true},
        {"ftp://example.org/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"sandrilo:selfhost", false},
        {"http:/x", false},
        {"", false},
    };
    for (auto const& row : rows) {
        auto const s = check_open_scope(row.url);
        EXPECT_EQ(static_cast<bool>(s), row.allowed) << row.url;
        if (!row.allowed) { EXPECT_EQ(s.error(), std::string("Not allowed to open url ") + row.url); }
    }
}

TEST(Bridge, EventScriptAndRepliesCarryTextSafely) {
    EXPECT_EQ(
        event_delivery_script("injector-progress", R"({"stage":"done","message":"a\"b</script>"})"),
        R"(window.__QUILBAN__&&window.__QUILBAN__.__deliver("injector-progress","{\"stage\":\"done\",\"message\":\"a\\\"b</script>\"}");)");
    EXPECT_EQ(reply_envelope_ok("null"), R"({"ok":null})");
    EXPECT_EQ(boost::json::parse(reply_envelope_err("Command \"x\"\n not found")).at("err"),
              "Command \"x\"\n not found");
}

}  // namespace
}  // namespace quilban::desktop::shell

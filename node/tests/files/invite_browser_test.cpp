// The invite page of the real node (plain HTTP on loopback) rendered by a real browser (Debian's
// chromium, headless) at a desktop and at a phone width. Screenshots are left in the build
// directory for a person to look at.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "node/tests/files/node_process.h"

namespace quilban::node {
namespace {

namespace fs = std::filesystem;

// Runs chromium headless with the given extra arguments and gives its standard output.
std::string chromium(const std::string& args) {
    char tmpl[] = "/tmp/quilban-chromium-XXXXXX";
    if (!::mkdtemp(tmpl)) return "";
    std::string cmd =
        "timeout 180 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
        "--disable-background-networking --no-first-run --disable-dev-shm-usage "
        "--user-data-dir=" +
        std::string(tmpl) + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    fs::remove_all(tmpl);
    return out;
}

// Width and height from a PNG's header chunk.
std::pair<unsigned, unsigned> pngSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (!in || head[1] != 'P' || head[2] != 'N' || head[3] != 'G') return {0, 0};
    auto be = [&](int at) {
        return (unsigned(head[at]) << 24) | (unsigned(head[at + 1]) << 16) | (unsigned(head[at + 2]) << 8) |
               unsigned(head[at + 3]);
    };
    return {be(16), be(20)};
}

TEST(InviteInBrowser, RendersWithTheJoinLink) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    testing::Node node(false, "Клуб <книг> & чая");
    const std::string pin(64, 'c');
    const std::string url = node.base() + "/invite/" + node.invite + "?pin=" + pin;
    std::string dom = chromium("--dump-dom '" + url + "'");
    ASSERT_FALSE(dom.empty());
    const std::string link = "sandrilo://selfhost/join?base=http%3A%2F%2F127.0.0.1%3A" + std::to_string(node.port()) +
                             "&amp;code=" + node.invite + "&amp;group=" + node.groupA + "&amp;pin=" + pin;
    EXPECT_NE(dom.find("<a class=\"button\" href=\"" + link + "\">Открыть в Sandrilo</a>"), std::string::npos) << dom;
    // The title's "<" and "&" are text in the document, not markup.
    EXPECT_NE(dom.find("<title>Клуб &lt;книг&gt; &amp; чая - Sandrilo</title>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<h1>Клуб &lt;книг&gt; &amp; чая</h1>"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<книг>"), std::string::npos);
    EXPECT_NE(dom.find("<div class=\"node\">" + node.base() + "</div>"), std::string::npos);

    for (auto [w, h, name] :
         {std::tuple{1280u, 800u, "invite-desktop.png"}, std::tuple{390u, 844u, "invite-phone.png"}}) {
        std::string shot = (fs::current_path() / name).string();
        fs::remove(shot);
        chromium("--screenshot=" + shot + " --window-size=" + std::to_string(w) + "," + std::to_string(h) + " '" + url +
                 "'");
        ASSERT_TRUE(fs::exists(shot)) << name;
        EXPECT_EQ(pngSize(shot), std::make_pair(w, h)) << name;
    }

    // The answer's own headers, and the invite still unused after every view.
    testing::Reply page = node.send("GET", "/invite/" + node.invite, "", std::nullopt, false);
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(page.header("x-frame-options"), "DENY");
    testing::Reply preview = node.send("GET", "/v1/invites/" + node.invite + "/preview", "", std::nullopt, false);
    ASSERT_EQ(preview.status, 200);
    EXPECT_EQ(boost::json::parse(preview.body).at("uses").as_int64(), 1);  // the member's join only
}

}  // namespace
}  // namespace quilban::node

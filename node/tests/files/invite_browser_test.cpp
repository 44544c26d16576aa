// The invite page served by the real listener and rendered by a real browser (Debian's
// chromium, headless) at a desktop and at a phone width. Screenshots are left in the build
// directory for a person to look at.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/encoding.h"
#include "node/internal/server/files_api.h"
#include "node/internal/server/router.h"
#include "node/tests/server/test_support.h"

namespace quilban::node::server {
namespace {

namespace fs = std::filesystem;
constexpr auto kTTL = std::chrono::minutes(15);

// Runs chromium headless with the given extra arguments and gives its standard output.
std::string chromium(const std::string& args) {
  char tmpl[] = "/tmp/quilban-chromium-XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  std::string cmd = "timeout 180 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
                    "--disable-background-networking --no-first-run --disable-dev-shm-usage "
                    "--user-data-dir=" + std::string(tmpl) + " " + args + " 2>/dev/null";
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
  std::string head(24, '\0');
  in.read(head.data(), 24);
  if (!in || head.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](int at) {
    return (unsigned(static_cast<unsigned char>(head[at])) << 24) | (unsigned(static_cast<unsigned char>(head[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(head[at + 2])) << 8) | unsigned(static_cast<unsigned char>(head[at + 3]));
  };
  return {be(16), be(20)};
}

class InviteInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    auto s = store::Store::Open(dir_.file("data"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
    model::DeploymentToken t;
    t.Version = 1;
    t.GroupID = "0b7e4c1a-2f7d-4e0b-9a57-3c2d1e0f9a88";
    t.Title = "Клуб <книг> & чая";
    t.Owner.DisplayName = "Owner";
    t.Secret = common::base64_encode(common::random_bytes(32), common::base64_url_raw());
    ASSERT_TRUE(store_->Provision(t).has_value());
    auto owner = store_->ClaimBootstrap(t.Secret, kTTL, kTTL);
    ASSERT_TRUE(owner.has_value());
    auto inv = store_->CreateInvite(owner->Group.ID, owner->Member.ID, 1, std::nullopt);
    ASSERT_TRUE(inv.has_value());
    code_ = inv->Code;
    groupID_ = owner->Group.ID;
    env_ = std::make_unique<FilesEnv>(FilesEnv{cfg_, *store_, nullptr});
    router_->handle("GET /invite/{code}", [this](Request& req) { return inviteLanding(*env_, req); });
    Settings st;
    st.listen = "127.0.0.1:0";
    st.error_log = [](std::string_view) {};
    srv_ = std::make_unique<testing::ServerThread>(st, security_headers(router_->handler()));
  }
  void TearDown() override {
    srv_.reset();
    if (store_) store_->Close();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(srv_->port()); }

  testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  config::Config cfg_;
  std::unique_ptr<FilesEnv> env_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<testing::ServerThread> srv_;
  std::string code_, groupID_;
};

TEST_F(InviteInBrowser, RendersWithTheJoinLink) {
  const std::string pin(64, 'c');
  const std::string url = base() + "/invite/" + code_ + "?pin=" + pin;
  std::string dom = chromium("--dump-dom '" + url + "'");
  ASSERT_FALSE(dom.empty());
  const std::string link = "sandrilo://selfhost/join?base=http%3A%2F%2F127.0.0.1%3A" + std::to_string(srv_->port()) +
                           "&amp;code=" + code_ + "&amp;group=" + groupID_ + "&amp;pin=" + pin;
  EXPECT_NE(dom.find("<a class=\"button\" href=\"" + link + "\">Открыть в Sandrilo</a>"), std::string::npos) << dom;
  // The title's "<" and "&" are text in the document, not markup.
  EXPECT_NE(dom.find("<title>Клуб &lt;книг&gt; &amp; чая - Sandrilo</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>Клуб &lt;книг&gt; &amp; чая</h1>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<книг>"), std::string::npos);
  EXPECT_NE(dom.find("<div class=\"node\">" + base() + "</div>"), std::string::npos);

  for (auto [w, h, name] : {std::tuple{1280u, 800u, "invite-desktop.png"}, std::tuple{390u, 844u, "invite-phone.png"}}) {
    std::string shot = (fs::current_path() / name).string();
    fs::remove(shot);
    chromium("--screenshot=" + shot + " --window-size=" + std::to_string(w) + "," + std::to_string(h) + " '" + url + "'");
    ASSERT_TRUE(fs::exists(shot)) << name;
    EXPECT_EQ(pngSize(shot), std::make_pair(w, h)) << name;
  }

  // The answer's own headers, and the invite still unused after every view.
  testing::Call c;
  c.url = url;
  testing::Reply r = testing::fetch(c);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  auto preview = store_->PreviewInvite(code_);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->Uses, 0);
}

}  // namespace
}  // namespace quilban::node::server

#include "node/internal/api/invite_page.h"

#include <gtest/gtest.h>

#include <string>

namespace quilban::node::api {
namespace {

TEST(InvitePage, ValidTLSPin) {
    const std::string hex64(64, 'a');
    struct Case {
        std::string pin;
        bool want;
    } cases[] = {
        {hex64, true},
        {std::string(32, 'A') + std::string(32, '9'), true},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {std::string(62, 'a') + "\xC3\xA9", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validTLSPin(c.pin), c.want) << c.pin;
}

TEST(InvitePage, JoinLink) {
    struct Case {
        std::string base, code, group, pin, want;
    } cases[] = {
        {"https://node.example:7443", "c0de_-x", "g-1", "",
         "sandrilo://selfhost/join?base=https%3A%2F%2Fnode.example%3A7443&code=c0de_-x&group=g-1"},
        {"http://10.0.0.1:80", "a b+c&d", "g", std::string(64, 'F'),
         "sandrilo://selfhost/join?base=http%3A%2F%2F10.0.0.1%3A80&code=a+b%2Bc%26d&group=g&pin=" +
             std::string(64, 'F')},
        {"https://[::1]:7443/sub", "~.*", "\xD1\x8F", "",
         "sandrilo://selfhost/join?base=https%3A%2F%2F%5B%3A%3A1%5D%3A7443%2Fsub&code=~.%2A&group=%D1%8F"},
    };
    for (const auto& c : cases) EXPECT_EQ(inviteJoinLink(c.base, c.code, c.group, c.pin), c.want);
}

TEST(InvitePage, EscapesEveryValueForItsPlace) {
    initInvitePage();
    invitePageData d;
    d.Title = "<b>Tom & \"Jerry\"</b>";
    d.DeepLink = inviteJoinLink("https://h:1", "x'y", "g", "");
    d.Node = "https://h:1/<script>";
    std::string page = renderInvitePage(d);
    const std::string title = "&lt;b&gt;Tom &amp; &#34;Jerry&#34;&lt;/b&gt;";
    EXPECT_NE(page.find("<title>" + title + " - Sandrilo</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<h1>" + title + "</h1>"), std::string::npos);
    EXPECT_NE(page.find("href=\"sandrilo://selfhost/join?base=https%3A%2F%2Fh%3A1&amp;code=x%27y&amp;group=g\""),
              std::string::npos);
    EXPECT_NE(page.find("<div class=\"node\">https://h:1/&lt;script&gt;</div>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
    EXPECT_NE(page.find("Вас пригласили в независимую self-host группу."), std::string::npos);
    EXPECT_NE(page.find(">Открыть в Sandrilo</a>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"mark\">S</div>"), std::string::npos);
}

TEST(InvitePage, TrustedLinkKeepsItsSchemeAndIsNormalised) {
    invitePageData d{"t", "sandrilo://selfhost/join?x=%41\" onclick=\"y <z>", "n"};
    std::string page = renderInvitePage(d);
    EXPECT_NE(page.find("href=\"sandrilo://selfhost/join?x=%41%22%20onclick=%22y%20%3cz%3e\""), std::string::npos)
        << page;
}

}  // namespace
}  // namespace quilban::node::api

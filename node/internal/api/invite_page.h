#pragma once
// The invite landing page: the HTML a browser gets for an invite address, with the button that
// opens the messenger client through the join link.
#include <string>
#include <string_view>

namespace quilban::node::api {

inline constexpr std::string_view kInvitePageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kInvitePageCacheControl = "no-store";
inline constexpr std::string_view kInvitePageCSP =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'";

// True when the text is 64 hexadecimal digits (either case).
bool validTLSPin(std::string_view pin);

// Query escaping of URL query components: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte %XX in upper case.
std::string queryEscape(std::string_view s);

// sandrilo://selfhost/join?base=..&code=..&group=..[&pin=..], keys in sorted order; the pin
// only when it is not empty.
std::string inviteJoinLink(std::string_view base, std::string_view code, std::string_view groupID,
                           std::string_view pin);

struct invitePageData {
    std::string Title;
    std::string DeepLink;  // trusted: inserted into href without a scheme filter
    std::string Node;
};

// Parses the page template; throws std::logic_error when it is broken. The program calls it
// first thing at start; rendering uses the template parsed then.
void initInvitePage();

// The page for `data`, every value escaped for its place.
std::string renderInvitePage(const invitePageData& data);

}  // namespace quilban::node::api

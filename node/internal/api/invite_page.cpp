#include "node/internal/api/invite_page.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/encoding.h"
#include "node/internal/api/mime_params.h"

namespace quilban::node::api {
namespace {

// Dark panel in the middle of the page; no scripts, images, fonts or anything else to load.
constexpr std::string_view kInviteTemplate = R"html(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{.Title}} - Sandrilo</title>
<style>
*,*::before,*::after{box-sizing:border-box}
body{margin:0;min-height:100vh;display:grid;place-items:center;padding:24px;background:#11161d;color:#f4f7fb;font:16px system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.panel{width:100%;max-width:460px;border:1px solid #303947;background:#1a222d;padding:32px;border-radius:8px}
.mark{width:48px;height:48px;display:grid;place-items:center;background:#2ab58a;color:#fff;font-weight:800;font-size:24px;border-radius:8px}
h1{font-size:28px;line-height:1.2;margin:24px 0 8px;overflow-wrap:anywhere}
p{margin:0 0 24px;color:#aeb9c8;overflow-wrap:anywhere}
.button{display:flex;width:100%;justify-content:center;align-items:center;text-align:center;min-height:48px;padding:12px 18px;background:#2ab58a;color:#07140f;text-decoration:none;font-weight:750;border-radius:6px}
.node{margin-top:18px;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:12px;color:#7f8c9e;text-align:center;overflow-wrap:anywhere}
</style>
</head>
<body>
<main class="panel">
<div class="mark">S</div>
<h1>{{.Title}}</h1>
<p>Вас пригласили в независимую self-host группу.</p>
<a class="button" href="{{.DeepLink}}">Открыть в Sandrilo</a>
<div class="node">{{.Node}}</div>
</main>
</body>
</html>
)html";

enum class Field { title, deepLink, node };
enum class Place { text, attribute, urlAttribute };

struct Segment {
    std::string_view literal;  // written before the value
    Field field;
    Place place;
};

struct Template {
    std::vector<Segment> segments;
    std::string_view tail;
};

// Where a value inserted after `before` lands: element text (the title element included, whose
// escaping is the same), a quoted attribute value, or a quoted URL attribute.
Place placeAfter(std::string_view before) {
    auto lt = before.rfind('<'), gt = before.rfind('>');
    if (lt == std::string_view::npos || (gt != std::string_view::npos && gt > lt)) return Place::text;
    auto tag = before.substr(lt);
    if (tag.size() < 2 || tag.back() != '"') throw std::logic_error("invite template: value in an unquoted attribute");
    auto eq = tag.rfind('=');
    if (eq == std::string_view::npos || eq + 2 != tag.size())
        throw std::logic_error("invite template: value inside an attribute");
    auto nameEnd = eq;
    auto nameStart = tag.find_last_of(" \t\n", nameEnd);
    auto attr = tag.substr(nameStart + 1, nameEnd - nameStart - 1);
    return attr == "href" || attr == "src" ? Place::urlAttribute : Place::attribute;
}

Template parseTemplate(std::string_view text) {
    Template t;
    std::size_t from = 0;
    while (true) {
        auto open = text.find("{{", from);
        if (open == std::string_view::npos) break;
        auto close = text.find("}}", open);
        if (close == std::string_view::npos) throw std::logic_error("invite template: unclosed action");
        auto action = text.substr(open + 2, close - open - 2);
        while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
        while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
        Field f;
        if (action == ".Title")
            f = Field::title;
        else if (action == ".DeepLink")
            f = Field::deepLink;
        else if (action == ".Node")
            f = Field::node;
        else
            throw std::logic_error("invite template: unknown field " + std::string(action));
        t.segments.push_back({text.substr(from, open - from), f, placeAfter(text.substr(0, open))});
        from = close + 2;
    }
    t.tail = text.substr(from);
    return t;
}

const Template& inviteTemplate() {
    static const Template t = parseTemplate(kInviteTemplate);
    return t;
}

void escapeHTML(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '\0': out += "\xEF\xBF\xBD"; break;
        case '"': out += "&#34;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '+': out += "&#43;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
}

// Percent-encodes what cannot stand in a URL and keeps existing escapes and URL punctuation.
std::string normalizeURL(std::string_view s) {
    static constexpr std::string_view kKeep = "!#$&*+,/:;=?@[]-._~%";
    std::string out;
    for (unsigned char c : s) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kKeep.find(static_cast<char>(c)) != std::string_view::npos)
            out.push_back(static_cast<char>(c));
        else
            appendPercentEscape(out, c, false);
    }
    return out;
}

}  // namespace

bool validTLSPin(std::string_view pin) {
    if (pin.size() != 64) return false;
    for (char c : pin) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string queryEscape(std::string_view s) {
    // Unreserved bytes stay and everything else is %XX, except that a blank is written as "+".
    std::string enc = common::percent_encode(s);
    std::string out;
    out.reserve(enc.size());
    for (std::size_t i = 0; i < enc.size(); ++i) {
        if (enc.compare(i, 3, "%20") == 0) {
            out.push_back('+');
            i += 2;
        } else {
            out.push_back(enc[i]);
        }
    }
    return out;
}

std::string inviteJoinLink(std::string_view base, std::string_view code, std::string_view groupID,
                           std::string_view pin) {
    std::string link = "sandrilo://selfhost/join?base=" + queryEscape(base);
    link += "&code=" + queryEscape(code);
    link += "&group=" + queryEscape(groupID);
    if (!pin.empty()) link += "&pin=" + queryEscape(pin);
    return link;
}

void initInvitePage() { (void)inviteTemplate(); }

std::string renderInvitePage(const invitePageData& data) {
    const Template& t = inviteTemplate();
    std::string out;
    out.reserve(kInviteTemplate.size() + 256);
    for (const auto& seg : t.segments) {
        out.append(seg.literal);
        const std::string& v = seg.field == Field::title      ? data.Title
                               : seg.field == Field::deepLink ? data.DeepLink
                                                              : data.Node;
        if (seg.place == Place::urlAttribute)
            escapeHTML(out, normalizeURL(v));
        else
            escapeHTML(out, v);
    }
    out.append(t.tail);
    return out;
}

}  // namespace quilban::node::api

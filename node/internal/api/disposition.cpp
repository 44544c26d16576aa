#include "node/internal/api/disposition.h"

#include "common/text.h"
#include "node/internal/api/mime_params.h"

namespace quilban::node::api {

std::string safeFilename(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    // Last path element, as path.Base gives it.
    std::string_view base = s;
    if (base.empty()) {
        base = ".";
    } else {
        while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
        if (base != "/") {
            if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
        }
    }
    std::string out;
    for (char c : common::trim(base))
        if (c != '\0') out.push_back(c);
    if (out.empty() || out == ".") return "file";
    if (out.size() > kMaxDisplayNameBytes) {
        // Cut between characters, never inside one; an invalid byte counts as a character of its own.
        std::size_t cut = 0;
        while (cut < out.size()) {
            auto step = common::decode_utf8(out, cut);
            std::size_t len = step.ok ? step.len : 1;
            if (cut + len > kMaxDisplayNameBytes) break;
            cut += len;
        }
        out.resize(cut);
    }
    return out;
}

std::string contentDisposition(std::string_view type, std::string_view filename) {
    std::string out(type);
    out += "; filename";
    bool plainAscii = true;
    for (unsigned char c : filename)
        if ((c < ' ' || c > '~') && c != '\t') plainAscii = false;
    if (!plainAscii) {
        out += "*=utf-8''";
        for (unsigned char c : filename) {
            if (isTokenChar(c) && c != '*' && c != '\'' && c != '%')
                out.push_back(static_cast<char>(c));
            else
                appendPercentEscape(out, c, true);
        }
        return out;
    }
    out.push_back('=');
    if (isToken(filename)) {
        out.append(filename);
        return out;
    }
    out.push_back('"');
    for (char c : filename) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace quilban::node::api

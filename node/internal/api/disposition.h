#pragma once
// File names on the way in (the display name an upload is stored under) and on the way out
// (the Content-Disposition of a download).
#include <cstddef>
#include <string>
#include <string_view>

namespace quilban::node::api {

// Media type of an upload whose part names none.
inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";
// Longest display name stored, in bytes.
inline constexpr std::size_t kMaxDisplayNameBytes = 240;

// The display name for a client's file name: its last path element (slashes and backslashes
// both separate), trimmed, without NUL characters; "file" when nothing is left. Names longer
// than 240 bytes are cut at the last whole UTF-8 character that ends at or before byte 240.
// The result is only ever shown; it never names a path on the node.
std::string safeFilename(std::string_view name);

// `type; filename=...` with the parameter in MIME form: a bare token, a quoted string for other
// printable ASCII, or filename*=utf-8''%XX... for anything else.
std::string contentDisposition(std::string_view type, std::string_view filename);

}  // namespace quilban::node::api

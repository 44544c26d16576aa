#pragma once
// Serving a file with byte ranges and conditional requests (RFC 9110 sections 13 and 14), with
// the behaviour of Go's http.ServeContent for a file without an entity tag. The decision is a
// pure function from the request's headers and the file's size and modification time to a plan:
// the status, the headers to set or drop, and the body as pieces (ranges of the file and literal
// bytes), so the protocol layer can stream the file in chunks without ever reading it whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quilban::node::api {

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::int64_t unixSeconds);
// Any of the three forms a recipient must accept: IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94
// 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994"). Month and day names in any case.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

enum class RangeParse { none, ok, invalid, noOverlap };

// The Range header's byte ranges clipped to `size`. `none` for an empty header and for a range
// unit other than "bytes" (in any letter case), which is ignored; `noOverlap` when every range
// starts at or past the end (a suffix of length 0 included).
RangeParse parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out);

// The request fields that decide the answer; empty views for absent headers.
struct ServeRequest {
    std::string_view method = {};
    std::string_view range = {};
    std::string_view ifRange = {};
    std::string_view ifModifiedSince = {};
    std::string_view ifUnmodifiedSince = {};
    std::string_view ifMatch = {};
    std::string_view ifNoneMatch = {};
};

// A piece of the answer body: a range of the file, or literal bytes.
using ServePiece = std::variant<ByteRange, std::string>;

struct ServePlan {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> setHeaders;  // each replaces any value
    std::vector<std::string> removeHeaders;
    std::vector<ServePiece> body;  // kept for HEAD as well: the protocol layer drops it there

    std::uint64_t bodySize() const;
};

// `modTime` in Unix seconds; 0 means unknown (no Last-Modified, no date conditions).
// `contentType` is the answer's Content-Type, repeated in each part of a multipart/byteranges
// body; `boundary` separates those parts (the caller makes it random).
ServePlan planFileResponse(const ServeRequest& req, std::uint64_t size, std::int64_t modTime,
                           std::string_view contentType, std::string_view boundary);

}  // namespace quilban::node::api

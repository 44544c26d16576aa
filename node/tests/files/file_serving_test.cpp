#include "node/internal/api/file_serving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quilban::node::api {
namespace {

constexpr std::int64_t kModTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kModText = "Sun, 06 Nov 1994 08:49:37 GMT";

std::optional<std::string> header(const ServePlan& p, std::string_view name) {
    for (const auto& [k, v] : p.setHeaders)
        if (k == name) return v;
    return std::nullopt;
}

bool removes(const ServePlan& p, std::string_view name) {
    return std::find(p.removeHeaders.begin(), p.removeHeaders.end(), name) != p.removeHeaders.end();
}

std::vector<ByteRange> fileRanges(const ServePlan& p) {
    std::vector<ByteRange> out;
    for (const auto& piece : p.body)
        if (auto r = std::get_if<ByteRange>(&piece)) out.push_back(*r);
    return out;
}

TEST(HTTPDate, ThreeFormsAndTheirLimits) {
    EXPECT_EQ(formatHTTPDate(kModTime), kModText);
    EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kModTime},     {"Sunday, 06-Nov-94 08:49:37 GMT", kModTime},
        {"Sun Nov  6 08:49:37 1994", kModTime},          {"Sun Nov 06 08:49:37 1994", kModTime},
        {"sun, 06 NOV 1994 08:49:37 GMT", kModTime},     {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Friday, 01-Jan-38 00:00:00 GMT", 2145916800},  {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt}, {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt}, {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},  {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},          {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHTTPDate(c.text), c.want) << c.text;
}

TEST(FileServing, RangesAndConditions) {
    const std::string older = formatHTTPDate(kModTime - 1);
    const std::string newer = formatHTTPDate(kModTime + 1);
    struct Case {
        const char* what;
        ServeRequest req;
        int status;
        std::optional<std::string> contentRange;
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"whole file", {.method = "GET"}, 200, std::nullopt, {{0, 1000}}},
        {"first hundred", {.method = "GET", .range = "bytes=0-99"}, 206, "bytes 0-99/1000", {{0, 100}}},
        {"suffix", {.method = "GET", .range = "bytes=-100"}, 206, "bytes 900-999/1000", {{900, 100}}},
        {"suffix longer than the file",
         {.method = "GET", .range = "bytes=-5000"},
         206,
         "bytes 0-999/1000",
         {{0, 1000}}},
        {"open end", {.method = "GET", .range = "bytes=900-"}, 206, "bytes 900-999/1000", {{900, 100}}},
        {"end past the file", {.method = "GET", .range = "bytes=990-5000"}, 206, "bytes 990-999/1000", {{990, 10}}},
        {"blanks and empty elements", {.method = "GET", .range = "bytes= , 5-9 ,"}, 206, "bytes 5-9/1000", {{5, 5}}},
        {"unsatisfiable range skipped beside a good one",
         {.method = "GET", .range = "bytes=1000-,0-9"},
         206,
         "bytes 0-9/1000",
         {{0, 10}}},
        {"start at the end", {.method = "GET", .range = "bytes=1000-"}, 416, "bytes */1000", {}},
        {"zero-length suffix", {.method = "GET", .range = "bytes=-0"}, 416, "bytes */1000", {}},
        {"reversed", {.method = "GET", .range = "bytes=9-5"}, 416, std::nullopt, {}},
        {"not a number", {.method = "GET", .range = "bytes=a-b"}, 416, std::nullopt, {}},
        {"signed number", {.method = "GET", .range = "bytes=+1-2"}, 416, std::nullopt, {}},
        {"unit in capitals", {.method = "GET", .range = "BYTES=0-0"}, 206, "bytes 0-0/1000", {{0, 1}}},
        {"unit in mixed case", {.method = "GET", .range = "Bytes=10-19"}, 206, "bytes 10-19/1000", {{10, 10}}},
        {"other unit is ignored", {.method = "GET", .range = "items=0-9"}, 200, std::nullopt, {{0, 1000}}},
        {"other unit with a broken set is ignored",
         {.method = "GET", .range = "pages=x"},
         200,
         std::nullopt,
         {{0, 1000}}},
        {"no unit", {.method = "GET", .range = "0-9"}, 416, std::nullopt, {}},
        {"no dash", {.method = "GET", .range = "bytes=7"}, 416, std::nullopt, {}},
        {"more bytes asked than the file has",
         {.method = "GET", .range = "bytes=0-999,0-999"},
         200,
         std::nullopt,
         {{0, 1000}}},
        {"If-Range with the modification time",
         {.method = "GET", .range = "bytes=0-99", .ifRange = kModText},
         206,
         "bytes 0-99/1000",
         {{0, 100}}},
        {"If-Range with another time",
         {.method = "GET", .range = "bytes=0-99", .ifRange = older},
         200,
         std::nullopt,
         {{0, 1000}}},
        {"If-Range with an entity tag",
         {.method = "GET", .range = "bytes=0-99", .ifRange = "\"v1\""},
         200,
         std::nullopt,
         {{0, 1000}}},
        {"If-Range unreadable",
         {.method = "GET", .range = "bytes=0-99", .ifRange = "yesterday"},
         200,
         std::nullopt,
         {{0, 1000}}},
        {"If-Modified-Since equal", {.method = "GET", .ifModifiedSince = kModText}, 304, std::nullopt, {}},
        {"If-Modified-Since later", {.method = "HEAD", .ifModifiedSince = newer}, 304, std::nullopt, {}},
        {"If-Modified-Since earlier", {.method = "GET", .ifModifiedSince = older}, 200, std::nullopt, {{0, 1000}}},
        {"If-Modified-Since unreadable", {.method = "GET", .ifModifiedSince = "soon"}, 200, std::nullopt, {{0, 1000}}},
        {"If-Modified-Since on POST", {.method = "POST", .ifModifiedSince = kModText}, 200, std::nullopt, {{0, 1000}}},
        {"If-None-Match overrides If-Modified-Since",
         {.method = "GET", .ifModifiedSince = kModText, .ifNoneMatch = "\"v1\""},
         200,
         std::nullopt,
         {{0, 1000}}},
        {"If-None-Match star", {.method = "GET", .ifNoneMatch = "*"}, 304, std::nullopt, {}},
        {"If-None-Match star on POST", {.method = "POST", .ifNoneMatch = "*"}, 412, std::nullopt, {}},
        {"If-Unmodified-Since earlier", {.method = "GET", .ifUnmodifiedSince = older}, 412, std::nullopt, {}},
        {"If-Unmodified-Since equal",
         {.method = "GET", .range = "bytes=0-1", .ifUnmodifiedSince = kModText},
         206,
         "bytes 0-1/1000",
         {{0, 2}}},
        {"If-Match star beats If-Unmodified-Since",
         {.method = "GET", .ifUnmodifiedSince = older, .ifMatch = "*"},
         200,
         std::nullopt,
         {{0, 1000}}},
        {"If-Match with a tag", {.method = "GET", .ifMatch = "\"v1\", W/\"v2\""}, 412, std::nullopt, {}},
        {"If-Unmodified-Since before If-Modified-Since",
         {.method = "GET", .ifModifiedSince = kModText, .ifUnmodifiedSince = older},
         412,
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        auto p = planFileResponse(c.req, 1000, kModTime, "application/pdf", "BND");
        EXPECT_EQ(p.status, c.status) << c.what;
        EXPECT_EQ(header(p, "Content-Range"), c.contentRange) << c.what;
        EXPECT_EQ(fileRanges(p), c.ranges) << c.what;
        if (c.status == 416) {
            EXPECT_EQ(header(p, "Content-Type"), "text/plain; charset=utf-8") << c.what;
            EXPECT_FALSE(header(p, "Last-Modified")) << c.what;
            EXPECT_TRUE(removes(p, "Cache-Control")) << c.what;
        } else {
            EXPECT_EQ(header(p, "Last-Modified"), kModText) << c.what;
        }
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(header(p, "Accept-Ranges"), "bytes") << c.what;
            EXPECT_FALSE(header(p, "Content-Type")) << c.what;
        }
        if (c.status == 304) {
            EXPECT_TRUE(removes(p, "Content-Type")) << c.what;
            EXPECT_TRUE(p.body.empty()) << c.what;
        }
        EXPECT_FALSE(header(p, "ETag")) << c.what;
    }
}

TEST(FileServing, SeveralRangesGiveByteranges) {
    ServeRequest req{.method = "GET", .range = "bytes=0-9,-5,10-19"};
    auto p = planFileResponse(req, 100, kModTime, "image/png", "BND");
    ASSERT_EQ(p.status, 206);
    EXPECT_EQ(header(p, "Content-Type"), "multipart/byteranges; boundary=BND");
    EXPECT_FALSE(header(p, "Content-Range"));
    std::string layout;
    for (const auto& piece : p.body) {
        if (auto r = std::get_if<ByteRange>(&piece))
            layout += "<" + std::to_string(r->start) + "+" + std::to_string(r->length) + ">";
        else
            layout += std::get<std::string>(piece);
    }
    EXPECT_EQ(layout,
              "--BND\r\nContent-Range: bytes 0-9/100\r\nContent-Type: image/png\r\n\r\n<0+10>"
              "\r\n--BND\r\nContent-Range: bytes 95-99/100\r\nContent-Type: image/png\r\n\r\n<95+5>"
              "\r\n--BND\r\nContent-Range: bytes 10-19/100\r\nContent-Type: image/png\r\n\r\n<10+10>"
              "\r\n--BND--\r\n");
    EXPECT_EQ(p.bodySize(), layout.size() - std::string("<0+10><95+5><10+10>").size() + 25);
}

TEST(FileServing, EmptyAndUndatedFiles) {
    // An empty file ignores a Range it cannot satisfy and is sent whole (empty).
    auto p = planFileResponse({.method = "GET", .range = "bytes=0-"}, 0, kModTime, "text/plain", "B");
    EXPECT_EQ(p.status, 200);
    EXPECT_TRUE(p.body.empty());
    // Without a modification time there is no Last-Modified and the date conditions are ignored.
    p = planFileResponse({.method = "GET", .ifModifiedSince = kModText, .ifUnmodifiedSince = kModText}, 10, 0,
                         "text/plain", "B");
    EXPECT_EQ(p.status, 200);
    EXPECT_FALSE(header(p, "Last-Modified"));
}

}  // namespace
}  // namespace quilban::node::api

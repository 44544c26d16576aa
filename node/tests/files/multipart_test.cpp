#include "node/internal/api/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quilban::node::api {
namespace {

struct Got {
    std::string name;
    std::optional<std::string> filename;
    std::string contentType;
    std::string data;
    bool ended = false;
    bool operator==(const Got&) const = default;
};

class Collect : public MultipartHandler {
public:
    std::vector<Got> parts;
    int stopAfterParts = -1;
    bool onPartBegin(const MultipartPart& p) override {
        if (stopAfterParts >= 0 && static_cast<int>(parts.size()) >= stopAfterParts) return false;
        parts.push_back({p.name, p.filename, p.contentType, "", false});
        return true;
    }
    bool onPartData(std::string_view b) override {
        EXPECT_FALSE(parts.empty());
        parts.back().data.append(b);
        return true;
    }
    bool onPartEnd() override {
        parts.back().ended = true;
        return true;
    }
};

struct Outcome {
    std::vector<Got> parts;
    MultipartError error;
};

// Feeds `body` in pieces of `chunk` bytes (0: whole), then ends it.
Outcome run(std::string_view boundary, std::string_view body, std::size_t chunk, MultipartLimits limits = {}) {
    Collect c;
    MultipartReader r(boundary, c, limits);
    bool ok = true;
    if (chunk == 0) chunk = body.size() + 1;
    for (std::size_t i = 0; ok && i < body.size(); i += chunk) ok = r.feed(body.substr(i, chunk));
    if (ok) r.finish();
    return {c.parts, r.error()};
}

TEST(MultipartBoundary, FromContentType) {
    struct Case {
        std::string contentType;
        std::optional<std::string> want;
    } cases[] = {
        {"multipart/form-data; boundary=abc123", "abc123"},
        {"multipart/form-data; boundary=\"a b:c\"", "a b:c"},
        {"Multipart/Form-Data; BOUNDARY=XyZ", "XyZ"},
        {"multipart/form-data;boundary=x;charset=utf-8", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
        {"multipart/form-data; boundary=\"unclosed", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(201, 'b'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(multipartBoundary(c.contentType), c.want) << c.contentType;
}

TEST(MultipartReader, BodiesAtEverySplit) {
    const std::string fileHead =
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n";
    struct Case {
        const char* what;
        std::string body;
        std::vector<Got> want;
        MultipartError error = MultipartError::none;
    } cases[] = {
        {"field and file",
         "--XB\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n--XB\r\n" + fileHead +
             "line1\r\nline2\r\n--XB--\r\n",
         {{"title", std::nullopt, "", "hello", true}, {"file", "a.txt", "text/plain", "line1\r\nline2", true}}},
        {"preamble and epilogue",
         "This is a preamble\r\n--XB\r\n" + fileHead + "x\r\n--XB--\r\nepilogue --XB\r\n garbage",
         {{"file", "a.txt", "text/plain", "x", true}}},
        {"content that looks like a delimiter",
         "--XB\r\n" + fileHead + "a\r\n--XBX\r\n--X\r\n-\r\r\n\n--XB\r\n--XB--",
         {{"file", "a.txt", "text/plain", "a\r\n--XBX\r\n--X\r\n-\r\r\n\n--XB", true}}},
        {"content ending in CR and LF",
         "--XB\r\n" + fileHead + "\r\r\n\r\n--XB--",
         {{"file", "a.txt", "text/plain", "\r\r\n", true}}},
        {"empty content", "--XB\r\n" + fileHead + "\r\n--XB--\r\n", {{"file", "a.txt", "text/plain", "", true}}},
        {"no header lines", "--XB\r\n\r\nraw\r\n--XB--", {{"", std::nullopt, "", "raw", true}}},
        {"blanks after the delimiter",
         "--XB  \t\r\n" + fileHead + "y\r\n--XB \r\n\r\nz\r\n--XB--",
         {{"file", "a.txt", "text/plain", "y", true}, {"", std::nullopt, "", "z", true}}},
        {"only the closing delimiter", "--XB--\r\n", {}},
        {"folded header and extended file name",
         "--XB\r\nContent-Disposition: form-data; name=\"file\";\r\n filename*=utf-8''%D0%AF.txt\r\n\r\nq\r\n--XB--",
         {{"file", "\xD0\xAF.txt", "", "q", true}}},
        {"windows path kept as sent",
         "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\a.txt\"\r\n\r\nw\r\n--XB--",
         {{"file", "C:\\dir\\a.txt", "", "w", true}}},
        {"unreadable disposition gives no name",
         "--XB\r\nContent-Disposition: form-data; name=\"oops\r\n\r\nv\r\n--XB--",
         {{"", std::nullopt, "", "v", true}}},
        {"missing closing delimiter",
         "--XB\r\n" + fileHead + "partial data",
         {{"file", "a.txt", "text/plain", "partial data", false}},
         MultipartError::truncated},
        {"no delimiter at all", "just some text\r\n", {}, MultipartError::truncated},
        {"ends inside the headers", "--XB\r\nContent-Disposition: form-data", {}, MultipartError::truncated},
        {"junk after a delimiter",
         "--XB\r\n" + fileHead + "a\r\n--XB junk\r\n",
         {{"file", "a.txt", "text/plain", "a", true}},
         MultipartError::malformed},
        {"header line without a colon", "--XB\r\nno colon here\r\n\r\nv\r\n--XB--", {}, MultipartError::malformed},
        {"control character in a header",
         "--XB\r\nContent-Type: text/plain\x01\r\n\r\nv\r\n--XB--",
         {},
         MultipartError::malformed},
        {"bare line feed in a header", "--XB\r\nContent-Type: a\nb\r\n\r\nv\r\n--XB--", {}, MultipartError::malformed},
        {"header starting with a blank", "--XB\r\n Content-Type: x\r\n\r\nv\r\n--XB--", {}, MultipartError::malformed},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                  std::size_t{7}, std::size_t{13}}) {
            auto got = run("XB", c.body, chunk);
            EXPECT_EQ(got.error, c.error) << c.what << " chunk " << chunk;
            if (c.error == MultipartError::none) {
                EXPECT_EQ(got.parts, c.want) << c.what << " chunk " << chunk;
            } else {
                // A refused body's content is cut wherever the reader stopped; only the parts begun count.
                ASSERT_EQ(got.parts.size(), c.want.size()) << c.what << " chunk " << chunk;
                for (std::size_t i = 0; i < got.parts.size(); ++i) EXPECT_EQ(got.parts[i].name, c.want[i].name);
            }
        }
    }
}

TEST(MultipartReader, SplitAtEveryByteOfTheDelimiter) {
    std::string body = "--bnd\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n0123456789\r\n--bnd--";
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        Collect c;
        MultipartReader r("bnd", c);
        ASSERT_TRUE(r.feed(std::string_view(body).substr(0, cut))) << cut;
        ASSERT_TRUE(r.feed(std::string_view(body).substr(cut))) << cut;
        ASSERT_TRUE(r.finish()) << cut;
        ASSERT_EQ(c.parts.size(), 1u) << cut;
        EXPECT_EQ(c.parts[0].data, "0123456789") << cut;
    }
}

TEST(MultipartReader, Limits) {
    std::string longHeader =
        "--XB\r\nContent-Disposition: form-data; name=\"" + std::string(300, 'n') + "\"\r\n\r\nv\r\n--XB--";
    MultipartLimits small{.maxHeaderBytes = 128, .maxParts = 2};
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{64}})
        EXPECT_EQ(run("XB", longHeader, chunk, small).error, MultipartError::headerTooLarge) << chunk;
    // A header block that never ends is refused once it passes the limit, not at the body's end.
    Collect c;
    MultipartReader r("XB", c, small);
    EXPECT_TRUE(r.feed("--XB\r\nX-A: 1\r\n"));
    EXPECT_FALSE(r.feed(std::string(200, 'h')));
    EXPECT_EQ(r.error(), MultipartError::headerTooLarge);
    EXPECT_FALSE(r.feed("more"));

    std::string three = "--XB\r\n\r\na\r\n--XB\r\n\r\nb\r\n--XB\r\n\r\nc\r\n--XB--";
    EXPECT_EQ(run("XB", three, 0, small).error, MultipartError::tooManyParts);
    EXPECT_EQ(run("XB", three, 0).error, MultipartError::none);
}

TEST(MultipartReader, HandlerStopsTheReader) {
    Collect c;
    c.stopAfterParts = 1;
    MultipartReader r("XB", c);
    EXPECT_FALSE(r.feed("--XB\r\n\r\na\r\n--XB\r\n\r\nb\r\n--XB--"));
    EXPECT_EQ(r.error(), MultipartError::stopped);
    ASSERT_EQ(c.parts.size(), 1u);
    EXPECT_EQ(c.parts[0].data, "a");
}

TEST(MultipartReader, LargeContentIsHandedOutAsItArrives) {
    // The reader keeps no more than a delimiter's worth of content back.
    Collect c;
    MultipartReader r("XB", c);
    ASSERT_TRUE(r.feed("--XB\r\n\r\n"));
    std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(r.feed(chunk));
        ASSERT_EQ(c.parts.size(), 1u);
        EXPECT_GE(c.parts[0].data.size(), (i + 1) * chunk.size() - 8);
    }
    ASSERT_TRUE(r.feed("\r\n--XB--"));
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(c.parts[0].data.size(), 16 * chunk.size());
}

}  // namespace
}  // namespace quilban::node::api

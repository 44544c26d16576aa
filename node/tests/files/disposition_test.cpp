#include "node/internal/api/disposition.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace quilban::node::api {
namespace {

TEST(SafeFilename, Table) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"C:\\Users\\me\\Documents\\report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\secret.txt", "secret.txt"},
        {"dir/sub/", "sub"},
        {"  spaced name.txt \t", "spaced name.txt"},
        {"\xE3\x80\x80wide blanks\xE3\x80\x80", "wide blanks"},
        {std::string("a\0b.txt", 7), "ab.txt"},
        {"", "file"},
        {"   ", "file"},
        {".", "file"},
        {std::string("\0", 1), "file"},
        {"///", "/"},
        {"\\\\", "/"},
        {"..", ".."},
        {std::string(300, 'x'), std::string(240, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(safeFilename(c.in), c.want) << c.in;
}

TEST(SafeFilename, LongNamesAreCutBetweenCharacters) {
    // 239 ASCII bytes and then two-byte letters: byte 240 falls inside the first letter.
    std::string odd = std::string(239, 'a') + "\xD0\xAF\xD0\xAF";
    EXPECT_EQ(safeFilename(odd), std::string(239, 'a'));
    std::string even = std::string(238, 'a') + "\xD0\xAF\xD0\xAF";
    EXPECT_EQ(safeFilename(even), std::string(238, 'a') + "\xD0\xAF");
    // Four-byte characters: 60 of them fill 240 bytes exactly, the 61st is dropped whole.
    std::string emoji;
    for (int i = 0; i < 61; ++i) emoji += "\xF0\x9F\x98\x80";
    auto cut = safeFilename(emoji);
    EXPECT_EQ(cut.size(), 240u);
    EXPECT_TRUE(common::is_valid_utf8(cut));
    // An invalid byte counts as one character of its own.
    std::string bad = std::string(239, 'b') + "\xFF" + "cc";
    EXPECT_EQ(safeFilename(bad), std::string(239, 'b') + "\xFF");
}

TEST(ContentDisposition, Table) {
    struct Case {
        std::string name, want;
    } cases[] = {
        {"report-2024.v2.pdf", "inline; filename=report-2024.v2.pdf"},
        {"my report.pdf", "inline; filename=\"my report.pdf\""},
        {"say \"hi\"\\now.txt", "inline; filename=\"say \\\"hi\\\"\\\\now.txt\""},
        {"a;b=c.txt", "inline; filename=\"a;b=c.txt\""},
        {"tab\there", "inline; filename=\"tab\there\""},
        {"", "inline; filename=\"\""},
        {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf", "inline; filename*=utf-8''%D0%9E%D1%82%D1%87%D1%91%D1%82.pdf"},
        {"\xD1\x84 a*'%.txt", "inline; filename*=utf-8''%D1%84%20a%2A%27%25.txt"},
        {"line\nbreak", "inline; filename*=utf-8''line%0Abreak"},
    };
    for (const auto& c : cases) EXPECT_EQ(contentDisposition("inline", c.name), c.want) << c.name;
}

}  // namespace
}  // namespace quilban::node::api

#include "common/text.h"

#include <gtest/gtest.h>

using namespace quilban::common;

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, want;
    } const cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\r\n\v\fx\n", "x"},
        {"\u00a0\u3000x\u2028\u2029", "x"},  // no-break space, ideographic space, separators
        {"\u200bx", "\u200bx"},              // zero-width space is not White_Space
        {"\u2000\u200a\u205f\u1680", ""},
        {"\xff x \xff", "\xff x \xff"},  // invalid bytes stop the trim
        {" \xd0\x9f\xd1\x80\xd0\xb8 ", "\xd0\x9f\xd1\x80\xd0\xb8"},
    };
    for (auto const& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(Utf8, RepairReplacesMaximalSubparts) {
    struct Case {
        std::string in, want;
    } const cases[] = {
        {"abc", "abc"},
        {"\xff", "\uFFFD"},
        {"a\xe2\x82z", "a\uFFFDz"},                        // truncated 3-byte sequence: one replacement
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate: each byte
        {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf0\x9f\x98", "\uFFFD"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(repair_utf8(c.in), c.want) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.in;
    }
}

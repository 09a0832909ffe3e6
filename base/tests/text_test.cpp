#include <gtest/gtest.h>

#include <string>

#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

using namespace quorvel;

// The byte-level functions read the same White_Space table as the code-point one.
TEST(TextWhiteSpace, BytesAndCodePointsAgree) {
    for (char32_t c = 0; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string s;
        append_utf8(s, c);
        const size_t want = text::is_white_space(c) ? s.size() : 0;
        ASSERT_EQ(text::white_space_at(s + "x"), want) << std::hex << static_cast<uint32_t>(c);
    }
    EXPECT_EQ(text::white_space_at(""), 0u);
}

// Typed text is taken as it comes: bytes that are no well-formed sequence are never White_Space,
// where trim (for well-formed text) reads them as the code point their bits spell.
TEST(TextWhiteSpace, IllFormedBytesAreNeverWhiteSpace) {
    for (std::string bad : {"\xC0\xA0", "\xE0\x80\xA0", "\x85", "\xA0", "\xE2\x80", "\xC2", "\xE3\x80"}) {
        EXPECT_EQ(text::white_space_at(bad), 0u) << bad.size();
        EXPECT_EQ(text::trim_white_space(" " + bad + " "), bad) << bad.size();
    }
    EXPECT_EQ(text::trim("\xC0\xA0x"), "x");
    EXPECT_EQ(text::trim_white_space("\xC0\xA0x"), "\xC0\xA0x");
}

TEST(TextWhiteSpace, TrimAndCollapse) {
    struct Case { std::string in, trimmed, collapsed; } cases[] = {
        {"", "", ""},
        {" \t\r\n", "", ""},
        {"\u3000a\u00a0 b\u2029", "a\u00a0 b", "a b"},
        {"a\u200bb", "a\u200bb", "a\u200bb"},  // ZERO WIDTH SPACE is no White_Space
        {"\u0085x\u205f\u205fy\u1680", "x\u205f\u205fy", "x y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trim_white_space(c.in), c.trimmed) << c.in;
        EXPECT_EQ(text::trim(c.in), c.trimmed) << c.in;  // the same on well-formed text
        EXPECT_EQ(text::collapse_white_space(c.in), c.collapsed) << c.in;
    }
}

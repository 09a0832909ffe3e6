#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text/ascii.hpp"
#include "base/text/file_name.hpp"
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
    struct Case {
        std::string in, trimmed, collapsed;
    } cases[] = {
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

// Only A-Z and a-z change case: UTF-8 sequences and every other byte stay, whatever the locale.
TEST(TextAscii, OnlyAsciiLettersChangeCase) {
    EXPECT_EQ(text::ascii_lower("FLAC Ünïcode ÀÉ @[`{"), "flac Ünïcode ÀÉ @[`{");
    EXPECT_EQ(text::ascii_upper("mp3 ß é con"), "MP3 ß é CON");
    EXPECT_TRUE(text::ascii_iequals("Content-TYPE", "content-type"));
    EXPECT_TRUE(text::ascii_iequals("", ""));
    EXPECT_FALSE(text::ascii_iequals("É", "é"));
    EXPECT_FALSE(text::ascii_iequals("abc", "abcd"));
    EXPECT_FALSE(text::ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit only
    EXPECT_TRUE(text::ascii_istarts_with("OFFSET:+120]", "offset:"));
    EXPECT_FALSE(text::ascii_istarts_with("offset", "offset:"));
}

TEST(TextAscii, TrimCharsAndReplaceAll) {
    // A fixed ASCII set at either end only; Unicode White_Space (U+00A0 here) is no part of it.
    EXPECT_EQ(text::trim_chars(" \t a b\t ", " \t"), "a b");
    EXPECT_EQ(text::trim_chars(" \t ", " \t"), "");
    EXPECT_EQ(text::trim_chars("\xc2\xa0x ", " \t"), "\xc2\xa0x");
    EXPECT_EQ(text::trim_chars_start("\r x \r\n", " \t"), "\r x \r\n");
    EXPECT_EQ(text::trim_chars_end(" x \r\n", " \t\r\n"), " x");

    struct Case {
        const char* in;
        const char* from;
        const char* to;
        const char* out;
    } cases[] = {
        {"http://a/http://b", "http://", "https://", "https://a/https://b"},
        {"aaa", "aa", "b", "ba"},  // left to right, none overlapping
        {"a&b", "&", " and ", "a and b"},
        {"abc", "", "x", "abc"},  // an empty text to find changes nothing
        {"abc", "b", "", "ac"},
        {"xx", "x", "xx", "xxxx"},  // what was put in is not searched again
    };
    for (const auto& c : cases) EXPECT_EQ(text::replace_all(c.in, c.from, c.to), c.out) << c.in << " " << c.from;
}

TEST(TextFileName, ExtensionAndStem) {
    struct Case {
        std::string name;
        std::optional<std::string> ext;
        std::string stem, before_last_dot;
    } cases[] = {
        {"song.flac", "flac", "song", "song"},
        {"a.b.MP3", "MP3", "a.b", "a.b"},
        {"song.", "", "song", "song"},
        {"song", std::nullopt, "song", "song"},
        {".flac", std::nullopt, ".flac", ""},  // a leading "." starts no extension
        {"..", "", ".", "."},
        {"", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        const auto ext = text::name_extension(c.name);
        EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.ext) << c.name;
        EXPECT_EQ(text::name_stem(c.name), c.stem) << c.name;
        EXPECT_EQ(text::split_last_dot(c.name).first, c.before_last_dot) << c.name;
        EXPECT_EQ(text::split_last_dot(c.name).second.has_value(), c.name.find('.') != std::string::npos) << c.name;
    }
}

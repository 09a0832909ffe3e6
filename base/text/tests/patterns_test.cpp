/*
 * Checks the shared text patterns and the Regex wrapper they run on. The first tests look at what
 * single patterns match in sample names, the later ones at Unicode classes, replacing and
 * splitting, the step limit, ill-formed input and first use from several threads. Both kinds of
 * engine, automaton and look_around, are built directly where a test needs a pattern of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/text/patterns.hpp"

using namespace quorvel::text;
namespace text = quorvel::text;

namespace {

std::string found(const text::Regex& re, std::string_view text) {
    auto m = re.find(text);
    if (!m) return "<none>";
    return std::string(text.substr(m->begin(), m->end() - m->begin()));
}

TEST(Patterns, Examples) {
    EXPECT_EQ(found(disc_suffix_re(), "Greatest Hits, Disc 2"), ", Disc 2");
    EXPECT_EQ(found(disc_suffix_re(), "Box cd iv"), " cd iv");
    EXPECT_EQ(found(feat_tail_re(), "Chlo\u00E9 feat. Nova-Ray"), " feat. Nova-Ray");
    // The tail needs something before it, so a text that starts with "feat." is not emptied.
    EXPECT_EQ(found(feat_tail_re(), "feat. Nova-Ray"), "<none>");
    EXPECT_EQ(found(trailing_article_re(), "Lanterns, The"), ", The");
    EXPECT_EQ(found(trailing_article_re(), "The Lanterns"), "<none>");
    EXPECT_EQ(found(year_re(), "12345"), "1234");
    EXPECT_EQ(found(noise_tail_re(), "Song Official Music Video"), " Official Music Video");
    EXPECT_EQ(found(noise_tail_re(), "lyrics"), "lyrics");
    EXPECT_EQ(found(dashed_noise_tail_re(), "Song - Official Audio"), " - Official Audio");
    EXPECT_EQ(found(dashed_noise_tail_re(), "Song | HD"), " | HD");
    // The match is the inner pair with the space before it; the outer pair, which holds another
    // bracket, is not taken first.
    EXPECT_EQ(found(bracket_part_re(), "(a (b) c)"), " (b)");
    auto caps = caps_run_re().find("ACDCBack");
    ASSERT_TRUE(caps);
    // The match starts at the last C (offset 3) and group 2 is the B: the last capital of a run
    // belongs to the word that follows, which splits the text into "ACDC" and "Back".
    EXPECT_EQ(caps->begin(), 3u);
    EXPECT_EQ(caps->group("ACDCBack", 2), std::optional<std::string_view>("B"));
    EXPECT_EQ(found(trailing_paren_re(), "Name\uFF08Other\uFF09"), "Name\uFF08Other\uFF09");
}

TEST(Patterns, NoisePhrasesAreSortedLongestFirstAndEscaped) {
    const std::string& p = noise_phrases();
    // Searching backwards from position 0 makes this a prefix test. The second and third phrases
    // both have 21 characters, though the third takes 22 bytes, so length is counted in
    // characters. Longest first matters where an alternation takes the first branch that fits.
    EXPECT_EQ(p.rfind("music\\s+video\\s+lyrics\\s+download\\s+link|official\\s+lyrics\\s+video|"
                      "subtitulos\\s+en\\s+espa\u00F1ol|",
                      0),
              0u);
    EXPECT_NE(p.find("|video\\-clip|"), std::string::npos);
    EXPECT_NE(p.find("mp3cut\\.net"), std::string::npos);
    EXPECT_EQ(kNoisePhraseList.size(), 70u);
}

TEST(Patterns, WordClassesTakeTheUnicodeMeaning) {
    // White space is White_Space: the no-break and ideographic spaces count, U+180E and U+001F do not.
    EXPECT_TRUE(multi_space_re().is_match("a\u00A0\u3000\u2003b"));
    EXPECT_FALSE(multi_space_re().is_match("a\u180E\u180E\u180Eb"));
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // last \x escape.
    EXPECT_FALSE(
        multi_space_re().is_match("a\x1F\x1F\x1F"
                                  "b"));
    // \w holds marks and Alphabetic but not other numbers: "Sonata²" ends a word at "²", and a
    // combining mark continues a word.
    EXPECT_TRUE(classical_work_re().is_match("Sonata\u00B2"));
    EXPECT_FALSE(classical_work_re().is_match("Suite\u0301"));
    EXPECT_TRUE(classical_work_re().is_match("Symphonie\u0301 fantastique"));
    // \d is any decimal digit, lengths count characters.
    EXPECT_TRUE(year_only_re().is_match("\u0661\u0669\u0668\u0664"));
    EXPECT_TRUE(video_id_re().is_match("[aaaaaaaaaaa]"));
    EXPECT_FALSE(video_id_re().is_match("[aaaaaaaaaa\u00E9]"));
    // $ is the very end only, ^ the very start, "." stops at a line feed.
    EXPECT_FALSE(topic_suffix_re().is_match("Name - Topic\n"));
    EXPECT_FALSE(track_no_prefix_re().is_match("x\n01 - y"));
    EXPECT_FALSE(feat_tail_re().is_match("A feat. B\nC"));
    // Case-insensitive by simple folding: the Kelvin sign folds to k, the dotted capital I does not.
    EXPECT_TRUE(classical_work_re().is_match("\u212Av 331"));
    EXPECT_FALSE(topic_suffix_re().is_match("- TOP\u0130C"));
}

TEST(Patterns, NegatedClassesTakeTheSameMeaning) {
    text::Regex not_space(R"re(^\S+$)re", text::RegexKind::automaton);
    EXPECT_TRUE(not_space.is_match("a\u180Eb"));
    EXPECT_FALSE(not_space.is_match("a\u00A0b"));
    text::Regex not_space_class(R"re(^[\S]+$)re", text::RegexKind::automaton);
    EXPECT_FALSE(not_space_class.is_match("a\u3000b"));
    text::Regex not_word(R"re(\W)re", text::RegexKind::automaton);
    // Of the five characters, U+00B2 alone is outside \w: the combining mark and the underscore
    // both count as word characters.
    EXPECT_EQ(not_word.replace_all("e\u0301\u00B2_x", "."), "e\u0301._x");
    text::Regex inside(R"re(\Bb\B)re", text::RegexKind::automaton);
    EXPECT_TRUE(inside.is_match("abc"));
    EXPECT_FALSE(inside.is_match("a b"));
}

TEST(Patterns, ReplaceAllAdvancesOneCharacterAfterAnEmptyMatch) {
    EXPECT_EQ(camel_boundary_re().replace_all("\u00E9t\u00C9t\u00E9\u00C9", "_"), "\u00E9t_\u00C9t\u00E9_\u00C9");
    EXPECT_EQ(ascii_camel_re().replace_all("aBcD", " "), "a Bc D");
    EXPECT_EQ(dash_or_gap_re().replace_all("a - b  c", "|"), "a|b|c");
    auto parts = artist_separator_re().split("A feat. B & C, D");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3], "D");
    text::Regex empty("", text::RegexKind::automaton);
    // The empty pattern matches at bytes 0, 1 and 3. Stepping by bytes instead would also match at
    // 2 and cut the two-byte U+00E9 in half.
    EXPECT_EQ(empty.split("a\u00E9"), (std::vector<std::string_view>{"", "a", "\u00E9", ""}));
    EXPECT_EQ(empty.replace_all("a\u00E9", "-"), "-a-\u00E9-");
}

TEST(Patterns, ASearchThatHitsTheStepLimitReportsIt) {
    // A nested quantifier forces exponential backtracking on a text that almost matches.
    text::Regex slow("^(a+)+$", text::RegexKind::look_around);
    std::string text(40, 'a');
    text += 'b';
    EXPECT_FALSE(slow.search(text).has_value());
    EXPECT_FALSE(slow.is_match(text));
    // A replacement that cannot finish hands back the whole text unchanged, not a half-replaced
    // one.
    EXPECT_EQ(slow.replace_all(text, "x"), text);
}

TEST(Patterns, IllFormedTextNeverMatches) {
    // The byte FF cannot occur in UTF-8, so the year after it is not found either. The literal is
    // split to keep the digits out of the \x escape.
    EXPECT_FALSE(
        year_re().is_match("\xFF"
                           "2019"));
    EXPECT_EQ(year_re().replace_all("\xFF"
                                    "2019",
                                    ""),
              "\xFF"
              "2019");
}

TEST(Patterns, FirstUseFromManyThreadsBuildsOnce) {
    std::vector<std::thread> threads;
    std::vector<const text::Regex*> seen(8);
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed; i is
    // captured by value because the loop goes on changing it. The joins must come before the
    // addresses are compared.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &dashed_noise_tail_re(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_TRUE(seen[0]->is_match("Song - Official Audio"));
}

}  // namespace

/*
 * Pins the exact text that folding, match keys, title keys, bracket cleaning, noise checks and
 * small helpers give for sample music names. The larger tests loop over rows of input and expected
 * output, while the others state single results. Many rows fix edge cases: absent, blank or
 * punctuation-only input, and names that their own clean-up would otherwise empty.
 */
#include <gtest/gtest.h>

#include "base/text/fold.hpp"

using namespace quorvel::text;

namespace {

struct Case {
    const char* in;
    const char* out;
};

// Lower-casing comes before the compatibility decomposition and is not repeated after it: U+3392
// has no lower case of its own, then unfolds to "MHz" and keeps its capitals. U+00BD unfolds to 1,
// a fraction slash and 2, and the slash, not being alphanumeric, becomes the space.
TEST(FoldText, LowerCasesDecomposesAndKeepsAlphanumericRuns) {
    const Case cases[] = {
        {"Crème Brûlée", "creme brulee"},
        {"\uFB01ne \u00BD \u3392", "fine 1 2 MHz"},  // ligature, vulgar fraction, square MHz
        {"\u01FD", "\u00E6"},                        // ǽ decomposes into æ after the letter table ran
        {"\u0152uvre \u00DF Stra\u00DFe", "oeuvre ss strasse"},
        {"\u00C6 \u00D0 \u00D8 \u00DE \u0110 \u0126 \u0141", "ae d o th d h l"},
        {"\u0130stanbul", "istanbul"},  // İ lower-cases to i + U+0307, the mark goes
        {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3", "οδυσσευς"},  // final sigma
        {"  Hello,   World!  ", "hello world"},
        {"¿?", ""},
        {"", ""},
        {"AC/DC", "ac dc"},
        {"don\u2019t", "don t"},
        {"한국", "\u1112\u1161\u11AB\u1100\u116E\u11A8"},  // Hangul into jamo
        {"\uFF21\uFF22\uFF23\uFF11", "abc1"},              // full-width forms
        {"\u2460\u2461 \u2474", "12 1"},                   // circled and parenthesised digits
    };
    for (auto& c : cases) EXPECT_EQ(fold_text(c.in), c.out) << c.in;
}

TEST(FoldText, PlainDropsApostrophesAndWordsMakePrefixTerms) {
    EXPECT_EQ(fold_plain("don\u2019t"), "dont");
    // U+02BC is a letter to Unicode, so keeping alphanumerics alone would not remove it; it has to
    // be dropped as an apostrophe for "yz" to come out as one word.
    EXPECT_EQ(fold_plain("rock 'n' roll `x\u00B4 y\u02BCz"), "rock n roll x yz");
    EXPECT_EQ(fold_words("Hello, World!"), std::optional<std::string>("\"hello\"* \"world\"*"));
    // Text without a single word gives no value rather than an empty string, so a caller can tell
    // that there is nothing to look for.
    EXPECT_EQ(fold_words("\u00BF?"), std::nullopt);
    EXPECT_EQ(fold_words(""), std::nullopt);
}

TEST(MatchKey, Examples) {
    // One article goes from either end, but not when nothing would be left: "The A Team" keeps its
    // "a", and "The The" and "A" keep their last word. In the same way "feat. Someone" stays
    // whole, because the tail needs a name before it.
    const Case cases[] = {
        {"Chlo\u00E9 feat. Nova-Ray", "chloe"},
        {"The Lanterns", "lanterns"},
        {"Lanterns, The", "lanterns"},
        {"Salt & Pepper", "salt pepper"},
        {"Sun, Rain & Snow", "sun rain snow"},
        {"Q.R.S.", "qrs"},
        {"Rock N\u2019 Stones", "rock stones"},
        {"El Canto del Mar", "canto del mar"},
        {"Los Gatos y Amigos", "gatos amigos"},
        {"The A Team", "a team"},
        {"The The", "the"},
        {"A", "a"},
        {"X+Y", "xy"},
        {"Cr\u00E8me Br\u00FBl\u00E9e", "creme brulee"},
        {"\u0152uvre \u00DF Stra\u00DFe", "oeuvre ss strasse"},
        {"   ", ""},
        {"!!!", ""},
        {"feat. Someone", "feat someone"},
        {"Louis XIV", "louis 14"},
    };
    for (auto& c : cases) EXPECT_EQ(match_key(c.in), c.out) << c.in;
    EXPECT_EQ(match_key(std::nullopt), "");
}

// A memo made while another lives on the thread leaves the outer one in charge: its end takes
// nothing from under the outer memo, whose answers stay right after it.
TEST(MatchKey, NestedMemosKeepTheOuterOne) {
    KeyCacheScope outer;
    EXPECT_EQ(match_key("The Lanterns"), "lanterns");
    {
        KeyCacheScope inner;
        EXPECT_EQ(match_key("The Lanterns"), "lanterns");
        // The two key functions differ on this input, as the album key keeps the article. A memo
        // that stored answers by input text alone would hand back "lanterns" here.
        EXPECT_EQ(album_title_key("The Lanterns"), "the lanterns");
    }
    EXPECT_EQ(match_key("The Lanterns"), "lanterns");
    EXPECT_EQ(album_title_key("The Lanterns"), "the lanterns");
    EXPECT_EQ(match_key(std::nullopt), "");
}

TEST(TitleKeys, Examples) {
    // Brackets go by content: an edition or a guest is dropped, while "Live", "Demo" and "Part IV"
    // are kept as words. "(Remastered)" alone survives because dropping it would empty the title.
    const Case titles[] = {
        {"Morning (Remastered 2009)", "morning"},
        {"Harbour II (Live) [feat. Someone]", "harbour 2 live"},
        {"Song Title - 2011 Remaster", "song title"},
        {"Title (Live (2005 Remaster))", "title live"},
        {"Love Song (Demo) (Deluxe Edition)", "love song demo"},
        {"Track (Part IV)", "track part 4"},
        {"Coffee with Friends", "coffee"},
        {"(Remastered)", "remastered"},
        {"()", ""},
        {"   ", ""},
    };
    for (auto& c : titles) EXPECT_EQ(track_title_key(c.in), c.out) << c.in;
    EXPECT_EQ(track_title_key(std::nullopt), "");
    EXPECT_EQ(album_title_key("Greatest Hits, Disc 2"), "greatest hits");
    EXPECT_EQ(album_title_key("Box cd iv"), "box");
    EXPECT_EQ(album_title_key(std::nullopt), "");
    // Unlike the track key of "(Remastered)", this key may end up empty when the tail takes the
    // whole title.
    EXPECT_EQ(core_title_key("Songs from the Film"), "");
    EXPECT_EQ(core_title_key("The Blue Harbour (Original Motion Picture Soundtrack)"), "blue harbour");
}

TEST(CleanTitle, DroppableBrackets) {
    for (const char* t : {"Remastered 2009", "feat. Someone", "2011", "Deluxe Edition", "Radio Edit",
                          "Acoustic Version", "", "  FT Somebody", "2nd Edition Remaster"})
        EXPECT_TRUE(is_droppable_bracket(t)) << t;
    // A number such as "2nd" needs an edition word beside it to be droppable, and "featherweight"
    // shows that "feat" must be a whole word.
    for (const char* t : {"Live", "Demo", "Remix", "Part 2", "2nd", "featherweight"})
        EXPECT_FALSE(is_droppable_bracket(t)) << t;
    EXPECT_EQ(clean_title("(Remastered)"), "(Remastered)");
    EXPECT_EQ(clean_title("  Song (Mono)  "), "Song");
}

TEST(NoiseText, Examples) {
    for (const char* t : {"Official Video", "HD 1080p", "01", "", "M/V", "v\u00EDdeo oficial", "2019", "lyrics"})
        EXPECT_TRUE(is_noise_text(t)) << t;
    for (const char* t : {"Track 01", "Acoustic", "1850s"}) EXPECT_FALSE(is_noise_text(t)) << t;
}

TEST(Helpers, LetterRunsRomanNumeralsAndYears) {
    EXPECT_EQ(join_words(word_list("r e m")), "rem");
    EXPECT_EQ(join_words(word_list("a team")), "a team");
    // The digit breaks the run of single letters, so x and y are not joined. In the next check "i
    // i" is first joined to "ii" and then read as the numeral 2.
    EXPECT_EQ(join_words(word_list("x 2 y")), "x 2 y");
    EXPECT_EQ(join_words(word_list("i i")), "2");
    EXPECT_EQ(roman_to_number("xviii"), std::optional<std::string>("18"));
    EXPECT_EQ(roman_to_number("v"), std::nullopt);
    EXPECT_EQ(roman_to_number("xxi"), std::nullopt);
    EXPECT_EQ(parse_year("Released 2019-05-01"), 2019);
    // The first four digits count even inside a longer number, so 12345 gives 1234.
    EXPECT_EQ(parse_year("12345"), 1234);
    EXPECT_EQ(parse_year("99 Red 1983"), 1983);
    EXPECT_EQ(parse_year("no year"), std::nullopt);
    EXPECT_EQ(parse_year(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_year("\u0661\u0669\u0668\u0663 1999"), std::nullopt);  // only the first match is tried
}

TEST(Keys, LongTextsStillFold) {
    std::string long_title(100000, 'a');
    EXPECT_EQ(track_title_key(long_title + " (Remastered 2009)"), long_title);
    std::string spaced;
    for (int i = 0; i < 20000; ++i) spaced += "word ";
    // The 20,000 words of five bytes make 100,000 bytes; with the guest tail and the space before
    // it gone, 99,999 remain.
    EXPECT_EQ(match_key(spaced + "feat. Someone").size(), spaced.size() - 1);
}

}  // namespace

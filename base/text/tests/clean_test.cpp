/*
 * Pins what the title, artist and file-name functions return for literal inputs, with std::nullopt
 * where no usable text is left. The tests call free functions directly and share no fixture, so
 * each can be run alone. Many cases come in near pairs, one changed and one left as it is, so a
 * rule that is widened too far fails on the second.
 */
#include <gtest/gtest.h>

#include "base/text/clean.hpp"
#include "base/text/title_guess.hpp"

using namespace quorvel::text;

namespace {

using Opt = std::optional<std::string>;

// Three spaces in "Artist   Title" shrink to two and not to one, because a two-space gap still
// counts as a separator for split_dash below. "(Acoustic)" stays while "(Official Video)" goes,
// and in the nested case just the inner part is dropped.
TEST(CleanRawTitle, Examples) {
    struct {
        const char* in;
        Opt out;
    } cases[] = {
        {"03 - My Song (Official Video) [Ab3xdE5kgH7].mp3", "My Song"},
        {"Dancing_in_the_rainOfficialVideo", "Dancing in the rain"},
        {"My Song - Official Audio", "My Song"},
        {"\u3010MV\u3011My Song", "My Song"},
        {"My Song (Acoustic)", "My Song (Acoustic)"},
        {"Artist   Title", "Artist  Title"},
        {"123 - Song", "123 - Song"},
        {"Video", std::nullopt},
        {"Special", std::nullopt},
        {"   ", std::nullopt},
        {"Song | HD", "Song"},
        {"Karaoke - Song Name.FLAC", "Song Name"},
        {"\u201CQuoted Song\u201D", "Quoted Song"},
        {"Song Official Music Video", "Song"},
        {"Song (Live (Official Video))", "Song (Live)"},
    };
    for (auto& c : cases) EXPECT_EQ(clean_raw_title(c.in), c.out) << c.in;
    EXPECT_EQ(clean_raw_title(std::nullopt), std::nullopt);
}

TEST(UnglueWords, Examples) {
    EXPECT_EQ(unglue_words("loveSong"), "love Song");
    EXPECT_EQ(unglue_words("DJQuest"), "DJ Quest");
    // This has the same shape as "DJQuest", a capital before a capital and two small letters, but
    // the two capitals are equal and the name has to stay whole.
    EXPECT_EQ(unglue_words("AAron"), "AAron");
    EXPECT_EQ(unglue_words("Songlyrics"), "Song lyrics");
    // The break falls before the last capital of the run, since that one begins the next word.
    EXPECT_EQ(unglue_words("ACDCBack"), "ACDC Back");
    EXPECT_EQ(unglue_words("myVideoclip!"), "my Videoclip!");
}

// In these examples a result comes back when a title stands before the phrase and more text
// follows it, such as "2019" or "(HD)". With the phrase at the end the answer is absent, and
// trailing spaces do not count as following text.
TEST(StripVideoSuffix, Examples) {
    EXPECT_EQ(strip_video_suffix("My Song Official Video 2019"), Opt("My Song"));
    EXPECT_EQ(strip_video_suffix("My Song Official Video"), std::nullopt);
    EXPECT_EQ(strip_video_suffix("My Song Official Video  "), std::nullopt);
    EXPECT_EQ(strip_video_suffix("Lyrics"), std::nullopt);
    EXPECT_EQ(strip_video_suffix("My Song - lyric video (HD)"), Opt("My Song"));
    EXPECT_EQ(strip_video_suffix(""), std::nullopt);
}

// Absent covers both a name with nothing left, "VEVO", and one that is refused whole: "Banda
// Oficial" does not become "Banda". The longer "La Banda del Pueblo Oficial" keeps even its last
// word.
TEST(CleanArtist, Examples) {
    struct {
        const char* in;
        Opt out;
    } cases[] = {
        {"Artist Name - Topic", "Artist Name"},
        {"ArtistNameVEVO", "Artist Name"},
        {"VEVO", std::nullopt},
        {"Banda Oficial", std::nullopt},
        {"Soundtv", std::nullopt},
        {"La Banda del Pueblo Oficial", "La Banda del Pueblo Oficial"},
        {"Karaoke - Singer", "Singer"},
        {"Northside Records", std::nullopt},
        {"gamer2000xx", std::nullopt},
        {"  Plain Name ", "Plain Name"},
    };
    for (auto& c : cases) EXPECT_EQ(clean_artist(c.in), c.out) << c.in;
    EXPECT_EQ(clean_artist(std::nullopt), std::nullopt);
}

TEST(LooksLikeJunkArtist, Examples) {
    for (const char* t : {"SomeoneVEVO", "Northside Records", "gamer2000xx", "someonevevo"})
        EXPECT_TRUE(looks_like_junk_artist(t)) << t;
    // Digits at the end are not enough to make a name junk, and neither an empty nor an absent
    // name counts as junk.
    for (const char* t : {"Crew 182", "Zed41", "ABCDEFGHIJ12", "", "Someone Fan"})
        EXPECT_FALSE(looks_like_junk_artist(t)) << t;
    EXPECT_FALSE(looks_like_junk_artist(std::nullopt));
}

// The first separator decides, so a later dash stays in the right part: "Song - Live". A dash
// needs a space on at least one side, which keeps "A-B" whole, and an empty left side gives no
// split.
TEST(SplitDash, Examples) {
    using P = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(split_dash("A-B"), P());
    EXPECT_EQ(split_dash("A  B"), P({"A", "B"}));
    EXPECT_EQ(split_dash(" - B"), P());
    EXPECT_EQ(split_dash("Artist \u2013 Song - Live"), P({"Artist", "Song - Live"}));
    EXPECT_EQ(split_dash("Artist -Song"), P({"Artist", "Song"}));
}

// FilenameGuess lists the title first and the artist second, the reverse of the order in "Artist -
// Song.mp3".
TEST(ParseFilename, Examples) {
    using G = std::optional<FilenameGuess>;
    // With a track number in front the dash is not used to find an artist; the same name without a
    // number, further down, is split.
    EXPECT_EQ(parse_filename("07. Artist - Song.mp3", std::nullopt), G({"Artist - Song", std::nullopt}));
    EXPECT_EQ(parse_filename("my-cool-song.mp3", std::nullopt), G({"My cool song", std::nullopt}));
    // A usable tag replaces the file name as the source. The work title on the right does not
    // prevent the split, but in the next case, with the work on the left, the whole text remains
    // the title.
    EXPECT_EQ(parse_filename("x.mp3", "Beethoven - Symphony No. 5"), G({"Symphony No. 5", "Beethoven"}));
    EXPECT_EQ(parse_filename("x.mp3", "Piano Sonata No. 14 - Adagio"),
              G({"Piano Sonata No. 14 - Adagio", std::nullopt}));
    EXPECT_EQ(parse_filename("x.mp3", "Song - Acoustic Version"), G({"Song - Acoustic Version", std::nullopt}));
    // split_dash would accept this gap, yet here it must not produce an artist.
    EXPECT_EQ(parse_filename("x.mp3", "Foo  Bar"), G({"Foo  Bar", std::nullopt}));
    EXPECT_EQ(parse_filename("Artist - Song.flac", std::nullopt), G({"Song", "Artist"}));
    EXPECT_EQ(parse_filename("Artist - Song.aiff", std::nullopt),
              G({"Song", "Artist"}));  // the stem drops any extension
    EXPECT_EQ(parse_filename("Just A Song.mp3", std::nullopt), G({"Just A Song", std::nullopt}));
    // What follows the dash is noise, so the left part becomes the title and no artist is
    // reported.
    EXPECT_EQ(parse_filename("Artist - Official Video.mp3", std::nullopt), G({"Artist", std::nullopt}));
    EXPECT_EQ(parse_filename(".hidden", std::nullopt), G({".hidden", std::nullopt}));
    EXPECT_EQ(parse_filename("Video.mp3", std::nullopt), std::nullopt);
    // A blank tag counts as no tag, and the file name is used.
    EXPECT_EQ(parse_filename("Song.mp3", "   "), G({"Song", std::nullopt}));
    // Capitalising the first letter can lengthen the text: one sharp s becomes "SS".
    EXPECT_EQ(parse_filename("\u00DFtrasse-blues.mp3", std::nullopt), G({"SStrasse blues", std::nullopt}));
}

// Works are refused as artists, and so are names longer than 60 characters; exactly 60 is still
// accepted. The accented case shows that characters are counted, since a limit on bytes would
// refuse it.
TEST(RejectWorkArtist, WorksAndLongNames) {
    EXPECT_EQ(reject_work_artist("Beethoven"), Opt("Beethoven"));
    EXPECT_EQ(reject_work_artist("Piano Sonata No. 14"), std::nullopt);
    EXPECT_EQ(reject_work_artist("Op. 27"), std::nullopt);
    EXPECT_EQ(reject_work_artist("Symphonie fantastique"), std::nullopt);
    EXPECT_EQ(reject_work_artist("Massive Attack"), Opt("Massive Attack"));  // "mass" needs a word boundary
    EXPECT_EQ(reject_work_artist(std::string(60, 'a')), Opt(std::string(60, 'a')));
    EXPECT_EQ(reject_work_artist(std::string(61, 'a')), std::nullopt);
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "\u00E9";  // 60 characters, 120 bytes
    EXPECT_EQ(reject_work_artist(sixty), Opt(sixty));
    EXPECT_EQ(reject_work_artist(std::nullopt), std::nullopt);
}

}  // namespace

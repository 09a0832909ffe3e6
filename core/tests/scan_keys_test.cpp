/*
 * Pins down two pure parts of the scan, with no database or audio files: the text keys of tracks
 * and albums, and the decision whether a folder of untagged files counts as an album. The folder
 * tests build UntaggedTrack lists with small helpers, pass them to the grouping as a one-folder
 * map and ask whether that folder comes back. Each of them varies one condition and keeps the
 * others satisfied, so a failure points at one rule. A last test computes keys on several threads
 * at once.
 */
#include <gtest/gtest.h>

#include "core/scan/grouping.hpp"
#include "core/scan/keys.hpp"

using namespace quorvel::core;

namespace {

// The digest is spelled out because keys are stored: corrections are filed under "t:" plus the
// track key, so a changed digest would cut them off from their tracks. Blanks and bare punctuation
// reduce to the same key as empty text, and only the first letter tells a track from an album.
TEST(ScanKeys, EmptyInputsHashTheSeparatorAlone) {
    EXPECT_EQ(track_key("", ""), "t1ffe679bb831c95b67dc17819");
    EXPECT_EQ(album_key("", ""), "a1ffe679bb831c95b67dc17819");
    EXPECT_EQ(track_key("  ", "!!!"), "t1ffe679bb831c95b67dc17819");
    EXPECT_EQ(track_key("", "()"), "t1ffe679bb831c95b67dc17819");
}

TEST(ScanKeys, NormalisedSpellingsShareAKeyAndPartsStaySeparate) {
    EXPECT_EQ(track_key("The Lanterns", "Morning (Remastered 2009)"), track_key("lanterns", "MORNING"));
    EXPECT_EQ(album_key("Lanterns, The", "Greatest Hits, Disc 2"), album_key("lanterns", "greatest hits"));
    EXPECT_NE(track_key("A", "B"), track_key("B", "A"));
    // Joined without a separator, both pairs would read "ab" and collide.
    EXPECT_NE(track_key("ab", ""), track_key("a", "b"));
    EXPECT_NE(track_key("x", "Song (Live)"), track_key("x", "Song"));
    for (auto k : {track_key("Björk", "Jóga"), album_key("Sigur Rós", "()")}) {
        EXPECT_EQ(k.size(), 26u);
        // The search starts at index 2, past the type letter and the digit after it, so the
        // remaining 24 characters must be lowercase hex.
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef", 2), std::string::npos) << k;
    }
}

// With the default arguments there is no tag number, so a number can only come from the file name.
UntaggedTrack track(std::string file, std::optional<std::string> artist = "Artist",
                    std::optional<uint32_t> no = std::nullopt) {
    return UntaggedTrack{std::move(file), std::move(artist), no};
}

// Files "01 - Song 1.mp3" ... by one artist.
std::vector<UntaggedTrack> numbered(int count) {
    std::vector<UntaggedTrack> v;
    for (int i = 1; i <= count; ++i) {
        std::string no = (i < 10 ? "0" : "") + std::to_string(i);
        v.push_back(track(no + " - Song " + std::to_string(i) + ".mp3"));
    }
    return v;
}

// The folder string is the map key and is also what the returned set holds for an accepted folder.
std::set<std::string> group(const std::string& folder, std::vector<UntaggedTrack> tracks) {
    std::map<std::string, std::vector<UntaggedTrack>> m;
    m[folder] = std::move(tracks);
    return group_untagged_by_folder(m, leading_number_pattern());
}

bool accepted(const std::string& folder, std::vector<UntaggedTrack> tracks) {
    return group(folder, std::move(tracks)).contains(folder);
}

TEST(FolderGrouping, NumberedFolderOfOneArtistIsAnAlbum) {
    EXPECT_TRUE(accepted("/m/Artist - Album", numbered(10)));
    EXPECT_EQ(folder_name("/m/Artist - Album"), "Artist - Album");
    EXPECT_EQ(folder_name("/m/Artist - Album/"), "Artist - Album");
    EXPECT_EQ(folder_name("/"), "");
    EXPECT_EQ(folder_name("/m/\xff"), "\uFFFD");
}

// Twelve numbered files by one artist pass the other conditions, so only the name can refuse these
// folders. Case is ignored, beyond ASCII too.
TEST(FolderGrouping, GenericFolderNamesNeverFormAlbums) {
    EXPECT_FALSE(accepted("/home/u/Downloads", numbered(12)));
    EXPECT_FALSE(accepted("/home/u/DOWNLOADS", numbered(12)));
    EXPECT_FALSE(accepted("/home/u/M\u00FAsica", numbered(12)));
    EXPECT_FALSE(accepted("/home/u/Hip-Hop", numbered(12)));
    EXPECT_TRUE(accepted("/home/Downloads/Album", numbered(12))) << "parent folders play no part";
}

// Both bounds are inclusive: 2 and 60 files pass, 1 and 61 do not.
TEST(FolderGrouping, SizeLimits) {
    EXPECT_FALSE(accepted("/m/A", numbered(1)));
    EXPECT_TRUE(accepted("/m/A", numbered(2)));
    EXPECT_TRUE(accepted("/m/A", numbered(60)));
    EXPECT_FALSE(accepted("/m/A", numbered(61)));
}

TEST(FolderGrouping, NinetyPercentNumberedAndDistinct) {
    auto nine = numbered(9);
    nine.push_back(track("Bonus.mp3"));
    // Nine numbered files of ten are exactly 90%; the eight of ten below fall short.
    EXPECT_TRUE(accepted("/m/A", nine));
    auto eight = numbered(8);
    eight.push_back(track("Bonus.mp3"));
    eight.push_back(track("Outro.mp3"));
    EXPECT_FALSE(accepted("/m/A", eight));
    auto dup = numbered(8);
    dup.push_back(track("1. Intro.mp3"));
    // The tag number 10 makes all ten files numbered, so the repeated 1 alone causes the refusal,
    // although nine different numbers remain.
    dup.push_back(track("Other.mp3", "Artist", 10));
    EXPECT_FALSE(accepted("/m/A", dup)) << "01 and 1. both read as 1";
}

TEST(FolderGrouping, TagNumbersWinAndFileNumbersNeedASeparator) {
    std::vector<UntaggedTrack> tagged;
    for (uint32_t i = 1; i <= 5; ++i) tagged.push_back(track("Song.mp3", "Artist", i));
    EXPECT_TRUE(accepted("/m/A", tagged));
    // A tag number overrides the file name: these two read as 7 and 8, not both 1.
    EXPECT_TRUE(accepted("/m/A", {track("1 x.mp3", "Artist", 7), track("1 y.mp3", "Artist", 8)}));
    // Refused in turn: four digits, no separator after the digits, digits not at the start, and
    // digits outside ASCII.
    const char* unnumbered[] = {"2019 - Song.mp3", "01Song.mp3", "Song 01.mp3", "\u0661\u0662 - Song.mp3"};
    for (const char* name : unnumbered) EXPECT_FALSE(file_name_track_number(name, leading_number_pattern())) << name;
    const std::pair<const char*, uint32_t> read[] = {{"01 Song.mp3", 1}, {"2-Song.mp3", 2}, {"003.Song", 3},
                                                     {"4_x", 4},         {"5) x", 5},       {"  06 . x", 6}};
    for (auto& [name, no] : read) EXPECT_EQ(file_name_track_number(name, leading_number_pattern()), no) << name;
}

TEST(FolderGrouping, SeventyPercentShareOneArtistKey) {
    auto seven = numbered(10);
    for (int i = 7; i < 10; ++i) seven[i].t_artist = "Other " + std::to_string(i);
    // This spelling has to count as "Artist": indexes 0 to 6 make seven of ten, and without it
    // only six would match, which is refused below.
    seven[1].t_artist = "The ARTIST";  // same match key as "Artist"
    EXPECT_TRUE(accepted("/m/A", seven));
    auto six = numbered(10);
    for (int i = 6; i < 10; ++i) six[i].t_artist = "Other " + std::to_string(i);
    EXPECT_FALSE(accepted("/m/A", six));
    auto none = numbered(10);
    for (auto& t : none) t.t_artist = std::nullopt;
    none[0].t_artist = "  ";
    EXPECT_TRUE(accepted("/m/A", none)) << "the empty key counts like any other";
}

TEST(FolderGrouping, EachFolderIsJudgedOnItsOwn) {
    std::map<std::string, std::vector<UntaggedTrack>> m;
    m["/m/Album"] = numbered(3);
    m["/m/Downloads"] = numbered(3);
    m["/m/Single"] = numbered(1);
    // Comparing the whole set also shows that the accepted neighbour does not carry in Downloads,
    // refused by name, or Single, refused by size.
    EXPECT_EQ(group_untagged_by_folder(m, leading_number_pattern()), std::set<std::string>{"/m/Album"});
}

}  // namespace

#include <thread>

namespace {

TEST(ScanKeys, KeysAreTheSameFromManyThreadsAtOnce) {
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"Björk", "Jóga (Remastered)"},       {"ΟΔΥΣΣΕΥΣ", "Σίσυφος"},
        {"宇多田ヒカル", "First Love"},       {"The Lanterns", "Harbour II (Live) [feat. Someone]"},
        {"Мумий Тролль", "Владивосток 2000"}, {"Salt & Pepper", "Song Title - 2011 Remaster"}};
    std::vector<std::string> expected;
    // Computed on one thread before the others start, as the reference they compare with.
    for (auto& [a, t] : inputs) expected.push_back(track_key(a, t) + album_key(a, t));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int k = 0; k < 8; ++k) {
        // k is captured by value because the loop changes it; each thread then writes only its own
        // element of mismatches, so no lock is needed.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 200; ++round)
                for (size_t i = 0; i < inputs.size(); ++i)
                    if (track_key(inputs[i].first, inputs[i].second) + album_key(inputs[i].first, inputs[i].second) !=
                        expected[i])
                        ++mismatches[k];
        });
    }
    // The counts are read only after every join, which makes the threads' writes visible here.
    for (auto& t : threads) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace

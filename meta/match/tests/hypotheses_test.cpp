#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "meta/match/hypotheses.hpp"
#include "meta/match/query.hpp"
#include "meta/match/tests/builders.hpp"

using namespace quorvel::meta;
using namespace quorvel::meta::testing;

namespace {

using Opt = std::optional<std::string>;

std::string num(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One reading per line: kind, then artist and title (a pair) or the free text, then the trust.
std::vector<std::string> lines(const std::vector<Hypothesis>& list) {
    std::vector<std::string> out;
    for (const Hypothesis& h : list) {
        if (h.query)
            out.push_back(h.kind + " [" + *h.query + "] " + num(h.trust));
        else
            out.push_back(h.kind + " " + h.artist.value_or("-") + " / " + h.title.value_or("-") + " " + num(h.trust));
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(Hypotheses, ReadingsOfTagsAndFileNames) {
    struct {
        TrackQuery q;
        Opt fallback;
        Lines want;
    } cases[] = {
        // A title that splits at a dash, the left part naming the artist tag.
        {{"Artist - Song", "Artist", {}},
         {},
         {"tags Artist / Artist - Song 1", "tag-title-split Artist / Song 0.95",
          "tag-title-split-rev Song / Artist 0.5"}},
        // No artist at all: the split is believed less and there is no tags reading.
        {{"Foo - Bar", {}, {}}, {}, {"tag-title-split Foo / Bar 0.85", "tag-title-split-rev Bar / Foo 0.5"}},
        // An artist tag unlike the left part: both readings lose trust.
        {{"Foo - Bar", "Someone Else", {}},
         {},
         {"tag-title-split Foo / Bar 0.7", "tags Someone Else / Foo - Bar 0.6", "tag-title-split-rev Bar / Foo 0.5"}},
        {{"Song", {}, {}}, {}, {"tag-title-free [Song] 0.5"}},
        // A blank artist tag wins over the fallback artist.
        {{"Song", "   ", {}}, "Album Artist", {"tag-title-free [Song] 0.5"}},
        // The fallback stands in for a missing artist tag.
        {{"Song", {}, {}}, "Album Artist", {"tags Album Artist / Song 1"}},
        // A channel name that cleaning turns into a name is still a junk artist.
        {{"Song", "ArtistNameVEVO", {}}, {}, {"tags Artist Name / Song 0.4"}},
        {{{}, "Artist", "artist-song-title.mp3"},
         {},
         {"filename-slug Artist / song title 0.75", "filename-free [artist song title] 0.6"}},
        {{{}, {}, "Artist - Song.mp3"},
         {},
         {"filename Artist / Song 0.8", "filename-free [Artist Song] 0.55", "filename-rev Song / Artist 0.35"}},
        // Only the last part of a path is read; an extension cleaning does not know stays.
        {{{}, {}, "D:\\Audio\\Artist - Song.flac"},
         {},
         {"filename Artist / Song 0.8", "filename-free [Artist Song] 0.55", "filename-rev Song / Artist 0.35"}},
        {{{}, {}, "/music/Artist - Song.aiff"},
         {},
         {"filename Artist / Song.aiff 0.8", "filename-free [Artist Song.aiff] 0.55",
          "filename-rev Song.aiff / Artist 0.35"}},
        {{{}, {}, "Just One Song.mp3"}, {}, {"filename-free [Just One Song] 0.6"}},
        // Two names of one artist: the name in brackets first, each 0.03 below its source.
        {{"Song", "Name (Other Name)", {}},
         {},
         {"tags Name (Other Name) / Song 1", "tags-alias Other Name / Song 0.97", "tags-alias Name / Song 0.97"}},
        // Noise in brackets is gone before any reading is made.
        {{"Name (Official Video) - Song", {}, {}},
         {},
         {"tag-title-split Name / Song 0.85", "tag-title-split-rev Song / Name 0.5"}},
        // A title cut before a video phrase, also on the alias readings.
        {{"My Song Official Video 2019", "Name (Other Name)", {}},
         {},
         {"tags Name (Other Name) / My Song Official Video 2019 1",
          "tags-alias Other Name / My Song Official Video 2019 0.97",
          "tags-alias Name / My Song Official Video 2019 0.97", "tags-cut Name (Other Name) / My Song 0.95",
          "tags-alias-cut Other Name / My Song 0.9199999999999999",
          "tags-alias-cut Name / My Song 0.9199999999999999"}},
        // The same artist, title and text twice: the better-trusted reading stays.
        {{"Song", "Artist", "Artist - Song.mp3"},
         {},
         {"tags Artist / Song 1", "filename-free [Artist Song] 0.55", "filename-rev Song / Artist 0.35"}},
        {{}, {}, {}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(lines(build_hypotheses(c.q, c.fallback)), c.want)
            << c.q.title.value_or("-") << " | " << c.q.artist.value_or("-") << " | " << c.q.file.value_or("-");
    }
}

TEST(Hypotheses, EqualityQueryTextAndConstructors) {
    Hypothesis pair = pair_hypothesis("Artist", "Song", "tags", 1.0);
    Hypothesis text = free_hypothesis("Artist Song", "filename-free", 0.6);
    EXPECT_EQ(query_text(pair), "Artist Song");
    EXPECT_EQ(query_text(text), "Artist Song");
    EXPECT_EQ(query_text(Hypothesis{}), "");
    EXPECT_FALSE(pair.query || pair.album || text.artist || text.title || text.album);

    Hypothesis other = pair;
    other.trust = 0.99;
    EXPECT_TRUE(contains_hypothesis({text, pair}, pair));
    EXPECT_FALSE(contains_hypothesis({text, pair}, other));  // trust counts
    other = pair;
    other.album = "Album";
    EXPECT_FALSE(contains_hypothesis({pair}, other));  // an absent album equals only an absent one
}

TrackInput track(Opt title, Opt artist = {}, Opt file = {}, std::optional<int64_t> ms = {}) {
    return input_track(std::move(title), std::move(artist), std::move(file), ms);
}

AlbumInput album(Opt name, std::vector<TrackInput> tracks) {
    AlbumInput a;
    a.album = std::move(name);
    a.tracks = std::move(tracks);
    return a;
}

TEST(AlbumQueryAnalysis, ModeCountAndReadings) {
    std::vector<TrackInput> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(track("Song " + std::to_string(i + 1), "Artist", {}, 200000 + i));
    AlbumQuery q = build_query(album("Greatest Hits", twelve), {});
    EXPECT_FALSE(q.single);
    EXPECT_EQ(q.track_count, 12u);
    EXPECT_EQ(q.album_match_key, "greatest hits");
    EXPECT_EQ(lines(q.hypotheses), (Lines{"tags Artist / Song 1 1"}));  // the first track only
    ASSERT_EQ(q.durations.size(), 12u);
    EXPECT_EQ(q.durations[11], 200011);
    EXPECT_TRUE(q.featured.empty());

    struct {
        Opt name;
        size_t tracks;
        bool single;
    } modes[] = {{"   ", 10, true}, {"X", 1, true}, {{}, 5, true}, {"X", 2, false}};
    for (auto& m : modes) {
        std::vector<TrackInput> t(m.tracks, track("Song"));
        EXPECT_EQ(build_query(album(m.name, t), {}).single, m.single) << m.name.value_or("(none)") << " " << m.tracks;
    }

    AlbumInput empty = album("Album", {});
    AlbumQuery none = build_query(empty, {});
    EXPECT_TRUE(none.hypotheses.empty() && none.durations.empty() && none.featured.empty());
    EXPECT_EQ(none.track_count, std::nullopt);
    empty.track_count = 9;
    EXPECT_EQ(build_query(empty, {}).track_count, 9u);

    // Extra readings: an exact repeat goes, one that differs only in trust stays.
    AlbumInput one = album({}, {track("Song", "Artist")});
    Hypothesis same = pair_hypothesis("Artist", "Song", "tags", 1.0);
    Hypothesis less = pair_hypothesis("Artist", "Song", "tags", 0.9);
    EXPECT_EQ(lines(build_query(one, {same, less, less}).hypotheses),
              (Lines{"tags Artist / Song 1", "tags Artist / Song 0.9"}));

    // Artist keys: the album artist, then the track artists, without repeats or channel names.
    AlbumInput va = album("Hits", {track("A"), track("B")});
    va.album_artist = "Various Artists";
    va.artists = {"Someone", "VEVO", "someone"};
    EXPECT_EQ(build_query(va, {}).artist_keys, (std::vector<std::string>{"various artists", "someone"}));
}

TEST(AlbumQueryAnalysis, Traits) {
    struct {
        const char* what;
        AlbumInput in;
        bool classical, karaoke, live;
    } cases[] = {
        {"symphony in the third track", album("Works", {track("a"), track("b"), track("Symphony No. 9"), track("d")}),
         true, false, false},
        {"symphony in the fourth track", album("Works", {track("a"), track("b"), track("c"), track("Symphony No. 9")}),
         false, false, false},
        {"opus number", album("Works", {track("Nocturnal Op. 27"), track("b")}), true, false, false},
        {"op inside a word", album("Pop Hits", {track("a"), track("b")}), false, false, false},
        {"long single", album({}, {track("Song", {}, {}, 750000)}), true, false, false},
        {"single of twelve minutes", album({}, {track("Song", {}, {}, 720000)}), false, false, false},
        {"album of long tracks", album("Long", {track("a", {}, {}, 900000), track("b", {}, {}, 900000)}), false, false,
         false},
        {"karaoke word", album("Karaoke Party", {track("a"), track("b")}), false, true, false},
        {"karaoke inside a word", album("partykaraoke", {track("a"), track("b")}), false, true, false},
        {"karaoke with an accent", album("Karaok\u00E9", {track("a"), track("b")}), false, true, false},
        {"live", album("Live at Wembley", {track("a"), track("b")}), false, false, true},
        {"alive", album("Alive", {track("a"), track("b")}), false, false, false},
        {"live in a file name", album({}, {track({}, {}, "Song (en vivo).mp3")}), false, false, true},
    };
    for (auto& c : cases) {
        AlbumQuery q = build_query(c.in, {});
        EXPECT_EQ(q.classical, c.classical) << c.what;
        EXPECT_EQ(q.karaoke, c.karaoke) << c.what;
        EXPECT_EQ(q.live, c.live) << c.what;
    }
}

TEST(AlbumQueryAnalysis, FeaturedArtistsOfASingle) {
    struct {
        TrackInput t;
        std::vector<std::string> want;
    } cases[] = {
        {track("Song (feat. Other Artist)"), {"other artist"}},
        {track("Song ft. DJ"), {}},  // a key of two characters
        {track("Song with Someone [Remix]"), {"someone"}},
        {track("Walk with the Wind"), {quorvel::text::match_key("the Wind")}},
        // Named in the title and in the file name: listed once; the file adds its own.
        {track("Song (feat. Other Artist)", {}, "Song feat. Other Artist.mp3"), {"other artist"}},
        {track({}, {}, "Me - Song featuring Guest One - Remix.flac"), {"guest one"}},
    };
    for (auto& c : cases) EXPECT_EQ(build_query(album({}, {c.t}), {}).featured, c.want) << c.t.title.value_or("-");
    // An album never lists featured artists.
    EXPECT_TRUE(build_query(album("Album", {track("Song (feat. Other Artist)"), track("b")}), {}).featured.empty());
}

TEST(AlbumQueryAnalysis, WholeWords) {
    struct {
        const char* text;
        const char* word;
        bool want;
    } cases[] = {
        {"en vivo en madrid", "en vivo", true},
        {"vivos", "vivo", false},
        {"Live", "live", false},
        {"a.b c", "a.b", true},
        {"axb c", "a.b", false},
        {"caf\u00E9 live", "live", true},
        {"liveé", "live", false},
    };
    for (auto& c : cases) EXPECT_EQ(contains_word(c.text, c.word), c.want) << c.text << " / " << c.word;
}

TEST(Hypotheses, IdentityKeepsTheFirstOfEachIdentity) {
    HypothesisIdentitySet seen;
    Hypothesis a{"The Band", "Song (Remastered)", std::nullopt, "tags", std::nullopt, 1.0};
    Hypothesis b{"Band", "song", std::nullopt, "filename", std::nullopt, 0.8};
    Hypothesis c{std::nullopt, std::nullopt, "Band Song", "filename-free", std::nullopt, 0.6};
    EXPECT_TRUE(insert_hypothesis_identity(seen, a));
    EXPECT_FALSE(insert_hypothesis_identity(seen, b));
    EXPECT_TRUE(insert_hypothesis_identity(seen, c));
    EXPECT_FALSE(insert_hypothesis_identity(seen, c));
}

TEST(Hypotheses, KnownArtistFilterMatchesByKeyAndWords) {
    struct Artist {
        std::string name;
        int id;
    };
    const std::vector<std::string> words = {"pink", "floyd"};
    EXPECT_TRUE(keep_known_artist("pink floyd", words, Artist{"The Pink Floyd", 1}));
    EXPECT_TRUE(keep_known_artist("pink floyd", words, Artist{"Pink Floyd & Friends Floyd", 2}));  // four words
    EXPECT_FALSE(keep_known_artist("pink floyd", words, Artist{"Floyd Pink", 3}));                 // wrong last word
    EXPECT_FALSE(keep_known_artist("pink floyd", words, Artist{"Pink Fairies", 4}));
    EXPECT_FALSE(keep_known_artist("pink floyd", words, Artist{"A B Pink Floyd X Floyd", 5}));  // too many words
    EXPECT_FALSE(keep_known_artist("pink floyd", words, Artist{"", 6}));
    EXPECT_TRUE(name_matches("", {}, ""));
    EXPECT_FALSE(name_matches("x", {}, "y"));
    EXPECT_EQ(keep_known_artist("pink floyd", words, Artist{"Pink Floyd", 7})->id, 7);
}

}  // namespace

// The candidate collection steps over scored releases, covers, credits and rows, and the id
// checks that guard request paths.
#include <gtest/gtest.h>

#include <map>

#include "base/encoding.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/ids.hpp"

using namespace quorvel::meta;

namespace {

// The shapes matching gives the scored records; the steps read only these members.
struct Scored {
    // Tests read candidate.source and candidate.artist_credit through this member, so the steps
    // work on any record type that has members of these names.
    ReleaseCandidate candidate;
    std::map<std::string, float> factors;
    int32_t score = 0;
};
struct ScoredArt {
    ArtCandidate candidate;
    int32_t score = 0;
};
struct Downloaded {
    ArtCandidate candidate;
    std::string bytes;
};
struct Analysed {
    std::optional<int> info;
    ArtCandidate candidate;
};

// Leaves factors empty, so a test that depends on the title factor has to set it afterwards.
Scored scored(const char* source, int32_t score, std::string id = "") {
    Scored s;
    s.candidate.source = source;
    s.candidate.id = std::move(id);
    s.score = score;
    return s;
}

// The short url doubles as a label: tests read it back with source_label(location) to tell which
// cover came through.
ArtCandidate art(const char* source, ArtKind kind, const char* url) {
    return new_art_candidate(source, url, kind, std::nullopt, std::nullopt, url, 1.0f);
}

std::vector<int32_t> scores(const std::vector<const Scored*>& v) {
    std::vector<int32_t> out;
    for (const Scored* s : v) out.push_back(s->score);
    return out;
}

}  // namespace

TEST(CollectSteps, MusicBrainzNearTheBest) {
    // The best score is taken over every source, not just MusicBrainz: 74 is only 4 under 78 but
    // 16 under the iTunes 90, so it drops out, while 78 at 12 under stays. The iTunes record sets
    // the bar but is not returned.
    std::vector<Scored> a = {scored("itunes", 90), scored("musicbrainz", 78), scored("musicbrainz", 74)};
    EXPECT_EQ(scores(filter_mb_near_best(a, 60)), (std::vector<int32_t>{78}));
    // A second, lower bound applies here. 49 is only 11 under the best, closer than the 15 that
    // passes below, yet it is dropped; 52 stays although it is under the 60 passed in.
    std::vector<Scored> b = {scored("musicbrainz", 60), scored("musicbrainz", 52), scored("musicbrainz", 49)};
    EXPECT_EQ(scores(filter_mb_near_best(b, 60)), (std::vector<int32_t>{60, 52}));
    std::vector<Scored> c = {scored("musicbrainz", 65), scored("musicbrainz", 50)};  // both bounds inclusive
    EXPECT_EQ(scores(filter_mb_near_best(c, 60)), (std::vector<int32_t>{65, 50}));
    EXPECT_TRUE(filter_mb_near_best(std::vector<Scored>{}, 60).empty());
}

TEST(CollectSteps, CloseCreditsAndTheirIds) {
    const std::string mbid = "410c9baf-5469-44f6-9852-826524b80c61";
    Scored mb = scored("musicbrainz", 90);
    mb.factors["title"] = 0.9f;
    mb.candidate.artist_credit = {{"Lorena", " feat. ", mbid}, {"Kiro", "", "146c01d0-d3a2-44c3-acb5-9208bce75e14"}};
    mb.candidate.tracks.push_back(CandidateTrack{});
    // The capitals show which credit came from the track and which from the release, and that the
    // name comparison ignores case.
    mb.candidate.tracks[0].artist_credit = {{"LORENA", "", "not-an-id"}};
    // The copies carry the same credits, so each record that passes adds two lists, one from its
    // track and one from the release. With the title test on, only the first record passes: 0.84
    // is too low, Deezer is the wrong source, and a missing title factor counts as a failure.
    Scored low = mb;
    low.factors["title"] = 0.84f;
    Scored deezer = mb;
    deezer.candidate.source = "deezer";
    Scored untitled = mb;
    untitled.factors.clear();
    std::vector<Scored> ranked = {mb, low, deezer, untitled};

    EXPECT_EQ(keep_close_titles(ranked, false).size(), 2u);  // track credits, then the release's
    EXPECT_EQ(keep_close_titles(ranked, true).size(), 6u);   // title test waived; Deezer still out
    // Of the two lists that pass, Kiro is left out because the name differs. The track credit
    // stays despite its malformed id, since ids are checked separately by collect_mbids.
    std::vector<ArtistCredit> credits = collect_close_credits(ranked, "Lorena", false);
    ASSERT_EQ(credits.size(), 2u);
    EXPECT_EQ(credits[0].name, "LORENA");
    EXPECT_EQ(credits[1].name, "Lorena");

    std::vector<ArtistCredit> ids = {{"a", "", mbid},
                                     {"b", "", std::string(35, 'a')},
                                     {"c", "", std::string(37, 'a')},
                                     {"d", "", std::nullopt},
                                     {"e", "", std::string(36, 'a')},  // 36 bytes, no id form
                                     {"f", "", "410c9baf-5469-44f6-9852-826524b80c6/"}};
    EXPECT_EQ(collect_mbids(ids), (std::vector<std::string>{mbid}));
}

TEST(CollectSteps, CoversForDownloadAndAnalysis) {
    // The zero-scored cover stands ahead of "d" on purpose: if it were accepted it would take the
    // second place. Embedded and folder covers and the back cover are passed over without using up
    // the limit of 2, and "c" comes too late.
    std::vector<ScoredArt> ranked = {
        {art("embedded", ArtKind::Front, "e"), 90},       {art("coverartarchive", ArtKind::Back, "b"), 80},
        {art("itunes", ArtKind::Front, "i"), 70},         {art("deezer", ArtKind::Front, "z"), 0},
        {art("folder", ArtKind::Front, "f"), 60},         {art("deezer", ArtKind::Front, "d"), 50},
        {art("coverartarchive", ArtKind::Front, "c"), 40}};
    std::vector<ArtCandidate> origins = collect_art_origins(ranked, 2);
    ASSERT_EQ(origins.size(), 2u);
    EXPECT_EQ(source_label(origins[0].location), "i");
    EXPECT_EQ(source_label(origins[1].location), "d");

    std::vector<Downloaded> downloaded = {{art("itunes", ArtKind::Back, "back"), "x"},
                                          {art("itunes", ArtKind::Front, "one"), "good"},
                                          {art("deezer", ArtKind::Front, "two"), "bad"},
                                          {art("coverartarchive", ArtKind::Front, "three"), "good"}};
    // The map is keyed by the cover's location label. The old value 1 must be replaced by 42,
    // which shows that an existing entry does not spare the analysis.
    std::map<std::string, int> analyses = {{"one", 1}};
    int calls = 0;
    std::vector<Analysed> out = collect_cover_images<Analysed>(downloaded, 2, analyses, [&](const std::string& bytes) {
        ++calls;
        return bytes == "good" ? std::optional<int>(42) : std::nullopt;
    });
    ASSERT_EQ(out.size(), 2u);  // the limit counts front covers only
    EXPECT_EQ(out[0].info, 42);
    EXPECT_EQ(source_label(out[0].candidate.location), "one");
    // A failed analysis still returns the cover, with empty info, and it uses up a place in the
    // limit, so "three" is never analysed. No entry for "two" is written to the map.
    EXPECT_EQ(out[1].info, std::nullopt);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(analyses, (std::map<std::string, int>{{"one", 42}}));

    std::vector<ArtCandidate> plain = {art("itunes", ArtKind::Front, "a"), art("deezer", ArtKind::Back, "b")};
    std::vector<Analysed> wrapped = to_scored_art<Analysed>(plain);
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_EQ(wrapped[1].candidate, plain[1]);
    EXPECT_FALSE(wrapped[0].info);
}

TEST(CollectSteps, HypothesesTitleKeysAndRows) {
    // Only the first hypothesis has both an artist and a title. Spaces alone count as blank, and
    // so does a no-break space.
    std::vector<Hypothesis> h(4);
    h[0].artist = "A";
    h[0].title = "T";
    h[1].artist = "A";
    h[1].title = "   ";
    h[2].title = "T";
    h[3].artist = "\u00a0";
    h[3].title = "T";
    std::vector<Hypothesis> kept = collect_candidates(h);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].artist, "A");

    struct Album {
        std::string title;
    };
    // A blank title gives an empty key instead of being skipped, so keys and albums keep matching
    // by index.
    std::vector<Album> albums = {{"The Lost Tape"}, {"  "}};
    EXPECT_EQ(album_title_keys(albums),
              (std::vector<std::string>{quorvel::text::album_title_key(std::string_view("The Lost Tape")), ""}));

    int n = 0;
    // The callback hands out one row per call, and the first nullopt ends the collection: 0, 1, 2,
    // then stop.
    std::vector<int> rows =
        collect_engine_rows([&]() -> std::optional<int> { return n < 3 ? std::optional<int>(n++) : std::nullopt; });
    EXPECT_EQ(rows, (std::vector<int>{0, 1, 2}));
}

TEST(RequestIds, OnlyTheServiceFormReachesAPath) {
    EXPECT_TRUE(is_mbid("59211ea4-ffd2-4ad9-9a4e-941d3148024a"));
    EXPECT_TRUE(is_mbid("59211EA4-FFD2-4AD9-9A4E-941D3148024A"));
    // Besides wrong lengths (35 and 37 characters), this covers a 36-character string with its
    // hyphens in the wrong places, and a non-hex last character in an otherwise correct form.
    for (const char* bad : {"", "59211ea4-ffd2-4ad9-9a4e-941d3148024", "59211ea4-ffd2-4ad9-9a4e-941d3148024a0",
                            "59211ea4ffd2-4ad9-9a4e-941d3148024a-", "../../../etc/passwd-aaaa-aaaa-aaaaaaaa",
                            "59211ea4-ffd2-4ad9-9a4e-941d3148024g", "59211ea4-ffd2-4ad9-9a4e-941d3148024%"})
        EXPECT_FALSE(is_mbid(bad)) << bad;
    EXPECT_TRUE(is_deezer_id("302127"));
    // Digits alone are not enough: 21 of them are too many, and a digit outside ASCII is refused.
    for (const char* bad : {"", "30 2127", "-1", "302127/tracks", "123456789012345678901", "\u0661"})
        EXPECT_FALSE(is_deezer_id(bad)) << bad;
    // A space becomes %20 rather than a plus sign, and the o with umlaut is encoded as its two
    // UTF-8 bytes.
    EXPECT_EQ(quorvel::percent_encode("a b&c/\u00f6~_.-"), "a%20b%26c%2F%C3%B6~_.-");
}

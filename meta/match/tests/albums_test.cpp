// Whole albums and singles through matching: the readings of their tags and file names, the
// candidates the service readers make of real recorded answers, arbitration, the verdict and the
// explanation.
#include <gtest/gtest.h>

#include "meta/match/arbitrate.hpp"
#include "meta/match/explain.hpp"
#include "meta/match/second_round.hpp"
#include "meta/match/tests/builders.hpp"
#include "meta/match/track_match.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/sources/stores.hpp"
#include "meta/sources/tests/fixture.hpp"

using namespace quorvel::meta;
using namespace quorvel::meta::testing;
namespace json = quorvel::json;

namespace {

using Candidates = std::vector<ReleaseCandidate>;

void append(Candidates& to, const Candidates& from) { to.insert(to.end(), from.begin(), from.end()); }

// The Deezer album lookup of "Discovery", with its 14 tracks.
Candidates deezer_discovery() {
    json::Value a = answer("deezer_album_302127.json");
    auto tracks = collect_deezer_tracks(json_list(*json_object(a, "tracks"), "data"));
    return {*parse_deezer_album(a, json_object(a, "artist"), tracks, 1.0f)};
}

// The releases a reader makes of each element of a list in a recorded answer.
template <class Reader>
Candidates read_list(const char* file, const char* list, Reader reader) {
    // The reader gets the element's index as well. An element it makes nothing of is left out, so
    // the result can be shorter than the list and positions need not line up.
    Candidates out;
    json::Value a = answer(file);
    auto items = json_list(a, list);
    for (size_t i = 0; i < items.size(); ++i)
        if (auto r = reader(i, items[i])) out.push_back(*r);
    return out;
}

Candidates deezer_album_search() {
    return read_list("deezer_album_search_daft_punk.json", "data", deezer_album_result_release);
}

Candidates deezer_track_search() {
    return read_list("deezer_track_search_eminem.json", "data", deezer_track_result_release);
}

// entity is captured by reference, which holds because read_list has finished with the reader
// before it returns.
Candidates itunes(const char* file, const char* entity) {
    return read_list(file, "results",
                     [&](size_t i, const json::Value& v) { return itunes_result_release(entity, i, v); });
}

Candidates mb_release_search() {
    return read_list("mb_release_search_drivers_license.json", "releases",
                     [](size_t, const json::Value& v) { return parse_mb_release(v, false); });
}

Candidates mb_release_lookup() { return {*parse_mb_release(answer("mb_release_59211ea4.json"), true)}; }

Candidates mb_recording_lookup() { return parse_mb_recordings(answer("mb_recording_b9ad642e.json")); }

// Every recorded release that is not the one named.
Candidates all_but(const std::string& id) {
    // Releases are told apart by id alone: leaving out "album:302127" also removes the Deezer
    // search hit of that album, not just a lookup of it.
    Candidates all;
    for (const Candidates& part :
         {deezer_album_search(), deezer_track_search(), itunes("itunes_album_search_adele.json", "album"),
          itunes("itunes_song_search_weezer.json", "song"), mb_release_search(), mb_release_lookup(),
          mb_recording_lookup()})
        for (const ReleaseCandidate& c : part)
            if (c.id != id) all.push_back(c);
    return all;
}

// An album as the library gathers it: tags as a ripper wrote them, numbered file names and file
// lengths a little off the services' own.
AlbumInput album_input(std::string album, std::string artist,
                       const std::vector<std::pair<std::string, int64_t>>& tracks, std::optional<int32_t> year) {
    // album is moved from here, so the path below is built from in.album.
    AlbumInput in;
    in.album = std::move(album);
    in.album_artist = artist;
    in.artists = {artist};
    in.year = year;
    in.track_count = static_cast<uint32_t>(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        // Numbers are padded to two digits: index 0 gives "01", index 8 "09" and index 9 "10".
        std::string no = (i < 9 ? "0" : "") + std::to_string(i + 1);
        TrackInput t = input_track(tracks[i].first, artist, no + " - " + tracks[i].first + ".flac", tracks[i].second);
        t.path = "/music/" + *in.album + "/" + *t.file_name;
        in.tracks.push_back(std::move(t));
    }
    return in;
}

AlbumInput discovery() {
    return album_input("Discovery", "Daft Punk",
                       {{"One More Time", 320357},
                        {"Aerodynamic", 212600},
                        {"Digital Love", 301373},
                        {"Harder, Better, Faster, Stronger", 224693},
                        {"Crescendolls", 211480},
                        {"Nightvision", 104293},
                        {"Superheroes", 237773},
                        {"High Life", 201947},
                        {"Something About Us", 232133},
                        {"Voyager", 227280},
                        {"Veridis Quo", 345293},
                        {"Short Circuit", 206467},
                        {"Face to Face", 240000},
                        {"Too Long", 600360}},
                       2001);
}

struct Outcome {
    std::vector<ScoredCandidate> ranked;
    ArbiterDecision verdict;
    std::string explanation;
};

// Runs the steps in the order they depend on each other: the query from the input, the ranking
// from the query, the verdict and explanation from the ranking. Default weights are used, with no
// learnt readings and no fingerprints. The explanation stays empty when nothing was ranked.
Outcome identify(const AlbumInput& in, const Candidates& candidates) {
    AlbumQuery q = build_query(in, {});
    Outcome o;
    o.ranked = arbitrate(ScoreWeights{}, q, candidates, {});
    o.verdict = arbiter_decision(ScoreWeights{}, o.ranked);
    if (!o.ranked.empty()) o.explanation = explain_decision(o.ranked.front());
    return o;
}

// The first candidate in right must win and reach the given verdict. For an automatic verdict the
// runner-up must also stay below 60, the score where a proposal begins; for a proposal it only has
// to score less than the winner.
TEST(WholeAlbums, RightReleaseOnTop) {
    struct {
        const char* what;
        AlbumInput in;
        Candidates right;
        ArbiterDecision verdict;
    } cases[] = {
        {"Discovery, 14 tracks against its Deezer lookup", discovery(), deezer_discovery(), ArtDecision::AutoApplied},
        {"a two-track album with superscript digits and two credits",
         album_input("\u00E6\u00B3o & h\u00B3\u00E6", "Autechre & The Hafler Trio",
                     {{"\u00E6\u00B3o", 974000}, {"h\u00B3\u00E6", 922913}}, 2003),
         mb_release_lookup(), ArtDecision::AutoApplied},
        // The store lists no tracks: the count is off by one and no length can agree.
        {"21 against its iTunes album",
         album_input("21", "Adele",
                     {{"Rolling in the Deep", 228293},
                      {"Rumour Has It", 223266},
                      {"Turning Tables", 250240},
                      {"Don't You Remember", 243160},
                      {"Set Fire to the Rain", 241840},
                      {"He Won't Go", 277960},
                      {"Take It All", 228360},
                      {"I'll Be Waiting", 241493},
                      {"One and Only", 348200},
                      {"Lovesong", 316493},
                      {"Someone Like You", 285240}},
                     2011),
         itunes("itunes_album_search_adele.json", "album"), ArtDecision::Proposed},
    };
    for (auto& c : cases) {
        // The right release is first taken out of the pool by id, so that a search hit with the
        // same id cannot stand beside it and compete for the top place.
        Candidates all = all_but(c.right.at(0).id);
        // Put in the middle, so that neither coming first nor coming last in the input can explain
        // a win.
        all.insert(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), c.right.begin(), c.right.end());
        Outcome o = identify(c.in, all);
        // Arbitration ranks every candidate, however poor, and drops none.
        ASSERT_EQ(o.ranked.size(), all.size()) << c.what;
        EXPECT_EQ(o.ranked[0].candidate, c.right[0]) << c.what << "\n" << o.explanation;
        EXPECT_EQ(o.verdict, c.verdict) << c.what << "\n" << o.explanation;
        // Nothing else comes near.
        EXPECT_LT(o.ranked[1].score, ArtDecision::Proposed == c.verdict ? o.ranked[0].score : 60) << c.what;
    }
}

TEST(WholeAlbums, DiscoveryDecisionAndItsExplanation) {
    Candidates all = deezer_album_search();  // "Discovery" again, without tracks, and other albums
    // Album mode keeps the input order on equal scores, so the lookup goes last: it can lead only
    // by scoring more than the search hit.
    append(all, deezer_discovery());
    Outcome o = identify(discovery(), all);
    // The lookup with its tracks wins over the search hit of the same album, which lists none.
    ASSERT_EQ(o.ranked[0].candidate.tracks.size(), 14u);
    // Both carry the same id, so the number of tracks is what tells them apart above.
    EXPECT_EQ(o.ranked[1].candidate.id, "album:302127");
    EXPECT_LT(o.ranked[1].score, o.ranked[0].score);
    // The text before the first colon is the score. It is compared with the ranking rather than
    // with a fixed number, so only the percentages below are pinned.
    EXPECT_EQ(o.explanation.substr(0, o.explanation.find(':')), std::to_string(o.ranked[0].score));
    EXPECT_NE(o.explanation.find(": Discovery \u2014 Daft Punk (deezer): album 100 %, artist 100 %, durations 100 %, "
                                 "edition Album 100 %"),
              std::string::npos)
        << o.explanation;
}

// Leaves the album, the year and the track count unset, as for a lone file; tags and file name
// both give the artist and title.
AlbumInput single_input(std::string title, std::string artist, int64_t ms) {
    AlbumInput in;
    TrackInput t = input_track(title, artist, artist + " - " + title + ".mp3", ms);
    t.path = "/music/singles/" + *t.file_name;
    in.tracks = {t};
    in.artists = {artist};
    return in;
}

// right_title is the title of the release, not of the song: "Without Me" has to lead to "The
// Eminem Show".
TEST(WholeAlbums, SinglesInTrackMode) {
    struct {
        const char* what;
        AlbumInput in;
        std::string right_title, right_artist;
    } cases[] = {
        {"a song many artists covered", single_input("drivers license", "Olivia Rodrigo", 242013), "drivers license",
         "Olivia Rodrigo"},
        {"a song of a store's track search", single_input("Without Me", "Eminem", 290320), "The Eminem Show", "Eminem"},
        {"a song of an iTunes song search", single_input("Buddy Holly", "Weezer", 159600), "Weezer", "Weezer"},
    };
    for (auto& c : cases) {
        Outcome o = identify(c.in, all_but(""));
        ASSERT_FALSE(o.ranked.empty());
        const ReleaseCandidate& top = o.ranked[0].candidate;
        EXPECT_EQ(top.title, c.right_title) << c.what << "\n" << o.explanation;
        EXPECT_EQ(join_credit_names(top.artist_credit), c.right_artist) << c.what << "\n" << o.explanation;
        EXPECT_NE(o.verdict, ArtDecision::NotFound) << c.what << "\n" << o.explanation;
        for (size_t i = 1; i < o.ranked.size(); ++i) {
            // Other releases by the right artist may score high, since they can hold the same
            // song; anyone else's must stay below a proposal's 60.
            if (join_credit_names(o.ranked[i].candidate.artist_credit) != c.right_artist) {
                EXPECT_LT(o.ranked[i].score, 60) << c.what << ": " << explain_decision(o.ranked[i]);
            }
        }
    }
}

// One pass over many candidates reuses what it worked out for titles and credits met before;
// each candidate must still get exactly what it gets matched alone, and every key the same as
// outside a decision.
TEST(WholeAlbums, EachCandidateMatchesAsItDoesAlone) {
    const Candidates all = all_but("");
    for (const AlbumInput& in :
         {single_input("Without Me", "Eminem", 290320), single_input("drivers license", "Olivia Rodrigo", 242013)}) {
        AlbumQuery q = build_query(in, {});
        // Both queries are given 290320 ms, the length of "Without Me". That does no harm to
        // "drivers license", because the run over one candidate gets the same number.
        const std::vector<TrackMatch> together = match_candidate_tracks(q, all, 290320);
        ASSERT_EQ(together.size(), all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            // This list has to stay alive while alone is in use: alone.track points into its
            // tracks, and the position taken below is counted from there.
            const Candidates one = {all[i]};
            const TrackMatch alone = match_candidate_tracks(q, one, 290320).at(0);
            const TrackMatch& t = together[i];
            ASSERT_EQ(alone.hypothesis_match.has_value(), t.hypothesis_match.has_value()) << all[i].id;
            if (t.hypothesis_match) {
                EXPECT_EQ(alone.hypothesis_match->hypothesis, t.hypothesis_match->hypothesis) << all[i].id;
                EXPECT_EQ(alone.hypothesis_match->title, t.hypothesis_match->title) << all[i].id;
                EXPECT_EQ(alone.hypothesis_match->artist, t.hypothesis_match->artist) << all[i].id;
            }
            // The pointers lead into different lists, so they are compared as positions: the
            // distance from the first track, or -1 where none was matched.
            EXPECT_EQ(alone.track ? alone.track - one[0].tracks.data() : -1,
                      t.track ? t.track - all[i].tracks.data() : -1)
                << all[i].id;
            EXPECT_EQ(alone.duration_factor, t.duration_factor) << all[i].id;
        }
        // Scores within a decision (keys remembered) and every candidate scored alone agree.
        const std::vector<ScoredCandidate> ranked = arbitrate(ScoreWeights{}, q, all, {});
        // Ranking changes the order, so each candidate is scored again from its own entry instead
        // of by index. Only title and artist are compared: agreement and original also depend on
        // the other candidates and may differ when one stands alone.
        for (const ScoredCandidate& r : ranked) {
            const std::vector<ScoredCandidate> solo = arbitrate(ScoreWeights{}, q, {r.candidate}, {});
            ASSERT_EQ(solo.size(), 1u);
            EXPECT_EQ(solo[0].factors.at("title"), r.factors.at("title")) << r.candidate.id;
            EXPECT_EQ(solo[0].factors.at("artist"), r.factors.at("artist")) << r.candidate.id;
        }
    }
}

// Taking the right release away must end in NotFound although the ranking still has entries: the
// best of them has to stay below 60. In the first case other albums by the same artist remain, and
// a matching artist must not be enough.
TEST(WholeAlbums, WrongCandidatesGiveNoConfidentDecision) {
    struct {
        const char* what;
        AlbumInput in;
        Candidates candidates;
    } cases[] = {
        {"Discovery without its release: other albums of the same artist among the rest", discovery(),
         all_but("album:302127")},
        {"21 without its release",
         album_input("21", "Adele", {{"Rolling in the Deep", 228293}, {"Lovesong", 316493}}, 2011),
         all_but("collection:420075073")},
        {"a song nobody offered", single_input("Paranoid Android", "Radiohead", 383000), all_but("")},
    };
    for (auto& c : cases) {
        Outcome o = identify(c.in, c.candidates);
        ASSERT_FALSE(o.ranked.empty()) << c.what;
        EXPECT_EQ(o.verdict, ArtDecision::NotFound) << c.what << "\n" << o.explanation;
    }
}

TEST(WholeAlbums, SecondRoundFromAFileNameOnly) {
    // A file that only its name describes: the first round's candidates teach the artist and title.
    AlbumInput in;
    // Title and artist tags are absent, so the artist, the song and the stray word "official" all
    // come from the name.
    TrackInput t = input_track(std::nullopt, std::nullopt, "eminem_without_me_official.mp3", 290320);
    in.tracks = {t};
    AlbumQuery q = build_query(in, {});
    // The first reading comes from the earliest candidate that fits, so the source expected below
    // depends on the order in which all_but lists its parts.
    std::vector<Hypothesis> learnt = derive_hypotheses(q, all_but(""));
    ASSERT_FALSE(learnt.empty());
    EXPECT_EQ(learnt[0].kind, "derived:deezer");
    EXPECT_EQ(learnt[0].artist, "Eminem");
    EXPECT_EQ(learnt[0].title, "Without Me");

    // The same input with the learnt readings added; the candidates stay as they were, so the
    // query is all that changes.
    AlbumQuery second = build_query(in, learnt);
    Outcome o;
    o.ranked = arbitrate(ScoreWeights{}, second, all_but(""), {});
    ASSERT_FALSE(o.ranked.empty());
    EXPECT_EQ(o.ranked[0].candidate.title, "The Eminem Show") << explain_decision(o.ranked[0]);
}

}  // namespace

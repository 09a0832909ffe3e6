/*
 * Checks how candidates are scored against a query, from rounding and the factor sheet up to whole
 * track and album scores, release kind and the pairing of tracks with readings. The scoring tests
 * build a query and candidates, run track_score or album_score, and read single factors back by
 * name, so a failure points at one rule and not just at a changed total. The track scoring tests
 * fill TrackMatch by hand and thus do not depend on the matching tests at the end. Matches hold
 * pointers into the candidates, so the candidates have to outlive them and stay in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meta/match/hypotheses.hpp"
#include "meta/match/kind.hpp"
#include "meta/match/scored.hpp"
#include "meta/match/scoring.hpp"
#include "meta/match/tests/builders.hpp"
#include "meta/match/track_match.hpp"

using namespace quorvel::meta;
using namespace quorvel::meta::testing;

namespace {

// ---------------------------------------------------------------------------------------------
// The scheme shared by both modes

TEST(ScoreScheme, RoundingCapsAndSaturation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The cap is applied before rounding and the result is held within 0 to 100. A NaN on one side
    // is ignored in favour of the other, so a NaN score with cap 55 gives 55 and 70 with a NaN cap
    // stays 70; with both NaN the score is 0. Halves go up: 49.5 under a cap of 55 gives 50.
    struct {
        double raw, cap;
        int32_t want;
    } cases[] = {
        {84.5, 100, 85},  {84.49999, 100, 84}, {90, 50, 50},   {nan, 55, 55},   {70, nan, 70},  {nan, nan, 0},
        {1e12, nan, 100}, {-3, 100, 0},        {-0.5, 100, 0}, {inf, 100, 100}, {-inf, nan, 0}, {49.5, 55, 50},
    };
    for (auto& c : cases) EXPECT_EQ(final_score(c.raw, c.cap), c.want) << c.raw << " cap " << c.cap;
    // Halves round away from zero on both sides. Values beyond 32 bits stop at the nearest limit,
    // since converting them directly would be undefined behaviour in C++.
    EXPECT_EQ(round_saturating(2.5), 3);
    EXPECT_EQ(round_saturating(-2.5), -3);
    EXPECT_EQ(round_saturating(1e300), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(round_saturating(-1e300), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(round_saturating(nan), 0);

    // Factors are kept as 32-bit floats in the byte order of their names; the score is made
    // from the double values.
    FactorSheet f;
    f.weighted("artist", 0.1, 1.0);
    f.weighted("albumTag", 0.2, 1.0);
    f.weighted("agreement", 0.3, 1.0);
    f.info("agreement", 0.7);  // a name stored again replaces the value
    // The info call changed the stored agreement to 0.7 but not the sum: raw is still 100 × 0.6 /
    // 3 = 20, because info adds neither value nor weight.
    EXPECT_DOUBLE_EQ(f.raw(), 100.0 * (0.1 + 0.2 + 0.3) / 3.0);
    Factors factors = f.take();
    std::vector<std::string> names;
    for (auto& [name, value] : factors) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"agreement", "albumTag", "artist"}));
    EXPECT_EQ(factors["agreement"], 0.7f);
    // With nothing weighted the total weight is zero, and raw has to give 0 and not the NaN of 0 /
    // 0.
    EXPECT_EQ(FactorSheet().raw(), 0.0);
}

TEST(ScoreScheme, ReleaseKeyAndInsertionSort) {
    ReleaseCandidate c = release("itunes", "Night Songs", {"Lorena", "Kiro"});
    // release() has no parameter for the join phrase, so it is set afterwards. The key drops the
    // "&" and lowercases the names, leaving a single space between them.
    c.artist_credit[0].join_phrase = " & ";
    EXPECT_EQ(release_key(c), "night songs|lorena kiro");
    EXPECT_EQ(release_key(ReleaseCandidate{}), "|");

    std::vector<ScoredCandidate> list;
    for (int32_t s : {50, 70, 50, 90, 70}) {
        ScoredCandidate sc;
        sc.score = s;
        // The id is the position before sorting, so the order string shows where equal scores
        // went: 90 is item 3, the two 70s are items 1 and 4, the two 50s are items 0 and 2.
        sc.candidate.id = std::to_string(list.size());
        list.push_back(sc);
    }
    sort_scored_desc(list, 1);
    std::string order;
    for (auto& s : list) order += s.candidate.id;
    EXPECT_EQ(order, "31402");  // equal scores keep their order
    std::vector<ScoredCandidate> none;
    sort_scored_desc(none, 1);
}

// ---------------------------------------------------------------------------------------------
// Track scoring

struct TrackCase {
    const char* what;
    std::optional<double> title = 1.0, artist = 1.0;  // absent: no hypothesis match
    // Handed to the scorer as it stands and not worked out from the two lengths below, so a row
    // has to keep them in step: 20 s apart goes with 0.3, 40 s apart with 0.0.
    std::optional<double> duration_factor = {};
    std::optional<int64_t> query_ms = {}, track_ms = {};
    double kind = 1.0;
    double level = 0.0;
    int32_t score = 0;
    std::optional<float> durations = {};
    // Absent means that no cap may be stored at all, which the comparison of optionals checks too.
    std::optional<float> cap = {};
};

// Scores one prepared match without running the matcher. The query has no album tag and the
// evidence no fingerprints, years or strong sources, so those parts stay absent or neutral and a
// row's score moves only with the fields it sets. A row that sets title must set artist too,
// because artist is dereferenced whenever title is present.
ScoredCandidate score_track(const TrackCase& c) {
    AlbumQuery q;
    q.single = true;
    q.hypotheses = {pair_hypothesis("Artist", "Song", "tags", 1.0)};
    ReleaseCandidate r = release("musicbrainz", "Song", {"Artist"}, "Single");
    r.tracks = {track_of("Song", c.track_ms)};
    TrackMatch m;
    m.candidate = &r;
    // Taken after r.tracks is filled, since a later assignment to the vector could leave this
    // pointer dangling.
    m.track = &r.tracks[0];
    if (c.title) m.hypothesis_match = HypothesisMatch{0, *c.title, *c.artist, 1.0, false};
    m.duration_factor = c.duration_factor;
    TrackEvidence ev;
    ev.query_duration = c.query_ms;
    ev.agreement_level = c.level;
    auto out = track_score({m}, {c.kind}, ScoreWeights{}, q, ev);
    return out.at(0);
}

TEST(TrackScore, FactorsAndCaps) {
    // The weights add up to 100 here, so changes can be followed by hand. Durations weigh 10: a
    // shorter file at 0.3 loses 2 points from 76 and gives 74, while a longer file is lifted to
    // the neutral 0.5 and keeps 76. At 40 s apart a shorter file is capped at 75 whatever the
    // agreement level, but a longer one only when the level is 0. Kind weighs 14, so 0.2 gives
    // 64.8, rounded to 65 and below its cap of 70.
    const TrackCase cases[] = {
        // 100 × (28 + 24 + 5 + 14 + 5 + 0) / (28 + 24 + 10 + 14 + 10 + 14)
        {.what = "defaults", .score = 76, .durations = 0.5f},
        {.what = "no hypothesis match", .title = {}, .artist = {}, .score = 24, .durations = 0.5f, .cap = 50.0f},
        {.what = "file 20 s longer",
         .duration_factor = 0.3,
         .query_ms = 220000,
         .track_ms = 200000,
         .score = 76,
         .durations = 0.5f},
        {.what = "file 20 s shorter",
         .duration_factor = 0.3,
         .query_ms = 180000,
         .track_ms = 200000,
         .score = 74,
         .durations = 0.3f},
        {.what = "40 s shorter, no agreement",
         .duration_factor = 0.0,
         .query_ms = 160000,
         .track_ms = 200000,
         .score = 71,
         .durations = 0.0f,
         .cap = 75.0f},
        {.what = "40 s shorter, agreement",
         .duration_factor = 0.0,
         .query_ms = 160000,
         .track_ms = 200000,
         .level = 1.0,
         .score = 71,
         .durations = 0.0f,
         .cap = 75.0f},
        {.what = "40 s longer, no agreement",
         .duration_factor = 0.0,
         .query_ms = 240000,
         .track_ms = 200000,
         .score = 75,
         .durations = 0.5f,
         .cap = 75.0f},
        {.what = "40 s longer, agreement",
         .duration_factor = 0.0,
         .query_ms = 240000,
         .track_ms = 200000,
         .level = 1.0,
         .score = 76,
         .durations = 0.5f},
        {.what = "title and artist low", .title = 0.79, .artist = 0.74, .score = 50, .durations = 0.5f, .cap = 50.0f},
        {.what = "artist low", .title = 1.0, .artist = 0.7, .score = 55, .durations = 0.5f, .cap = 55.0f},
        {.what = "wrong kind", .kind = 0.2, .score = 65, .durations = 0.5f, .cap = 70.0f},
    };
    for (const TrackCase& c : cases) {
        ScoredCandidate s = score_track(c);
        EXPECT_EQ(s.score, c.score) << c.what;
        EXPECT_EQ(factor(s, "durations"), c.durations) << c.what;
        EXPECT_EQ(factor(s, "cap"), c.cap) << c.what;
        EXPECT_EQ(factor(s, "hypothesisTrust"), c.title ? 1.0f : 0.0f) << c.what;
    }
}

TEST(TrackScore, OriginalYearAgreementFingerprintAndFeatured) {
    AlbumQuery q;
    q.single = true;
    q.hypotheses = {pair_hypothesis("Artist", "Night Songs", "tags", 1.0)};
    // The readings are fixed at a perfect title and artist and the kind at 1.0, so differences
    // between calls come from the release, the evidence and the query passed in. A release without
    // tracks is scored with a null track.
    auto scored = [&](const ReleaseCandidate& r, const TrackEvidence& ev, const AlbumQuery& query) {
        TrackMatch m;
        m.candidate = &r;
        m.track = r.tracks.empty() ? nullptr : &r.tracks[0];
        m.hypothesis_match = HypothesisMatch{0, 1.0, 1.0, 1.0, false};
        return track_score({m}, {1.0}, ScoreWeights{}, query, ev).at(0);
    };

    // Later years than the earliest trusted one lose 0.125 a year; earlier ones are not penalised.
    ReleaseCandidate r1999 = release("deezer", "Night Songs", {"Artist"}, "Album", "1999");
    TrackEvidence ev;
    ev.earliest_trusted_year = 1995;
    // Four years late costs 4 × 0.125, which leaves 0.5. That equals the neutral value expected
    // below once the trusted year is reset, so the 2001 case between them is what tells the two
    // apart.
    EXPECT_EQ(factor(scored(r1999, ev, q), "original"), 0.5f);
    ev.earliest_trusted_year = 2001;
    EXPECT_EQ(factor(scored(r1999, ev, q), "original"), 1.0f);
    ev.earliest_trusted_year.reset();
    EXPECT_EQ(factor(scored(r1999, ev, q), "original"), 0.5f);

    // A store release takes the MusicBrainz year of its release key; MusicBrainz keeps its own.
    ReleaseCandidate it = release("itunes", "Night Songs", {"Artist"}, "Album", "2011-05-02");
    ReleaseCandidate mb = release("musicbrainz", "Night Songs", {"Artist"}, "Album", "2011");
    ev.earliest_trusted_year = 1984;
    // Both releases share this key, so the entry is within reach of either. The store release uses
    // 1985, one year after 1984, and gets 0.875; the MusicBrainz one stays at 2011, where 27 years
    // would go below zero and stop at 0.
    ev.mb_original_years[release_key(it)] = 1985;
    EXPECT_EQ(factor(scored(it, ev, q), "original"), 0.875f);
    EXPECT_EQ(factor(scored(mb, ev, q), "original"), 0.0f);
    // Without a date of its own, the earliest date of its release key.
    ReleaseCandidate undated = release("musicbrainz", "Night Songs", {"Artist"});
    // The key also has the 1985 entry from above, which would give 0.875. Getting 0.75, two years
    // after 1984, shows that the undated release took 1986 from this map.
    ev.earliest_release_years[release_key(undated)] = 1986;
    EXPECT_EQ(factor(scored(undated, ev, q), "original"), 0.75f);

    // Agreement of another source naming the same album.
    TrackEvidence agree;
    agree.agreement_level = 0.75;
    // For the MusicBrainz release, itunes is another strong source with the same album key, which
    // lifts the level of 0.75 to 1.0. For the itunes release the other source names something
    // else, so the level stays at 0.75. Starting from a level of 1.0 the factor does not go beyond
    // 1.
    agree.strong_sources = {"musicbrainz", "itunes"};
    agree.source_album_keys["itunes"] = {"night songs"};
    agree.source_album_keys["musicbrainz"] = {"something else"};
    ScoredCandidate a = scored(mb, agree, q);
    EXPECT_EQ(factor(a, "agreement"), 1.0f);
    EXPECT_EQ(factor(a, "agreeingSources"), 2.0f);
    EXPECT_EQ(factor(scored(it, agree, q), "agreement"), 0.75f);  // its own source does not count
    agree.agreement_level = 1.0;
    EXPECT_EQ(factor(scored(mb, agree, q), "agreement"), 1.0f);

    // The album tag names the release.
    AlbumQuery tagged = q;
    tagged.album_match_key = "night songs";
    EXPECT_EQ(factor(scored(mb, ev, tagged), "albumTag"), 1.0f);
    tagged.album_match_key = "day songs of another kind";
    EXPECT_EQ(factor(scored(mb, ev, tagged), "albumTag"), 0.0f);
    EXPECT_EQ(factor(scored(mb, ev, q), "albumTag"), std::nullopt);
    // With no album tag on the query, the album of a reading takes its place.
    AlbumQuery derived = q;
    derived.hypotheses[0].album = "night";  // the core title key: "songs" is soundtrack vocabulary
    EXPECT_EQ(factor(scored(mb, ev, derived), "albumTag"), 1.0f);

    // Fingerprint matches exist but the chosen track has no recording id: 0 with its weight.
    ReleaseCandidate with_track = mb;
    with_track.tracks = {track_of("Night Songs")};
    TrackEvidence fp;
    // A count above zero brings the fingerprint weight of 35 into the divisor, so a track that
    // cannot be looked up drops from 76 / 100 to 76 / 135. Once the track carries the recording
    // id, its own score of 0.9 becomes the factor.
    fp.fingerprint_matches = 1;
    fp.fingerprint_scores["some-recording"] = 0.9f;
    ScoredCandidate f = scored(with_track, fp, q);
    EXPECT_EQ(factor(f, "fingerprint"), 0.0f);
    EXPECT_EQ(f.score, 56);  // 100 × 76 / 135
    with_track.tracks[0].recording_id = "some-recording";
    EXPECT_EQ(factor(scored(with_track, fp, q), "fingerprint"), 0.9f);

    // A featured artist of the query that the candidate does not credit.
    AlbumQuery feat = single_query("Night Songs (feat. Other Artist)", "Artist");
    // The query was built only to obtain its featured list. Putting back the plain readings keeps
    // the other inputs the same as in the cases above.
    feat.hypotheses = q.hypotheses;
    ScoredCandidate missing = scored(with_track, ev, feat);
    EXPECT_EQ(factor(missing, "featured"), 0.0f);
    EXPECT_EQ(factor(missing, "cap"), 80.0f);
    ReleaseCandidate credited = with_track;
    // The guest is credited on the track alone and the release credit still names just Artist, so
    // a track credit is enough to satisfy the factor and lift the cap.
    credited.tracks[0].artist_credit = credits({"Artist", "Other Artist"});
    ScoredCandidate found = scored(credited, ev, feat);
    EXPECT_EQ(factor(found, "featured"), 1.0f);
    EXPECT_EQ(factor(found, "cap"), std::nullopt);
}

TEST(TrackScore, OriginalYearsOfMusicBrainzGroups) {
    // A group yields its first release year only if no member is a late reissue. A release one
    // year after the first is tolerated, but 2010 against 1999 discards the whole group, even
    // though its other member dates from 1999. A member without a first release date supplies no
    // year.
    struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> members;  // date, first release date
        std::optional<int32_t> want;
    } cases[] = {
        {"no late reissue", {{"2003-05-01", "2003"}, {"2004", "2003"}}, 2003},
        {"one year after", {{"1999", "1999"}, {"2000", "1999"}}, 1999},
        {"a late reissue", {{"1999", "1999"}, {"2010", "1999"}}, std::nullopt},
        {"no first release date", {{"1999", nullptr}}, std::nullopt},
    };
    for (auto& c : cases) {
        std::vector<ReleaseCandidate> rs;
        for (auto& [date, first] : c.members) {
            ReleaseCandidate r = release("musicbrainz", "Album", {"Artist"}, "Album", date);
            if (first) r.first_release_date = first;
            rs.push_back(r);
        }
        // Sized once, after rs is complete: the groups keep pointers into ms, and ms keeps
        // pointers into rs, so growing either vector later would invalidate them.
        std::vector<TrackMatch> ms(rs.size());
        std::map<std::string, std::vector<const TrackMatch*>> groups;
        for (size_t i = 0; i < rs.size(); ++i) {
            ms[i].candidate = &rs[i];
            groups["album|artist"].push_back(&ms[i]);
        }
        auto years = mb_original_years(groups);
        auto it = years.find("album|artist");
        EXPECT_EQ(it == years.end() ? std::nullopt : std::optional<int32_t>(it->second), c.want) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Album scoring

AlbumQuery album_query(int tracks, std::optional<int64_t> ms = 200000) {
    // Zero tracks leave the query without a track count, and a missing length leaves it without
    // known durations; the tests below use both to make a factor disappear.
    AlbumInput in;
    in.album = "Night Songs";
    in.album_artist = "Lorena";
    for (int i = 0; i < tracks; ++i) in.tracks.push_back(input_track("Song " + std::to_string(i), "Lorena", {}, ms));
    return build_query(in, {});
}

ScoredCandidate score_album(const ReleaseCandidate& c, const AlbumQuery& q, const AlbumEvidence& ev = {}) {
    return album_score({c}, ev, q, ScoreWeights{}).at(0);
}

TEST(AlbumScore, TrackCountsDurationsAndYears) {
    // The declared count wins over the number of listed tracks: 12 declared and 14 listed still
    // match a query of 12. The listed number serves when none is declared, and with neither the
    // factor is a neutral 0.5. One or two tracks of difference give 0.7, but at three, a release
    // with too few tracks (0.1) does worse than one with too many (0.4).
    struct {
        int query_tracks;
        std::optional<uint32_t> declared;
        size_t listed;
        std::optional<float> want;
    } counts[] = {
        {12, 12, 14, 1.0f}, {10, 13, 0, 0.4f},  {10, 7, 0, 0.1f},  {10, 12, 0, 0.7f},
        {10, 8, 0, 0.7f},   {10, {}, 11, 0.7f}, {10, {}, 0, 0.5f}, {0, 5, 0, std::nullopt},
    };
    for (auto& c : counts) {
        ReleaseCandidate r = release("musicbrainz", "Night Songs", {"Lorena"});
        r.track_count = c.declared;
        r.tracks.assign(c.listed, track_of("x"));
        EXPECT_EQ(factor(score_album(r, album_query(c.query_tracks)), "tracks"), c.want)
            << c.query_tracks << " vs " << c.declared.value_or(0) << "/" << c.listed;
    }

    // No query length known: no factor, and its weight is not counted.
    ReleaseCandidate plain = release("musicbrainz", "Night Songs", {"Lorena"});
    EXPECT_EQ(factor(score_album(plain, album_query(3, std::nullopt)), "durations"), std::nullopt);
    EXPECT_EQ(factor(score_album(plain, album_query(3)), "durations"), 0.5f);  // no tracks listed

    // The distance counts in both directions: one year gives 0.8, two or three give 0.5 and four
    // give 0.1. Only the leading year of a longer date matters. An undated release gets no factor,
    // and falling back to its first release date would wrongly give 1.0.
    struct {
        const char* date;
        std::optional<float> want;
    } years[] = {{"1999", 1.0f}, {"2000-01", 0.8f}, {"2001-03-01", 0.5f},
                 {"1996", 0.5f}, {"2003", 0.1f},    {nullptr, {}}};
    AlbumQuery q = album_query(3);
    q.year = 1999;
    for (auto& y : years) {
        ReleaseCandidate r = plain;
        if (y.date) r.date = y.date;
        r.first_release_date = "1999";  // not consulted
        EXPECT_EQ(factor(score_album(r, q), "year"), y.want) << (y.date ? y.date : "none");
    }
}

TEST(AlbumScore, DurationAlignment) {
    using L = std::vector<std::optional<int64_t>>;
    // Pairs within the tolerance of 2000 ms count fully, pairs within three times that count half,
    // and the sum is divided by the length of the first list. In the first row 200000 meets 200500
    // for 1, 180000 skips 10000 and meets 183000 for 0.5, and 240000 finds nothing: 1.5 / 3 = 0.5.
    // The last two rows pin the outer edge at 6000 ms.
    struct {
        L a, b;
        double want;
    } cases[] = {
        {{200000, 180000, 240000}, {200500, 10000, 183000, 300000}, 0.5},
        {{200000, 180000}, {200000, 180000}, 1.0},
        {{200000, 180000}, {180000, 200000}, 0.5},  // order kept: only one pair
        {{200000, std::nullopt}, {200000, 180000}, 0.5},
        {{}, {200000}, 0.0},
        {{200000}, {}, 0.0},
        {{INT64_MIN}, {INT64_MAX}, 0.0},  // no overflow
        {{206000}, {200000}, 0.5},
        {{206001}, {200000}, 0.0},
    };
    for (auto& c : cases) EXPECT_DOUBLE_EQ(duration_alignment(c.a, c.b, 2000), c.want);
}

TEST(AlbumScore, ArtistsAgreementFingerprintsAndCaps) {
    AlbumQuery q = album_query(10);
    ReleaseCandidate va = release("musicbrainz", "Night Songs", {"Various Artists"});
    ReleaseCandidate one = release("musicbrainz", "Night Songs", {"Someone"});
    // With the first argument true, the query's own artist plays no part: a various artists credit
    // gives 1.0 and another or empty credit 0.8. With false, the credit is compared with the
    // artist keys, and an empty one gives 0.
    EXPECT_EQ(album_artist_score(true, q, va.artist_credit), 1.0);
    EXPECT_EQ(album_artist_score(true, q, one.artist_credit), 0.8);
    EXPECT_EQ(album_artist_score(true, q, {}), 0.8);
    EXPECT_EQ(album_artist_score(false, q, credits({"Lorena"})), 1.0);
    EXPECT_EQ(album_artist_score(false, q, {}), 0.0);

    // Without an album artist the track artists are compared; none at all gives 0.5.
    AlbumInput in;
    in.album = "Night Songs";
    in.tracks = {input_track("a", "Kiro"), input_track("b", "Lorena")};
    AlbumQuery by_tracks = build_query(in, {});
    // Cleared so that the comparison has to fall back on the artists of the input tracks. Lorena
    // on one of the two tracks is enough for 1.0.
    by_tracks.artist_keys.clear();
    EXPECT_EQ(album_artist_score(false, by_tracks, credits({"Lorena"})), 1.0);
    for (auto& t : by_tracks.input.tracks) t.artist.reset();
    EXPECT_EQ(album_artist_score(false, by_tracks, credits({"Lorena"})), 0.5);

    // Other sources naming the same album by the same artist.
    std::vector<ReleaseCandidate> cs = {
        release("musicbrainz", "Night Songs", {"Lorena"}), release("itunes", "Night Songs", {"Lorena"}),
        release("itunes", "Night Songs (Deluxe)", {"Lorena"}), release("deezer", "Night Songs", {"Someone Else"})};
    auto scored = album_score(cs, {}, q, ScoreWeights{});
    // Only itunes agrees at first. Its two editions count as one source, and deezer is left out
    // because its artist differs. One other source gives 0.75 and two give 1.0. The
    // agreeingSources factor includes the candidate's own source, whereas album_agreeing_sources
    // returns just the others.
    EXPECT_EQ(factor(scored[0], "agreement"), 0.75f);
    EXPECT_EQ(factor(scored[0], "agreeingSources"), 2.0f);
    EXPECT_EQ(album_agreeing_sources(cs[0], "night songs", cs, false, q), (std::set<std::string>{"itunes"}));
    cs[3].artist_credit = credits({"Lorena"});
    scored = album_score(cs, {}, q, ScoreWeights{});
    EXPECT_EQ(factor(scored[0], "agreement"), 1.0f);
    EXPECT_EQ(factor(scored[0], "agreeingSources"), 3.0f);

    // Fingerprints: 2 of 10 tracks found, 2 distinct fingerprinted recordings.
    ReleaseCandidate ten = cs[0];
    for (int i = 0; i < 10; ++i) ten.tracks.push_back(track_of("t", 200000, {}, "rec" + std::to_string(i)));
    AlbumEvidence ev;
    ev.has_fingerprints = true;
    ev.fingerprint_scores = {{"rec3", 0.9f}, {"rec7", 0.7f}};
    // The factor is the best score times the share of fingerprinted recordings that the release
    // contains: 0.9 × 2 / 2 = 0.9 here, and 0.9 × 2 / 4 = 0.45 after the count is raised to 4. The
    // eight tracks without a fingerprint do not lower it.
    ev.fingerprint_recordings = 2;
    EXPECT_EQ(factor(score_album(ten, q, ev), "fingerprint"), 0.9f);
    ev.fingerprint_recordings = 4;
    EXPECT_EQ(factor(score_album(ten, q, ev), "fingerprint"), 0.45f);
    EXPECT_EQ(factor(score_album(cs[0], q, ev), "fingerprint"), std::nullopt);  // no tracks

    // Caps: an unlike title 50, an unlike artist 55.
    ScoredCandidate other_title = score_album(release("musicbrainz", "Bright Mornings", {"Lorena"}), q);
    EXPECT_EQ(factor(other_title, "cap"), 50.0f);
    ScoredCandidate other_artist = score_album(release("musicbrainz", "Night Songs", {"Quentin"}), q);
    EXPECT_EQ(factor(other_artist, "cap"), 55.0f);
    EXPECT_LE(other_artist.score, 55);
}

// ---------------------------------------------------------------------------------------------
// Release kind

TEST(ReleaseKind, Factor) {
    AlbumQuery plain = single_query("Song", "Artist");
    // Each query below is a copy of plain with one trait or reading added, so a changed factor can
    // be put down to that addition.
    AlbumQuery live = plain;
    live.live = true;
    AlbumQuery karaoke = plain;
    karaoke.karaoke = true;
    AlbumQuery named = plain;
    named.album_match_key = "hits of the year";
    AlbumQuery french = plain;
    french.hypotheses.push_back(pair_hypothesis("Artist", "song version francaise", "tags", 0.5));
    AlbumQuery remix = plain;
    remix.hypotheses.push_back(free_hypothesis("Song Club Mix", "filename-free", 0.5));
    const std::vector<std::string> artist = {"artist"};

    // Edits a copy of the candidate and returns it, which lets a table row set members that
    // release() has no parameter for, such as status or secondary types.
    auto with = [](ReleaseCandidate c, auto f) {
        f(c);
        return c;
    };
    // The first row is the unpenalised case. A marker costs less or nothing when the query asks
    // for it: a live type gives 0.35 for the plain query and 1.0 for the live one. Karaoke also
    // works the other way round, since a plain album gets 0.3 from a karaoke query. Types are
    // compared without regard to case, as the row with "single" shows.
    struct {
        const char* what;
        ReleaseCandidate c;
        const AlbumQuery* q;
        std::vector<std::string> keys;
        // Set only in the two rows about singles, where a single named after another song is
        // halved.
        std::optional<std::string> title;
        double want;
    } cases[] = {
        {"album", release("mb", "Song", {"Artist"}), &plain, artist, {}, 1.0},
        {"no type", release("mb", "Song", {"Artist"}, std::nullopt), &plain, artist, {}, 0.8},
        {"other type", release("mb", "Song", {"Artist"}, "Other"), &plain, artist, {}, 0.6},
        {"broadcast", release("mb", "Song", {"Artist"}, "Broadcast"), &plain, artist, {}, 0.4},
        {"various artists", release("mb", "Hits of the Year", {"Various Artists"}), &plain, artist, {}, 0.25},
        {"various artists named by the album tag",
         release("mb", "Hits of the Year", {"Various Artists"}),
         &named,
         artist,
         {},
         1.0},
        {"someone else", release("mb", "Song", {"Quentin"}), &plain, artist, {}, 0.25},
        {"three artists for one", release("mb", "Song", {"Artist", "B", "C"}, "Album"), &plain, artist, {}, 0.25},
        {"greatest hits", release("mb", "Greatest Hits", {"Artist"}), &plain, artist, {}, 0.7},
        {"two years", release("mb", "Songs 1999 2004", {"Artist"}), &plain, artist, {}, 0.7},
        {"compilation type",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.secondary_types = {"Compilation"}; }),
         &plain,
         artist,
         {},
         0.7},
        {"live type",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.secondary_types = {"Live"}; }),
         &plain,
         artist,
         {},
         0.35},
        {"live type, live query",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.secondary_types = {"Live"}; }),
         &live,
         artist,
         {},
         1.0},
        {"live word", release("mb", "Song (En Vivo)", {"Artist"}), &plain, artist, {}, 0.35},
        {"soundtrack", release("mb", "Song (Original Motion Picture Soundtrack)", {"Artist"}), &plain, artist, {}, 0.5},
        {"language version", release("mb", "Song (Version Francaise)", {"Artist"}), &plain, artist, {}, 0.6},
        {"language version asked", release("mb", "Song (Version Francaise)", {"Artist"}), &french, artist, {}, 1.0},
        {"remix type",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.secondary_types = {"Remix"}; }),
         &plain,
         artist,
         {},
         0.3},
        {"remix word", release("mb", "Song (Remixes)", {"Artist"}), &plain, artist, {}, 0.3},
        {"remix word asked", release("mb", "Song (Remixes)", {"Artist"}), &remix, artist, {}, 1.0},
        {"re-recording",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.secondary_types = {"Re-recording"}; }),
         &plain,
         artist,
         {},
         0.5},
        {"karaoke release", release("mb", "Song (Karaoke Version)", {"Artist"}), &plain, artist, {}, 0.15},
        {"karaoke release, karaoke query",
         release("mb", "Karaoke Greatest Hits", {"Artist"}),
         &karaoke,
         artist,
         {},
         0.9},
        {"plain album, karaoke query", release("mb", "Song", {"Artist"}), &karaoke, artist, {}, 0.3},
        {"single of another song", release("mb", "Other Tune", {"Artist"}, "single"), &plain, artist, "Song", 0.5},
        {"single of the song", release("mb", "Song", {"Artist"}, "Single"), &plain, artist, "Song", 1.0},
        {"bootleg",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.status = "Bootleg"; }),
         &plain,
         artist,
         {},
         0.1},
        {"promotion",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.status = "Promotion"; }),
         &plain,
         artist,
         {},
         0.7},
        {"pseudo-release",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.status = "Pseudo-Release"; }),
         &plain,
         artist,
         {},
         0.6},
        {"withdrawn",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.status = "Withdrawn"; }),
         &plain,
         artist,
         {},
         0.8},
        {"official",
         with(release("mb", "Song", {"Artist"}), [](auto& c) { c.status = "Official"; }),
         &plain,
         artist,
         {},
         1.0},
    };
    for (auto& c : cases) {
        std::optional<std::string_view> title;
        // The view borrows the string in the table row, which outlives the call.
        if (c.title) title = *c.title;
        EXPECT_DOUBLE_EQ(kind_factor(c.c, *c.q, c.keys, title), c.want) << c.what;
    }
}

TEST(ReleaseKind, VariousArtistsAndPreferredRelease) {
    // Accents, dots and case do not matter, and extra words may follow the phrase. The start of a
    // word is not enough, so "Varietta" fails although it begins like "Vari artisti".
    struct {
        const char* text;
        bool want;
    } names[] = {{"V.A.", true},
                 {"Various Artists Collection", true},
                 {"Vari artisti", true},
                 {"Varietta", false},
                 {"Varios", true},
                 {"Verschiedene Künstler", true},
                 {"", false},
                 {"Valerie", false}};
    for (auto& n : names) EXPECT_EQ(is_various_artists(n.text), n.want) << n.text;

    // The type is weighed before the date: the album of 1995 beats the EP of 1990. Among albums
    // the earlier year wins, read from "1990-04" as 1990, and without dates the first one passed
    // in is kept. The result points at the caller's release, so addresses are compared, and an
    // empty list gives a null pointer.
    ReleaseCandidate ep = release("mb", "A", {"X"}, "EP", "1990");
    ReleaseCandidate album95 = release("mb", "B", {"X"}, "album", "1995");
    ReleaseCandidate album90 = release("mb", "C", {"X"}, "Album", "1990-04");
    ReleaseCandidate undated1 = release("mb", "D", {"X"}, "Album");
    ReleaseCandidate undated2 = release("mb", "E", {"X"}, "Album");
    EXPECT_EQ(preferred_release({&ep, &album95}).candidate, &album95);
    EXPECT_EQ(preferred_release({&album95, &album90}).candidate, &album90);
    EXPECT_EQ(preferred_release({&album90, &album95}).year, 1990);
    EXPECT_EQ(preferred_release({&undated1, &undated2}).candidate, &undated1);
    EXPECT_EQ(preferred_release({}).candidate, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Track matching

TEST(TrackMatching, ChosenTrackAndDurations) {
    AlbumQuery q = single_query("Song", "Artist");
    ReleaseCandidate none = release("mb", "Song", {"Artist"});
    ReleaseCandidate two = release("mb", "Song", {"Artist"});
    two.tracks = {track_of("Song", 100000), track_of("Song", 203000)};  // equal: the later one
    // The list holds copies of none and two, which is why the expected pointers below are taken
    // from list.
    std::vector<ReleaseCandidate> list = {none, two};
    auto ms = match_candidate_tracks(q, list, 200000);
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].candidate, &list[0]);  // the matches borrow the list
    EXPECT_EQ(ms[0].track, nullptr);
    EXPECT_FALSE(ms[0].duration_delta || ms[0].duration_factor);
    ASSERT_TRUE(ms[0].hypothesis_match);
    EXPECT_EQ(ms[0].hypothesis_match->title, 1.0);  // against the release title
    EXPECT_EQ(ms[1].track, &list[1].tracks[1]);

    // The delta is the absolute difference in seconds, and the factor falls in steps whose upper
    // ends are inclusive: 8.0 s still gives 0.85 and 8.001 s gives 0.6. A query length of zero or
    // below keeps the delta but gets no factor. The last row spans the whole 64-bit range, where a
    // signed subtraction would overflow.
    struct {
        std::optional<int64_t> query, track;
        std::optional<double> delta, factor;
    } cases[] = {
        {200000, 203000, 3.0, 1.0},   {200000, 208000, 8.0, 0.85},
        {200000, 208001, 8.001, 0.6}, {200000, 215000, 15.0, 0.6},
        {200000, 230000, 30.0, 0.3},  {200000, 230001, 30.001, 0.0},
        {0, 180000, 180.0, {}},       {200000, {}, {}, {}},
        {{}, 200000, {}, {}},         {INT64_MIN, INT64_MAX, 18446744073709551.615, {}},
    };
    for (auto& c : cases) {
        std::vector<ReleaseCandidate> one = {release("mb", "Song", {"Artist"})};
        one[0].tracks = {track_of("Song", c.track)};
        TrackMatch m = match_candidate_tracks(q, one, c.query).at(0);
        EXPECT_EQ(m.duration_delta, c.delta) << c.query.value_or(-1) << " " << c.track.value_or(-1);
        EXPECT_EQ(m.duration_factor, c.factor) << c.query.value_or(-1) << " " << c.track.value_or(-1);
    }
}

TEST(TrackMatching, BestReadingTitlesAndArtists) {
    AlbumQuery q;
    q.single = true;
    q.hypotheses = {pair_hypothesis("Artist", "Song", "filename", 0.8), pair_hypothesis("Artist", "Song", "tags", 1.0)};
    ReleaseCandidate c = release("mb", "Song", {"Artist"});
    auto hm = best_hypothesis_match(q, nullptr, c);
    ASSERT_TRUE(hm);
    // The match is reported as an index into q.hypotheses. Both readings fit the release equally
    // well, so trust decides: 0.8 instead of 1.0 costs 0.05.
    EXPECT_EQ(hm->hypothesis, 1u);  // u 1.0 beats 0.95
    q.hypotheses[0].trust = 1.0;
    EXPECT_EQ(best_hypothesis_match(q, nullptr, c)->hypothesis, 0u);  // ties: the earlier one
    EXPECT_EQ(best_hypothesis_match(AlbumQuery{}, nullptr, c), std::nullopt);

    // A blank artist makes a reading free: it is matched through its query text.
    AlbumQuery blank;
    Hypothesis h = pair_hypothesis("   ", "Song", "tags", 1.0);
    // Set by hand because pair_hypothesis leaves the query text empty, and the free comparison
    // needs it to find both the artist and the title.
    h.query = "Artist Song";
    blank.hypotheses = {h};
    auto free_match = best_hypothesis_match(blank, nullptr, c);
    ASSERT_TRUE(free_match);
    EXPECT_TRUE(free_match->unstructured);
    EXPECT_EQ(free_match->title, 1.0);
    EXPECT_EQ(free_match->artist, 1.0);

    // Brackets: a version word keeps the plain comparison alone; other brackets are also
    // compared without them, at 0.95.
    double live = title_score("Song (Live)", "Song", std::nullopt);
    EXPECT_LT(live, 0.95);
    EXPECT_DOUBLE_EQ(title_score("Song (Tokyo 1984)", "Song", std::nullopt), 0.95);
    EXPECT_EQ(title_score("", "Song", std::nullopt), 0.0);
    EXPECT_EQ(title_score("Song", std::nullopt, std::nullopt), 0.0);
    // Of the two words in "Song Title", only "Song" occurs in the free text, which gives 1 / 2.
    EXPECT_EQ(title_score("Song Title", std::nullopt, "Artist Song"), 0.5);  // share of the title's words

    // Two names joined by " & " against a release credited to the second one alone.
    const std::vector<std::string> second = credit_artist_keys(credits({"Kiro"}));
    EXPECT_GE(artist_score(second, "Lorena & Kiro", std::nullopt), 0.95);
    EXPECT_EQ(artist_score({}, "Kiro", std::nullopt), 0.0);
    EXPECT_EQ(artist_score(second, std::nullopt, "kiro night songs"), 1.0);

    std::vector<ArtistCredit> pair = credits({"Lorena", "Kiro"}, " & ");
    // The whole credit comes first and then each name, so a tag can match either form. A credit of
    // one name is not listed twice.
    EXPECT_EQ(credit_artist_keys(pair), (std::vector<std::string>{"lorena kiro", "lorena", "kiro"}));
    EXPECT_EQ(credit_artist_keys(credits({"Lorena"})), (std::vector<std::string>{"lorena"}));
    EXPECT_TRUE(credit_artist_keys({}).empty());
    EXPECT_EQ(split_artists("Lorena feat. Kiro, Quentin"), (std::vector<std::string>{"Lorena", "Kiro", "Quentin"}));
    EXPECT_TRUE(split_artists("  ").empty());
    EXPECT_TRUE(split_artists(std::nullopt).empty());
}

}  // namespace

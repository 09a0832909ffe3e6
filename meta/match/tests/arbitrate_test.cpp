/*
 * Checks arbitration, its explanation and the steps around it on small made-up releases. The
 * helpers build queries, candidates and ranked entries with just the fields a check needs. Tests
 * either run arbitrate and read one factor from a chosen candidate, or hand a ready-made ranking
 * or decision straight to the function under test. Several of them alter one object step by step,
 * so their checks depend on the order in which they stand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meta/match/arbitrate.hpp"
#include "meta/match/explain.hpp"
#include "meta/match/hypotheses.hpp"
#include "meta/match/second_round.hpp"
#include "meta/match/tests/builders.hpp"

using namespace quorvel::meta;
using namespace quorvel::meta::testing;

namespace {

// Fills only score, id and date, enough for the sorting and verdict tests; factors stay empty, so
// finishing a release needs the fuller ranked_entry.
ScoredCandidate scored(int32_t score, std::string id, std::optional<std::string> date = {}) {
    ScoredCandidate s;
    s.score = score;
    s.candidate.id = std::move(id);
    s.candidate.date = std::move(date);
    return s;
}

// Joins the ids in list order, so that one string comparison checks a whole ranking.
std::string ids(const std::vector<ScoredCandidate>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : " ") + s.candidate.id;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Arbitration

TEST(Arbitration, NoCandidatesAndOrders) {
    // A fingerprint match alone makes no candidate: a single and an album query both give an empty
    // ranking when the candidate list is empty.
    const std::vector<FingerprintMatch> fp = {{"rec", {}, 0.9f}};
    EXPECT_TRUE(arbitrate(ScoreWeights{}, single_query("Song", "Artist"), {}, fp).empty());
    AlbumInput in;
    in.album = "Album";
    in.tracks = {input_track("a"), input_track("b")};
    EXPECT_TRUE(arbitrate(ScoreWeights{}, build_query(in, {}), {}, fp).empty());

    // Track mode: score, then the year of the date (none counts as 9999), then input order.
    std::vector<ScoredCandidate> list = {scored(90, "2004", "2004-05-01"), scored(90, "none"),
                                         scored(90, "1999", "1999"), scored(91, "best", "2020"),
                                         scored(90, "1999b", "1999-02")};
    // 91 leads in spite of its 2020 date. Among the four at 90, "1999" and "1999-02" share a year
    // and keep their input order, 2004 follows, and the undated one comes last.
    sort_by_score_then_year(list);
    EXPECT_EQ(ids(list), "best 1999 1999b 2004 none");

    // Album mode: equal scores keep the input order, whatever their dates.
    AlbumQuery q = build_query(in, {});
    std::vector<ReleaseCandidate> same = {release("mb", "Album", {"Artist"}, "Album", "2004"),
                                          release("mb", "Album", {"Artist"}, "Album", "1999")};
    // The two differ only in date, so they get ids that tell them apart. The later date stands
    // first, which sorting by year would turn round.
    same[0].id = "first";
    same[1].id = "second";
    EXPECT_EQ(ids(arbitrate(ScoreWeights{}, q, same, {})), "first second");
}

TEST(Arbitration, AgreementLevelOfStrongSources) {
    AlbumQuery q = single_query("Song", "Artist", 200000);
    auto on = [](std::string source, std::string album, int64_t ms = 200000) {
        ReleaseCandidate c = release(std::move(source), std::move(album), {"Artist"});
        c.tracks = {track_of("Song", ms)};
        return c;
    };
    // The level counts distinct sources, not releases: four strong matches from two sources give
    // 0.75. One source gives 0, and so does a second one whose track lasts 240 s against the
    // query's 200 s.
    struct {
        const char* what;
        std::vector<ReleaseCandidate> cs;
        float level;
    } cases[] = {
        {"three of one source, one of another",
         {on("musicbrainz", "Alpha"), on("musicbrainz", "Alpha Two"), on("musicbrainz", "Alpha Three"),
          on("itunes", "Beta")},
         0.75f},
        {"three sources", {on("musicbrainz", "Alpha"), on("itunes", "Beta"), on("deezer", "Gamma")}, 1.0f},
        {"one source", {on("deezer", "Gamma")}, 0.0f},
        {"a track 40 s off is not strong", {on("musicbrainz", "Alpha"), on("itunes", "Beta", 240000)}, 0.0f},
    };
    for (auto& c : cases) {
        auto ranked = arbitrate(ScoreWeights{}, q, c.cs, {});
        ASSERT_EQ(ranked.size(), c.cs.size());
        // The first candidate is strong; the albums differ, so its agreement is the level itself.
        auto first = std::find_if(ranked.begin(), ranked.end(),
                                  [&](const ScoredCandidate& s) { return s.candidate.id == c.cs[0].id; });
        EXPECT_EQ(factor(*first, "agreement"), c.level) << c.what;
    }
}

TEST(Arbitration, YearsOfTheRecording) {
    AlbumQuery q = single_query("Song", "Artist", 200000);
    auto on = [](std::string source, std::string album, const char* date, const char* first = nullptr) {
        ReleaseCandidate c = release(std::move(source), std::move(album), {"Artist"}, "Album", date);
        if (first) c.first_release_date = first;
        c.tracks = {track_of("Song", 200000)};
        // The date joins the id because two releases share a source and a title; the store release
        // becomes "itunes:Alpha2011", the name the checks look up.
        c.id += date;
        return c;
    };
    // An id that is not in the ranking gives an empty optional, which equals none of the expected
    // numbers, so a mistyped id fails the check.
    auto original = [&](const std::vector<ReleaseCandidate>& cs, const std::string& id) {
        for (const auto& s : arbitrate(ScoreWeights{}, q, cs, {}))
            if (s.candidate.id == id) return factor(s, "original");
        return std::optional<float>();
    };

    // MusicBrainz releases of one key, none a late reissue, date the store release of that key.
    std::vector<ReleaseCandidate> cs = {on("musicbrainz", "Alpha", "1999", "1999"),
                                        on("musicbrainz", "Alpha", "2000-01-01", "1999"),
                                        on("itunes", "Alpha", "2011")};
    // The group was first issued in 1999 and its members came out 0 and 1 years later, within the
    // one year allowed. The 2011 store release is therefore treated as from 1999 and gets the full
    // factor.
    EXPECT_EQ(original(cs, "itunes:Alpha2011"), 1.0f);
    // A late reissue in the group: the store release keeps its own year, 12 after 1999.
    cs[1] = on("musicbrainz", "Alpha", "2010", "1999");
    EXPECT_EQ(original(cs, "itunes:Alpha2011"), 0.0f);

    // A trusted strong match dates the recording by its first release.
    cs = {on("musicbrainz", "Alpha", "2011", "1985"), on("deezer", "Beta", "1987")};
    // 1987 is two years after the first release in 1985, although the release that carries that
    // year is itself dated 2011.
    EXPECT_EQ(original(cs, "deezer:Beta1987"), 0.75f);
    // A store match of a doubtful kind is not trusted for the year.
    cs = {on("deezer", "Beta", "1990"), on("itunes", "Gamma", "1985")};
    cs[1].status = "Withdrawn";  // kind 0.8
    // Had 1985 been trusted, 1990 would be five years late; the full factor shows that it was left
    // out.
    EXPECT_EQ(original(cs, "deezer:Beta1990"), 1.0f);
}

TEST(Arbitration, VariousArtistsAndFingerprintScores) {
    auto album_artist_factor = [](std::vector<std::string> keys, const char* credited) {
        AlbumInput in;
        in.album = "Hits";
        in.tracks = {input_track("a"), input_track("b")};
        AlbumQuery q = build_query(in, {});
        // The keys are set by hand after the query is built, so the check does not depend on how
        // tags become keys.
        q.artist_keys = std::move(keys);
        return factor(arbitrate(ScoreWeights{}, q, {release("mb", "Hits", {credited})}, {}).at(0), "artist");
    };
    // A various-artists query gives a release credited to one name 0.8, and one credited to
    // Various Artists the full 1. The key must be such a name as a whole: "various artists
    // orchestra" and plain "various" do not count.
    EXPECT_EQ(album_artist_factor({"various artists"}, "Someone"), 0.8f);
    EXPECT_EQ(album_artist_factor({"va"}, "Various Artists"), 1.0f);
    EXPECT_EQ(album_artist_factor({"varios artistas"}, "Someone"), 0.8f);
    EXPECT_NE(album_artist_factor({"various artists orchestra"}, "Someone"), 0.8f);
    EXPECT_NE(album_artist_factor({"various"}, "Someone"), 0.8f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN between 0.4 and 0.9 must not disturb the maximum, though comparisons with NaN are
    // false either way round. A recording with nothing but NaN still gets an entry, at 0.
    auto best = best_fingerprint_scores({{"rec", {}, 0.4f}, {"rec", {}, nan}, {"rec", {}, 0.9f}, {"other", {}, nan}});
    EXPECT_EQ(best.at("rec"), 0.9f);
    EXPECT_EQ(best.at("other"), 0.0f);
    EXPECT_EQ(best.size(), 2u);
}

// The first entry decides, which two rows show by putting a higher score second: 85 before 99 is
// applied, 59 before 90 is not found. The bounds 85 and 60 themselves belong to the better
// verdict.
TEST(Arbitration, Verdict) {
    ScoreWeights w;
    struct {
        std::vector<int32_t> scores;
        ArbiterDecision want;
    } cases[] = {{{85, 99}, ArtDecision::AutoApplied},
                 {{84}, ArtDecision::Proposed},
                 {{60}, ArtDecision::Proposed},
                 {{59, 90}, ArtDecision::NotFound},
                 {{}, ArtDecision::NotFound}};
    for (auto& c : cases) {
        std::vector<ScoredCandidate> ranked;
        for (int32_t s : c.scores) ranked.push_back(scored(s, "x"));
        EXPECT_EQ(arbiter_decision(w, ranked), c.want) << (c.scores.empty() ? -1 : c.scores[0]);
    }
}

// A word may stand before the target but not after it: "dr john smith" matches, "john smith band"
// does not, and three words in front are too many. An empty target matches an empty candidate but
// not "x".
TEST(NameMatches, Table) {
    const std::vector<std::string> words = {"john", "smith"};
    struct {
        const char* target;
        std::vector<std::string> words;
        const char* candidate;
        bool want;
    } cases[] = {
        {"john smith", words, "john smith", true},
        {"john smith", words, "dr john smith", true},
        {"john smith", words, "smith", false},
        {"john smith", words, "john smith band", false},
        {"john smith", words, "a b c john smith", false},
        {"john smith", words, "", false},
        {"john smith", words, "smith john smith", true},
        {"", {}, "", true},
        {"", {}, "x", false},
    };
    for (auto& c : cases) EXPECT_EQ(name_matches(c.target, c.words, c.candidate), c.want) << c.candidate;
}

// ---------------------------------------------------------------------------------------------
// Explanation

TEST(Explanation, Texts) {
    ScoredCandidate base;
    base.candidate = release("musicbrainz", "Night Songs", {"Lorena", "Kiro"});
    base.candidate.artist_credit[0].join_phrase = " & ";
    base.score = 92;
    const std::string head = "92: Night Songs \u2014 Lorena & Kiro (musicbrainz): ";
    // durationDeltaS replaces the durations percentage and is rounded, 2.4 to 2. One agreeing
    // source says nothing. The last row gives its factors out of order and still gets title,
    // edition and cap in the usual sequence; hypothesisTrust adds no text.
    struct {
        Factors factors;
        std::optional<std::string> type;
        std::string want;
    } cases[] = {
        {{{"title", 1.0f}, {"artist", 0.956f}}, "Album", "title 100 %, artist 96 %"},
        {{{"album", 0.0f}}, "Album", "album 0 %"},
        {{{"durationDeltaS", 2.4f}, {"durations", 0.85f}}, "Album", "\u0394duration 2 s"},
        {{{"durations", 0.85f}}, "Album", "durations 85 %"},
        {{{"kind", 0.6f}}, std::nullopt, "edition ? 60 %"},
        {{{"agreeingSources", 1.0f}}, "Album", ""},
        {{{"agreeingSources", 2.0f}}, "Album", "2 sources agree"},
        {{{"agreeingSources", 3.0f}}, "Album", "3 sources agree"},
        {{{"cap", 55.0f}}, "Album", "capped at 55"},
        {{}, "Album", ""},
        {{{"title", 1.0f}, {"artist", 0.956f}, {"durations", 0.85f}, {"kind", 1.0f}, {"agreeingSources", 3.0f}},
         "Album",
         "title 100 %, artist 96 %, durations 85 %, edition Album 100 %, 3 sources agree"},
        {{{"kind", 0.35f}, {"cap", 70.0f}, {"title", 0.5f}, {"hypothesisTrust", 1.0f}},
         "Single",
         "title 50 %, edition Single 35 %, capped at 70"},
    };
    for (auto& c : cases) {
        ScoredCandidate s = base;
        s.factors = c.factors;
        s.candidate.primary_type = c.type;
        EXPECT_EQ(explain_decision(s), head + c.want);
    }
    // An entry without title or artist keeps its separators, which is why two spaces follow "0:".
    ScoredCandidate bare;
    bare.candidate.source = "itunes";
    EXPECT_EQ(explain_decision(bare), "0:  \u2014  (itunes): ");

    // Large and small values are written out without an exponent, and whole numbers get no decimal
    // point.
    struct {
        float v;
        const char* want;
    } numbers[] = {
        {93.0f, "93"},           {100.0f, "100"}, {0.0f, "0"}, {0.5f, "0.5"}, {12000000000.0f, "12000000000"},
        {0.000125f, "0.000125"}, {1.25f, "1.25"}};
    for (auto& n : numbers) EXPECT_EQ(shortest_decimal(n.v), n.want);
}

// ---------------------------------------------------------------------------------------------
// Second round and release finishing

AlbumQuery free_query(std::string text) {
    AlbumQuery q;
    q.single = true;
    q.hypotheses = {free_hypothesis(std::move(text), "filename-free", 0.6)};
    return q;
}

ReleaseCandidate first_track(std::string source, std::string title, std::string track, std::string artist) {
    ReleaseCandidate c = release(std::move(source), std::move(title), {artist});
    c.tracks = {track_of(std::move(track), 200000)};
    return c;
}

// One line per reading: kind, artist / title, album and trust, with "-" for a missing part.
// Cutting std::to_string to four characters turns 0.800000 into 0.80.
std::vector<std::string> derived(const std::vector<Hypothesis>& list) {
    std::vector<std::string> out;
    for (const Hypothesis& h : list)
        out.push_back(h.kind + " " + h.artist.value_or("-") + " / " + h.title.value_or("-") + " " +
                      h.album.value_or("-") + " " + std::to_string(h.trust).substr(0, 4));
    return out;
}

TEST(SecondRound, DerivedHypotheses) {
    using L = std::vector<std::string>;
    const ReleaseCandidate night = first_track("itunes", "Night Songs - Single", "Night Songs", "Lorena");
    // Each text is matched by one candidate of the "at most three" row, so five different readings
    // compete for three places and the first three candidates win.
    AlbumQuery five_texts;
    for (const char* t : {"Lorena Night", "Kiro Night", "Quentin Night", "Mara Night", "Tom Night"})
        five_texts.hypotheses.push_back(free_hypothesis(t, "filename-free", 0.6));
    struct {
        const char* what;
        AlbumQuery q;
        std::vector<ReleaseCandidate> cs;
        L want;
    } cases[] = {
        {"artist and title cover the text",
         free_query("Lorena - Night Songs"),
         {night},
         {"derived:itunes Lorena / Night Songs - 0.80"}},
        {"too many other words", free_query("Lorena - Night Songs live at home"), {night}, {}},
        {"the same from two sources",
         free_query("Lorena - Night Songs"),
         {night, first_track("deezer", "Night Songs", "Night Songs", "Lorena")},
         {"derived:itunes Lorena / Night Songs - 0.80"}},
        {"at most three",
         five_texts,
         {first_track("itunes", "x", "Night", "Lorena"), first_track("itunes", "x", "Night", "Kiro"),
          first_track("itunes", "x", "Night", "Quentin"), first_track("itunes", "x", "Night", "Mara"),
          first_track("itunes", "x", "Night", "Tom")},
         {"derived:itunes Lorena / Night - 0.80", "derived:itunes Kiro / Night - 0.80",
          "derived:itunes Quentin / Night - 0.80"}},
        {"no tracks", free_query("Lorena - Night Songs"), {release("itunes", "Night Songs", {"Lorena"})}, {}},
        {"no search key", AlbumQuery{}, {night}, {}},
        // An album named in the text with its song, the artist not: the album reading.
        {"album and song",
         free_query("Moonlight - Night Songs"),
         {first_track("deezer", "Moonlight", "Night Songs", "Lorena")},
         {"derived-album:deezer Lorena / Night Songs moonlight 0.75"}},
        // Were it not named after its artist, the release would give an album reading.
        {"named after the artist",
         free_query("Lorena - Night Songs"),
         {first_track("deezer", "Lorena", "Night Songs Reprise", "Lorena")},
         {}},
        {"named after its first track",
         free_query("Night Songs"),
         {first_track("deezer", "Night Songs (Deluxe)", "Night Songs", "Lorena")},
         {}},
        {"a karaoke release",
         free_query("Greatest Hits Night Songs"),
         {first_track("deezer", "Greatest Hits: Karaoke Edition", "Night Songs", "Lorena")},
         {}},
        {"the same without karaoke",
         free_query("Greatest Hits Night Songs"),
         {first_track("deezer", "Greatest Hits", "Night Songs", "Lorena")},
         {"derived-album:deezer Lorena / Night Songs greatest hits 0.75"}},
    };
    // In "Moonlight - Night Songs" the release and the track account for the text while Lorena is
    // not named, so the direct reading fails and the album one is made. The two "Greatest Hits"
    // rows differ only in the release title.
    for (auto& c : cases) EXPECT_EQ(derived(derive_hypotheses(c.q, c.cs)), c.want) << c.what;

    // A pair reading's search key is its artist and title.
    AlbumQuery pair;
    // The second pair has a blank artist, so it gives no search key and must not disturb the
    // first.
    pair.hypotheses = {pair_hypothesis("Lorena", "Night Songs", "tags", 1.0), pair_hypothesis(" ", "x", "tags", 1.0)};
    EXPECT_EQ(derived(derive_hypotheses(pair, {night})), (L{"derived:itunes Lorena / Night Songs - 0.80"}));
}

// The id serves as the release title too, so a cover can name its release by the same text. With
// the default factors of 1 an entry passes the kind and title tests for a peer, and its score
// decides.
ScoredCandidate ranked_entry(int32_t score, std::string id, std::optional<std::string> type, const char* date,
                             float kind = 1.0f, float title = 1.0f) {
    ScoredCandidate s;
    s.candidate = first_track("itunes", id, "Night Songs", "Lorena");
    s.candidate.id = id;
    s.candidate.primary_type = std::move(type);
    if (date) s.candidate.date = date;
    s.candidate.genres = {"Pop", "Rock"};
    s.score = score;
    s.factors = {{"kind", kind}, {"title", title}};
    return s;
}

TEST(SecondRound, FinishingASingle) {
    AlbumQuery single = free_query("Lorena - Night Songs");
    AlbumQuery album = single;
    album.single = false;
    CoverDecision no_cover;
    std::vector<ScoredCandidate> ranked = {ranked_entry(90, "Night Songs - Single", "Single", "2001"),
                                           ranked_entry(86, "Night Songs - EP", "EP", "1999"),
                                           ranked_entry(84, "Moon", "Album", "1990")};

    EXPECT_EQ(finalize_release(single, ranked, no_cover, ArtDecision::Proposed), std::nullopt);
    EXPECT_EQ(finalize_release(album, ranked, no_cover, ArtDecision::AutoApplied), std::nullopt);
    EXPECT_EQ(finalize_release(single, {}, no_cover, ArtDecision::AutoApplied), std::nullopt);

    // Peers lie within 5 points of the best: the 84 album is not one, the single beats the EP.
    auto tags = finalize_release(single, ranked, no_cover, ArtDecision::AutoApplied);
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->title, "Night Songs");
    EXPECT_EQ(tags->artist, "Lorena");
    EXPECT_EQ(tags->genre, "Pop");
    EXPECT_EQ(tags->album, "Night Songs");
    // Single and EP both shorten to "Night Songs", so the year tells which was chosen: 2001 is the
    // single, 1999 the EP.
    EXPECT_EQ(tags->year, 2001);

    // An album peer wins over a single; its first release date gives the year.
    ranked[2].score = 88;
    // 88 clears the floor of 90 - 5 = 85. Type decides among peers, so the album is taken although
    // the single scores more.
    tags = finalize_release(single, ranked, no_cover, ArtDecision::AutoApplied);
    EXPECT_EQ(tags->album, "Moon");
    EXPECT_EQ(tags->year, 1990);
    ranked[2].candidate.first_release_date = "1988-01-01";
    EXPECT_EQ(finalize_release(single, ranked, no_cover, ArtDecision::AutoApplied)->year, 1988);

    // The release whose cover is shown wins among the peers.
    CoverDecision cover;
    // The cover names the EP, which would otherwise lose to both the album and the single.
    cover.state = ArtDecision::AutoApplied;
    cover.chosen = ScoredArt{};
    cover.chosen->candidate.release_id = "Night Songs - EP";
    EXPECT_EQ(finalize_release(single, ranked, cover, ArtDecision::AutoApplied)->album, "Night Songs");
    EXPECT_EQ(finalize_release(single, ranked, cover, ArtDecision::AutoApplied)->year, 1999);

    // Peers need a proper kind and title; none left: no album and no year.
    for (auto& r : ranked) r.factors["kind"] = 0.89f;
    // 0.89 lies just under the required kind, so no peer is left although the scores still
    // qualify. Tags are returned all the same.
    tags = finalize_release(single, ranked, no_cover, ArtDecision::AutoApplied);
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->album, std::nullopt);
    EXPECT_EQ(tags->year, std::nullopt);

    struct {
        const char* in;
        const char* out;
    } endings[] = {{"Night Songs - EP", "Night Songs"},
                   {"Night Songs - Single", "Night Songs"},
                   {"Night Songs - Single Mix", "Night Songs - Single Mix"},
                   {"Song - Single - Single", "Song"},
                   {"Song - EP - Single", "Song"},
                   {"Song - Single - EP", "Song - Single"},
                   {" - Single", ""}};
    // An ending has to stand at the very end, so "Single Mix" stays; a title that is nothing but
    // an ending becomes empty.
    for (auto& e : endings) EXPECT_EQ(strip_release_endings(e.in), e.out) << e.in;
}

TEST(SecondRound, DisplayableCover) {
    auto art = [](int32_t score, std::optional<float> displayable = {}) {
        ScoredArt a;
        a.score = score;
        if (displayable) a.factors["displayable"] = *displayable;
        return a;
    };
    CoverDecision d;
    d.chosen = art(90, 0.0f);
    d.best_local = art(30);
    // The checks compare addresses, as the result must be the very object in the decision. The
    // steps below edit these objects in place, so the pointers stay good until chosen is reset.
    const ScoredArt* chosen = &*d.chosen;
    const ScoredArt* local = &*d.best_local;

    d.state = ArtDecision::Proposed;
    // A proposed image with displayable 0 gives way to the local one, whose score of 30 is above
    // 0.
    EXPECT_EQ(displayable_cover(d), local);
    d.best_local->score = 0;
    // At score 0 the local image drops out as well, and no fallback is set.
    EXPECT_EQ(displayable_cover(d), nullptr);
    d.chosen->factors["displayable"] = 1.0f;
    EXPECT_EQ(displayable_cover(d), chosen);
    for (ArtDecision s : {ArtDecision::Local, ArtDecision::AutoApplied, ArtDecision::UserChosen}) {
        d.state = s;
        EXPECT_EQ(displayable_cover(d), chosen);
    }
    d.state = ArtDecision::UserRejected;
    d.fallback = art(50);
    EXPECT_EQ(displayable_cover(d), nullptr);
    d.state = ArtDecision::NotFound;
    EXPECT_EQ(displayable_cover(d), &*d.fallback);
    d.state = ArtDecision::None;
    d.fallback.reset();
    d.best_local->score = 1;
    // With the fallback gone, a score of 1 is enough for the local image.
    EXPECT_EQ(displayable_cover(d), local);
    d.state = ArtDecision::AutoApplied;
    d.chosen.reset();
    // The local image still has score 1, but an applied decision without a chosen image does not
    // look for a substitute.
    EXPECT_EQ(displayable_cover(d), nullptr);
}

}  // namespace

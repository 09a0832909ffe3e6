/*
 * Checks how cover pictures are scored and how one is chosen, using hand-built analyses and
 * candidates with no files or network. Small builders make picture analyses, remote and folder
 * candidates, and releases. The tests first score single pictures, then add agreement between
 * pictures and the release cap, and finally let choose_cover rank everything and decide. Equality
 * of pictures is expressed purely through three hash constants, so a test turns agreement on or
 * off by its choice of hash. Scores are compared as exact numbers, so changing a default in
 * ScoreWeights can shift many expectations at once.
 */
#include <gtest/gtest.h>

#include "meta/art/choice.hpp"

namespace quorvel::meta {
namespace {

constexpr uint64_t kPicture = 0x5A5A'F00F'1234'8765ull;
// Every one of the 64 bits differs from kPicture, the largest distance possible, so this can't
// count as the same picture under a near-match rule.
constexpr uint64_t kOther = ~kPicture;
constexpr uint64_t kNear = kPicture ^ 0x3FFull;  // 10 bits away: still the same picture

CoverInfo analysed(uint32_t w, uint32_t h, uint64_t hash = kPicture) {
    CoverInfo i;
    i.phash = hash;
    i.dhash = hash;
    i.width = w;
    i.height = h;
    i.content_aspect = double(w) / double(h);
    i.content_size = std::min(w, h);
    i.std_dev = 50;
    return i;
}

// One size fills both sides, so the declared shape is square; std::nullopt declares nothing. The
// trust of 1.0 matters only when no release matches: the release part is then 1.0 x 50 = 50
// points.
ArtCandidate remote(std::string source, std::string url, std::optional<std::string> release_id = std::nullopt,
                    std::optional<uint32_t> size = 1000, ArtKind kind = ArtKind::Front) {
    ArtCandidate c;
    c.source = std::move(source);
    // The title copies the address before the next line moves it away; with the two lines swapped
    // the title would be read from a moved-from string.
    c.title = url;
    c.location = ArtUrl{std::move(url)};
    c.release_id = std::move(release_id);
    c.width = size;
    c.height = size;
    c.trust = 1.0f;
    c.kind = kind;
    return c;
}

// Passing std::nullopt as the analysis stands for a folder picture that could not be decoded. For
// a remote candidate the same absence means unverified, and the scoring treats the two
// differently.
AnalyzedArt local(std::optional<CoverInfo> info, ArtKind kind = ArtKind::Front) {
    ArtCandidate c;
    c.source = "folder";
    c.title = "cover.jpg";
    c.location = ArtFile{"/music/a/cover.jpg"};
    c.kind = kind;
    return {std::move(info), c};
}

// Leaving out the group makes the release reachable by its own id alone, which keeps group matches
// out of tests that are not about them.
ReleaseCandidate release(std::string source, std::string id, std::optional<std::string> group = std::nullopt) {
    ReleaseCandidate r;
    r.source = std::move(source);
    r.id = std::move(id);
    r.release_group_id = std::move(group);
    return r;
}

// Own pictures land on fixed levels instead of a sum: 95 at 500 and above, 88 at 300 with square
// content, 35 for a weak one, 30 when undecodable and 0 for a placeholder.
TEST(CoverChoice, LocalPictureRules) {
    CoverInfo letterboxed = analysed(600, 600);
    letterboxed.letterbox = true;
    CoverInfo placeholder = analysed(600, 600);
    placeholder.placeholder = true;
    CoverInfo banded = analysed(300, 600);  // dark bands above and below around a square
    // The frame is 300 x 600, but the content inside the bands is square. With a content size of
    // 300 it still reaches 88, at a reduced square factor of 0.8.
    banded.content_aspect = 1.0;
    banded.content_size = 300;
    CoverInfo banded_small = banded;
    // One pixel under the minimum content size, the square content no longer rescues the tall
    // frame: the factor falls to 0.0 and the score from 88 to 35.
    banded_small.content_size = 299;
    struct Case {
        const char* what;
        AnalyzedArt art;
        int32_t score;
        std::optional<float> square;
    } cases[] = {
        {"600 x 600 front", local(analysed(600, 600)), 95, 1.0f},
        {"500 x 500 front", local(analysed(500, 500)), 95, 1.0f},
        {"400 x 400 front", local(analysed(400, 400)), 88, 1.0f},
        {"299 x 299 front", local(analysed(299, 299)), 35, 1.0f},
        {"600 x 600 back", local(analysed(600, 600), ArtKind::Back), 35, 1.0f},
        {"undecodable", local(std::nullopt), 30, std::nullopt},
        {"300 x 600 with a square content of 300", local(banded), 88, 0.8f},
        {"300 x 600 with a square content of 299", local(banded_small), 35, 0.0f},
        {"letterboxed", local(letterboxed), 35, 1.0f},
        {"placeholder", local(placeholder), 0, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScoredArt s = score_local_art(c.art);
        EXPECT_EQ(s.score, c.score);
        // The factor is an optional, so comparing it directly makes a missing factor fail the
        // check without being dereferenced.
        EXPECT_EQ(art_factor(s, "local"), 1.0f);
        // For the undecodable picture the expected value is std::nullopt: the factor has to be
        // absent, which is different from being 0.
        EXPECT_EQ(art_factor(s, "square"), c.square);
        EXPECT_EQ(art_factor(s, "placeholder").has_value(), c.art.info && c.art.info->placeholder);
    }
}

TEST(CoverChoice, DecisionsWithOwnPicturesOnly) {
    const ScoreWeights w;
    {
        // The arguments after the weights are the ranked releases, the remote pictures, the own
        // pictures and the switch for the cap on unverified pictures. With nothing to rank, every
        // optional result stays empty.
        const CoverDecision d = choose_cover(w, {}, {}, {}, true);
        EXPECT_EQ(d.state, ArtDecision::NotFound);
        EXPECT_TRUE(d.ranked.empty());
        EXPECT_FALSE(d.best_local || d.chosen || d.fallback);
        EXPECT_FALSE(d.local_confident);
    }
    {  // offline with one good picture of the folder
        const AnalyzedArt own[] = {local(analysed(600, 600))};
        const CoverDecision d = choose_cover(w, {}, {}, own, true);
        EXPECT_EQ(d.state, ArtDecision::Local);
        EXPECT_TRUE(d.local_confident);
        ASSERT_TRUE(d.chosen);
        EXPECT_EQ(d.chosen->score, 95);
        ASSERT_TRUE(d.best_local);
        EXPECT_EQ(d.best_local->candidate, d.chosen->candidate);
    }
    {  // an undecodable own picture is never chosen
        // best_local reports the highest own picture even when it is unusable, so a caller must
        // look at the state or at chosen before displaying it.
        const AnalyzedArt own[] = {local(std::nullopt)};
        const CoverDecision d = choose_cover(w, {}, {}, own, true);
        EXPECT_EQ(d.state, ArtDecision::NotFound);
        ASSERT_TRUE(d.best_local);
        EXPECT_EQ(d.best_local->score, 30);
        EXPECT_FALSE(d.local_confident);
    }
}

// The remote scores of the examples, built from their parts: release score, source factor,
// penalties and agreement.
TEST(CoverChoice, RemoteScoreFactors) {
    const ScoreWeights w;
    const ReleaseCandidate mb = release("musicbrainz", "mb-1", "rg-1");
    const ReleaseCandidate it = release("itunes", "collection:7");
    // Each entry points at its release and holds no copy, so the releases are declared first and
    // outlive the array.
    const ReleaseScore ranked[] = {{&mb, 80}, {&it, 76}};

    CoverInfo flat = analysed(1000, 1000);
    flat.placeholder = true;
    ArtCandidate caa_group = remote("coverartarchive", "https://caa/rg-front.jpg");
    // Without a release id, the group is the only link to mb-1. The picture still inherits that
    // release's 80 points, less 2 for the looser match: 78.
    caa_group.release_group_id = "rg-1";
    // Factors explain a score but don't add up to it. The resolution factor is the shorter side in
    // pixels, not its penalty, so 400 is listed while 8 points are taken: 76 - 8 = 68. The back
    // cover's 40 points leave no factor at all: its list equals that of the front, yet it scores
    // 80 - 40 = 40.
    struct Case {
        const char* what;
        AnalyzedArt art;
        int32_t score;
        Factors factors;
    } cases[] = {
        {"CAA picture of the release",
         {analysed(1200, 1200), remote("coverartarchive", "https://caa/1.jpg", "mb-1", 1200)},
         80,
         {{"release", 80}, {"resolution", 1200}, {"source", 0}, {"square", 1}}},
        {"CAA picture of its release group: -2",
         {analysed(1200, 1200), caa_group},
         78,
         {{"release", 80}, {"resolution", 1200}, {"source", -2}, {"square", 1}}},
        {"CAA back cover: -40",
         {analysed(1200, 1200), remote("coverartarchive", "https://caa/b.jpg", "mb-1", 1200, ArtKind::Back)},
         40,
         {{"release", 80}, {"resolution", 1200}, {"source", 0}, {"square", 1}}},
        {"iTunes, declared 400: -8",
         {analysed(400, 400), remote("itunes", "https://it/1.jpg", "collection:7", 400)},
         68,
         {{"release", 76}, {"resolution", 400}, {"source", 0}, {"square", 1}}},
        {"declared 200: zero",
         {analysed(200, 200), remote("itunes", "https://it/2.jpg", "collection:7", 200)},
         0,
         {{"release", 76}, {"resolution", 200}, {"source", 0}, {"square", 1}}},
        {"analysed as a placeholder: zero",
         {flat, remote("itunes", "https://it/3.jpg", "collection:7")},
         0,
         {{"placeholder", 1}, {"release", 76}, {"resolution", 1000}, {"source", 0}, {"square", 1}}},
        {"not square: -25",
         {analysed(1000, 600), remote("itunes", "https://it/4.jpg", "collection:7", std::nullopt)},
         51,
         {{"release", 76}, {"resolution", 600}, {"source", 0}, {"square", 0}}},
        {"unverified, capped at 84",
         {std::nullopt, remote("itunes", "https://it/5.jpg", "collection:7")},
         76,
         {{"release", 76}, {"source", 0}, {"unverified", 1}}},
        {"unverified declaring a width of 299",
         {std::nullopt, remote("itunes", "https://it/6.jpg", "collection:7", 299)},
         0,
         {{"release", 76}, {"source", 0}, {"unverified", 1}}},
        {"no release: trust x 50, other source -5",
         {analysed(1000, 1000), remote("lastfm", "https://lf/1.jpg")},
         45,
         {{"release", 50}, {"resolution", 1000}, {"source", -5}, {"square", 1}}},
        {"discogs: -3",
         {analysed(1000, 1000), remote("discogs", "https://dg/1.jpg")},
         47,
         {{"release", 50}, {"resolution", 1000}, {"source", -3}, {"square", 1}}},
    };
    // Each picture is scored against a context that holds only itself: no agreement.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AnalyzedArt one[] = {c.art};
        const CoverContext ctx = CoverContext::make(w, ranked, one, {}, true);
        const ScoredArt s = cover_score(c.art, ctx);
        EXPECT_EQ(s.score, c.score);
        // The complete factors are compared, so a factor that appears unexpectedly fails the case
        // as surely as a wrong value.
        EXPECT_EQ(s.factors, c.factors);
        EXPECT_EQ(s.candidate, c.art.candidate);
    }
}

TEST(CoverChoice, AgreementBetweenSourcesAndWithOwnPictures) {
    const ScoreWeights w;
    // The release score of 70 leaves room for both bonuses below the limit of 100, so each one
    // shows in full in the results.
    const ReleaseCandidate mb = release("musicbrainz", "mb-1");
    const ReleaseScore ranked[] = {{&mb, 70}};
    const AnalyzedArt caa{analysed(1200, 1200), remote("coverartarchive", "https://caa/1.jpg", "mb-1", 1200)};
    const AnalyzedArt caa2{analysed(1200, 1200, kNear), remote("coverartarchive", "https://caa/2.jpg", "mb-1", 1200)};
    const AnalyzedArt itunes{analysed(1000, 1000, kNear), remote("itunes", "https://it/1.jpg")};
    const AnalyzedArt deezer{analysed(1000, 1000), remote("deezer", "https://dz/1.jpg")};
    const AnalyzedArt far{analysed(1000, 1000, kOther), remote("deezer", "https://dz/2.jpg")};

    auto score_of = [&](const AnalyzedArt& a, std::span<const AnalyzedArt> remote_list,
                        std::span<const AnalyzedArt> own) {
        return cover_score(a, CoverContext::make(w, ranked, remote_list, own, true));
    };
    {  // two of the same source give each other nothing
        // The hashes are near enough to match, so it is the shared source alone that withholds the
        // bonus, and the factor is absent instead of 0.
        const AnalyzedArt list[] = {caa, caa2};
        EXPECT_EQ(score_of(caa, list, {}).score, 70);
        EXPECT_FALSE(art_factor(score_of(caa, list, {}), "imageAgreement"));
    }
    {  // CAA and iTunes agree: n = 1, 6 points; a far one does not count
        // kNear differs from kPicture in 10 bits and still matches, giving 70 + 6 = 76. The deezer
        // picture with kOther leaves the count at 1.
        const AnalyzedArt list[] = {caa, itunes, far};
        const ScoredArt s = score_of(caa, list, {});
        EXPECT_EQ(art_factor(s, "imageAgreement"), 1.0f);
        EXPECT_EQ(s.score, 76);
    }
    {  // two other sources: 12 points, capped at 10
        // The factor keeps the uncapped count of 2 while the points stop at 10: 70 + 10 = 80. The
        // second picture of the same source again adds nothing.
        const AnalyzedArt list[] = {caa, caa2, itunes, deezer};
        const ScoredArt s = score_of(caa, list, {});
        EXPECT_EQ(art_factor(s, "imageAgreement"), 2.0f);
        EXPECT_EQ(s.score, 80);
    }
    {  // an own picture's cropped hash agrees: 10 points, once
        // The full hashes are set to disagree, so this picture can match only through its cropped
        // hash. The second own picture matches as well, yet the bonus is given once: 70 + 10 = 80,
        // not 90.
        CoverInfo own_info = analysed(600, 600, kOther);
        own_info.cropped_phash = kPicture;
        const AnalyzedArt own[] = {local(own_info), local(analysed(300, 300, kPicture))};
        const AnalyzedArt list[] = {caa};
        const ScoredArt s = score_of(caa, list, own);
        EXPECT_EQ(art_factor(s, "localAgreement"), 1.0f);
        EXPECT_EQ(s.score, 80);
    }
}

TEST(CoverChoice, ReleaseCapKeepsPicturesOfWeakerReleasesBelowTheBest) {
    const ScoreWeights w;
    const ReleaseCandidate best = release("musicbrainz", "mb-best");
    const ReleaseCandidate r70 = release("musicbrainz", "mb-70");
    const ReleaseCandidate r92 = release("musicbrainz", "mb-92");
    const ReleaseCandidate r93 = release("musicbrainz", "mb-93");
    // The best release at 95 sets the reference. A picture of the release at 92 would reach 92 +
    // 20 = 112 but is held at 94, under that 95. At 93 the gap of 2 is small enough to escape the
    // cap, and 113 is limited to 100. At 70 the sum of 90 stays below the cap anyway.
    const ReleaseScore ranked[] = {{&best, 95}, {&r93, 93}, {&r92, 92}, {&r70, 70}};
    auto picture = [&](const char* id, uint64_t hash = kPicture) {
        return AnalyzedArt{analysed(1200, 1200, hash),
                           remote("coverartarchive", std::string("https://caa/") + id, id, 1200)};
    };
    // Each picture agrees with two other sources (+10) and an own picture (+10).
    const AnalyzedArt helpers[] = {{analysed(1000, 1000), remote("itunes", "https://it/x.jpg")},
                                   {analysed(1000, 1000), remote("deezer", "https://dz/x.jpg")}};
    // At 100 x 100 this is too small to be a good cover itself, but its hash still earns the
    // remote picture the 10 points for agreeing with an own one.
    const AnalyzedArt own[] = {local(analysed(100, 100))};
    struct Case {
        const char* id;
        int32_t score;
    } cases[] = {{"mb-70", 90}, {"mb-92", 94}, {"mb-93", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<AnalyzedArt> list = {picture(c.id), helpers[0], helpers[1]};
        EXPECT_EQ(cover_score(list[0], CoverContext::make(w, ranked, list, own, true)).score, c.score);
    }
    // Without releases there is no cap and the release part is the trust.
    ArtCandidate t = remote("itunes", "https://it/t.jpg");
    t.trust = 0.9f;
    const AnalyzedArt alone[] = {{analysed(1000, 1000), t}};
    const ScoredArt s = cover_score(alone[0], CoverContext::make(w, {}, alone, {}, true));
    // 0.9f widened to double is slightly below 0.9, so the product is about 44.9999988; the cast
    // to float rounds it to 45.
    EXPECT_EQ(art_factor(s, "release"), float(double(0.9f) * 50.0));
    EXPECT_EQ(s.score, 45);
}

// The best remote picture and the decision, as the examples give them.
TEST(CoverChoice, BestRemotePictureAndDecision) {
    const ScoreWeights w;
    const ReleaseCandidate mb = release("musicbrainz", "mb-1", "rg-1");
    const ReleaseCandidate it = release("itunes", "collection:7");
    // iTunes: release 84 + agreement 6 = 90. CAA of the release: 82 + 6 = 88; of the release
    // group only (source -2): 86.
    const ReleaseScore ranked[] = {{&it, 84}, {&mb, 82}};
    const AnalyzedArt itunes{analysed(1000, 1000), remote("itunes", "https://it/1.jpg", "collection:7")};
    const AnalyzedArt caa88{analysed(1200, 1200, kNear), remote("coverartarchive", "https://caa/1.jpg", "mb-1", 1200)};
    // The release id is left out on purpose of the group match: 82 - 2 + 6 = 86, which is 4 below
    // iTunes and too far for the source preference to decide.
    ArtCandidate group = remote("coverartarchive", "https://caa/rg.jpg", std::nullopt, 1200);
    group.release_group_id = "rg-1";
    const AnalyzedArt caa86{analysed(1200, 1200, kNear), group};
    {
        const AnalyzedArt list[] = {itunes, caa88};
        const CoverDecision d = choose_cover(w, ranked, list, {}, true);
        ASSERT_EQ(d.ranked.size(), 2u);
        // The ranking stays in score order even when the preference picks the second entry, so
        // chosen need not equal ranked[0].
        EXPECT_EQ(d.ranked[0].score, 90);
        EXPECT_EQ(d.ranked[1].score, 88);
        ASSERT_TRUE(d.chosen);
        EXPECT_EQ(d.chosen->candidate.source, "coverartarchive");  // 2 below, agreeing, preferred
        EXPECT_EQ(d.state, ArtDecision::AutoApplied);
    }
    {
        const AnalyzedArt list[] = {itunes, caa86};
        const CoverDecision d = choose_cover(w, ranked, list, {}, true);
        EXPECT_EQ(d.ranked[1].score, 86);
        ASSERT_TRUE(d.chosen);
        EXPECT_EQ(d.chosen->candidate.source, "itunes");  // 4 below
    }
    {  // not agreeing: the higher score wins whatever the preference
        // Without agreement both lose their 6 points, leaving 84 against 82. The gap is again 2,
        // so only the differing hash stops the preferred source from winning. It is also listed
        // first, which shows that input order doesn't decide.
        const AnalyzedArt far{analysed(1200, 1200, kOther),
                              remote("coverartarchive", "https://caa/9.jpg", "mb-1", 1200)};
        const AnalyzedArt list[] = {far, itunes};
        const CoverDecision d = choose_cover(w, ranked, list, {}, true);
        EXPECT_EQ(d.chosen->candidate.source, "itunes");
        EXPECT_EQ(d.chosen->score, 84);
    }
    {  // unverified: proposed at most, never applied; without the cap it may be applied
        const AnalyzedArt list[] = {{std::nullopt, remote("itunes", "https://it/u.jpg", "collection:7")}};
        // A release score of 97 would be enough to apply the picture, but the missing analysis
        // brings it down to 84, which is only proposed. Passing false as the last argument lifts
        // that limit.
        const ReleaseScore strong[] = {{&it, 97}};
        const CoverDecision capped = choose_cover(w, strong, list, {}, true);
        EXPECT_EQ(capped.chosen->score, 84);
        EXPECT_EQ(capped.state, ArtDecision::Proposed);
        EXPECT_EQ(choose_cover(w, strong, list, {}, false).state, ArtDecision::AutoApplied);
    }
    {  // below the propose threshold: not found, but still ranked
        // The lone picture gets no agreement bonus, so it scores exactly 59. It remains in ranked,
        // so a caller can still show it although nothing was chosen.
        const ReleaseScore weak[] = {{&it, 59}};
        const AnalyzedArt list[] = {itunes};
        const CoverDecision d = choose_cover(w, weak, list, {}, true);
        EXPECT_EQ(d.state, ArtDecision::NotFound);
        EXPECT_FALSE(d.chosen);
        EXPECT_EQ(d.ranked.size(), 1u);
    }
}

TEST(CoverChoice, OwnPictureAgainstRemoteOnes) {
    const ScoreWeights w;
    const ReleaseCandidate it = release("itunes", "collection:7");
    const ReleaseCandidate mb = release("musicbrainz", "mb-1");
    const ReleaseScore ranked[] = {{&it, 90}, {&mb, 90}};
    const AnalyzedArt itunes{analysed(1000, 1000), remote("itunes", "https://it/1.jpg", "collection:7")};
    const AnalyzedArt caa{analysed(1200, 1200), remote("coverartarchive", "https://caa/1.jpg", "mb-1", 1200)};
    const AnalyzedArt both[] = {itunes, caa};  // 90 + 6 + 10 (own) = 100 each
    const AnalyzedArt lone[] = {itunes};       // 90 + 10 = 100, no agreement
    // The 400 x 400 own picture scores 88 and gives way only when the remote one also agrees with
    // another remote source; a lone remote at 100 is not enough. At 95 the own picture stays even
    // against 100. The spans own nothing and refer to the arrays above, which must outlive the
    // cases.
    struct Case {
        const char* what;
        AnalyzedArt own;
        std::span<const AnalyzedArt> remote;
        ArtDecision state;
        const char* chosen_source;
    } cases[] = {
        {"400 x 400 own, agreeing 95+ remote: upgraded", local(analysed(400, 400)), both, ArtDecision::AutoApplied,
         "coverartarchive"},
        {"400 x 400 own, remote without agreement: kept", local(analysed(400, 400)), lone, ArtDecision::Local,
         "folder"},
        {"600 x 600 own: kept", local(analysed(600, 600)), both, ArtDecision::Local, "folder"},
        {"letterboxed own (35): remote applied", local([] {
             auto i = analysed(600, 600);
             i.letterbox = true;
             return i;
         }()),
         both, ArtDecision::AutoApplied, "coverartarchive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AnalyzedArt own[] = {c.own};
        const CoverDecision d = choose_cover(w, ranked, c.remote, own, true);
        EXPECT_EQ(d.state, c.state);
        ASSERT_TRUE(d.chosen);
        EXPECT_EQ(d.chosen->candidate.source, c.chosen_source);
        // The own picture is ranked with the remote ones whichever side wins, hence the extra
        // entry.
        EXPECT_EQ(d.ranked.size(), c.remote.size() + 1);
    }
    // Equal scores: own pictures rank before remote ones.
    const AnalyzedArt own[] = {local(analysed(600, 600, kOther))};
    const ReleaseScore at95[] = {{&it, 95}};
    const AnalyzedArt one[] = {itunes};
    const CoverDecision d = choose_cover(w, at95, one, own, true);
    ASSERT_EQ(d.ranked.size(), 2u);
    EXPECT_EQ(d.ranked[0].score, 95);
    EXPECT_EQ(d.ranked[1].score, 95);
    EXPECT_EQ(d.ranked[0].candidate.source, "folder");
}

TEST(CoverChoice, ArtReleaseAndSourceFactor) {
    const ReleaseCandidate mb = release("musicbrainz", "r", "g");
    const ReleaseCandidate mb2 = release("musicbrainz", "r2", "g");
    const ReleaseCandidate dz = release("deezer", "album:1");
    const ReleaseScore ranked[] = {{&mb, 80}, {&mb2, 80}, {&dz, 90}};
    ArtCandidate fanart = remote("fanarttv", "https://f/1.jpg", "r");
    // A fanart.tv picture is matched to a MusicBrainz release by id, although the Deezer release
    // scores higher. The result points into the ranked array, so it is valid only as long as that
    // array.
    EXPECT_EQ(art_release(fanart, ranked), &ranked[0]);
    ArtCandidate by_group = remote("coverartarchive", "https://caa/g.jpg");
    by_group.release_group_id = "g";
    EXPECT_EQ(art_release(by_group, ranked), &ranked[1]);  // equal scores: the later one
    EXPECT_EQ(source_factor(by_group, art_release(by_group, ranked)), -2.0);
    // The id alone would match the Deezer release; the differing source has to prevent it, because
    // such ids mean something only within their own service.
    EXPECT_EQ(art_release(remote("itunes", "https://it/1.jpg", "album:1"), ranked), nullptr);  // other source's id
    EXPECT_EQ(art_release(remote("deezer", "https://dz/1.jpg", "album:1"), ranked), &ranked[2]);
    EXPECT_EQ(source_factor(remote("coverartarchive", "https://caa/1.jpg", "r"), &ranked[0]), 0.0);
    // A Cover Art Archive picture with no matched release gets the same -2 as a group match, even
    // though it has a release id.
    EXPECT_EQ(source_factor(remote("coverartarchive", "https://caa/1.jpg", "r"), nullptr), -2.0);
    // Lower numbers are preferred, which is why this source wins the close and equal scores in the
    // tests above.
    EXPECT_EQ(source_preference("coverartarchive"), 0);
    EXPECT_EQ(source_preference("lastfm"), 6);
    EXPECT_EQ(source_preference("wikimedia"), 99);
    EXPECT_EQ(art_decision_name(ArtDecision::NotFound), "NotFound");
}

}  // namespace
}  // namespace quorvel::meta

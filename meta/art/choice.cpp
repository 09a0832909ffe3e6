#include "meta/art/choice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace quorvel::meta {

namespace {

// min() where a not-a-number operand is ignored.
double min_ignoring_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

// Rounded half away from zero, saturated to 32 bits (not-a-number gives 0), clamped to 0..100.
int32_t to_score(double total) {
    if (std::isnan(total)) return 0;
    const double r = std::round(total);
    const int64_t v = r >= 2147483647.0 ? 2147483647 : r <= -2147483648.0 ? -2147483648 : int64_t(r);
    return int32_t(std::clamp<int64_t>(v, 0, 100));
}

void set_factor(Factors& f, std::string_view name, double v) { f.insert_or_assign(std::string(name), float(v)); }

void stable_sort_by_score(std::vector<ScoredArt>& v) {
    std::stable_sort(v.begin(), v.end(), [](const ScoredArt& a, const ScoredArt& b) { return a.score > b.score; });
}

// Scores of a local picture (embedded in the album's files or a picture file in its folder), and
// the levels the decision compares them with. They are fixed here, not weights: they place the
// album's own pictures relative to each other and to the confidence level.
//
// A picture that could not be read: it exists, so it ranks above a placeholder (0), but nothing
// is known of it, so it ranks below every readable picture and is never confident.
constexpr int32_t kLocalUnreadable = 30;
// Readable but not good (not the front, too small, not square, letterboxed): just above an
// unreadable one, far below the confidence level.
constexpr int32_t kLocalPoor = 35;
// A good front picture whose short side is below kLargeSide: confident, so it is kept, yet small
// enough that a remote picture may replace it (kUpgradeRemote).
constexpr int32_t kLocalGood = 88;
// A good front picture at least kLargeSide on its short side: the best a local picture gets.
constexpr int32_t kLocalLarge = 95;
// From this score the best local picture is kept and no remote picture is applied over it. It
// equals the default accept threshold of remote pictures, but does not move with the weights.
constexpr int32_t kLocalConfident = 85;
// A confident but small local picture gives way only to a remote picture that scores at least
// this and that another source shows too (an "imageAgreement" of at least 1).
constexpr int32_t kUpgradeRemote = 95;
// Sides in pixels. Below kMinSide a picture is too small to be a cover (a remote one scores 0, a
// local one is not good); below kLargeSide it is usable but small (a remote one takes the
// small-picture penalty, a local one stays at kLocalGood and may be upgraded).
constexpr uint32_t kMinSide = 300;
constexpr uint32_t kLargeSide = 500;

}  // namespace

std::string_view art_decision_name(ArtDecision d) {
    switch (d) {
        case ArtDecision::None: return "None";
        case ArtDecision::Local: return "Local";
        case ArtDecision::AutoApplied: return "AutoApplied";
        case ArtDecision::Proposed: return "Proposed";
        case ArtDecision::NotFound: return "NotFound";
        case ArtDecision::UserChosen: return "UserChosen";
        case ArtDecision::UserRejected: return "UserRejected";
    }
    return "None";
}

int source_preference(std::string_view source) {
    static constexpr std::array<std::string_view, 7> kOrder = {"coverartarchive", "itunes",     "fanarttv", "deezer",
                                                               "discogs",         "theaudiodb", "lastfm"};
    for (size_t i = 0; i < kOrder.size(); ++i)
        if (kOrder[i] == source) return int(i);
    return 99;
}

bool is_square_aspect(double width, double height) {
    const double ratio = width / (height == 0.0 ? 1.0 : height);
    return ratio >= 0.87 && ratio <= 1.15;
}

const ReleaseScore* art_release(const ArtCandidate& art, std::span<const ReleaseScore> releases) {
    const ReleaseScore* best = nullptr;
    for (const ReleaseScore& r : releases) {
        const ReleaseCandidate& c = *r.candidate;
        const bool same_release =
            art.release_id && *art.release_id == c.id &&
            (c.source == art.source ||
             (c.source == "musicbrainz" && (art.source == "coverartarchive" || art.source == "fanarttv")));
        const bool same_group =
            art.release_group_id && c.release_group_id && *art.release_group_id == *c.release_group_id;
        if (!same_release && !same_group) continue;
        if (!best || r.score >= best->score) best = &r;
    }
    return best;
}

double source_factor(const ArtCandidate& art, const ReleaseScore* release) {
    if (art.source == "itunes" || art.source == "deezer" || art.source == "fanarttv") return 0.0;
    if (art.source == "coverartarchive")
        return release && art.release_id && *art.release_id == release->candidate->id ? 0.0 : -2.0;
    if (art.source == "discogs") return -3.0;
    return -5.0;
}

std::optional<uint64_t> art_phash(std::span<const AnalyzedArt> list, const ArtCandidate& art) {
    for (const AnalyzedArt& a : list)
        if (a.candidate == art) return a.info ? std::optional<uint64_t>(a.info->phash) : std::nullopt;
    return std::nullopt;
}

CoverContext CoverContext::make(const ScoreWeights& weights, std::span<const ReleaseScore> releases,
                                std::span<const AnalyzedArt> remote, std::span<const AnalyzedArt> local,
                                bool cap_unverified) {
    CoverContext c;
    c.weights = weights;
    c.releases = releases;
    c.top = releases.empty() ? 0.0 : double(releases.front().score);
    for (const AnalyzedArt& a : remote)
        if (a.info) c.analysed.push_back(&a);
    for (const AnalyzedArt& a : local)
        if (a.info) {
            c.local_hashes.push_back(a.info->phash);
            if (a.info->cropped_phash) c.local_hashes.push_back(*a.info->cropped_phash);
        }
    c.cap_unverified = cap_unverified;
    return c;
}

ScoredArt cover_score(const AnalyzedArt& a, const CoverContext& ctx) {
    const ScoreWeights& w = ctx.weights;
    const ArtCandidate& cand = a.candidate;
    ScoredArt out{cand, {}, 0};
    Factors& f = out.factors;

    const ReleaseScore* r = art_release(cand, ctx.releases);
    const double release = r ? double(r->score) : double(cand.trust) * 50.0;
    set_factor(f, "release", release);
    const double s = source_factor(cand, r);
    set_factor(f, "source", s);
    double total = release + s;
    if (cand.kind != ArtKind::Front) total -= w.cover_not_front_penalty;

    bool zero = false;
    if (!a.info) {
        set_factor(f, "unverified", 1.0);
        zero = cand.width ? *cand.width < kMinSide : cand.height ? *cand.height < kMinSide : false;
    } else {
        const CoverInfo& info = *a.info;
        set_factor(f, "resolution", double(std::min(info.width, info.height)));
        if (info.placeholder) set_factor(f, "placeholder", 1.0);
        if (is_square_aspect(double(info.width), double(info.height))) {
            set_factor(f, "square", 1.0);
        } else {
            set_factor(f, "square", 0.0);
            total -= w.cover_not_square_penalty;
        }

        std::optional<uint32_t> m;
        if (cand.width && cand.height)
            m = std::min(*cand.width, *cand.height);
        else if (cand.width)
            m = cand.width;
        else if (cand.height)
            m = cand.height;
        if (m && *m < kLargeSide) total -= w.cover_small_penalty;
        const bool small = m && *m < kMinSide;

        std::set<std::string_view> agreeing;
        for (const AnalyzedArt* o : ctx.analysed)
            if (o->candidate.source != cand.source && hashes_agree(o->info->phash, info.phash))
                agreeing.insert(o->candidate.source);
        if (!agreeing.empty()) {
            const double n = double(agreeing.size());
            set_factor(f, "imageAgreement", n);
            total += std::min(n * w.cover_per_agreeing_image, w.cover_agreement_cap);
        }

        for (uint64_t h : ctx.local_hashes)
            if (hashes_agree(h, info.phash)) {
                total += w.cover_local_agreement;
                set_factor(f, "localAgreement", 1.0);
                break;
            }
        zero = small || info.placeholder;
    }

    // A picture of a release that scored clearly below the best one stays below that score.
    if (release < ctx.top - 2.0) total = min_ignoring_nan(total, ctx.top - 1.0);
    if (!a.info && ctx.cap_unverified) total = min_ignoring_nan(total, double(w.auto_threshold) - 1.0);
    out.score = zero ? 0 : to_score(total);
    return out;
}

ScoredArt score_local_art(const AnalyzedArt& a) {
    ScoredArt out{a.candidate, {}, 0};
    set_factor(out.factors, "local", 1.0);
    if (!a.info) {
        out.score = kLocalUnreadable;
        return out;
    }
    const CoverInfo& i = *a.info;
    const bool placeholder = i.placeholder, letterbox = i.letterbox;
    const uint32_t side = std::min(i.width, i.height);
    const bool square = is_square_aspect(double(i.width), double(i.height));
    const bool content_square = is_square_aspect(i.content_aspect, 1.0);
    set_factor(out.factors, "resolution", double(side));
    set_factor(out.factors, "square",
               square                                                                         ? 1.0
               : (!placeholder && !letterbox && content_square && i.content_size >= kMinSide) ? 0.8
                                                                                              : 0.0);
    if (placeholder) set_factor(out.factors, "placeholder", 1.0);
    const bool good = !placeholder && !letterbox && a.candidate.kind == ArtKind::Front &&
                      ((side >= kMinSide && square) || (content_square && i.content_size >= kMinSide));
    out.score = good ? (side >= kLargeSide ? kLocalLarge : kLocalGood) : placeholder ? 0 : kLocalPoor;
    return out;
}

CoverDecision choose_cover(const ScoreWeights& weights, std::span<const ReleaseScore> releases,
                           std::span<const AnalyzedArt> remote, std::span<const AnalyzedArt> local,
                           bool cap_unverified) {
    CoverDecision d;
    std::vector<ScoredArt> local_scored;
    local_scored.reserve(local.size());
    for (const AnalyzedArt& a : local) local_scored.push_back(score_local_art(a));
    stable_sort_by_score(local_scored);
    if (!local_scored.empty()) d.best_local = local_scored.front();
    d.local_confident = d.best_local && d.best_local->score >= kLocalConfident;

    const CoverContext ctx = CoverContext::make(weights, releases, remote, local, cap_unverified);
    std::vector<ScoredArt> remote_scored;
    remote_scored.reserve(remote.size());
    for (const AnalyzedArt& a : remote) remote_scored.push_back(cover_score(a, ctx));
    stable_sort_by_score(remote_scored);

    const ScoredArt* best_remote = nullptr;
    if (!remote_scored.empty()) {
        best_remote = &remote_scored.front();
        if (const std::optional<uint64_t> h0 = art_phash(remote, remote_scored.front().candidate)) {
            int best_pos = source_preference(remote_scored.front().candidate.source);
            for (const ScoredArt& s : remote_scored) {
                if (int64_t(s.score) < int64_t(remote_scored.front().score) - 3) continue;
                const std::optional<uint64_t> h = art_phash(remote, s.candidate);
                if (!h || !hashes_agree(*h, *h0)) continue;
                const int pos = source_preference(s.candidate.source);
                if (pos < best_pos) best_pos = pos, best_remote = &s;
            }
        }
    }

    d.ranked = local_scored;
    d.ranked.insert(d.ranked.end(), remote_scored.begin(), remote_scored.end());
    stable_sort_by_score(d.ranked);

    const auto local_resolution = d.best_local ? art_factor(*d.best_local, "resolution") : std::nullopt;
    const auto agreement = best_remote ? art_factor(*best_remote, "imageAgreement") : std::nullopt;
    if (d.local_confident && local_resolution && *local_resolution < float(kLargeSide) && best_remote &&
        best_remote->score >= kUpgradeRemote && agreement && *agreement >= 1.0f) {
        d.state = ArtDecision::AutoApplied;
        d.chosen = *best_remote;
    } else if (d.local_confident) {
        d.state = ArtDecision::Local;
        d.chosen = d.best_local;
    } else if (best_remote && best_remote->score >= weights.auto_threshold) {
        d.state = ArtDecision::AutoApplied;
        d.chosen = *best_remote;
    } else if (best_remote && best_remote->score >= weights.propose_threshold) {
        d.state = ArtDecision::Proposed;
        d.chosen = *best_remote;
    } else {
        d.state = ArtDecision::NotFound;
    }
    return d;
}

}  // namespace quorvel::meta

#pragma once
// The cover choice: every picture of an album (its own ones and those the services offer) gets
// a score from 0 to 100 made of named factors; the best own picture and the best remote one
// are found, and the decision says whether to keep the own picture, apply a remote one
// automatically, propose it to the user, or report that none is usable.
//
// Remote pictures are scored by cover_score, own ones by score_local_art. Remote pictures that
// show the same picture (close perceptual hashes) reinforce each other, and among near-equal
// remote pictures a fixed preference of sources decides. Pure functions; they never fail.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meta/art/analysis.hpp"
#include "meta/match/art_decision.hpp"
#include "meta/sources/records.hpp"
#include "meta/sources/sources.hpp"

namespace quorvel::meta {

// One picture as the choice receives it: its analysis (absent when it could not be downloaded,
// read or decoded) and its candidate record.
struct AnalyzedArt {
    std::optional<CoverInfo> info;
    ArtCandidate candidate;

    bool operator==(const AnalyzedArt&) const = default;
};

// ScoredArt, CoverDecision and ArtDecision are the decision records shared with release
// finishing (meta/match/art_decision.hpp): factors by name in byte order, values computed in
// double precision and kept in single precision; scores computed from the double values.

// The factor's value, or nothing when it was not stored.
inline std::optional<float> art_factor(const ScoredArt& art, std::string_view name) {
    auto it = art.factors.find(name);
    if (it == art.factors.end()) return std::nullopt;
    return it->second;
}

// "None", "Local", "AutoApplied", "Proposed", "NotFound", "UserChosen", "UserRejected".
std::string_view art_decision_name(ArtDecision d);

// One ranked release as the cover stage reads it: the candidate, its score and its "title"
// factor (the artist photo trusts only well-titled releases).
struct ReleaseScore {
    const ReleaseCandidate* candidate = nullptr;  // never null
    int32_t score = 0;
    std::optional<float> title = std::nullopt;  // absent when the ranking has no "title" factor
};
// The ranking of any scored release records (members `candidate`, `score` and a `factors` map
// with `find`), in order. The views point into `ranked`, which must outlive them.
template <class Scored>
std::vector<ReleaseScore> release_scores(const std::vector<Scored>& ranked) {
    std::vector<ReleaseScore> out;
    out.reserve(ranked.size());
    for (const Scored& s : ranked) {
        std::optional<float> title;
        if (auto it = s.factors.find("title"); it != s.factors.end()) title = float(it->second);
        out.push_back({&s.candidate, int32_t(s.score), title});
    }
    return out;
}

// Sources in order of preference among near-equal agreeing remote pictures; any other: 99.
int source_preference(std::string_view source);

// An aspect ratio w / h (a height of 0 read as 1) between 0.87 and 1.15.
bool is_square_aspect(double width, double height);

// Two hashes show the same picture when they differ in at most 10 bits.
inline constexpr int kAgreeingDistance = 10;
inline bool hashes_agree(uint64_t a, uint64_t b) { return hash_distance(a, b) <= kAgreeingDistance; }

// The release a picture belongs to: same release id (and same source, or a MusicBrainz release
// with a Cover Art Archive or fanart.tv picture), or the same release group. Of several, the
// highest score; on equal scores the later one. Nothing when none belongs.
const ReleaseScore* art_release(const ArtCandidate& art, std::span<const ReleaseScore> releases);

// 0 for iTunes, Deezer and fanart.tv; 0 for a Cover Art Archive picture of the found release's
// own id, else -2; -3 for Discogs; -5 for any other source.
double source_factor(const ArtCandidate& art, const ReleaseScore* release);

// The phash of the first record whose candidate equals `art`; nothing when there is none or it
// was not analysed.
std::optional<uint64_t> art_phash(std::span<const AnalyzedArt> list, const ArtCandidate& art);

// What cover_score compares each remote picture with; choose_cover builds it once.
struct CoverContext {
    ScoreWeights weights;
    std::span<const ReleaseScore> releases;
    double top = 0.0;                          // the best release's score, 0 without releases
    std::vector<const AnalyzedArt*> analysed;  // remote pictures with an analysis, in order
    std::vector<uint64_t> local_hashes;        // each own picture's phash, then its cropped phash
    bool cap_unverified = false;               // a picture without analysis stays below auto

    static CoverContext make(const ScoreWeights& weights, std::span<const ReleaseScore> releases,
                             std::span<const AnalyzedArt> remote, std::span<const AnalyzedArt> local,
                             bool cap_unverified);
};

ScoredArt cover_score(const AnalyzedArt& art, const CoverContext& context);
ScoredArt score_local_art(const AnalyzedArt& art);

// `releases` best first (possibly empty); `cap_unverified` is set for the final ranking, when
// every picture that could be looked at was.
CoverDecision choose_cover(const ScoreWeights& weights, std::span<const ReleaseScore> releases,
                           std::span<const AnalyzedArt> remote, std::span<const AnalyzedArt> local,
                           bool cap_unverified);

}  // namespace quorvel::meta

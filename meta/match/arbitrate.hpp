#pragma once
// The judge of an identification: every release candidate the sources offered for one album (or
// one single) is scored against the album's query, with any fingerprint matches, and the list
// comes back ranked, best first. Album mode scores each release as a whole; track mode (the
// query is a single) first gathers evidence across all candidates (which sources agree, how
// early the recording came out, which album titles each source names). Pure; any thread; no
// candidate is dropped and no threshold applied here.
#include <optional>
#include <string>
#include <vector>

#include "meta/match/art_decision.hpp"
#include "meta/match/query.hpp"
#include "meta/match/scored.hpp"
#include "meta/match/scoring.hpp"
#include "meta/sources/records.hpp"
#include "meta/sources/sources.hpp"

namespace quorvel::meta {

// One recording of an acoustic-fingerprint answer.
struct FingerprintMatch {
    std::string recording_id;  // MusicBrainz recording id
    std::optional<std::string> title;
    float score = 0.0f;  // the score of the answer's result the recording belongs to, 0..1
};

// One scored candidate per input candidate, best first. Album mode: equal scores keep the input
// order. Track mode: equal scores go by the year of `date` (none counts as 9999), then by input
// order.
std::vector<ScoredCandidate> arbitrate(const ScoreWeights& weights, const AlbumQuery& query,
                                       const std::vector<ReleaseCandidate>& candidates,
                                       const std::vector<FingerprintMatch>& fingerprint_matches);

// The track-mode order of a scored list: score, highest first, then the year of the candidate's
// date, earliest first (none counts as 9999); stable.
void sort_by_score_then_year(std::vector<ScoredCandidate>& list);

// Recording id → the best score among the matches (a score that is not a number changes
// nothing, though the recording is entered at 0).
FingerprintScores best_fingerprint_scores(const std::vector<FingerprintMatch>& matches);

// The verdict on the best candidate of a ranked list: AutoApplied from the automatic threshold
// (85), Proposed from the propose threshold (60), NotFound below it or for an empty list.
using ArbiterDecision = ArtDecision;
ArbiterDecision arbiter_decision(const ScoreWeights& weights, const std::vector<ScoredCandidate>& ranked);

}  // namespace quorvel::meta

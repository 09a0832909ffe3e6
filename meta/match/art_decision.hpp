#pragma once
// The records of a cover decision, shared by the cover choice, the release finishing and the
// metadata engine. The verdict of arbitration is expressed in the same numbers.
#include <cstdint>
#include <optional>
#include <vector>

#include "meta/match/scored.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// The numbers are stored with the album's art state.
enum class ArtDecision : uint8_t {
    None = 0,
    Local = 1,
    AutoApplied = 2,
    Proposed = 3,
    NotFound = 4,
    UserChosen = 5,
    UserRejected = 6,
};

// One scored image.
struct ScoredArt {
    ArtCandidate candidate;
    Factors factors;    // kept like the factors of a scored release
    int32_t score = 0;  // 0..100
};

struct CoverDecision {
    std::vector<ScoredArt> ranked;    // every local and remote image, best first
    std::optional<ScoredArt> chosen;  // what the decision applies or proposes
    std::optional<ScoredArt> best_local;
    std::optional<ScoredArt> fallback;  // placed by the engine after the choice
    bool local_confident = false;
    ArtDecision state = ArtDecision::None;
};

}  // namespace quorvel::meta

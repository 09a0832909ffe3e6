#pragma once
// Around arbitration: readings learnt from the first search round for a second one, the final
// tags of a single identified with confidence, and which image of a cover decision is the one
// to show. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meta/match/arbitrate.hpp"
#include "meta/match/art_decision.hpp"
#include "meta/match/query.hpp"
#include "meta/match/scored.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// Up to three readings ("derived:<source>", trust 0.8, or "derived-album:<source>", trust 0.75,
// with the release's core title as album) from candidates whose first track's artist and title
// account for one of the query's search texts; one per artist and title.
std::vector<Hypothesis> derive_hypotheses(const AlbumQuery& query, const std::vector<ReleaseCandidate>& candidates);

// The final tags of a single.
struct FinishedTags {
    std::string title;                 // the best candidate's first track
    std::string artist;                // that track's credited artist text
    std::optional<std::string> album;  // the chosen release's title without " - Single" / " - EP"
    std::optional<std::string> genre;
    std::optional<int32_t> year;
};

// Present only for an automatically applied single whose best candidate lists tracks. Among
// close peers of the best, the release whose cover is shown wins, then an album over a single
// over an EP, then the earliest.
std::optional<FinishedTags> finalize_release(const AlbumQuery& query, const std::vector<ScoredCandidate>& ranked,
                                             const CoverDecision& cover, ArbiterDecision decision);

// The image of a decision to show, or none.
const ScoredArt* displayable_cover(const CoverDecision& cover);

// The title without every trailing " - Single", then without every trailing " - EP".
std::string strip_release_endings(std::string title);

}  // namespace quorvel::meta

#pragma once
// Which track of a candidate release is the query's track, and how well its title and artists
// agree with the best of the query's readings. In track mode every candidate becomes one
// `TrackMatch` before anything is scored; the artist-key helpers serve album scoring too.
// Pure functions; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/match/query.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// The best reading of the query for one candidate track.
struct HypothesisMatch {
    size_t hypothesis = 0;      // position in the query's hypotheses
    double title = 0.0;         // 0..1
    double artist = 0.0;        // 0..1
    double trust = 0.0;         // the reading's trust
    bool unstructured = false;  // matched through its free text (no usable artist and title)
};

// One per candidate; borrows the candidate, so it lives no longer than the candidate list.
struct TrackMatch {
    std::optional<HypothesisMatch> hypothesis_match;  // absent only when the query has no readings
    std::optional<double> duration_factor;            // 0..1
    std::optional<double> duration_delta;             // seconds
    const ReleaseCandidate* candidate = nullptr;
    const CandidateTrack* track = nullptr;  // null when the candidate has no tracks
};

// One match per candidate, in order. `query_duration` is the first of the query's durations.
std::vector<TrackMatch> match_candidate_tracks(const AlbumQuery& query, const std::vector<ReleaseCandidate>& candidates,
                                               std::optional<int64_t> query_duration);

// The reading with the best blend of title and artist agreement (earlier readings win ties);
// against the release title and credits when no track is given.
std::optional<HypothesisMatch> best_hypothesis_match(const AlbumQuery& query, const CandidateTrack* track,
                                                     const ReleaseCandidate& candidate);

// Agreement of a subject title with a reading's title, or else with a free text.
double title_score(std::string_view subject, std::optional<std::string_view> hypothesis_title,
                   std::optional<std::string_view> free_text);
// Agreement of artist keys with a reading's artist, or else with a free text.
double artist_score(const std::vector<std::string>& keys, std::optional<std::string_view> hypothesis_artist,
                    std::optional<std::string_view> free_text);

// The key of the whole credit, then the key of each credited name; no empty keys, no repeats.
std::vector<std::string> credit_artist_keys(const std::vector<ArtistCredit>& credits);

// The names of a text such as "A feat. B, C": the pieces between artist separators, trimmed.
std::vector<std::string> split_artists(std::optional<std::string_view> text);

}  // namespace quorvel::meta

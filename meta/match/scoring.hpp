#pragma once
// Scoring of candidates against a query. Track mode (the query is one track: every candidate is
// a release that may hold it) weighs title, artist, length, kind, how original the release is,
// the album tag and agreement between sources; album mode weighs the release as a whole: title,
// artist, track count, track lengths, year, kind, agreement and fingerprints. Both use the
// scheme of scored.hpp. Pure functions; any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "meta/match/query.hpp"
#include "meta/match/scored.hpp"
#include "meta/match/track_match.hpp"
#include "meta/sources/records.hpp"
#include "meta/sources/sources.hpp"

namespace quorvel::meta {

// Recording id → best fingerprint score.
using FingerprintScores = std::unordered_map<std::string, float>;

// Agreement between sources, as a factor: a second source that finds the release (strongly, in
// track mode) is good evidence, a third settles it.
inline constexpr double kTwoSourcesAgree = 0.75;
inline constexpr double kThreeSourcesAgree = 1.0;

// Whether a track match is strong: its title and artist all but certain, its length not plainly
// that of another recording. Only strong matches make sources agree.
bool strong_match(const TrackMatch& match);

// What arbitration gathers across all candidates of a track-mode call, once.
struct TrackEvidence {
    std::optional<int64_t> query_duration;                            // the query's first duration
    std::unordered_map<std::string, int32_t> mb_original_years;       // release key → year
    std::unordered_map<std::string, int32_t> earliest_release_years;  // release key → smallest date year
    std::optional<int32_t> earliest_trusted_year;
    double agreement_level = 0.0;  // 0.0, kTwoSourcesAgree or kThreeSourcesAgree
    std::set<std::string> strong_sources;
    std::map<std::string, std::vector<std::string>> source_album_keys;  // source → album title keys
    size_t fingerprint_matches = 0;
    FingerprintScores fingerprint_scores;
};

// One scored candidate per match, in the order of the matches. `kinds` holds the kind factor of
// each match (track_kind_factors).
std::vector<ScoredCandidate> track_score(const std::vector<TrackMatch>& matches, const std::vector<double>& kinds,
                                         const ScoreWeights& weights, const AlbumQuery& query,
                                         const TrackEvidence& evidence);

// Release key → the year a release group was first issued, for groups of MusicBrainz releases
// none of which came out more than a year after its group's first release. Every member's
// candidate has a `date` year.
std::unordered_map<std::string, int32_t> mb_original_years(
    const std::map<std::string, std::vector<const TrackMatch*>>& groups);

// What arbitration gathers for an album-mode call.
struct AlbumEvidence {
    bool various_artists = false;
    bool has_fingerprints = false;
    FingerprintScores fingerprint_scores;
    size_t fingerprint_recordings = 0;  // distinct recording ids among the fingerprint matches
};

// One scored candidate per candidate, in order.
std::vector<ScoredCandidate> album_score(const std::vector<ReleaseCandidate>& candidates, const AlbumEvidence& evidence,
                                         const AlbumQuery& query, const ScoreWeights& weights);

// How well release-level credits name the album's artist, 0..1.
double album_artist_score(bool various, const AlbumQuery& query, const std::vector<ArtistCredit>& credits);

// The other sources that name the same album (title keys the same text, kSameText) by the album's
// artist (artist score at least 0.85). `album_key` is the album title key of c.
std::set<std::string> album_agreeing_sources(const ReleaseCandidate& c, const std::string& album_key,
                                             const std::vector<ReleaseCandidate>& candidates, bool various,
                                             const AlbumQuery& query);

// An order-keeping alignment of two length lists (milliseconds): a pair within the tolerance
// counts 1, within three times it 0.5; the best total over the number of query lengths. 0 when
// either list is empty.
double duration_alignment(const std::vector<std::optional<int64_t>>& query_lengths,
                          const std::vector<std::optional<int64_t>>& candidate_lengths, int64_t tolerance_ms);

}  // namespace quorvel::meta

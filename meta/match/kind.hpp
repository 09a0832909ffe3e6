#pragma once
// How far a candidate release is the right kind of release for the query: the release type,
// lowered for compilations, live recordings, soundtracks, language versions, remixes,
// re-recordings, karaoke and tribute albums, singles of another song and bootlegs, unless the
// query itself asks for that kind. Also the various-artists test and the preferred release of a
// single. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/match/query.hpp"
#include "meta/match/track_match.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// A kind factor at least this high is plainly the right kind of release: an album, single or EP
// with nothing against it (1.0) or, for a karaoke query, a karaoke release (lifted to this). A
// release of unknown type or one that some evidence lowers (0.8 and below) is not.
inline constexpr double kRightKind = 0.9;

// What the kind factor reads from the query's readings, worked out once per query.
struct KindContext {
    explicit KindContext(const AlbumQuery& query);
    const AlbumQuery& query;
    bool asks_language = false;                  // a reading names a language version
    bool asks_remix = false;                     // a reading names a remix
    bool asks_record = false;                    // a reading mentions a (re-)recording
    std::vector<std::string> hypothesis_albums;  // the readings' albums, in order
};

// 0..1. `track_artist_keys` are the keys of the track being identified (empty in album mode),
// `track_title` its title (absent in album mode).
double kind_factor(const ReleaseCandidate& c, const AlbumQuery& query,
                   const std::vector<std::string>& track_artist_keys, std::optional<std::string_view> track_title);
double kind_factor(const ReleaseCandidate& c, const KindContext& context,
                   const std::vector<std::string>& track_artist_keys, std::optional<std::string_view> track_title);

// One factor per match, in order, with the chosen track's own credits (the release's when it
// has none) and title.
std::vector<double> track_kind_factors(const std::vector<TrackMatch>& matches, const AlbumQuery& query);
std::vector<double> track_kind_factors(const std::vector<TrackMatch>& matches, const KindContext& context);

// "Various Artists" and its spellings in other languages, by match key.
bool is_various_artists(std::string_view text);

struct PreferredRelease {
    const ReleaseCandidate* candidate = nullptr;
    int type_order = 3;   // album 0, single 1, EP 2, anything else 3
    int32_t year = 9999;  // of its date; 9999 without one
};
// The album before the single before the EP, then the earliest; the first wins full ties. Null
// candidate for an empty list.
PreferredRelease preferred_release(const std::vector<const ReleaseCandidate*>& candidates);

}  // namespace quorvel::meta

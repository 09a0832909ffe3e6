#pragma once
// Identification of one album (or one single track) from the evidence the album pass gathered:
// the services are asked for candidate releases (joined searches, lookups, a recording search,
// an acoustic fingerprint when the text leaves the answer unsure), matching ranks them, the
// cover stage decides the cover, and every step writes a line into a text trace.
//
// Threads: identify_album BLOCKS its thread for as long as its requests take (the HTTP client's
// windows, cool-downs and retries) and runs the fingerprint function on it; call it from a
// worker thread, never from the window's main thread. The sub-searches of one joined search run
// on threads of their own and are all awaited before the call goes on. Nothing is shared but
// `Sources`, which is safe under concurrent identifications.
//
// Failures: none leave identify_album. A failed request is one trace line "fail <label>: <error>"
// and contributes nothing. The AcoustID key never reaches a line: the client's error texts name
// the lookup by its cache address, where the key is replaced by "KEY".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "meta/art/fetch.hpp"
#include "meta/match/arbitrate.hpp"
#include "meta/match/query.hpp"
#include "meta/match/second_round.hpp"
#include "meta/sources/requests.hpp"

namespace quorvel::meta {

struct IdentifyOptions {
    uint64_t max_covers = 8;      // remote cover candidates downloaded and analysed
    bool online = true;           // false: no request at all, only the album's own pictures
    bool fingerprint = true;      // audio fingerprints may be computed and looked up
    bool artist_fallback = true;  // an artist photo may stand in for a missing cover
};

struct Identification {
    AlbumQuery query;                       // rebuilt for a single when derived readings were found
    std::vector<ScoredCandidate> releases;  // best first
    CoverDecision cover;
    std::vector<std::string> trace;
    std::optional<FinishedTags> track_fix;  // a single applied automatically
    CoverAnalyses analyses;                 // every picture decoded, by its location text
    ArtDecision release_state = ArtDecision::None;
    // The searches and lookups that failed (offline and not cached, the service unreachable or
    // refusing), each also a "fail" line of the trace; cover downloads are not counted. With
    // no release found, the album was not looked at in full.
    size_t failed_searches = 0;
};

Identification identify_album(const Sources& sources, const AlbumInput& input, const IdentifyOptions& options);

// "kind:artist/title«query»@0.90" (the query part only when there is one).
std::string hypothesis_label(const Hypothesis& h);

// The joined searches: every sub-search starts at once, each outcome comes back in this order.
struct AlbumSearchOutcomes {
    ReleasesResult musicbrainz, itunes, deezer;
};
struct SingleSearchOutcomes {
    ReleasesResult itunes, deezer;
};
AlbumSearchOutcomes joined_album_search(const Sources& sources, const AlbumInput& album, std::string_view term);
SingleSearchOutcomes joined_single_search(const Sources& sources, std::string_view term);

// The MusicBrainz album search: a strict query (quoted title, artist unless a compilation,
// track count), and when it finds fewer than 3 releases a loose one, its new releases added.
ReleasesResult mb_album_search(const Sources& sources, const AlbumInput& album, uint64_t limit);
// Deezer's album search; a blank term gives an empty list without a request.
ReleasesResult deezer_album_search(const Sources& sources, std::string_view term, uint64_t limit);

}  // namespace quorvel::meta

#pragma once
// The requests the identification pipeline sends to MusicBrainz, the Cover Art Archive, iTunes,
// Deezer and AcoustID: one GET address per call, fetched through the shared client's cached JSON
// GET (source key, request window, cool-down and cache of the client), the answer read into
// candidate records.
//
// Threads: every operation BLOCKS its thread for as long as the client's fetch takes (request
// windows, cool-downs, retries; see meta/http/client.hpp): call them from a worker or blocking
// pool thread. They hold no state of their own; any number may run at once.
//
// Failures: a FetchError of the client is returned unchanged and no partial list is; an absent
// answer (not found, a negative cache entry, a body that is no JSON), an answer that is no object
// or lacks the member, and elements the readers reject give an empty or shorter list.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/http/client.hpp"
#include "meta/sources/records.hpp"
#include "meta/sources/sources.hpp"

namespace quorvel::meta {

using ReleasesResult = std::expected<std::vector<ReleaseCandidate>, FetchError>;
using ReleaseResult = std::expected<std::optional<ReleaseCandidate>, FetchError>;
using ArtResult = std::expected<std::vector<ArtCandidate>, FetchError>;

// MusicBrainz recording search, "query" in the service's Lucene syntax; limit 25. Every
// recording gives a candidate per release it is on, recording after recording.
ReleasesResult mb_search_recordings(const Sources& sources, std::string_view query);

// MusicBrainz release search; elements read without track lists.
ReleasesResult mb_search_releases(const Sources& sources, std::string_view query, uint64_t limit);

// MusicBrainz release lookup with recordings, credits, media, release groups, labels and ISRCs.
// An id that is not a MusicBrainz id (it comes from tags or an earlier answer and goes into
// the path) gives no release without a request.
ReleaseResult mb_release(const Sources& sources, std::string_view release_id);

// The images of a release group at the Cover Art Archive, with `label` as the text of their
// titles and trust 0.9; the release id is the last piece of the answer's "release" link (kept
// only when it is a MusicBrainz id). A release-group id that is not a MusicBrainz id gives an
// empty list without a request.
ArtResult caa_release_group(const Sources& sources, std::string_view release_group_id, std::string_view label);

// iTunes search with the store country of the sources ("country" left out when it is empty).
// A term that is blank gives an empty list without a request; otherwise it is sent untrimmed.
ReleasesResult itunes_search(const Sources& sources, std::string_view term, std::string_view entity, uint64_t limit);

// Deezer track search; a blank query gives an empty list without a request.
ReleasesResult deezer_search(const Sources& sources, std::string_view query, uint64_t limit);

// The AcoustID lookup address at `host` (scheme and host): "client" (left out when the key is
// empty), "meta" = "recordings", "duration", "fingerprint". Builds text only. The pipeline builds
// it twice, with the key and with the text "KEY", and fetches the first under the second as the
// cache key (get_json_keyed) so that cached answers do not depend on the key.
std::string acoustid_lookup_url(std::string_view host, std::string_view key, uint32_t duration_s,
                                std::string_view fingerprint);
// At the AcoustID host of the sources.
std::string acoustid_lookup_url(const Sources& sources, std::string_view key, uint32_t duration_s,
                                std::string_view fingerprint);

}  // namespace quorvel::meta

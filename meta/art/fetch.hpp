#pragma once
// The remote pictures of the cover choice, looked at: each cover candidate downloaded (a
// version of about 250 pixels where the service offers one), analysed, and remembered for the
// rest of the process; the artist photo that may stand in for a missing cover; and the cover
// stage of an album's identification, which gathers the candidates, downloads the most
// promising ones and lets the cover choice decide.
//
// Threads: everything here BLOCKS its thread for as long as the HTTP client's requests take
// (request windows, cool-downs, retries: meta/http/client.hpp); call it from a worker or
// blocking-pool thread. Any number of calls may run at once; the only shared state is the cover
// memo of `Sources`, whose lock is held for one lookup or one insertion, never across a download
// or an analysis.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text/fold.hpp"
#include "meta/art/analysis.hpp"
#include "meta/art/choice.hpp"
#include "meta/match/hypotheses.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

class Sources;

// The analysis of a remote candidate: from the cover memo when the candidate's address was
// looked at before in this process (an absence included, so a failed address is not tried again
// until restart), else downloaded as "images" (the reduced address first, the candidate's own
// address when that fails and differs), analysed and memoised. The candidate's declared width
// and height, when it declares both, replace the analysed ones. Nothing, and nothing memoised,
// for an embedded picture or a picture file. Never fails: every failure is an absence.
std::optional<CoverInfo> fetch_cover_image(const Sources& sources, const ArtCandidate& candidate);

// What the artist photo reads of the identification query.
struct ArtistPhotoQuery {
    std::span<const Hypothesis> hypotheses;
    std::optional<std::string> album_artist;
    bool classical = false;  // the query looks like classical music: the title test is waived

    // From the identification query (members `hypotheses`, `album_artist`, `classical`).
    template <class Q>
    static ArtistPhotoQuery of(const Q& q) {
        return {std::span<const Hypothesis>(q.hypotheses), q.album_artist, q.classical};
    }
};

// The artist names worth a photo: artists of hypotheses with an artist and a title (neither
// blank) trusted at least 0.75, then the cleaned album artist; no repeats; the first two only.
std::vector<std::string> artist_photo_names(const ArtistPhotoQuery& query);

// A photo of the album's artist, only of an artist that well-titled release candidates (not
// Deezer's) credit: through the MusicBrainz artist, its Wikidata item and that item's image on
// Wikimedia Commons, else the Deezer artist search. The first photo that decodes and is not a
// placeholder, as a candidate of kind ArtistPhoto with its analysis. Appends a trace line for
// every MusicBrainz artist read. Never fails: a failed request moves the search on.
std::optional<std::pair<ArtCandidate, CoverInfo>> artist_photo(std::span<const ReleaseScore> releases,
                                                               const Sources& sources, const ArtistPhotoQuery& query,
                                                               std::vector<std::string>& trace);

// The analyses of one identification, by the location text of each picture (source_label).
using CoverAnalyses = std::unordered_map<std::string, CoverInfo>;

struct CoverStageOptions {
    size_t max_covers = 8;         // remote candidates downloaded, at most
    bool artist_fallback = false;  // may offer an artist photo when no cover can be shown
};

// The cover stage of an identification: candidates from the Cover Art Archive for the best
// MusicBrainz releases and from the images of the best iTunes and Deezer releases, duplicates
// and placeholder addresses dropped, ranked once unseen, the best `max_covers` downloadable ones
// fetched at once, ranked again with their analyses and the album's own pictures; then the
// artist fallback or the confirmation of a strong proposal. `releases` best first; `single`
// from the query. Extends `analyses` and `trace`.
CoverDecision choose_album_cover(const Sources& sources, const CoverStageOptions& options,
                                 const ArtistPhotoQuery& query, bool single, std::span<const ReleaseScore> releases,
                                 std::span<const AnalyzedArt> local, CoverAnalyses& analyses,
                                 std::vector<std::string>& trace);

}  // namespace quorvel::meta

// Deezer readers: album lookup with its tracks, album, track and artist searches.
#include "meta/sources/collect.hpp"
#include "meta/sources/fuzz/input.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/stores.hpp"

using namespace quorvel;
using namespace quorvel::meta;

// Reads the same answer in two ways, as an album lookup with nested tracks and as a search answer
// whose "data" list goes to three readers. Input that is not JSON ends at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<json::Value> v = fuzz::answer(data, size);
    if (!v) return 0;
    std::vector<CandidateTrack> tracks;
    if (const json::Value* t = json_object(*v, "tracks")) tracks = collect_deezer_tracks(json_list(*t, "data"));
    (void)parse_deezer_album(*v, json_object(*v, "artist"), std::move(tracks), 0.8f);
    // The hits are a view into v, which has to stay alive and unchanged through the three calls.
    std::span<const json::Value> hits = json_list(*v, "data");
    (void)collect_deezer_track_hits(hits);
    (void)collect_deezer_album_hits(hits);
    (void)collect_deezer_artists(hits);
    return 0;
}

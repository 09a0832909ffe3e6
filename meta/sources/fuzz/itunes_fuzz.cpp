// iTunes readers: search answers of both entities and a lookup answer.
#include "meta/sources/collect.hpp"
#include "meta/sources/fuzz/input.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/stores.hpp"

using namespace quorvel;
using namespace quorvel::meta;

// Runs the "results" list through both search readers, whatever entity it really holds, and then
// reads it as a lookup answer. Input that does not parse is dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<json::Value> v = fuzz::answer(data, size);
    if (!v) return 0;
    std::span<const json::Value> results = json_list(*v, "results");
    (void)collect_itunes_results(results, "song");
    (void)collect_itunes_results(results, "album");
    std::vector<CandidateTrack> tracks = collect_itunes_tracks(results);
    // front() needs a non-empty list, so an answer without results skips the album reader.
    if (!results.empty()) (void)parse_itunes_album(results.front(), std::move(tracks), 0.9f);
    return 0;
}

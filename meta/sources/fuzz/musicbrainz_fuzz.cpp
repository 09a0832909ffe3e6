// MusicBrainz readers: a release lookup or search answer, a recording search or lookup answer,
// release groups and credits.
#include "meta/sources/collect.hpp"
#include "meta/sources/fuzz/input.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"

using namespace quorvel;
using namespace quorvel::meta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<json::Value> v = fuzz::answer(data, size);
    if (!v) return 0;
    if (auto r = parse_mb_release(*v, true)) (void)join_credit_names(r->artist_credit);
    (void)collect_mb_release_hits(json_list(*v, "releases"));
    for (const ReleaseCandidate& c : parse_mb_recordings(*v)) (void)join_credit_names(c.tracks.front().artist_credit);
    (void)collect_mb_recordings(json_list(*v, "recordings"));
    (void)collect_discography(json_list(*v, "release-groups"));
    (void)parse_release_group(*v);
    if (auto d = json_text(*v, "disambiguation")) (void)version_labels(*d);
    return 0;
}

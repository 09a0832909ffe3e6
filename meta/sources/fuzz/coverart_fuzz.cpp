// Cover Art Archive images and the artwork size rewriting of every address they carry.
#include "meta/sources/art.hpp"
#include "meta/sources/fuzz/input.hpp"
#include "meta/sources/json_read.hpp"

using namespace quorvel;
using namespace quorvel::meta;

// Feeds one parsed answer to the cover art reader, then runs the address of each image through the
// size rewriting for five source names and five sizes. Results are dropped: a run shows only
// whether the code fails on the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<json::Value> v = fuzz::answer(data, size);
    if (!v) return 0;
    std::optional<std::string> release = json_text(*v, "release");
    for (const ArtCandidate& a : parse_caa_images(*v, release, std::nullopt, "fuzz", 0.9f)) {
        // std::get throws for any other kind of location, so the reader must yield addresses here.
        const std::string& url = std::get<ArtUrl>(a.location).url;
        for (const char* source : {"coverartarchive", "itunes", "deezer", "wikimedia", "other"})
            for (uint32_t n : {0u, 250u, 251u, 1201u, 4294967295u}) (void)upgrade_art_url(source, url, n);
        (void)source_label(a.location);
    }
    return 0;
}

// LRCLIB results and LRC timing. Inputs that are no JSON go to the LRC reader and the Commons
// address as raw bytes (sidecar lyrics files are read as they are).
#include <string_view>

#include "meta/sources/fuzz/input.hpp"
#include "meta/sources/lyrics.hpp"

using namespace quorvel;
using namespace quorvel::meta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<json::Value> v = fuzz::answer(data, size);
    if (!v) {
        std::string_view raw(reinterpret_cast<const char*>(data), size);
        (void)parse_lrc(raw);
        (void)commons_file_url(raw, 600);
        return 0;
    }
    std::vector<const json::Value*> entries;
    if (v->is_array())
        for (const json::Value& e : v->as_array()) entries.push_back(&e);
    else
        entries.push_back(&*v);
    std::optional<LyricsResult> best;
    for (const json::Value* e : entries) {
        std::optional<LyricsResult> r = parse_lrclib(*e, "Borislav Slavov", "I Want to Live", 233);
        if (!r) continue;
        if (r->synced) (void)json::write(parse_lrc(*r->synced));
        if (!best || compare_lyrics(*r, *best) > 0) best = std::move(r);
    }
    if (best) (void)json::write(*best);
    return 0;
}

/*
 * Turns an artist's release list into a JSON array, marking a release as owned by looking up its
 * title key in a hash set.
 */
#include "core/library/routines.hpp"

#include <unordered_set>

#include "base/text/fold.hpp"

namespace quorvel::core {

json::Value discography_json(const std::vector<DiscographyEntry>& entries, const std::vector<std::string>& owned_keys) {
    // The set holds views into owned_keys, which outlives it, so no key text is copied and
    // duplicates collapse.
    std::unordered_set<std::string_view> owned(owned_keys.begin(), owned_keys.end());
    json::Value::Array out;
    out.reserve(entries.size());
    for (const DiscographyEntry& e : entries) {
        json::Value::Object o;
        o.emplace("id", e.id);
        o.emplace("kind", e.kind);
        o.emplace("owned", owned.contains(text::album_title_key(e.title)));
        o.emplace("title", e.title);
        o.emplace("year", e.year ? json::Value(static_cast<int64_t>(*e.year)) : json::Value(nullptr));
        out.emplace_back(std::move(o));
    }
    return json::Value(std::move(out));
}

}  // namespace quorvel::core

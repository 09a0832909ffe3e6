#pragma once
// Small steps other subsystems run over library data or over their own results.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "core/library/best_copy.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// One release of an artist's discography as the context panel lists it.
struct DiscographyEntry {
    std::string id;
    std::string title;
    std::string kind;
    std::optional<int32_t> year;
};

// One object per entry, in entry order, with the keys "id", "kind", "owned", "title", "year"
// (byte order); "owned" when the album title key of the entry's title equals one of the given
// keys of the user's own albums byte for byte; "year" null when unknown.
json::Value discography_json(const std::vector<DiscographyEntry>& entries, const std::vector<std::string>& owned_keys);

// Keeps the offered items (anything with a `tkey` member) that have no file in this library.
template <class Item>
std::vector<Item> retain_missing_locally(Db& db, std::vector<Item> offered) {
    std::erase_if(offered, [&](const Item& it) { return best_copy_path(db, it.tkey).has_value(); });
    return offered;
}

}  // namespace quorvel::core

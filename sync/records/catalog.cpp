/*
 * Converts catalogue entries, one at a time or as a whole list, to and from JSON text; the
 * header's record description decides keys and order.
 */
#include "sync/records/catalog.hpp"

namespace quorvel::sync {

std::string serialize_catalog_item(const CatalogItem& item) { return json::write(item); }
std::string serialize_catalog(const std::vector<CatalogItem>& items) { return json::write(items); }
json::ReadResult<CatalogItem> read_catalog_item(std::string_view text) { return json::read<CatalogItem>(text); }
json::ReadResult<std::vector<CatalogItem>> read_catalog(std::string_view text) {
    return json::read<std::vector<CatalogItem>>(text);
}

}  // namespace quorvel::sync

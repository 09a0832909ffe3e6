#pragma once
// One track of a device's catalogue as its LAN peers see it: enough to tell which tracks they
// lack, to show them and to fetch and name the copies they choose.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace quorvel::sync {

struct CatalogItem {
    std::string tkey;
    std::string title;
    std::string artist;  // empty when none
    std::string album;   // empty when none
    std::string akey;    // empty when the track has no album
    int64_t duration_ms = 0;
    int64_t size = 0;
    std::string codec;
    std::optional<int32_t> track;  // written as null when absent
    std::optional<int32_t> year;
    bool operator==(const CatalogItem&) const = default;
};

constexpr auto json_record(json::tag<CatalogItem>) {
    namespace j = quorvel::json;
    return j::record<CatalogItem>(
        "CatalogItem", j::required("tkey", &CatalogItem::tkey), j::required("title", &CatalogItem::title),
        j::required("artist", &CatalogItem::artist), j::required("album", &CatalogItem::album),
        j::required("akey", &CatalogItem::akey), j::required("duration_ms", &CatalogItem::duration_ms),
        j::required("size", &CatalogItem::size), j::required("codec", &CatalogItem::codec),
        j::optional("track", &CatalogItem::track), j::optional("year", &CatalogItem::year));
}

std::string serialize_catalog_item(const CatalogItem& item);
// The catalogue answer: a compact array of items, "[]" for none.
std::string serialize_catalog(const std::vector<CatalogItem>& items);
json::ReadResult<CatalogItem> read_catalog_item(std::string_view text);
// One bad element fails the whole answer.
json::ReadResult<std::vector<CatalogItem>> read_catalog(std::string_view text);

}  // namespace quorvel::sync

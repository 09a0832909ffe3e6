#pragma once
// Small steps other subsystems run over library data or over their own results.
#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// Passes a successful fetch's value on; for a failed one appends "fail <label>: <error text>"
// to the trace lines and gives nothing, so the caller goes on without that source. The error
// text comes from `fetch_error_display(error)`, found beside the error type.
template <class T, class E>
std::optional<T> push_fail_line(std::vector<std::string>& lines, std::string_view label, std::expected<T, E> fetched) {
    if (fetched) return std::move(*fetched);
    std::string line = "fail ";
    line.append(label).append(": ").append(fetch_error_display(fetched.error()));
    lines.push_back(std::move(line));
    return std::nullopt;
}

// Drops the rows whose `blocked` flag is set (devices the user removed); the others keep
// their order.
template <class Row>
std::vector<Row> unblocked_paired_devices(std::vector<Row> rows) {
    std::erase_if(rows, [](const Row& r) { return static_cast<bool>(r.blocked); });
    return rows;
}

}  // namespace quorvel::core

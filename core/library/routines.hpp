#pragma once
// Small steps other subsystems run over library data or over their own results.
#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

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

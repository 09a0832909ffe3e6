#pragma once
// Small text helpers shared by the matching steps.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::meta {

// A view of an optional text; absent stays absent.
inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// The part of a path after its last "/" or "\" (the whole text when it has neither).
inline std::string_view last_component(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace quorvel::meta

/*
 * Splits names at their last "." into views of the caller's text, with name_stem taking its cut
 * from name_extension so that the two agree.
 */
#include "base/text/file_name.hpp"

namespace quorvel::text {

std::optional<std::string_view> name_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string_view name_stem(std::string_view name) {
    const auto ext = name_extension(name);
    // The 1 is the dot: "song." has an empty extension, so 5 - 0 - 1 = 4 bytes remain.
    return ext ? name.substr(0, name.size() - ext->size() - 1) : name;
}

std::pair<std::string_view, std::optional<std::string_view>> split_last_dot(std::string_view s) {
    const size_t dot = s.rfind('.');
    if (dot == std::string_view::npos) return {s, std::nullopt};
    return {s.substr(0, dot), s.substr(dot + 1)};
}

}  // namespace quorvel::text

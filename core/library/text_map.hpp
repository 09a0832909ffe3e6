#pragma once
// A map keyed by text that can be looked up with a string_view, so that a column read in place
// (`Stmt::text_view`) is copied only when it becomes a new key.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::core {

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The value of `key`, made (value-initialised) when it is new.
template <class V>
V& text_slot(TextMap<V>& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), V{}).first;
    return it->second;
}

}  // namespace quorvel::core

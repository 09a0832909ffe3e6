#pragma once
// The fuzz input as a parsed answer: the bytes are read as JSON by the same strict codec that
// reads service answers, so every reader sees only values a real answer could produce.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace quorvel::meta::fuzz {

inline std::optional<json::Value> answer(const uint8_t* data, size_t size) {
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace quorvel::meta::fuzz

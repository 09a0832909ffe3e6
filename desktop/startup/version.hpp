/*
 * Compile-time product name and version, shared by whatever includes them.
 */
#pragma once
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kVersion = "0.3.9";

}  // namespace quorvel::desktop

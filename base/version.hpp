#pragma once
// The product's name and version, for every layer that shows or sends them (the page, the
// update check, the LAN hello, the account's device record, `--version`).
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kVersion = "0.3.9";

}  // namespace quorvel

#pragma once
// Small named values of the library and this device's id. The hybrid logical clock kept among
// them is in hlc.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// Nothing both for a missing key and for a failed read.
std::optional<std::string> kv_get(Db& db, std::string_view key);
Status kv_set(Db& db, std::string_view key, std::string_view value);

// 16 lower-case hex digits, created once per library file.
std::string device_id(Db& db);

}  // namespace quorvel::core

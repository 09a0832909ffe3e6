#pragma once
// The file to serve when another device asks for a track by its key.
#include <optional>
#include <string>
#include <string_view>

#include "core/library/db.hpp"

namespace quorvel::core {

// The path of the track with this key: lossless copies first, then the highest bitrate (rows
// without one last). Nothing for an unknown key and for any failure.
std::optional<std::string> best_copy_path(Db& db, std::string_view tkey);

}  // namespace quorvel::core

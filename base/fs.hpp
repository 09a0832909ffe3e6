#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel {

// Replaces `target` with `data` so that a crash leaves either the old or the new file:
// a sibling "<name>.tmp" is written, flushed to disk and renamed over the target.
Status atomic_write(const std::filesystem::path& target, std::string_view data);

// Reads a whole file; the error carries errno's text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quorvel

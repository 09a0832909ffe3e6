#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvel::desktop {

using SyncKey = std::array<uint8_t, 32>;

// `sync.key` in the data directory: exactly 32 bytes, anything else (or no file) is no key.
std::optional<SyncKey> read_sync_key(const std::filesystem::path& data_dir);

}  // namespace quorvel::desktop

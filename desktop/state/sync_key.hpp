#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "desktop/state/unreadable_file.hpp"

namespace quorvel::desktop {

using SyncKey = std::array<uint8_t, 32>;

// `sync.key` in the data directory as start-up finds it.
struct LoadedSyncKey {
    std::optional<SyncKey> key;
    // A file that is there but holds no key (cut short, not a regular file, unreadable): this
    // device reads as not set up, and the file is kept aside before a key is written over it
    // (it may be the user's only copy of the group's key, cut short).
    std::optional<UnreadableFile> unreadable;
};

LoadedSyncKey load_sync_key_checked(const std::filesystem::path& data_dir);

// `sync.key` in the data directory: exactly 32 bytes, anything else (or no file) is no key.
std::optional<SyncKey> read_sync_key(const std::filesystem::path& data_dir);

// Moves an unreadable `sync.key` to its `kept_as` name (keep_unreadable_file).
Status keep_unreadable_sync_key(const std::filesystem::path& data_dir, UnreadableFile& u);

}  // namespace quorvel::desktop

#pragma once
// `sync.key` in the data directory: the group's 32 bytes and nothing else. Only its owner may
// read it: the file is 0600 and the folder that holds it 0700.
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "sync/keys/crypto.hpp"

namespace quorvel::sync {

inline constexpr const char* kSyncKeyFile = "sync.key";

// The key; nothing for a missing file; an error naming why for a file that is there but holds no
// key (not a regular file, unreadable, or not exactly 32 bytes: a copy cut short is no key, but
// it may be the user's only copy of one, which the caller keeps).
Result<std::optional<Key32>> read_sync_key_file(const std::filesystem::path& data_dir);
// No key for a missing file and for one that does not hold exactly 32 bytes.
std::optional<Key32> load_sync_key(const std::filesystem::path& data_dir);
// Creates the folder (0700) when missing and takes group and other access away from an existing
// one, then replaces the file atomically (temporary file, flush, rename) with mode 0600.
Status store_sync_key(const std::filesystem::path& data_dir, const Key32& key);
// Deletes the file; a missing file is no error.
Status remove_sync_key(const std::filesystem::path& data_dir);

}  // namespace quorvel::sync

/*
 * Turns the read of `sync.key` into a record that carries the key, if any, or the reason the file
 * was refused, and moves a refused file aside only when asked.
 */
#include "desktop/state/sync_key.hpp"

#include "base/log.hpp"
#include "sync/keys/key_file.hpp"

namespace quorvel::desktop {

LoadedSyncKey load_sync_key_checked(const std::filesystem::path& data_dir) {
    LoadedSyncKey out;
    auto read = sync::read_sync_key_file(data_dir);
    if (read) {
        out.key = *read;
        return out;
    }
    log::warn("quorvel_desktop", "sincronización: {} ilegible ({}); este equipo queda sin sincronizar",
              sync::kSyncKeyFile, read.error().message);
    // Fixes the kept name and its time stamp now; the rename waits for keep_unreadable_sync_key.
    out.unreadable = unreadable_file(sync::kSyncKeyFile, read.error().message);
    return out;
}

std::optional<SyncKey> read_sync_key(const std::filesystem::path& data_dir) {
    return load_sync_key_checked(data_dir).key;
}

Status keep_unreadable_sync_key(const std::filesystem::path& data_dir, UnreadableFile& u) {
    return keep_unreadable_file(data_dir, sync::kSyncKeyFile, u);
}

}  // namespace quorvel::desktop

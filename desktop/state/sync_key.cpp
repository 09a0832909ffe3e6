#include "desktop/state/sync_key.hpp"

#include "sync/keys/key_file.hpp"

namespace quorvel::desktop {

std::optional<SyncKey> read_sync_key(const std::filesystem::path& data_dir) { return sync::load_sync_key(data_dir); }

}  // namespace quorvel::desktop

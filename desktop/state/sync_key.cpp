#include "desktop/state/sync_key.hpp"

#include <cstring>

#include "base/fs.hpp"

namespace quorvel::desktop {

std::optional<SyncKey> read_sync_key(const std::filesystem::path& data_dir) {
    auto bytes = read_file(data_dir / "sync.key");
    if (!bytes || bytes->size() != 32) return std::nullopt;
    SyncKey key{};
    std::memcpy(key.data(), bytes->data(), 32);
    return key;
}

}  // namespace quorvel::desktop

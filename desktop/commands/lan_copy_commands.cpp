// Bringing songs over from another computer of the sync group: the catalogue items it has that
// this library lacks, and their copy into a folder the user chose, arranged by artist and album.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "core/library/kv.hpp"
#include "core/library/routines.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/threads/scan.hpp"
#include "sync/files/copy.hpp"
#include "sync/lan/client.hpp"
#include "sync/records/catalog.hpp"

namespace quorvel::desktop::commands {

namespace {

// The sync key and this device's id, or "not_joined" before any network traffic.
std::expected<sync::lan::LanClient, std::string> client_for(AppState& st, const std::string& peer) {
    std::optional<SyncKey> key;
    {
        auto lk = st.sync.lock();
        key = lk->sync_key;
    }
    if (!key) return std::unexpected(std::string("not_joined"));
    std::string me;
    {
        auto lk = st.db.lock();
        me = core::device_id(*lk);
    }
    sync::Key32 k;
    std::copy(key->begin(), key->end(), k.begin());
    return sync::lan::lan_client(peer, k, me);
}

// Downloads into a hidden name of its own beside the target, then moves it into place only while
// the target is still free: a copy running at the same time into the same folder, or a file
// the user put there meanwhile, is never written over.
// What a copy of this target that was cut off (the program ended mid-download) left beside it:
// hidden ".<name>.<tag>.quorvel-copy" files and their part files. A copy that runs at this
// moment loses its download (and fails) rather than mixing its bytes with this one's.
void remove_leftovers(const std::filesystem::path& target) {
    const std::string head = "." + target.filename().string() + ".";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(target.parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(head) && (name.ends_with(".quorvel-copy") || name.ends_with(".quorvel-part")))
            ::unlink(it->path().c_str());
    }
}

bool download_without_replacing(const sync::lan::LanClient& client, const std::string& tkey,
                                const std::filesystem::path& target) {
    remove_leftovers(target);
    uint8_t tag[6];
    random_bytes(tag);
    const std::filesystem::path tmp =
        target.parent_path() /
        fmt::format(".{}.{}.quorvel-copy", target.filename().string(), hex_lower(std::span<const uint8_t>(tag)));
    if (!sync::lan::download_track(client, tkey, tmp)) {
        ::unlink(sync::lan::part_path_for(tmp).c_str());  // nothing resumes a copy's part file
        return false;
    }
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    bool placed = false;
    if (errno == EINVAL || errno == ENOSYS) placed = ::link(tmp.c_str(), target.c_str()) == 0;  // no flag here
    ::unlink(tmp.c_str());
    return placed;
}

}  // namespace

CommandResult lan_missing(Call& c) {
    QV_ARG(peer, std::string, "peer");
    auto client = client_for(c.st, peer);
    if (!client) return answer_error(client.error());
    auto items = sync::lan::fetch_catalog(*client);
    if (!items) return answer_error(items.error().message);
    std::vector<sync::CatalogItem> kept;
    {
        auto lk = c.st.db.lock();
        kept = core::retain_missing_locally(*lk, std::move(*items));
    }
    return sync::serialize_catalog(kept);
}

CommandResult lan_copy(Call& c) {
    QV_ARG(peer, std::string, "peer");
    QV_ARG(items, std::vector<sync::CatalogItem>, "items");
    QV_ARG(dest, std::string, "dest");
    auto client = client_for(c.st, peer);
    if (!client) return answer_error(client.error());
    AppState& st = c.st;
    const uint64_t copied = sync::copy_items(
        items, dest,
        [&](const sync::CatalogItem& item, const std::filesystem::path& target) {
            return download_without_replacing(*client, item.tkey, target);
        },
        [&](uint64_t done, uint64_t total) {
            emit_event(st, "copy",
                       json::Value(json::Value::Object{{"done", json::Value(done)}, {"total", json::Value(total)}}));
        });
    start_scan(st, std::nullopt);  // nothing new starts while a scan runs
    return std::to_string(copied);
}

}  // namespace quorvel::desktop::commands

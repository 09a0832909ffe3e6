// Bringing songs over from another computer of the sync group: the catalogue items it has that
// this library lacks, and their copy into a folder the user chose, arranged by artist and album.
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
    const sync::CopyResult copied = sync::copy_items(
        items, dest,
        [&](const sync::CatalogItem& item, const std::filesystem::path& target) {
            return sync::copy_song(*client, item.tkey, target);
        },
        [&](uint64_t done, uint64_t total) {
            emit_event(st, "copy",
                       json::Value(json::Value::Object{{"done", json::Value(done)}, {"total", json::Value(total)}}));
        });
    start_scan(st, std::nullopt);  // nothing new starts while a scan runs
    // Every song that did not come is named with why, for the page to say.
    json::Value failed = json::Value::array();
    for (const auto& [index, why] : copied.failed) {
        const sync::CatalogItem& item = items[index];
        failed.push_back(json::Value(json::Value::Object{{"title", json::Value(item.title)},
                                                         {"artist", json::Value(item.artist)},
                                                         {"album", json::Value(item.album)},
                                                         {"reason", json::Value(sync::copy_fault_code(why.fault))},
                                                         {"error", json::Value(why.error)}}));
    }
    return answer_value(
        json::Value(json::Value::Object{{"copied", json::Value(copied.copied)}, {"failed", std::move(failed)}}));
}

}  // namespace quorvel::desktop::commands

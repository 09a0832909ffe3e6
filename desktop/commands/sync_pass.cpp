#include "desktop/commands/sync_pass.hpp"

#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "core/library/devices.hpp"
#include "core/library/kv.hpp"
#include "core/library/user_ops.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/state/library_rebuild.hpp"
#include "sync/lan/client.hpp"
#include "sync/lan/discovery.hpp"
#include "sync/lan/pair_client.hpp"

namespace quorvel::desktop {

namespace {

// The screen's "last synced" of the paired device at that address, which names itself in its
// hello; a hello that fails or names another group only leaves the time unrecorded.
void record_synced(AppState& st, const sync::lan::LanClient& c, const std::string& group) {
    auto hello = sync::lan::fetch_hello(c.base);
    if (!hello || hello->group != group) return;
    auto lk = st.db.lock();
    (void)core::record_device_sync(*lk, hello->device, now_ms());
}

// The LAN half: one state exchange with each manual peer and, when discovering with LAN sync
// on, with each device of the group a browse finds at another address; one entry per peer.
json::Value lan_pass(AppState& st, const SyncKey& key, bool discover) {
    std::string own_id;
    {
        auto lk = st.db.lock();
        own_id = core::device_id(*lk);
    }
    std::vector<std::string> peers;
    bool lan_enabled;
    {
        auto lk = st.settings.lock();
        peers = lk->peers;
        lan_enabled = lk->lan_enabled;
    }
    sync::Key32 k;
    std::copy(key.begin(), key.end(), k.begin());
    const std::string group = sync::group_id(k);
    if (discover && lan_enabled)
        for (const auto& p : sync::lan::mdns_browse(group, own_id, 2))
            if (std::ranges::find(peers, p.addr) == peers.end()) peers.push_back(p.addr);
    json::Value lan = json::Value::array();
    for (const std::string& addr : peers) {
        json::Value entry = json::Value::object();
        entry["peer"] = addr;
        const sync::lan::LanClient client = sync::lan::lan_client(addr, k, own_id);
        auto applied = sync::lan::sync_state_with_peer(client, st.data_dir / "library.db");
        if (applied) {
            entry["applied"] = json::Value((unsigned long long)*applied);
            record_synced(st, client, group);
        } else {
            entry["error"] = applied.error().message;
        }
        lan.push_back(std::move(entry));
    }
    return lan;
}

}  // namespace

std::string sync_pass_answer(const std::optional<std::expected<sync::AccountSyncReport, std::string>>& account,
                             const json::Value& lan) {
    json::Writer w;
    w.begin_object();
    if (account && *account) {
        w.key("account");
        sync::write_account_report(w, **account);
    } else if (account) {
        w.key("accountError");
        w.string(account->error());
    }
    w.key("lan");
    w.value(lan);
    w.end_object();
    return w.take();
}

CommandResult sync_pass(AppState& st, bool discover) {
    std::optional<SyncKey> key;
    {
        auto lk = st.sync.lock();
        key = lk->sync_key;
    }
    if (!key) return std::unexpected(std::string("not_joined"));

    const std::optional<AccountPass> account = account_pass(st, *key);
    std::string out = sync_pass_answer(account, lan_pass(st, *key, discover));

    {
        auto lk = st.sync.lock();
        lk->last = std::to_string(now_ms());
    }
    {
        auto lk = st.db.lock();
        // What reached the outbox before the pass is delivered by it; a failure only means
        // another pass.
        (void)core::outbox_trim(*lk, std::numeric_limits<int64_t>::max());
    }
    library_changed_by_sync(st);
    return out;
}

namespace commands {

CommandResult sync_now(Call& c) { return sync_pass(c.st, true); }

}  // namespace commands

}  // namespace quorvel::desktop

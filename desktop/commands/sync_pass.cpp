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
#include "sync/lan/registry.hpp"

namespace quorvel::desktop {

namespace {

// The paired device at an address, as its hello names it: unchecked (the route proves nothing),
// so it only says whose row an exchange's outcome shows on, or that the exchange is not made.
std::optional<sync::lan::PairedDevice> paired_at_address(AppState& st, const sync::Hello& hello,
                                                         const std::string& group) {
    if (hello.group != group) return std::nullopt;
    auto lk = st.db.lock();
    auto paired = sync::lan::list_paired_devices(*lk);
    if (!paired) return std::nullopt;
    for (auto& p : *paired)
        if (p.id == hello.device) return std::move(p);
    return std::nullopt;
}

// One state exchange with the computer at `addr`, as an entry of the pass. Its hello comes
// first: a computer forgotten here is not synced with (forgetting it ends the exchanges both
// ways, not only its requests here), and one that cannot be connected to is not tried twice. A
// successful exchange is the screen's "seen" and "last synced" of the paired device its hello
// names; a refusal (this computer no longer taken there) is said on that row until a later
// exchange or pairing.
json::Value exchange_with(AppState& st, const sync::Key32& k, const std::string& own_id, const std::string& group,
                          const std::string& addr) {
    json::Value entry = json::Value::object();
    entry["peer"] = addr;
    const sync::lan::LanClient client = sync::lan::lan_client(addr, k, own_id);
    auto hello = sync::lan::fetch_hello(client.base);
    if (!hello && hello.error().code == sync::lan::kNothingAnswered) {
        entry["error"] = hello.error().message;
        return entry;
    }
    const std::optional<sync::lan::PairedDevice> paired = hello ? paired_at_address(st, *hello, group) : std::nullopt;
    if (paired && paired->blocked) {
        entry["error"] = "forgotten_here";
        return entry;
    }
    auto applied = sync::lan::sync_state_with_peer(client, st.data_dir / "library.db");
    if (applied) {
        entry["applied"] = json::Value((unsigned long long)*applied);
        if (paired) {
            auto lk = st.db.lock();
            (void)core::record_device_sync(*lk, paired->id, now_ms());  // for the screen only
        }
    } else {
        entry["error"] = applied.error().message;
        const int status = applied.error().code;
        if (paired && (status == 401 || status == 403)) {
            auto lk = st.sync.lock();
            lk->refused[paired->id] = now_ms();
        }
    }
    return entry;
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
    for (const std::string& addr : peers) lan.push_back(exchange_with(st, k, own_id, group, addr));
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

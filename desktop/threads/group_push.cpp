#include "desktop/threads/group_push.hpp"

#include <algorithm>
#include <thread>

#include "base/thread.hpp"
#include "desktop/state/app_state.hpp"
#include "sync/lan/client.hpp"
#include "sync/lan/discovery.hpp"

namespace quorvel::desktop {

void broadcast_now_playing(const GroupPush& p) {
    // Every failure is passed over: the next peer still gets the record.
    for (const std::string& addr : p.peers)
        (void)sync::lan::push_now_playing(sync::lan::lan_client(addr, p.key, p.record.device), p.record);
    if (!p.wide || !p.lan_enabled) return;
    for (const auto& found : sync::lan::mdns_browse(sync::group_id(p.key), p.record.device, 2))
        if (std::ranges::find(p.peers, found.addr) == p.peers.end())
            (void)sync::lan::push_now_playing(sync::lan::lan_client(found.addr, p.key, p.record.device), p.record);
}

void spawn_group_thread(AppState& st, const sync::NowPlaying& record, bool wide) {
    GroupPush p;
    {
        auto lk = st.sync.lock();
        if (!lk->sync_key) return;  // outside a group nothing is pushed
        std::copy(lk->sync_key->begin(), lk->sync_key->end(), p.key.begin());
    }
    {
        auto lk = st.settings.lock();
        p.peers = lk->peers;
        p.lan_enabled = lk->lan_enabled;
    }
    p.record = record;
    p.wide = wide;
    // Short-lived (a push to each peer, bounded by the LAN client's time-outs) and left to end
    // alone: it holds its own copy of the record, the key and the peers, nothing of the state.
    // A push that cannot get a thread is dropped; the status thread goes on.
    (void)spawn_detached("quorvel-group", 0, [p = std::move(p)] { broadcast_now_playing(p); });
}

}  // namespace quorvel::desktop

#pragma once
// Pushing this device's now-playing record to the peers of its sync group.
#include <string>
#include <vector>

#include "sync/keys/crypto.hpp"
#include "sync/records/now_playing.hpp"

namespace quorvel::desktop {

struct AppState;

// What one push needs, copied before its thread starts (the thread touches no shared state).
struct GroupPush {
    std::vector<std::string> peers;  // the manual peer addresses
    sync::NowPlaying record;
    sync::Key32 key{};
    bool wide = false;  // also to the group's peers a 2 s browse finds (after a hand-off)
    bool lan_enabled = true;
};

// Pushes to every manual peer, then (wide and LAN on) to the peers found that are not manual
// ones; every failure is ignored. Runs on the calling thread.
void broadcast_now_playing(const GroupPush& p);

// Returns at once; the push runs on a thread of its own. Nothing happens outside a sync group.
void spawn_group_thread(AppState& st, const sync::NowPlaying& record, bool wide);

}  // namespace quorvel::desktop

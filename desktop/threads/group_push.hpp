#pragma once
// Pushing this device's now-playing record to the peers of its sync group.
#include "sync/records/now_playing.hpp"

namespace quorvel::desktop {

struct AppState;

// Returns at once; the push and its network work belong on a thread of their own. `wide` asks
// for the hand-off form of the push.
//
// The LAN client does not exist yet: for now this does nothing, and the record only reaches
// other devices through the sync state.
void spawn_group_thread(AppState& st, const sync::NowPlaying& record, bool wide);

}  // namespace quorvel::desktop

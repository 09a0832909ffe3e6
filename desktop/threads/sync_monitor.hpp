#pragma once
// The sync-outbox monitor, "quorvel-sync": every 5 s it scans the files received from peers
// (when no scan runs) and, while this device is in a sync group, runs a sync pass 20 s after
// local changes reach the outbox (manual peers and the account only) and every 300 s otherwise
// (with discovery), the first about 20 s after start.
#include <functional>
#include <memory>

namespace quorvel::desktop {

struct AppState;

// One sync pass with or without a multicast-DNS discovery of the group's devices; it BLOCKS for
// the length of its exchanges. The command layer's sync_pass, handed in by the set-up step.
using SyncPassFn = std::function<void(AppState& st, bool discover)>;

// Starts the monitor on the state's owner (AppState::threads.sync_monitor). It holds the state
// by a plain reference (the owner stops it before the state goes) and ends at its next 5 s
// wake-up once asked to stop, or when the pass it is in returns. A thread that cannot start is
// no monitor.
void spawn_outbox_monitor(std::shared_ptr<AppState> st, SyncPassFn pass);

}  // namespace quorvel::desktop

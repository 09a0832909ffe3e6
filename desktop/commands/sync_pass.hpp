#pragma once
// One sync pass: this device's user state brought in line with its group, through the account
// service when an account is linked and with the group's devices on the local network (the
// manual peers, and with `discover` those a 2 s browse finds). BLOCKS for the length of the exchanges: call it from the blocking pool
// or a background thread, with no lock of the state held.
#include <memory>

#include "desktop/commands/dispatch.hpp"

namespace quorvel::desktop {

struct AppState;

// {"account":{…}} or {"accountError":"…"} when an account is linked, and "lan": the peers
// contacted, one entry each. "not_joined" without a sync key; nothing else happens then.
// Afterwards, whatever the exchanges gave: the pass time is kept for the status, the sync outbox
// is emptied, the library rebuilt where a received correction made it due, and "library" sent.
CommandResult sync_pass(AppState& st, bool discover);

}  // namespace quorvel::desktop

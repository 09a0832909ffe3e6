#pragma once
// The account side of sync for the other sync commands: setting up the group with a linked
// account, and the account half of a sync pass. Both BLOCK on the account service: call them from
// the blocking pool or a background thread, with no lock of the state held.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "sync/account/account_sync.hpp"

namespace quorvel::desktop {

struct AppState;

// Without an account token: success, nothing changes. With one: a device with a sync key binds
// it to the account's vault (creating the vault when the account has none; "other_group" when
// the vault belongs to another key); a device without a key fails with "other_group" when the
// account has a vault, and otherwise creates a key and the vault. On success `sync_mode` becomes
// "account" and the settings are saved. Other failures carry the account client's text.
Status join_account_group(AppState& st);

// The outcome of the account half of a sync pass: the synchronisation's report, or the failure's
// text.
using AccountPass = std::expected<sync::AccountSyncReport, std::string>;
// The account half of a sync pass with this sync key: nothing when no account is linked;
// otherwise one synchronisation through the account service.
std::optional<AccountPass> account_pass(AppState& st, const std::array<uint8_t, 32>& sync_key);

}  // namespace quorvel::desktop

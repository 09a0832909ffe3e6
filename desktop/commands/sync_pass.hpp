#pragma once
// One sync pass: this device's user state brought in line with its group, through the account
// service when an account is linked and with the group's devices on the local network (the
// manual peers, and with `discover` those a 2 s browse finds). BLOCKS for the length of the exchanges: call it from the
// blocking pool or a background thread, with no lock of the state held.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "desktop/commands/dispatch.hpp"
#include "sync/account/account_sync.hpp"

namespace quorvel::desktop {

struct AppState;

// {"account":{…}} or {"accountError":"…"} when an account is linked, and "lan": the peers
// contacted, one entry each. "not_joined" without a sync key; nothing else happens then.
// Afterwards, whatever the exchanges gave: the pass time is kept for the status, the sync outbox
// is emptied, the library rebuilt where a received correction made it due, and "library" sent.
CommandResult sync_pass(AppState& st, bool discover);

// The answer of a pass from its two halves (the account half as `account_pass` gives it):
// "account" with the report or "accountError" with the failure's text when there is an account
// half, then "lan" (members in byte order of their names, as in every object this program
// builds as a value).
std::string sync_pass_answer(const std::optional<std::expected<sync::AccountSyncReport, std::string>>& account,
                             const json::Value& lan);

}  // namespace quorvel::desktop

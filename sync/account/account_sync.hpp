#pragma once
// Synchronising a sync group through the account service, and the account's vault description,
// which lets a pass phrase stand for the group key. All three operations take any `AccountApi`
// and BLOCK their caller during their requests: call them from a blocking-pool or background
// thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "core/library/db.hpp"
#include "sync/account/client.hpp"
#include "sync/keys/crypto.hpp"

namespace quorvel::json {
class Writer;
}

namespace quorvel::sync {

struct AccountSyncReport {
    uint64_t downloaded = 0;  // records read, over all attempts, opened or not
    uint64_t applied = 0;     // the merge counts, over all attempts
    uint64_t uploaded = 0;    // documents written in the last attempt
    uint64_t conflicts = 0;   // conflict flags of the attempts that had to be repeated
    bool operator==(const AccountSyncReport&) const = default;
};

// A conflict in this many attempts in a row fails the synchronisation.
inline constexpr int kAccountSyncAttempts = 4;

// {"downloaded":…,"applied":…,"uploaded":…,"conflicts":…}, as a text of its own or as the
// next value of a text being written.
std::string account_report_json(const AccountSyncReport& r);
void write_account_report(json::Writer& w, const AccountSyncReport& r);

// One synchronisation: reads every record, merges those sealed under `sync_key`, exports the
// local state and writes every document the service lacks or whose merge would change the
// service's copy; starts again on conflicts, at most kAccountSyncAttempts times. After a write
// without conflicts the sync outbox is emptied.
// Locks: the merges, the export and the outbox trim run on a connection of its own to the
// library's file (`library`, or the file of `shared`, whose lock is taken only to read the file's
// name: the caller must not hold it); an in-memory library fails.
Result<AccountSyncReport> account_sync(AccountApi& api, const Key32& sync_key, Guarded<core::Db>& shared);
Result<AccountSyncReport> account_sync(AccountApi& api, const Key32& sync_key, const std::filesystem::path& library);

// The group key from a pass phrase through the account's vault description, creating the
// description (new salt, 600,000 iterations) when the account has none. Fails with
// "wrong_passphrase" when the phrase does not give the stored key check and with "sal no válida"
// for a salt that is not base64url; a description naming another derivation or more iterations
// than kMaxVaultIterations is refused before anything is derived.
Result<Key32> unlock_vault(AccountApi& api, std::string_view passphrase);

// Ties the account to an existing group key: writes a description that proves the key when the
// account has none ("sync_exists" when another device wrote one meanwhile), else checks that the
// description belongs to this key ("other_group").
Status bind_vault_to_group(AccountApi& api, const Key32& sync_key);

}  // namespace quorvel::sync

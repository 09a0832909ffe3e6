#include "sync/account/account_sync.hpp"

#include <limits>
#include <map>

#include "base/json/json.hpp"
#include "core/library/user_ops.hpp"
#include "sync/keys/seal.hpp"
#include "sync/lan/lan_state.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"

namespace quorvel::sync {

constexpr auto json_record(json::tag<AccountSyncReport>) {
    namespace j = quorvel::json;
    using R = AccountSyncReport;
    return j::record<R>("AccountSyncReport", j::required("downloaded", &R::downloaded),
                        j::required("applied", &R::applied), j::required("uploaded", &R::uploaded),
                        j::required("conflicts", &R::conflicts));
}

namespace {

struct RemoteDoc {
    int64_t seq = 0;
    Doc doc;
};

// The documents of the records that open under the key, by document key; a later record (in id
// order) carrying the same key replaces an earlier one.
std::map<std::string, RemoteDoc> open_records(const Key32& key, const std::vector<Record>& records) {
    std::map<std::string, RemoteDoc> out;
    for (const Record& r : records) {
        if (!r.data) continue;
        auto plain = unseal(key, *r.data);
        if (!plain) continue;
        auto env = read_env(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        if (!env) continue;
        out.insert_or_assign(std::move(env->l), RemoteDoc{r.seq, std::move(env->d)});
    }
    return out;
}

SyncMeta new_meta(const Key32& key_for_check) {
    Secret16 salt = random_bytes16();
    return SyncMeta{std::string(kVaultKdf), kVaultIterations, b64url_encode(salt), vault_key_check(key_for_check),
                    std::nullopt};
}

}  // namespace

std::string account_report_json(const AccountSyncReport& r) { return json::write(r); }

void write_account_report(json::Writer& w, const AccountSyncReport& r) { json::write(w, r); }

Result<AccountSyncReport> account_sync(AccountApi& api, const Key32& sync_key, Guarded<core::Db>& shared) {
    auto file = lan::library_file(shared);
    if (!file) return std::unexpected(file.error());
    return account_sync(api, sync_key, *file);
}

Result<AccountSyncReport> account_sync(AccountApi& api, const Key32& sync_key, const std::filesystem::path& library) {
    // The merge and the export take about a second each on a large library: on a connection
    // of its own, never under the lock the main thread's commands wait for.
    auto own = core::open_library(library);
    if (!own) return std::unexpected(own.error());
    core::Db& db = *own;
    AccountSyncReport report;
    for (int attempt = 0;; ++attempt) {
        if (attempt == kAccountSyncAttempts) return fail("sync: demasiados conflictos seguidos");

        auto records = api.pull_records();
        if (!records) return std::unexpected(std::move(records.error()));
        report.downloaded += records->size();

        auto remote = open_records(sync_key, *records);
        {
            DocMap docs;
            for (const auto& [key, r] : remote) docs.emplace(key, r.doc);
            MergeOutcome merged = merge_doc_set(db, docs, /*stop_at_failure=*/true);
            report.applied += merged.applied;
            if (merged.error) return std::unexpected(std::move(*merged.error));
        }

        Result<DocMap> local = export_docs_at_once(db);
        if (!local) return std::unexpected(std::move(local.error()));

        // Records by id, for the base sequence number of documents whose record did not open.
        std::map<std::string_view, int64_t> seq_by_id;
        for (const Record& r : *records) seq_by_id.emplace(r.id, r.seq);

        std::vector<PushItem> items;
        for (const auto& [key, doc] : *local) {
            int64_t base_seq = 0;
            if (auto it = remote.find(key); it != remote.end()) {
                if (merge_docs_tree(it->second.doc, doc) == it->second.doc) continue;
                base_seq = it->second.seq;
            }
            std::string id = opaque_doc_id(sync_key, key);
            if (auto it = seq_by_id.find(id); it != seq_by_id.end()) base_seq = it->second;
            items.push_back(PushItem{base_seq, seal(sync_key, write_env(key, doc)), false, std::move(id)});
        }
        if (items.empty()) {
            report.uploaded = 0;
            return report;
        }

        auto results = api.push_records(items);
        if (!results) return std::unexpected(std::move(results.error()));
        uint64_t conflicts = 0;
        for (const PutResult& r : *results) conflicts += r.conflict ? 1 : 0;
        if (conflicts == 0) {
            // Every row goes, also those added since the export: the next synchronisation
            // exports their state again. A failure leaves rows that only cause a pass.
            (void)core::outbox_trim(db, std::numeric_limits<int64_t>::max());
            report.uploaded = items.size();
            return report;
        }
        report.conflicts += conflicts;
    }
}

Result<Key32> unlock_vault(AccountApi& api, std::string_view passphrase) {
    auto meta = api.get_meta();
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (!*meta) {
        Secret16 salt = random_bytes16();
        Key32 key = pbkdf2_sha256(passphrase, salt, kVaultIterations);
        SyncMeta m{std::string(kVaultKdf), kVaultIterations, b64url_encode(salt), vault_key_check(key), std::nullopt};
        if (auto put = api.put_meta(m); !put) return std::unexpected(std::move(put.error()));
        return key;
    }
    const SyncMeta& m = **meta;
    auto salt = b64url_decode(m.salt);
    if (!salt) return fail("sal no válida");
    // The description comes from the service: only the derivation this program writes, and no
    // iteration count that would hold the thread for hours.
    if (auto ok = check_vault_kdf(m.kdf, m.iterations); !ok) return std::unexpected(std::move(ok.error()));
    Key32 key = pbkdf2_sha256(passphrase, *salt, m.iterations);
    if (!same_secret(vault_key_check(key), m.keyCheck)) return fail("wrong_passphrase");
    return key;
}

Status bind_vault_to_group(AccountApi& api, const Key32& sync_key) {
    auto meta = api.get_meta();
    if (!meta) return std::unexpected(std::move(meta.error()));
    if (!*meta) return api.put_meta(new_meta(sync_key));
    if (!same_secret(vault_key_check(sync_key), (*meta)->keyCheck)) return fail("other_group");
    return {};
}

}  // namespace quorvel::sync

#pragma once
// The reads and writes behind the export and merge of sync documents: whole-table reads of the
// user state, the per-device counters of other devices (`sync_counts`), the recomputed track
// totals and the `devices` registry. The caller holds the library lock; every statement
// commits on its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// The whole-table reads come one row at a time to `take` (none is kept here), so that the
// export and the merge of a large library hold only what they build from the rows. A failing
// step or a row that does not convert ends the read with its error.

struct SyncCountRow {
    std::string tkey;
    std::string device;
    int64_t plays = 0;
    int64_t skips = 0;
    int64_t last = 0;
};
Status for_each_sync_count_row(Db& db, const std::function<void(SyncCountRow&&)>& take);

// One user_track row as the sync export reads it.
struct UserTrackSyncState {
    std::string tkey;
    std::optional<int32_t> rating;
    int32_t favorite = 0;
    int64_t last_played = 0;  // 0 when NULL
    int64_t own_plays = 0;    // completed plays this device recorded
    int64_t own_skips = 0;    // skip_count
    // The register clocks "lww:r|<tkey>" and "lww:f|<tkey>"; empty when there is none.
    std::string rating_clock, favorite_clock;
    std::vector<SyncCountRow> counts;  // what sync_counts holds for the track (other devices)
};
// Every user_track row, with the completed plays recorded by `device`, the clocks and the
// counters, in the order of `group(tkey)` (then of tkey): a caller that builds one document per
// group has each group whole before the next begins, and needs to hold only that one.
Status for_each_user_track_sync_state(Db& db, std::string_view device,
                                      const std::function<int64_t(std::string_view tkey)>& group,
                                      const std::function<void(UserTrackSyncState&&)>& take);

struct UserCorrectionRow {
    std::string target;
    std::string field;
    std::optional<std::string> value;
    std::string hlc;
};
// The corrections of origin 'user' (the engine's stay on this device).
Result<std::vector<UserCorrectionRow>> user_correction_rows(Db& db);

struct PlaylistSyncRow {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<std::string> rules;
    int32_t deleted = 0;
    std::string hlc;
};
// Every playlist, deleted ones included.
Result<std::vector<PlaylistSyncRow>> playlist_sync_rows(Db& db);

struct PlaylistItemSyncRow {
    std::string item;
    std::string pos;
    std::string tkey;
};
Result<std::vector<PlaylistItemSyncRow>> playlist_item_sync_rows(Db& db, std::string_view playlist);

struct KvRow {
    std::string k;
    std::string v;
};
// The key-value entries whose key starts with `prefix`, byte for byte: no character of the
// prefix acts as a pattern and case matters (a peer's playlist id goes into it).
Result<std::vector<KvRow>> kv_with_prefix(Db& db, std::string_view prefix);
// The same in key order, one at a time.
Status for_each_kv_with_prefix(Db& db, std::string_view prefix, const std::function<void(KvRow&&)>& take);
// Opens a write transaction (BEGIN IMMEDIATE, waiting out the busy timeout) unless the connection
// is inside one already; then none is opened and the caller's transaction holds the writes.
Result<std::optional<Transaction>> begin_unless_open(Db& db);
// Deletes one entry; a missing one is no error.
Status kv_delete(Db& db, std::string_view key);

struct CountPair {
    int64_t plays = 0;
    int64_t skips = 0;
};
// Inserts the row, or raises plays, skips and last to at least the given values when the plays
// or the skips given are higher than the stored ones (a higher last alone changes nothing);
// true when it wrote.
Result<bool> sync_counts_raise(Db& db, std::string_view tkey, std::string_view device, int64_t plays, int64_t skips,
                               int64_t last);
// Inserts a row with plays 0, or raises only the skips of an existing one.
Status sync_counts_raise_skips(Db& db, std::string_view tkey, std::string_view device, int64_t skips, int64_t last);
// Creates the user_track row if needed; play_count becomes `device`'s completed plays plus every
// other device's best known plays, and last_played never moves back.
Status recompute_play_totals(Db& db, std::string_view tkey, std::string_view device);

// Records a peer's latest now-playing text: name and platform always follow the message, the
// record and last_seen only a message at least as recent as the stored one. A row it would not
// change is not written.
Status upsert_device_now_playing(Db& db, std::string_view id, std::string_view name, std::string_view platform,
                                 int64_t at, std::string_view now_playing);

struct DeviceRow {
    std::string id;
    std::string name;
    std::string platform;
    int64_t last_seen = 0;
    std::optional<std::string> now_playing;  // none for NULL and for anything but text
};
// Every known device, most recently seen first. A NULL in id, name, platform or last_seen fails.
Result<std::vector<DeviceRow>> device_rows(Db& db);

}  // namespace quorvel::core

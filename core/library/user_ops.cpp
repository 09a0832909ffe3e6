/*
 * Applies user changes (ratings, plays, corrections, playlist edits) to the library database. A
 * local change enters at record_user_op, which stamps it, applies it through apply_user_op and
 * queues its JSON in sync_outbox. apply_user_op stores the stamp in the change's register, if it
 * has one, and apply_user_op_change then picks the SQL by the kind of operation. Plays and skips
 * add to counters instead of replacing a value, so the ids already counted are remembered in the
 * key-value store, which also holds the registers.
 */
#include "core/library/user_ops.hpp"

#include <fmt/core.h>

#include "base/overload.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "core/library/hlc.hpp"
#include "core/library/kv.hpp"
#include "core/library/lww.hpp"

namespace quorvel::core {

namespace {

// Prepares a cached statement, binds the values in order and runs it.
template <class... A>
Status run(Db& db, std::string_view sql, const A&... args) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    return st->run();
}

// ?5 fills both `created` and `updated`, so a new playlist starts with the two equal. On a
// conflict `created` is not in the SET list and keeps its first value, while deleted=0 brings back
// a playlist that a PlaylistDeleteOp had marked.
constexpr std::string_view kPlaylistUpsert =
    "INSERT INTO playlists(id, name, kind, rules, created, updated, hlc) VALUES(?1,?2,?3,?4,?5,?5,?6)\n"
    "ON CONFLICT(id) DO UPDATE SET name=excluded.name, kind=excluded.kind, rules=excluded.rules, "
    "updated=excluded.updated, deleted=0, hlc=excluded.hlc";

// A play or skip id already seen by this library is counted no further.
Result<bool> first_sighting(Db& db, std::string_view prefix, std::string_view id) {
    // The prefix keeps the two kinds apart: a play and a skip with the same id are both counted.
    // Only the presence of the key matters, not its value.
    std::string key = std::string(prefix) + std::string(id);
    if (kv_get(db, key)) return false;
    if (auto r = kv_set(db, key, "1"); !r) return std::unexpected(r.error());
    return true;
}

// Every play seen for the first time gets a row in `plays`, but only a completed one touches the
// totals. With first_played 100 and last_played 200, a completed play at 150 raises play_count and
// leaves both times alone.
Status apply_play(Db& db, const PlayOp& p) {
    auto first = first_sighting(db, "play:", p.id);
    if (!first) return std::unexpected(first.error());
    // A repeat is a success with nothing to do, so the caller carries on as after a first
    // delivery.
    if (!*first) return {};
    // The UPDATE at the end matches nothing, without an error, when the track has no user_track
    // row.
    if (auto r = ensure_user_track(db, p.tkey); !r) return r;
    if (auto r = run(db, "INSERT INTO plays(tkey, at, ms, completed, device) VALUES(?,?,?,?,?)", p.tkey, p.at, p.ms,
                     p.completed, p.device);
        !r)
        return r;
    if (!p.completed) return {};
    // last_played never moves back when an older play arrives late; first_played is set once.
    return run(db,
               "UPDATE user_track SET play_count=play_count+1, last_played=MAX(COALESCE(last_played,0),?1), "
               "first_played=COALESCE(first_played,?1) WHERE tkey=?2",
               p.at, p.tkey);
}

// Only the count is kept: the time of the skip is not written to a table.
Status apply_skip(Db& db, const SkipOp& s) {
    auto first = first_sighting(db, "skip:", s.id);
    if (!first) return std::unexpected(first.error());
    if (!*first) return {};
    if (auto r = ensure_user_track(db, s.tkey); !r) return r;
    return bump_skip_count(db, s.tkey);
}

}  // namespace

// The tag is found by position, so kTags must list the tags in the order of UserOp's alternatives.
// The assert checks only that the counts agree, not the order.
std::string_view user_op_tag(const UserOp& op) {
    static constexpr std::string_view kTags[] = {"rating",
                                                 "favorite",
                                                 "play",
                                                 "skip",
                                                 "correction",
                                                 "playlist_upsert",
                                                 "playlist_delete",
                                                 "playlist_item_add",
                                                 "playlist_item_move",
                                                 "playlist_item_remove",
                                                 "now_playing"};
    static_assert(std::size(kTags) == std::variant_size_v<UserOp>);
    return kTags[op.index()];
}

// The mask leaves 48 bits, which is 12 digits of 4 bits, and the format pads with zeros: 0x2A
// gives "00000000002a".
std::string new_short_id() { return fmt::format("{:012x}", random_u64() & 0xFFFF'FFFF'FFFFull); }

// A row already there stays as it is, with its rating and counts, so this can be called before
// each write. It relies on tkey being unique in user_track.
Status ensure_user_track(Db& db, std::string_view tkey) {
    return run(db, "INSERT OR IGNORE INTO user_track(tkey) VALUES(?)", tkey);
}

// Succeeds without counting when the track has no row; call ensure_user_track first, as apply_skip
// does.
Status bump_skip_count(Db& db, std::string_view tkey) {
    return run(db, "UPDATE user_track SET skip_count=skip_count+1 WHERE tkey=?", tkey);
}

std::optional<std::string> track_tkey(Db& db, int64_t track_id) {
    auto st = db.prepare("SELECT tkey FROM tracks WHERE id=?");
    if (!st) return std::nullopt;
    st->bind(1, track_id);
    auto row = st->step();
    // The order matters: a column may be looked at only once the step has succeeded and given a
    // row. A NULL key counts as none.
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->text(0);
}

Result<int64_t> outbox_trim(Db& db, int64_t id) {
    if (auto r = run(db, "DELETE FROM sync_outbox WHERE id<=?", id); !r) return std::unexpected(r.error());
    // This is the count of the last statement that changed rows, so nothing may run between the
    // DELETE and this line.
    return db.changes();
}

Status apply_user_op(Db& db, const UserOp& op, std::string_view stamp) {
    // An operation for which lww_key gives no key has no register and goes straight to the tables.
    if (auto key = lww_key(op)) {
        // The stamp replaces the one stored without a comparison, so whether the operation wins
        // must be settled before the call.
        if (auto r = kv_set(db, "lww:" + *key, stamp); !r) return r;
    }
    return apply_user_op_change(db, op, stamp);
}

// There is no catch-all lambda, so a new alternative of UserOp does not compile until it is
// handled here. The stamp goes into the rows of user_track, corrections and playlists; plays,
// skips, playlist items and now-playing do not store it here.
Status apply_user_op_change(Db& db, const UserOp& op, std::string_view stamp) {
    return std::visit(
        Overload{
            [&](const RatingOp& o) -> Status {
                if (auto r = ensure_user_track(db, o.tkey); !r) return r;
                std::optional<int64_t> v;
                if (o.value) v = *o.value;
                // An empty `v` is bound as NULL, which clears the rating.
                return run(db, "UPDATE user_track SET rating=?, hlc=? WHERE tkey=?", v, stamp, o.tkey);
            },
            [&](const FavoriteOp& o) -> Status {
                if (auto r = ensure_user_track(db, o.tkey); !r) return r;
                // Rating and favorite share this hlc column, so it holds the stamp of whichever
                // was applied last.
                return run(db, "UPDATE user_track SET favorite=?, hlc=? WHERE tkey=?", int64_t{o.value ? 1 : 0}, stamp,
                           o.tkey);
            },
            [&](const PlayOp& o) -> Status { return apply_play(db, o); },
            [&](const SkipOp& o) -> Status { return apply_skip(db, o); },
            [&](const CorrectionOp& o) -> Status {
                // What the library shows follows the correction once it is rebuilt.
                if (auto m = mark_rebuild_due(db); !m) return std::unexpected(m.error());
                // `origin` is part of the conflict key, so the user's row stands beside an
                // engine's row for the same field. A correction without a value is kept as a row
                // with NULL, which the rebuild does not load: the field falls back to what it
                // would be without it.
                return run(db,
                           "INSERT INTO corrections(target, field, value, origin, hlc) VALUES(?,?,?,'user',?) "
                           "ON CONFLICT(target, field, origin) DO UPDATE SET value=excluded.value, hlc=excluded.hlc",
                           o.target, o.field, o.value, stamp);
            },
            [&](const PlaylistUpsertOp& o) -> Status {
                // now_ms() is this device's clock when the change is applied, so `created` and
                // `updated` can differ between devices while the stamp does not.
                return run(db, kPlaylistUpsert, o.id, o.name, o.kind, o.rules, now_ms(), stamp);
            },
            [&](const PlaylistDeleteOp& o) -> Status {
                // The row stays, marked and stamped, and its items are not touched, so a later
                // upsert can bring the playlist back.
                return run(db, "UPDATE playlists SET deleted=1, hlc=? WHERE id=?", stamp, o.id);
            },
            [&](const PlaylistItemAddOp& o) -> Status {
                return run(db, "INSERT OR REPLACE INTO playlist_items(playlist, pos, tkey, item) VALUES(?,?,?,?)",
                           o.playlist, o.pos, o.tkey, o.item);
            },
            [&](const PlaylistItemMoveOp& o) -> Status {
                // An item that is not in the playlist matches no row, and the move still succeeds;
                // the removal below behaves the same way.
                return run(db, "UPDATE playlist_items SET pos=? WHERE playlist=? AND item=?", o.pos, o.playlist,
                           o.item);
            },
            [&](const PlaylistItemRemoveOp& o) -> Status {
                return run(db, "DELETE FROM playlist_items WHERE playlist=? AND item=?", o.playlist, o.item);
            },
            [&](const NowPlayingOp&) -> Status { return kv_set(db, "now_playing_remote", user_op_json(op)); },
        },
        op);
}

Status record_user_op(Db& db, UserOp op) {
    // One unit: a register moved without its value would make the other devices' older values
    // lose to one never stored, a play marked as seen without its row would never be counted,
    // and a change without its outbox row would never reach them. It is also one commit
    // instead of five for the main thread's rating.
    auto unit = Transaction::begin_unit(db);
    if (!unit) return std::unexpected(unit.error());
    std::string stamp = next_hlc(db);
    if (auto r = apply_user_op(db, op, stamp); !r) return r;
    // The outbox row carries the very stamp used for the register and the tables, so other devices
    // order the change as this one did.
    if (auto r = run(db, "INSERT INTO sync_outbox(op, hlc, created) VALUES(?,?,?)", user_op_json(op), stamp, now_ms());
        !r)
        return r;
    // The early returns above leave the unit uncommitted, and it rolls back as it goes out of
    // scope.
    return unit->commit();
}

// Withdrawing a correction (no `value`) is recorded as an operation like any other, so it is
// queued for the other devices too.
Status set_correction(Db& db, std::string_view target, std::string_view field, std::optional<std::string> value) {
    return record_user_op(db, CorrectionOp{std::string(target), std::string(field), std::move(value)});
}

}  // namespace quorvel::core

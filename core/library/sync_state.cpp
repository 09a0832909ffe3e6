/*
 * Reads and writes the tables that hold a user's state across devices. Reads prepare a statement,
 * let a converter pull the columns through a RowReader, and either gather the records in a vector
 * or hand each one to a callback. Writes are mostly upserts that merge with MAX, so an older or
 * repeated message does not lower a stored counter. recompute_play_totals derives its figures from
 * plays and sync_counts, so it has to run after those have changed. Statement errors are passed
 * back to the caller as values.
 */
#include "core/library/sync_state.hpp"

#include <sqlite3.h>

#include "core/library/row_reader.hpp"

namespace quorvel::core {

namespace {

// Runs a prepared statement to its end, converting each row with `conv` (which reads through a
// RowReader); the first row that does not convert fails the whole read.
template <class Rec, class Conv>
Result<std::vector<Rec>> collect_rows(Stmt& st, Conv conv) {
    std::vector<Rec> out;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        RowReader r(st);
        Rec rec = conv(r);
        // The converter returns a record even when a column did not fit its type; only the
        // reader's state tells whether that record may be used, so it is checked before the record
        // is kept.
        if (!r.ok()) return std::unexpected(r.error());
        out.push_back(std::move(rec));
    }
    return out;
}

// The same, each row handed to `take` as it is converted.
template <class Rec, class Conv>
Status each_row(Stmt& st, Conv conv, const std::function<void(Rec&&)>& take) {
    // Nothing is taken back on failure: when the third row fails, `take` has already received the
    // first two, and the caller has to discard what it built from them.
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        RowReader r(st);
        Rec rec = conv(r);
        if (!r.ok()) return std::unexpected(r.error());
        take(std::move(rec));
    }
}

// Prepares, binds and runs one statement that returns no rows. The arguments must stand in the
// order of the statement's parameters; a numbered one such as ?1 is given once, however often the
// text uses it.
template <class... A>
Status run(Db& db, std::string_view sql, const A&... args) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    return st->run();
}

// The least text above every text that starts with `prefix`, or none when there is no such text.
std::optional<std::string> prefix_end(std::string_view prefix) {
    // Raising the last byte gives the bound: "ab" yields "ac". A trailing byte 0xFF cannot be
    // raised, so it is dropped first: "a" followed by 0xFF yields "b".
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    // Reached for an empty prefix or one made of 0xFF bytes alone; no upper bound exists then, and
    // back() on an empty string would be undefined.
    if (end.empty()) return std::nullopt;
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

}  // namespace

namespace {

// The reader hands out columns one after the other, so these reads must keep the order of the
// SELECT that uses this converter.
SyncCountRow sync_count_row(RowReader& r) {
    SyncCountRow row;
    row.tkey = r.text();
    row.device = r.text();
    row.plays = r.i64();
    row.skips = r.i64();
    row.last = r.i64();
    return row;
}

}  // namespace

// The statement has no ORDER BY, so callers must not rely on the order of the rows.
Status for_each_sync_count_row(Db& db, const std::function<void(SyncCountRow&&)>& take) {
    auto st = db.prepare("SELECT tkey, device, plays, skips, last FROM sync_counts");
    if (!st) return std::unexpected(st.error());
    return each_row<SyncCountRow>(*st, sync_count_row, take);
}

namespace {

// The SQL function through which the statement below orders the tracks by the caller's groups.
void group_of_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // The user data is the address of the caller's `group`, given at registration below.
    const auto* group = static_cast<const std::function<int64_t(std::string_view)>*>(sqlite3_user_data(ctx));
    // The text is fetched before its length, since sqlite3_value_bytes measures the form that
    // sqlite3_value_text has just produced. A NULL gives a null pointer and is grouped as the
    // empty text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    sqlite3_result_int64(ctx, (*group)(std::string_view(text ? text : "", size_t(sqlite3_value_bytes(argv[0])))));
}

}  // namespace

// Registers `group` as an SQL function so that SQLite does the sorting, then folds the joined rows
// back into one record per track. Only the track being assembled is held here.
Status for_each_user_track_sync_state(Db& db, std::string_view device,
                                      const std::function<int64_t(std::string_view tkey)>& group,
                                      const std::function<void(UserTrackSyncState&&)>& take) {
    // The API takes a plain void pointer, hence the const_cast; the callback only reads through
    // it. SQLITE_DETERMINISTIC is a promise that `group` gives the same number for the same key
    // during the statement.
    if (sqlite3_create_function_v2(db.raw(), "quorvel_sync_group", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   const_cast<std::function<int64_t(std::string_view)>*>(&group), group_of_text,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(std::string("sqlite: ") + sqlite3_errmsg(db.raw()));
    // Removes the function on every way out, as the connection would otherwise keep a pointer to a
    // `group` that may be gone. Declared ahead of the statement, it is destroyed after it; SQLite
    // refuses to delete a function while statements are running.
    struct Unregister {
        sqlite3* raw;
        ~Unregister() {
            sqlite3_create_function_v2(raw, "quorvel_sync_group", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                       nullptr);
        }
    } unregister{db.raw()};
    // Uncached: the statement names a function that lives only as long as this call.
    auto st = db.prepare_uncached(
        "SELECT u.tkey, u.rating, u.favorite, COALESCE(u.last_played,0),\n"
        "       (SELECT COUNT(*) FROM plays p WHERE p.tkey=u.tkey AND p.device=?1 AND p.completed=1),\n"
        "       u.skip_count,\n"
        "       COALESCE((SELECT v FROM kv WHERE k='lww:r|'||u.tkey),''),\n"
        "       COALESCE((SELECT v FROM kv WHERE k='lww:f|'||u.tkey),''),\n"
        "       c.device, c.plays, c.skips, c.last\n"
        "  FROM user_track u LEFT JOIN sync_counts c ON c.tkey=u.tkey\n"
        " ORDER BY quorvel_sync_group(u.tkey), u.tkey");
    if (!st) return std::unexpected(st.error());
    st->bind(1, device);
    // A track's rows (one per counter) come one after the other.
    std::optional<UserTrackSyncState> track;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        RowReader r(*st);
        // Each joined row repeats the user_track columns, so they are read again for every counter
        // and dropped below when the track is already being assembled.
        UserTrackSyncState t;
        t.tkey = r.text();
        t.rating = r.opt_i32();
        t.favorite = r.i32();
        t.last_played = r.i64();
        t.own_plays = r.i64();
        t.own_skips = r.i64();
        t.rating_clock = r.text();
        t.favorite_clock = r.text();
        // The LEFT JOIN leaves the counter columns NULL for a track without counters. The device
        // tells the two cases apart, and the numbers are read only when it is present.
        std::optional<std::string> counted_on = r.opt_text();
        SyncCountRow c;
        if (counted_on) {
            c.device = std::move(*counted_on);
            c.plays = r.i64();
            c.skips = r.i64();
            c.last = r.i64();
        }
        if (!r.ok()) return std::unexpected(r.error());
        // A new key means the previous track is complete. Two counters for one track arrive as two
        // rows and lead to one call of `take` with two entries in `counts`. This relies on the
        // statement's order keeping equal keys together.
        if (!track || track->tkey != t.tkey) {
            if (track) take(std::move(*track));
            track = std::move(t);
        }
        if (counted_on) {
            // `t` may have been moved from just above, so the key comes from `track`.
            c.tkey = track->tkey;
            track->counts.push_back(std::move(c));
        }
    }
    // No further row follows to push out the last track, so it is handed over here; with an empty
    // table there is none. After an error the unfinished track is not delivered.
    if (track) take(std::move(*track));
    return {};
}

// Only `value` may be NULL here; it is read as an optional, so a correction without a value stays
// distinct from one with an empty text.
Result<std::vector<UserCorrectionRow>> user_correction_rows(Db& db) {
    auto st = db.prepare("SELECT target, field, value, hlc FROM corrections WHERE origin='user'");
    if (!st) return std::unexpected(st.error());
    return collect_rows<UserCorrectionRow>(*st, [](RowReader& r) {
        UserCorrectionRow row;
        row.target = r.text();
        row.field = r.text();
        row.value = r.opt_text();
        row.hlc = r.text();
        return row;
    });
}

Result<std::vector<PlaylistSyncRow>> playlist_sync_rows(Db& db) {
    auto st = db.prepare("SELECT id, name, kind, rules, deleted, hlc FROM playlists");
    if (!st) return std::unexpected(st.error());
    return collect_rows<PlaylistSyncRow>(*st, [](RowReader& r) {
        PlaylistSyncRow row;
        row.id = r.text();
        row.name = r.text();
        row.kind = r.text();
        // NULL rules are accepted and come out as none, while a NULL in the name or kind fails the
        // whole read.
        row.rules = r.opt_text();
        row.deleted = r.i32();
        row.hlc = r.text();
        return row;
    });
}

// The rows come in no promised order; a caller that needs the playlist's sequence has to sort by
// `pos`. An unknown playlist gives an empty list, not an error.
Result<std::vector<PlaylistItemSyncRow>> playlist_item_sync_rows(Db& db, std::string_view playlist) {
    auto st = db.prepare("SELECT item, pos, tkey FROM playlist_items WHERE playlist=?");
    if (!st) return std::unexpected(st.error());
    st->bind(1, playlist);
    return collect_rows<PlaylistItemSyncRow>(*st, [](RowReader& r) {
        PlaylistItemSyncRow row;
        row.item = r.text();
        row.pos = r.text();
        row.tkey = r.text();
        return row;
    });
}

namespace {

// The statement of the key-value entries under a prefix (see kv_with_prefix), bound.
Result<Stmt> kv_prefix_statement(Db& db, std::string_view prefix) {
    // A range over the key's byte order rather than LIKE: LIKE would read "%" and "_" in the
    // prefix as wildcards and ignore ASCII case. The primary-key index serves the range.
    auto end = prefix_end(prefix);
    // For the prefix "lww:r|" the range runs from that text up to, but not including, "lww:r}".
    // Without an upper bound the second text is used, which has one parameter only.
    auto st = end ? db.prepare("SELECT k, v FROM kv WHERE k>=?1 AND k<?2 ORDER BY k")
                  : db.prepare("SELECT k, v FROM kv WHERE k>=?1 ORDER BY k");
    if (!st) return std::unexpected(st.error());
    st->bind(1, prefix);
    // The second parameter exists only in the statement with an upper bound.
    if (end) st->bind(2, *end);
    return st;
}

KvRow kv_row(RowReader& r) {
    KvRow row;
    row.k = r.text();
    row.v = r.text();
    return row;
}

}  // namespace

Result<std::vector<KvRow>> kv_with_prefix(Db& db, std::string_view prefix) {
    auto st = kv_prefix_statement(db, prefix);
    if (!st) return std::unexpected(st.error());
    return collect_rows<KvRow>(*st, kv_row);
}

Status for_each_kv_with_prefix(Db& db, std::string_view prefix, const std::function<void(KvRow&&)>& take) {
    auto st = kv_prefix_statement(db, prefix);
    if (!st) return std::unexpected(st.error());
    return each_row<KvRow>(*st, kv_row, take);
}

// Has three outcomes: an error when the transaction cannot begin, an empty optional when one was
// already open, or the new transaction, which the caller then owns. SQLite has no nested BEGIN,
// hence the test of the autocommit flag, which is off inside a transaction.
Result<std::optional<Transaction>> begin_unless_open(Db& db) {
    if (!sqlite3_get_autocommit(db.raw())) return std::optional<Transaction>();
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    return std::optional<Transaction>(std::move(*tx));
}

Status kv_delete(Db& db, std::string_view key) { return run(db, "DELETE FROM kv WHERE k=?", key); }

Result<bool> sync_counts_raise(Db& db, std::string_view tkey, std::string_view device, int64_t plays, int64_t skips,
                               int64_t last) {
    // Each column is merged by itself: stored plays 5 and skips 2, met by 4 and 3, become 5 and 3.
    // With 5 and 2 given again, the WHERE clause rejects the update.
    if (auto r = run(db,
                     "INSERT INTO sync_counts(tkey, device, plays, skips, last) VALUES(?,?,?,?,?)\n"
                     "ON CONFLICT(tkey, device) DO UPDATE SET plays=MAX(plays,excluded.plays), "
                     "skips=MAX(skips,excluded.skips), last=MAX(last,excluded.last)\n"
                     "WHERE excluded.plays>plays OR excluded.skips>skips",
                     tkey, device, plays, skips, last);
        !r)
        return std::unexpected(r.error());
    // A rejected update is still a successful statement, so only the number of changed rows tells
    // whether anything was written.
    return db.changes() > 0;
}

// `last` is used only for a new row; an existing one keeps its own, along with its plays. Given
// skips of 3 against a stored 4 leave 4.
Status sync_counts_raise_skips(Db& db, std::string_view tkey, std::string_view device, int64_t skips, int64_t last) {
    return run(db,
               "INSERT INTO sync_counts(tkey, device, plays, skips, last) VALUES(?,?,0,?,?) ON CONFLICT(tkey, device) "
               "DO UPDATE SET skips=MAX(skips,excluded.skips)",
               tkey, device, skips, last);
}

// The count is replaced, not added to, so a repeated call gives the same result: 7 completed plays
// here and counters of 3 and 5 give 15. A sync_counts row for `device` itself would be counted on
// top of its plays. The COALESCE calls matter because SQLite's two-argument MAX, like a sum, turns
// NULL when either side is NULL.
Status recompute_play_totals(Db& db, std::string_view tkey, std::string_view device) {
    // One statement: a new row gets what creating it empty and then updating it would give.
    return run(db,
               "INSERT INTO user_track(tkey, play_count, last_played) VALUES(?1,\n"
               "  (SELECT COUNT(*) FROM plays WHERE tkey=?1 AND device=?2 AND completed=1) + "
               "COALESCE((SELECT SUM(plays) FROM sync_counts WHERE tkey=?1),0),\n"
               "  MAX(0, COALESCE((SELECT MAX(last) FROM sync_counts WHERE tkey=?1),0)))\n"
               "ON CONFLICT(tkey) DO UPDATE SET play_count=excluded.play_count,\n"
               "  last_played=MAX(COALESCE(last_played,0), excluded.last_played)",
               tkey, device);
}

Status upsert_device_now_playing(Db& db, std::string_view id, std::string_view name, std::string_view platform,
                                 int64_t at, std::string_view now_playing) {
    // In the SET list last_seen means the stored value, even though the same list raises it. A
    // message at 50 against a stored 80 can still rename the device but leaves its record and the
    // 80; one at exactly 80 replaces the record. IS NOT compares NULL like a value, so a stored
    // NULL record can be filled.
    return run(
        db,
        "INSERT INTO devices(id, name, platform, last_seen, now_playing) VALUES(?,?,?,?,?)\n"
        "                     ON CONFLICT(id) DO UPDATE SET name=excluded.name, platform=excluded.platform, "
        "last_seen=MAX(last_seen, excluded.last_seen),\n"
        "                       now_playing=CASE WHEN excluded.last_seen >= last_seen THEN "
        "excluded.now_playing ELSE now_playing END\n"
        // Only when that changes something: a record received again writes nothing.
        "WHERE name IS NOT excluded.name OR platform IS NOT excluded.platform OR excluded.last_seen > last_seen\n"
        "   OR (excluded.last_seen >= last_seen AND now_playing IS NOT excluded.now_playing)",
        id, name, platform, at, now_playing);
}

// Devices with the same last_seen come in no fixed order among themselves.
Result<std::vector<DeviceRow>> device_rows(Db& db) {
    auto st = db.prepare("SELECT id, name, platform, last_seen, now_playing FROM devices ORDER BY last_seen DESC");
    if (!st) return std::unexpected(st.error());
    return collect_rows<DeviceRow>(*st, [](RowReader& r) {
        DeviceRow row;
        row.id = r.text();
        row.name = r.text();
        row.platform = r.text();
        row.last_seen = r.i64();
        row.now_playing = r.text_if_any();  // an unreadable record is no record
        return row;
    });
}

}  // namespace quorvel::core

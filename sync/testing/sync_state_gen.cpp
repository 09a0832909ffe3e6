/*
 * Builds benchmark data in two ways. The device's own state is written in bulk with SQL straight
 * into the tables, rows and their clocks side by side, in one transaction; the other device's
 * state is built as documents in memory and goes through the merge. The SQL steps depend on their
 * order, as later ones select from rows that earlier ones wrote.
 */
#include "sync/testing/sync_state_gen.hpp"

#include <fmt/core.h>

#include "sync/state/devices.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"

namespace quorvel::sync::testing {

// `me` is pasted into the SQL as a literal, so it must be a plain id without quotes.
Status add_sync_state(core::Db& db, const std::string& me) {
    auto tx = core::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db.exec("UPDATE plays SET device='" + me + "'"); !r) return r;
    // 20,000 rated tracks (and every twelfth a favourite), each with its register clocks.
    if (auto r = db.exec("UPDATE user_track SET rating=NULL"); !r) return r;
    if (auto r = db.exec("INSERT OR IGNORE INTO user_track(tkey) SELECT tkey FROM (SELECT DISTINCT tkey FROM tracks "
                         "ORDER BY id) LIMIT 20000");
        !r)
        return r;
    // The remainder is taken before abs because SQLite's abs fails on the smallest integer; it
    // gives 0 to 4, hence ratings 1 to 5, which differ from run to run.
    if (auto r = db.exec("UPDATE user_track SET rating=1+abs(random()%5), favorite=(rowid%12=0) "
                         "WHERE tkey IN (SELECT tkey FROM (SELECT DISTINCT tkey FROM tracks ORDER BY id) LIMIT 20000)");
        !r)
        return r;
    // For rowid 42 and a device starting with aaaaaaaa the stamp is 1700000000042.0000.aaaaaaaa.
    // The fixed widths make text order follow number order.
    if (auto r = db.exec("INSERT OR REPLACE INTO kv(k, v) SELECT 'lww:r|' || tkey, printf('%013d.%04d.%s', "
                         "1700000000000 + rowid, 0, "
                         "substr('" +
                         me + "', 1, 8)) FROM user_track WHERE rating IS NOT NULL");
        !r)
        return r;
    if (auto r = db.exec("INSERT OR REPLACE INTO kv(k, v) SELECT 'lww:f|' || tkey, printf('%013d.%04d.%s', "
                         "1700000000000 + rowid, 1, "
                         "substr('" +
                         me + "', 1, 8)) FROM user_track WHERE favorite=1");
        !r)
        return r;
    if (auto r = db.exec("INSERT OR REPLACE INTO sync_counts(tkey, device, plays, skips, last) SELECT tkey, d.id, "
                         "1+abs(random()%20), "
                         "abs(random()%3), 1700000000000 FROM (SELECT tkey FROM tracks ORDER BY id DESC LIMIT 5000), "
                         "(SELECT 'bbbbbbbbbbbbbbbb' AS id UNION ALL SELECT 'cccccccccccccccc') d");
        !r)
        return r;
    if (auto r = db.exec(
            "INSERT OR REPLACE INTO corrections(target, field, value, origin, hlc) SELECT 't:' || tkey, 'title', "
            "'Título corregido ' || id, 'user', printf('%013d.0000.%s', 1700000000000 + id, substr('" +
            me + "', 1, 8)) FROM tracks WHERE id % 50 = 0");
        !r)
        return r;
    // 200 playlists of 60 entries, every tenth entry removed (its clock stays as a tombstone).
    if (auto r = db.exec("DELETE FROM playlist_items; DELETE FROM playlists"); !r) return r;
    if (auto r = db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<199) "
            "INSERT INTO playlists(id, name, kind, rules, created, updated, deleted, hlc) SELECT "
            "printf('%08x-0000-4000-8000-%012x', i, i), 'Lista ' || i, CASE WHEN i%20=0 THEN 'smart' ELSE 'static' "
            "END, "
            "CASE WHEN i%20=0 THEN '{\"rules\":[{\"field\":\"rating\",\"op\":\">=\",\"value\":4}]}' END, 0, 0, 0, "
            "printf('%013d.0000.%s', 1700000000000 + i, substr('" +
            me + "', 1, 8)) FROM n");
        !r)
        return r;
    // 200 playlists by 60 numbers give 12,000 entries. Playlist rowid 3 and entry 10 pick track id
    // 1 + (1731 + 1310) % 100000 = 3042, so the library should hold ids 1 to 100000; a missing id
    // yields a null tkey.
    if (auto r = db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<59) "
                         "INSERT INTO playlist_items(playlist, pos, tkey, item) SELECT p.id, printf('V%03d', n.i), "
                         "(SELECT tkey FROM tracks WHERE id = 1 + (p.rowid * 577 + n.i * 131) % 100000), "
                         "printf('%06x%06d', p.rowid, n.i) "
                         "FROM playlists p, n");
        !r)
        return r;
    // Must run before the delete below, or the removed entries would have no clocks.
    if (auto r = db.exec("INSERT OR REPLACE INTO kv(k, v) SELECT 'lww:pi|' || playlist || '|' || item, "
                         "printf('%013d.0000.%s', 1700000000000 + rowid, substr('" +
                         me + "', 1, 8)) FROM playlist_items");
        !r)
        return r;
    // Skips the six hex digits of the playlist to read the entry number: 00000a000020 gives 20 and
    // is removed. Entries 0, 10 and so on to 50 go, leaving 54 per playlist.
    if (auto r = db.exec("DELETE FROM playlist_items WHERE CAST(substr(item, 7) AS INTEGER) % 10 = 0"); !r) return r;
    if (auto r = tx->commit(); !r) return r;

    NowPlaying np;
    np.device = me;
    np.device_name = "Banco";
    np.platform = "linux";
    np.at = 1'700'000'000'000;
    np.title = "Tema";
    store_now_playing_local(db, np);
    return {};
}

Status add_peer_ratings(core::Db& db, const std::vector<std::string>& tkeys, const std::string& device) {
    DocMap docs;
    for (size_t i = 0; i < tkeys.size(); ++i) {
        TrackState t;
        // The values follow from the index, so runs repeat: i = 6 gives rating 2, a stamp ending
        // its first part in 006, and 7 plays.
        t.rating =
            RatingReg{int32_t(1 + i % 5), fmt::format("{:013d}.0000.{}", 1'700'000'000'000 + i, device.substr(0, 8))};
        t.plays[device] = uint32_t(1 + i % 7);
        t.last = int64_t(1'700'000'000'000 + i);
        // Tracks with the same document key share one document. std::get relies on a newly created
        // entry holding a TracksDoc, and emplace keeps the first state if a tkey is repeated.
        std::get<TracksDoc>(docs[track_doc_key(tkeys[i])]).t.emplace(tkeys[i], std::move(t));
    }
    const MergeOutcome merged = merge_doc_set(db, docs, true);
    if (merged.error) return std::unexpected(*merged.error);
    return {};
}

}  // namespace quorvel::sync::testing

/*
 * Reads and writes the rows of paired_devices and sync_received, and counts those of sync_outbox.
 * The functions keep no state of their own: each works on the caller's connection through a cached
 * statement that goes back when the function returns. upsert_paired_device makes the device row
 * that the UPDATEs here later change; for an id without a row they change nothing and still
 * succeed.
 */
#include "core/library/devices.hpp"

#include <sqlite3.h>

#include "base/time.hpp"

namespace quorvel::core {

bool is_device_blocked(Db& db, std::string_view id) {
    // A forgotten device must stay out even when its row cannot be read: a database error
    // refuses the request (the request itself changes nothing, so refusing loses nothing but
    // that one answer), while a device without a row is simply not blocked.
    auto row = query_row(
        db, "SELECT blocked FROM paired_devices WHERE id=?",
        [](const Stmt& s) { return s.column_type(0) == SQLITE_INTEGER ? s.int64(0) : 1; }, id);
    // The outer result is the query's success, the inner optional the row. A `blocked` that is not
    // an integer, NULL for example, was read as 1 above and so blocks as well.
    if (!row) return true;
    return row->has_value() && **row != 0;
}

void touch_device(Db& db, std::string_view id) {
    auto st = db.prepare("UPDATE paired_devices SET last_seen=? WHERE id=?");
    if (!st) return;
    (void)st->bind_all(now_ms(), id).run();  // a missed last-seen time costs nothing
}

Result<int64_t> block_device(Db& db, std::string_view id) {
    // The row is marked rather than deleted, because is_device_blocked takes an id without a row
    // as not blocked.
    auto st = db.prepare("UPDATE paired_devices SET blocked=1 WHERE id=?");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_all(id).run(); !r) return std::unexpected(r.error());
    // Read straight after the run, as another write on this connection would alter the count; 0
    // means no row has this id.
    return db.changes();
}

Result<std::vector<PairedDevice>> list_paired_devices(Db& db) {
    auto st = db.prepare(
        "SELECT id, name, platform, paired_at, last_seen, last_sync, blocked, stats FROM paired_devices "
        "ORDER BY last_seen DESC");
    if (!st) return std::unexpected(st.error());
    std::vector<PairedDevice> out;
    for (;;) {
        auto row = st->step();
        if (!row) break;  // a failing step ends the list with the rows read so far
        if (!*row) break;
        // SQLite may hold a value of another type than the column declares, and reading it would
        // convert it silently, so such a row is left out.
        bool ok = true;
        for (int c : {0, 1, 2}) ok = ok && st->column_type(c) == SQLITE_TEXT;
        for (int c : {3, 4, 5, 6}) ok = ok && st->column_type(c) == SQLITE_INTEGER;
        if (!ok) continue;
        PairedDevice d{st->text(0),  st->text(1),  st->text(2),       st->int64(3),
                       st->int64(4), st->int64(5), st->int64(6) != 0, std::nullopt};
        // `stats` may be missing: NULL or text that does not parse leaves it empty, and the device
        // is still listed.
        if (st->column_type(7) == SQLITE_TEXT)
            if (auto v = json::parse(st->text_view(7))) d.stats = std::move(*v);
        out.push_back(std::move(d));
    }
    return out;
}

Status upsert_paired_device(Db& db, std::string_view id, std::string_view name, std::string_view platform,
                            int64_t now) {
    // Pairing again lifts a block, while `last_sync` and `stats`, absent from the SET list, keep
    // their values.
    auto st = db.prepare(
        "INSERT INTO paired_devices(id, name, platform, paired_at, last_seen) VALUES(?,?,?,?,?) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name, platform=excluded.platform, "
        "paired_at=excluded.paired_at, last_seen=excluded.last_seen, blocked=0");
    if (!st) return std::unexpected(st.error());
    return st->bind_all(id, name, platform, now, now).run();
}

Status record_device_plan(Db& db, std::string_view id, int64_t at_ms, std::string_view stats) {
    auto st = db.prepare("UPDATE paired_devices SET last_sync=?, stats=? WHERE id=?");
    if (!st) return std::unexpected(st.error());
    return st->bind_all(at_ms, stats, id).run();
}

Status record_device_sync(Db& db, std::string_view id, int64_t at_ms) {
    // ?1 is used twice but bound once. MAX keeps `last_seen` from going back: with 900 stored and
    // 700 given, `last_sync` becomes 700 and `last_seen` stays 900.
    auto st = db.prepare("UPDATE paired_devices SET last_sync=?1, last_seen=MAX(last_seen, ?1) WHERE id=?2");
    if (!st) return std::unexpected(st.error());
    return st->bind_all(at_ms, id).run();
}

void record_received(Db& db, std::string_view device, std::string_view tkey, int64_t size, std::string_view rel) {
    // A row that clashes on a unique key is replaced whole. Failures are dropped, so the caller
    // can't tell that nothing was recorded.
    auto st = db.prepare("INSERT OR REPLACE INTO sync_received(device, tkey, size, rel, at) VALUES(?,?,?,?,?)");
    if (!st) return;
    (void)st->bind_all(device, tkey, size, rel, now_ms()).run();
}

Result<int64_t> forget_received(Db& db, const std::optional<std::string>& device) {
    // Without a device every row goes, and that statement has no parameter to bind.
    auto st = db.prepare(device ? "DELETE FROM sync_received WHERE device=?" : "DELETE FROM sync_received");
    if (!st) return std::unexpected(st.error());
    if (device) st->bind_all(*device);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return db.changes();
}

Result<std::vector<ReceivedRow>> received_from(Db& db, std::string_view device) {
    std::vector<ReceivedRow> got;
    auto st = db.prepare("SELECT tkey, size, rel FROM sync_received WHERE device=?");
    if (!st) return std::unexpected(st.error());
    st->bind(1, device);
    // Only an error on the first step is returned; one on the third ends the loop with what the
    // first two gave.
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) {
            if (first) return std::unexpected(more.error());  // not started, or the device not bound
            break;
        }
        if (!*more) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER ||
            st->column_type(2) != SQLITE_TEXT)
            continue;
        got.push_back({st->text(0), st->int64(1), st->text(2)});
    }
    return got;
}

int64_t sync_outbox_size(Db& db) {
    auto n = query_row(db, "SELECT COUNT(*) FROM sync_outbox", [](const Stmt& s) { return s.int64(0); });
    // A failed query also gives 0, the same as an empty table.
    return n ? n->value_or(0) : 0;
}

}  // namespace quorvel::core

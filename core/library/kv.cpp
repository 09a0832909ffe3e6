#include "core/library/kv.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace quorvel::core {

std::optional<std::string> kv_get(Db& db, std::string_view key) {
    auto v = query_row(
        db, "SELECT v FROM kv WHERE k=?", [](const Stmt& s) { return s.text(0); }, key);
    if (!v) return std::nullopt;  // a failed read counts as missing: callers fall back to defaults
    return std::move(*v);
}

Status kv_set(Db& db, std::string_view key, std::string_view value) {
    auto st = db.prepare("INSERT INTO kv(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key).bind(2, value);
    return st->run();
}

Result<bool> kv_raise(Db& db, std::string_view key, std::string_view value) {
    // Both sides are text under the column's BINARY collation: memcmp, then length.
    auto st =
        db.prepare("INSERT INTO kv(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v WHERE excluded.v>v");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key).bind(2, value);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return db.changes() > 0;
}

std::string device_id(Db& db) {
    if (auto v = kv_get(db, "device_id")) return *v;
    uint8_t b[8];
    random_bytes(b);
    std::string id = hex_lower(std::span<const uint8_t>(b, 8));
    // Unstored, the id holds for this call only: the next one makes another, and other devices
    // would see a new device.
    if (auto w = kv_set(db, "device_id", id); !w)
        log::warn("quorvel_core::library", "no se puede guardar el id del dispositivo: {}", w.error().message);
    return id;
}

Result<std::string> mark_rebuild_due(Db& db) {
    uint8_t b[8];
    random_bytes(b);
    // Marks tell writes apart, so that a rebuild replaces only the one it saw before it read.
    std::string mark = "due:" + hex_lower(std::span<const uint8_t>(b, 8));
    if (auto w = kv_set(db, kRebuildKey, mark); !w) return std::unexpected(w.error());
    return mark;
}

}  // namespace quorvel::core

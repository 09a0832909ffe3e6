#include "core/library/stats.hpp"

#include <sqlite3.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kTarget = "quorvel_core::library";

int64_t count_query(Db& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return 0;
    auto r = st->step();
    if (!r || !*r || st->column_type(0) != SQLITE_INTEGER) return 0;
    return st->int64(0);
}

}  // namespace

LibraryOverview library_overview(Db& db) {
    LibraryOverview o;
    static constexpr std::string_view kFolders = "SELECT path FROM folders ORDER BY path";
    auto folders = db.prepare(kFolders);
    if (!folders) log::error(kTarget, "SQL {}: {}", kFolders, folders.error().message);

    o.tracks = count_query(db, "SELECT COUNT(*) FROM tracks");
    o.albums = count_query(db, "SELECT COUNT(*) FROM albums WHERE single=0");
    o.singles = count_query(db, "SELECT COUNT(*) FROM albums WHERE single=1");
    // Distinct up to ASCII case, like lower(); NOCASE lets the artist index do the work.
    o.artists = count_query(db, "SELECT COUNT(DISTINCT artist COLLATE NOCASE) FROM tracks WHERE artist<>''");
    // Both totals in one pass over the tracks.
    if (auto st = db.prepare("SELECT COALESCE(SUM(duration_ms),0), COALESCE(SUM(size),0) FROM tracks")) {
        if (auto r = st->step(); r && *r) {
            if (st->column_type(0) == SQLITE_INTEGER) o.duration_ms = st->int64(0);
            if (st->column_type(1) == SQLITE_INTEGER) o.size = st->int64(1);
        }
    }
    o.art_missing = count_query(db, "SELECT COUNT(*) FROM albums WHERE art_status IN ('missing','proposed')");
    o.art_pending = count_query(db, "SELECT COUNT(*) FROM albums WHERE meta_state IN ('new','queued')");

    if (folders) {
        for (;;) {
            auto r = folders->step();
            if (!r || !*r) break;
            if (folders->column_type(0) != SQLITE_TEXT) continue;
            std::string p = folders->text(0);
            if (is_valid_utf8(p)) o.folders.push_back(std::move(p));
        }
    }
    return o;
}

QualityStats quality_stats(Db& db) {
    QualityStats q;
    static constexpr std::string_view kCodecs =
        "SELECT codec, COUNT(*) FROM tracks GROUP BY codec ORDER BY COUNT(*) DESC";
    if (auto st = db.prepare(kCodecs); !st) {
        log::error(kTarget, "SQL {}: {}", kCodecs, st.error().message);
    } else {
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
            std::string codec = st->text(0);
            if (is_valid_utf8(codec)) q.by_codec.emplace_back(std::move(codec), st->int64(1));
        }
    }
    // The four track counts in one pass: each is the number of rows for which its condition
    // holds, as "SELECT COUNT(*) FROM tracks WHERE <condition>" would give.
    if (auto st = db.prepare("SELECT COUNT(CASE WHEN lossless=1 THEN 1 END), "
                             "COUNT(CASE WHEN bits>16 OR sample_rate>48000 THEN 1 END), "
                             "COUNT(CASE WHEN t_title IS NULL OR t_artist IS NULL THEN 1 END), "
                             "COUNT(CASE WHEN rg_track_gain IS NULL THEN 1 END) FROM tracks")) {
        if (auto r = st->step(); r && *r) {
            auto at = [&](int c) { return st->column_type(c) == SQLITE_INTEGER ? st->int64(c) : 0; };
            q.lossless = at(0);
            q.hires = at(1);
            q.no_tags = at(2);
            q.rg_missing = at(3);
        }
    }
    // The 200 ids first, then only their rows in full.
    q.low_bitrate = query_tracks(db,
                                 "t.id IN (SELECT id FROM tracks WHERE lossless=0 AND bitrate IS NOT NULL AND "
                                 "bitrate<160 ORDER BY bitrate LIMIT 200)",
                                 "t.bitrate");
    q.no_art = count_query(db, "SELECT COUNT(*) FROM albums WHERE art_file IS NULL");
    return q;
}

}  // namespace quorvel::core

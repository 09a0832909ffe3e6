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
    o.duration_ms = count_query(db, "SELECT COALESCE(SUM(duration_ms),0) FROM tracks");
    o.size = count_query(db, "SELECT COALESCE(SUM(size),0) FROM tracks");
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
    q.lossless = count_query(db, "SELECT COUNT(*) FROM tracks WHERE lossless=1");
    q.hires = count_query(db, "SELECT COUNT(*) FROM tracks WHERE bits>16 OR sample_rate>48000");
    q.low_bitrate =
        query_tracks(db, "t.lossless=0 AND t.bitrate IS NOT NULL AND t.bitrate<160", "t.bitrate LIMIT 200");
    q.no_tags = count_query(db, "SELECT COUNT(*) FROM tracks WHERE t_title IS NULL OR t_artist IS NULL");
    q.no_art = count_query(db, "SELECT COUNT(*) FROM albums WHERE art_file IS NULL");
    q.rg_missing = count_query(db, "SELECT COUNT(*) FROM tracks WHERE rg_track_gain IS NULL");
    return q;
}

}  // namespace quorvel::core

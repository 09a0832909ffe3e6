#include "core/library/stats.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/library/text_map.hpp"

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

namespace {

LibraryOverview library_overview_now(Db& db) {
    LibraryOverview o;
    static constexpr std::string_view kFolders = "SELECT path FROM folders ORDER BY path";
    auto folders = db.prepare(kFolders);
    if (!folders) log::error(kTarget, "SQL {}: {}", kFolders, folders.error().message);

    o.tracks = count_query(db, "SELECT COUNT(*) FROM tracks");
    // The album figures in one pass over the albums, each counted as its own
    // "SELECT COUNT(*) FROM albums WHERE <condition>" would.
    if (auto st = db.prepare("SELECT COUNT(*) FILTER (WHERE single=0), COUNT(*) FILTER (WHERE single=1), "
                             "COUNT(*) FILTER (WHERE art_status IN ('missing','proposed')), "
                             "COUNT(*) FILTER (WHERE meta_state IN ('new','queued')) FROM albums")) {
        if (auto r = st->step(); r && *r) {
            o.albums = st->int64(0);
            o.singles = st->int64(1);
            o.art_missing = st->int64(2);
            o.art_pending = st->int64(3);
        }
    }
    // Distinct up to ASCII case, like lower(); NOCASE lets the artist index do the work.
    o.artists = count_query(db, "SELECT COUNT(DISTINCT artist COLLATE NOCASE) FROM tracks WHERE artist<>''");
    // Both totals in one pass over the summary index (the condition states it, see the schema).
    if (auto st = db.prepare(
            "SELECT COALESCE(SUM(duration_ms),0), COALESCE(SUM(size),0) FROM tracks WHERE typeof(root) IS NOT NULL")) {
        if (auto r = st->step(); r && *r) {
            if (st->column_type(0) == SQLITE_INTEGER) o.duration_ms = st->int64(0);
            if (st->column_type(1) == SQLITE_INTEGER) o.size = st->int64(1);
        }
    }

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

}  // namespace

LibraryOverview library_overview(Db& db) {
    return db.remembered<LibraryOverview>("library_overview", [&] { return library_overview_now(db); });
}

namespace {

QualityStats quality_stats_now(Db& db) {
    // Every track figure but the untagged count comes from the summary index, which holds every
    // column they read, counted inside SQLite by root and codec (the index's order, so nothing
    // is sorted); each condition is evaluated by SQLite exactly as its own
    // "SELECT COUNT(*) FROM tracks WHERE <condition>" would, and the codec groups are those of
    // "GROUP BY codec" (tracks without a codec text left out). The index gives the rows by root
    // and codec, not by row id: each codec comes with the lowest row id it has, and enters the
    // map in that order, as a walk in row order enters them, so that the sort below meets equal
    // counts in the order it always did.
    QualityStats q;
    static constexpr std::string_view kGroups =
        "SELECT codec, COUNT(*), MIN(rowid), COUNT(*) FILTER (WHERE lossless=1), "
        "COUNT(*) FILTER (WHERE bits>16 OR sample_rate>48000), COUNT(*) FILTER (WHERE rg_track_gain IS NULL) "
        "FROM tracks WHERE typeof(root) IS NOT NULL GROUP BY root, codec";
    struct Seen {
        int64_t count = 0;
        int64_t first = std::numeric_limits<int64_t>::max();
    };
    TextMap<Seen> seen;
    if (auto st = db.prepare(kGroups); !st) {
        log::error(kTarget, "SQL {}: {}", kGroups, st.error().message);
    } else {
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) == SQLITE_TEXT) {
                Seen& c = text_slot(seen, st->text_view(0));
                c.count += st->int64(1);
                c.first = std::min(c.first, st->int64(2));
            }
            q.lossless += st->int64(3);
            q.hires += st->int64(4);
            q.rg_missing += st->int64(5);
        }
    }
    // The lossy tracks under 160 kbit/s, from the same index.
    static constexpr std::string_view kLowSql =
        "SELECT bitrate, id FROM tracks WHERE typeof(root) IS NOT NULL AND lossless=0 AND bitrate IS NOT NULL AND "
        "bitrate<160";
    std::vector<std::pair<double, int64_t>> low;  // bitrate, id
    if (auto st = db.prepare(kLowSql); !st) {
        log::error(kTarget, "SQL {}: {}", kLowSql, st.error().message);
    } else {
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(1) == SQLITE_INTEGER) low.emplace_back(st->real(0), st->int64(1));
        }
    }
    // A partial index holds the untagged tracks alone.
    q.no_tags = count_query(db, "SELECT COUNT(*) FROM tracks WHERE t_title IS NULL OR t_artist IS NULL");
    std::vector<std::pair<int64_t, const std::string*>> met;
    met.reserve(seen.size());
    for (const auto& [codec, s] : seen) met.emplace_back(s.first, &codec);
    std::sort(met.begin(), met.end());
    TextMap<int64_t> codecs;
    for (const auto& [first, codec] : met) codecs.emplace(*codec, seen.find(*codec)->second.count);
    for (auto& [codec, n] : codecs)
        if (is_valid_utf8(codec)) q.by_codec.emplace_back(codec, n);
    std::sort(q.by_codec.begin(), q.by_codec.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

    // The 200 lowest bitrates; their rows are then read in full, lowest first.
    constexpr size_t kLow = 200;
    if (low.size() > kLow) {
        std::nth_element(low.begin(), low.begin() + kLow, low.end());
        low.resize(kLow);
    }
    if (!low.empty()) {
        std::string ids;
        for (const auto& [rate, id] : low) {
            if (!ids.empty()) ids.push_back(',');
            ids += std::to_string(id);
        }
        q.low_bitrate = query_tracks(db, "t.id IN (" + ids + ")", "t.bitrate");
    }
    q.no_art = count_query(db, "SELECT COUNT(*) FROM albums WHERE art_file IS NULL");
    return q;
}

}  // namespace

QualityStats quality_stats(Db& db) {
    return db.remembered<QualityStats>("quality_stats", [&] { return quality_stats_now(db); });
}

}  // namespace quorvel::core

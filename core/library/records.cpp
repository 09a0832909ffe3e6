/*
 * Turns result rows into Track and Album records and runs the statements that supply them.
 * query_tracks composes the SQL, collect_tracks and collect_albums pass it to one shared loop, and
 * that loop hands each row to the matching row function. Columns are read by position, so the
 * reads must keep the order of TRACK_COLUMNS and ALBUM_COLUMNS. The row functions report an error,
 * while the list functions drop it and return what they have.
 */
#include "core/library/records.hpp"

#include <sqlite3.h>

#include "base/log.hpp"
#include "core/library/row_reader.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kTarget = "quorvel_core::library";

template <class Rec, class Conv>
std::vector<Rec> collect(Db& db, std::string_view sql, std::span<const SqlValue> params, Conv conv) {
    std::vector<Rec> out;
    auto st = db.prepare_uncached(sql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", sql, st.error().message);
        return out;
    }
    // Checked before binding, so a mismatch runs nothing; unlike a failed prepare, it writes no
    // log line.
    if (parameter_count(*st) != static_cast<int>(params.size())) return out;
    bind_values(*st, params);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        if (auto rec = conv(*st)) out.push_back(std::move(*rec));
    }
    return out;
}

}  // namespace

Result<Track> track_from_row(const Stmt& row, int first) {
    // Only a lower limit: with `first` at 2 the row needs at least 29 columns, and further ones
    // are ignored.
    if (row.column_count() < first + kTrackColumnCount) return fail("too few columns for a track", SQLITE_RANGE);
    RowReader r(row, first);
    Track t;
    // The calls name no column, so their order is the mapping. Swapping two of the same type, such
    // as track gain and track peak, would still compile and fill the wrong fields.
    t.id = r.i64();
    t.path = r.text();
    t.title = r.text();
    t.artist = r.text();
    t.album = r.text();
    t.album_id = r.opt_i64();
    t.album_artist = r.text();
    t.genre = r.text();
    t.year = r.opt_i32();
    t.track_no = r.opt_i32();
    t.disc = r.opt_i32();
    t.duration_ms = r.i64();
    t.codec = r.text();
    t.bitrate = r.opt_i64();
    t.sample_rate = r.opt_i64();
    t.bits = r.opt_i64();
    t.lossless = r.flag();
    t.rg_track_gain = r.opt_f64();
    t.rg_track_peak = r.opt_f64();
    t.rg_album_gain = r.opt_f64();
    t.rg_album_peak = r.opt_f64();
    t.rating = r.opt_i32();
    t.favorite = r.flag();
    t.play_count = r.i64();
    t.last_played = r.opt_i64();
    t.tkey = r.text();
    t.art_rev = r.i64();
    // Conversions are checked once, after the last read; a failure discards the whole record.
    if (!r.ok()) return std::unexpected(r.error());
    return t;
}

Result<Album> album_from_row(const Stmt& row, int first) {
    if (row.column_count() < first + kAlbumColumnCount) return fail("too few columns for an album", SQLITE_RANGE);
    RowReader r(row, first);
    Album a;
    a.id = r.i64();
    a.title = r.text();
    a.artist = r.text();
    a.year = r.opt_i32();
    a.genre = r.text();
    a.single = r.flag();
    a.tracks = r.i64();
    a.duration_ms = r.i64();
    a.art_status = r.text();
    a.art_rev = r.i64();
    // This column is the SQL test "art_file IS NOT NULL", so it arrives as 0 or 1 and not as a
    // file name.
    a.has_art = r.flag();
    if (!r.ok()) return std::unexpected(r.error());
    return a;
}

std::vector<Track> collect_tracks(Db& db, std::string_view sql, std::span<const SqlValue> params) {
    // The lambda supplies the default `first`, which track_from_row would lose if passed as a
    // function itself.
    return collect<Track>(db, sql, params, [](const Stmt& s) { return track_from_row(s); });
}

std::vector<Album> collect_albums(Db& db, std::string_view sql, std::span<const SqlValue> params) {
    return collect<Album>(db, sql, params, [](const Stmt& s) { return album_from_row(s); });
}

// `condition` and `order` enter the SQL text as given, so they must use the aliases t, u and a,
// and values belong in `params`. Neither may be empty, as the keywords before them are always
// written.
std::vector<Track> query_tracks(Db& db, std::string_view condition, std::string_view order,
                                std::span<const SqlValue> params) {
    std::string sql;
    // The four keyword pieces take 7+6+7+10 = 30 characters, so the 32 spare ones let the text be
    // built without growing again.
    sql.reserve(TRACK_COLUMNS.size() + TRACK_FROM.size() + condition.size() + order.size() + 32);
    sql.append("SELECT ").append(TRACK_COLUMNS).append(" FROM ").append(TRACK_FROM);
    sql.append(" WHERE ").append(condition).append(" ORDER BY ").append(order);
    return collect_tracks(db, sql, params);
}

}  // namespace quorvel::core

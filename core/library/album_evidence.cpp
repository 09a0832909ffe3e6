/*
 * Reads tag columns by track or album id and upserts corrections by target and field. The
 * functions share only the connection passed in; storing a correction leaves the t_ columns alone,
 * so later reads still see the raw tags.
 */
#include "core/library/album_evidence.hpp"

#include "base/text/unicode.hpp"
#include "core/library/kv.hpp"

namespace quorvel::core {

std::optional<RawTags> track_raw_tags(Db& db, int64_t track_id) {
    auto st = db.prepare(
        "SELECT t_title, t_artist, t_album, t_album_artist, mb_release, t_year, folder, has_art, t_genre FROM tracks "
        "WHERE id=?");
    if (!st) return std::nullopt;
    st->bind(1, track_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    RawTags t;
    t.title = st->opt_text(0);
    t.artist = st->opt_text(1);
    t.album = st->opt_text(2);
    t.album_artist = st->opt_text(3);
    t.release_id = st->opt_text(4);
    if (auto y = st->opt_int64(5)) t.year = int32_t(*y);
    t.folder = st->is_null(6) ? std::string() : st->text(6);
    t.has_art = st->opt_int64(7).value_or(0) != 0;
    t.genre = st->opt_text(8);
    return t;
}

Result<std::vector<TrackFixRow>> album_track_fix_rows(Db& db, int64_t album_id) {
    std::vector<TrackFixRow> rows;
    auto st = db.prepare("SELECT tkey, t_artist, t_album FROM tracks WHERE album_id=?");
    if (!st) return std::unexpected(st.error());
    st->bind(1, album_id);
    while (true) {
        auto more = st->step();
        if (!more) {
            // Skipped keyless rows do not count: a failure after only those is returned as an
            // error, while after two kept rows the caller gets these two as a success.
            if (rows.empty()) return std::unexpected(more.error());
            break;
        }
        if (!*more) break;
        if (st->is_null(0)) continue;
        rows.push_back({st->text(0), st->opt_text(1), st->opt_text(2)});
    }
    return rows;
}

Status set_engine_correction(Db& db, std::string_view target, std::string_view field,
                             const std::optional<std::string>& value) {
    // Succeeds without clearing anything: an engine value stored earlier for the field stays.
    if (!value || text::is_blank(*value)) return {};
    // If marking fails, no correction is written; if the insert fails afterwards, the cost is a
    // needless rebuild.
    if (auto m = mark_rebuild_due(db); !m) return std::unexpected(m.error());
    // Origin is part of the conflict key, so another origin's row for the same field survives.
    auto st = db.prepare(
        "INSERT INTO corrections(target, field, value, origin) VALUES(?,?,?,'engine') "
        "ON CONFLICT(target, field, origin) DO UPDATE SET value=excluded.value");
    if (!st) return std::unexpected(st.error());
    return st->bind_all(target, field, *value).run();
}

}  // namespace quorvel::core

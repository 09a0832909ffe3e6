/*
 * Answers lookups by id, path or key with one query per call. Single columns go through query_row
 * or a hand-stepped statement, whole tracks through tracks_where. Functions that return a Result
 * report a failed read apart from a missing row, while track_path_by_id turns both into nothing.
 */
#include "core/library/lookup.hpp"

#include <sqlite3.h>

#include "core/library/sql.hpp"

namespace quorvel::core {

namespace {

std::optional<int64_t> integer_id(const Stmt& s) {
    // SQLite types each value, not the column, so the stored type is checked before int64 could
    // convert something else into a number.
    if (s.column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return s.int64(0);
}

// The row's id, flattened: no row and a non-integer id both give nothing.
Result<std::optional<int64_t>> id_where(Db& db, std::string_view sql, std::string_view value) {
    auto r = query_row(db, sql, integer_id, value);
    if (!r) return std::unexpected(r.error());
    // The outer optional is the row and the inner one its id; value_or folds them into one.
    return r->value_or(std::nullopt);
}

std::vector<Track> tracks_where(Db& db, std::string_view condition, std::string_view order, SqlValue param) {
    SqlValue params[] = {std::move(param)};
    return query_tracks(db, condition, order, params);
}

}  // namespace

Result<std::optional<int64_t>> track_id_by_path(Db& db, std::string_view path) {
    return id_where(db, "SELECT id FROM tracks WHERE path=? LIMIT 1", path);
}

Result<std::optional<int64_t>> track_id_by_tkey(Db& db, std::string_view tkey) {
    return id_where(db, "SELECT id FROM tracks WHERE tkey=? LIMIT 1", tkey);
}

Result<bool> has_track_path(Db& db, std::string_view path) {
    auto r = query_row(
        db, "SELECT 1 FROM tracks WHERE path=? LIMIT 1", [](const Stmt&) { return true; }, path);
    if (!r) return std::unexpected(r.error());
    return r->has_value();
}

std::optional<Track> track_by_id(Db& db, int64_t id) {
    auto rows = tracks_where(db, "t.id=?", "t.id", id);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<Track> album_tracks(Db& db, int64_t album_id) {
    // SQLite sorts NULL first, so a track without a number stands in as 9999 to come after the
    // numbered ones; file names settle ties.
    return tracks_where(db, "t.album_id=?", "COALESCE(t.t_disc,1), COALESCE(t.t_track,9999), t.file_name", album_id);
}

Result<std::optional<std::string>> track_lyrics(Db& db, int64_t track_id) {
    auto r = query_row(
        db, "SELECT t_lyrics FROM tracks WHERE id=?", [](const Stmt& s) { return s.opt_text(0); }, track_id);
    if (!r) return std::unexpected(r.error());
    // A NULL column and a missing row end up the same here; only a failed read is an error.
    return r->value_or(std::nullopt);
}

Result<std::optional<std::string>> album_art_file(Db& db, int64_t album_id) {
    auto r = query_row(
        db, "SELECT art_file FROM albums WHERE id=?", [](const Stmt& s) { return s.opt_text(0); }, album_id);
    if (!r) return std::unexpected(r.error());
    return r->value_or(std::nullopt);
}

std::optional<std::string> track_path_by_id(Db& db, int64_t track_id) {
    auto r = query_row(
        db, "SELECT path FROM tracks WHERE id=?", [](const Stmt& s) { return s.text(0); }, track_id);
    if (!r) return std::nullopt;
    // `*r` is still an optional, empty when no row matched.
    return *r;
}

Result<std::string> album_akey(Db& db, int64_t album_id) {
    auto st = db.prepare("SELECT akey FROM albums WHERE id=?");
    if (!st) return std::unexpected(st.error());
    st->bind(1, album_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // Here a missing row is an error, because the plain string result has no way to say "none".
    if (!*row) return fail("no album with id " + std::to_string(album_id));
    return st->text(0);
}

}  // namespace quorvel::core

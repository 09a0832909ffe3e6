/*
 * Reads the tracks table into two lists of plain rows, one to browse and one to match against.
 * Both functions prepare a SELECT, step it to its end and test each row's column types before
 * taking values, so a bad row costs only itself. The catalogue path is the stricter one: its texts
 * must also be valid UTF-8 and its small numbers must fit 32 bits. The readers address columns by
 * number, so a change to a SELECT list must be matched in the indexes that read it.
 */
#include "core/library/peer_files.hpp"

#include <sqlite3.h>

#include <climits>

#include "base/utf8.hpp"

namespace quorvel::core {

namespace {

// The stored type is tested before the read because SQLite converts a number to text on request;
// NULL fails the same test.
std::optional<std::string> text_col(const Stmt& s, int c) {
    if (s.column_type(c) != SQLITE_TEXT) return std::nullopt;
    std::string t = s.text(c);
    if (!is_valid_utf8(t)) return std::nullopt;
    return t;
}

std::optional<CatalogRow> catalog_row(const Stmt& s) {
    CatalogRow it;
    auto tkey = text_col(s, 0), title = text_col(s, 1), artist = text_col(s, 2), album = text_col(s, 3),
         akey = text_col(s, 4), codec = text_col(s, 7);
    if (!tkey || !title || !artist || !album || !akey || !codec) return std::nullopt;
    if (s.column_type(5) != SQLITE_INTEGER || s.column_type(6) != SQLITE_INTEGER) return std::nullopt;
    // True means the row may stay: NULL passes and leaves `out` empty. A value such as 2147483648
    // rejects the whole row, where the bare cast would wrap it to a negative number.
    auto opt32 = [&](int c, std::optional<int32_t>& out) {
        if (s.column_type(c) == SQLITE_NULL) return true;
        if (s.column_type(c) != SQLITE_INTEGER) return false;
        int64_t v = s.int64(c);
        if (v < INT32_MIN || v > INT32_MAX) return false;
        out = int32_t(v);
        return true;
    };
    if (!opt32(8, it.track) || !opt32(9, it.year)) return std::nullopt;
    it.tkey = std::move(*tkey);
    it.title = std::move(*title);
    it.artist = std::move(*artist);
    it.album = std::move(*album);
    it.akey = std::move(*akey);
    it.duration_ms = s.int64(5);
    it.size = s.int64(6);
    it.codec = std::move(*codec);
    return it;
}

}  // namespace

Result<std::vector<CatalogRow>> catalog_rows(Db& db) {
    // The LEFT JOIN keeps tracks without an album, and COALESCE gives them a text key, since
    // catalog_row would drop the row for a NULL.
    auto q = db.prepare(
        "SELECT t.tkey, t.title, t.artist, t.album, COALESCE(a.akey,''), t.duration_ms, t.size, t.codec, t.t_track, "
        "t.year FROM tracks t LEFT JOIN albums a ON a.id=t.album_id");
    if (!q) return std::unexpected(q.error());
    std::vector<CatalogRow> items;
    for (;;) {
        auto row = q->step();
        if (!row || !*row) break;
        if (auto it = catalog_row(*q)) items.push_back(std::move(*it));
    }
    return items;
}

Result<std::vector<PlanTrackRow>> plan_track_rows(Db& db) {
    std::vector<PlanTrackRow> local;
    auto st = db.prepare(
        "SELECT id, path, tkey, duration_ms, size, lossless, COALESCE(bitrate,0), title, artist, album, "
        "COALESCE(codec,''), COALESCE(t_title,''), COALESCE(t_artist,'') FROM tracks");
    if (!st) return std::unexpected(st.error());
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) {
            if (first) return std::unexpected(more.error());  // the query could not be started
            break;                                            // a later failing step ends the list
        }
        // An empty table ends here on its first step, giving an empty list and no error.
        if (!*more) break;
        bool readable = true;
        // Bitrate, codec and the two raw tags passed through COALESCE, so a NULL there still reads
        // as its type. A NULL in another column, such as lossless, skips the row.
        for (int c : {0, 3, 4, 5, 6}) readable = readable && st->column_type(c) == SQLITE_INTEGER;
        for (int c : {1, 2, 7, 8, 9, 10, 11, 12}) readable = readable && st->column_type(c) == SQLITE_TEXT;
        if (!readable) continue;
        PlanTrackRow r;
        r.id = st->int64(0);
        r.path = st->text(1);
        r.tkey = st->text(2);
        r.duration_ms = st->int64(3);
        r.size = st->int64(4);
        r.lossless = st->int64(5) != 0;
        r.bitrate = st->int64(6);
        r.title = st->text(7);
        r.artist = st->text(8);
        r.album = st->text(9);
        r.codec = st->text(10);
        r.tag_title = st->text(11);
        r.tag_artist = st->text(12);
        local.push_back(std::move(r));
    }
    return local;
}

}  // namespace quorvel::core

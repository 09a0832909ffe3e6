/*
 * Moves albums between cover states and metadata states with single UPDATE statements, and stores
 * the ranked cover candidates in a table of their own. An album is picked by albums_needing_meta,
 * marked through set_meta_state and ended by record_pass_cover, which puts it back among the due
 * ones or lets it rest. The rules on who may overwrite a cover sit in the WHERE clauses, so the
 * check and the write cannot be separated by another connection's change.
 */
#include "core/library/covers.hpp"

#include <sqlite3.h>

#include "base/log.hpp"

namespace quorvel::core {

// SQLite computes every SET expression from the row as it was, so the CASE sees the old meta_tries
// whatever the order of the assignments. After a failed pass, 3 tries give 3+1<5: "failed" with 4
// tries. The next gives 4+1=5, not below 5: "done" with 5 tries.
Result<bool> record_pass_cover(Db& db, int64_t album_id, const PassCover& cover, int64_t now_ms) {
    // A pass whose searches failed is a failed try while the back-off has tries left; the one
    // that would use up the last ends the album done instead, so that it is looked at again with
    // the re-check of done albums: searches that could not be made say nothing of the album.
    auto st = db.prepare(
        "UPDATE albums SET art_status=?1, art_file=?2, art_source=?3, art_score=?4, art_title=?5, "
        "art_rev=art_rev+1, meta_state=CASE WHEN ?6 AND meta_tries+1<?7 THEN 'failed' ELSE 'done' END, "
        "meta_tries=meta_tries+?6, meta_at=?8 WHERE id=?9 "
        "AND art_status NOT IN ('user','rejected') AND (NOT ?6 OR art_status IN ('pending','missing'))");
    if (!st) return std::unexpected(st.error());
    // Serves in the SQL both as a condition and as the amount added to meta_tries, so it has to be
    // exactly 0 or 1.
    const int64_t failed = cover.searches_failed ? 1 : 0;
    st->bind_all(cover.status, cover.file, cover.source, cover.score, cover.title, failed, kMetaTriesLimit, now_ms,
                 album_id);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // No row changed means the guard kept the stored cover, or the album is gone. The second
    // statement then ends the pass in the metadata columns alone, leaving the cover and art_rev as
    // they are.
    if (db.changes() > 0) return true;
    auto end = db.prepare(
        "UPDATE albums SET meta_state=CASE WHEN ?1 AND meta_tries+1<?2 THEN 'failed' ELSE 'done' END, "
        "meta_tries=meta_tries+?1, meta_at=?3 WHERE id=?4");
    if (!end) return std::unexpected(end.error());
    if (auto r = end->bind_all(failed, kMetaTriesLimit, now_ms, album_id).run(); !r) return std::unexpected(r.error());
    return false;
}

Status set_user_cover(Db& db, int64_t album_id, std::string_view file) {
    auto st = db.prepare(
        "UPDATE albums SET art_status='user', art_file=?, art_source='user', art_score=100, art_rev=art_rev+1 WHERE "
        "id=?");
    if (!st) return std::unexpected(st.error());
    return st->bind_all(file, album_id).run();
}

bool cover_settled_by_user(Db& db, int64_t album_id) {
    auto row = query_row(
        db, "SELECT art_status IN ('user','rejected') FROM albums WHERE id=?",
        [](const Stmt& s) { return s.int64(0) != 0; }, album_id);
    return row && row->value_or(false);
}

Status release_user_cover(Db& db, int64_t album_id) {
    // Only the status changes: art_file and art_source keep their values until a later write
    // replaces them. "pending" passes both cover guards of record_pass_cover, even for a pass
    // whose searches failed.
    auto st = db.prepare(
        "UPDATE albums SET art_status=CASE WHEN art_status IN ('user','rejected') THEN 'pending' ELSE art_status END "
        "WHERE id=?");
    if (!st) return std::unexpected(st.error());
    return st->bind_all(album_id).run();
}

Status set_meta_state(Db& db, int64_t album_id, std::string_view state, int64_t now_ms) {
    // The state is bound twice, once to store it and once to decide on the extra try. States other
    // than "failed" leave the count standing; the two requeue functions set it back to 0.
    auto st = db.prepare(
        "UPDATE albums SET meta_state=?, meta_tries=meta_tries+CASE WHEN ?='failed' THEN 1 ELSE 0 END, meta_at=? WHERE "
        "id=?");
    if (!st) return std::unexpected(st.error());
    return st->bind_all(state, state, now_ms, album_id).run();
}

Status release_queued_albums(Db& db) { return db.exec("UPDATE albums SET meta_state='new' WHERE meta_state='queued'"); }

Status requeue_albums_without_cover(Db& db) {
    return db.exec(
        "UPDATE albums SET meta_state='new', meta_tries=0 WHERE art_status IN ('missing','pending','proposed')");
}

Result<int64_t> requeue_unsettled_albums(Db& db) {
    if (auto r =
            db.exec("UPDATE albums SET meta_state='new', meta_tries=0 WHERE art_status NOT IN ('user','rejected')");
        !r)
        return std::unexpected(r.error());
    // Read straight after the UPDATE, since another write on the connection would replace the
    // count.
    return db.changes();
}

std::vector<int64_t> albums_needing_meta(Db& db, int64_t now_ms, int64_t limit) {
    std::vector<int64_t> ids;
    // With 1 try an album waits 60000*2 ms, two minutes; with 4 tries, sixteen. The literal 5 has
    // to stay equal to kMetaTriesLimit. A null meta_at counts as 0, long past. The first sort key
    // only puts "done" albums last: new and failed ones share the order by single and added_at.
    auto st = db.prepare_uncached(
        "SELECT id FROM albums WHERE meta_state='new'\n"
        "OR (meta_state='failed' AND meta_tries<5 AND COALESCE(meta_at,0) < ?1 - 60000*(1<<meta_tries))\n"
        "OR (meta_state='done' AND art_status IN ('missing','proposed') AND COALESCE(meta_at,0) < ?1 - ?3)\n"
        "ORDER BY meta_state='done', single, added_at DESC LIMIT ?2");
    if (!st) {
        log::error("quorvel_core::library", "SQL albums_needing_meta: {}", st.error().message);
        return ids;
    }
    st->bind(1, now_ms).bind(2, limit).bind(3, kRecheckMs);
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        if (st->column_type(0) != SQLITE_INTEGER) continue;
        ids.push_back(st->int64(0));
    }
    return ids;
}

Status replace_art_candidates(Db& db, int64_t album_id, std::span<const ArtCandidateRow> rows) {
    auto del = db.prepare("DELETE FROM art_candidates WHERE album_id=?");
    if (!del) return std::unexpected(del.error());
    // Empty rows stop here with the album's list cleared. An error further down returns at once,
    // with the delete and the earlier inserts already run.
    if (auto r = del->bind_all(album_id).run(); !r) return r;
    for (size_t rank = 0; rank < rows.size(); ++rank) {
        const ArtCandidateRow& a = rows[rank];
        auto ins = db.prepare(
            "INSERT OR REPLACE INTO art_candidates(album_id, rank, source, url, title, score, kind) "
            "VALUES(?,?,?,?,?,?,?)");
        if (!ins) return std::unexpected(ins.error());
        ins->bind_all(album_id, int64_t(rank), a.source, a.url, a.title, a.score, a.kind);
        if (auto r = ins->run(); !r) return r;
    }
    return {};
}

std::vector<ArtCandidateRow> art_candidates_of(Db& db, int64_t album_id) {
    std::vector<ArtCandidateRow> out;
    auto st = db.prepare("SELECT source, url, title, score, kind FROM art_candidates WHERE album_id=? ORDER BY rank");
    if (!st) return out;
    st->bind(1, album_id);
    while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        if (st->is_null(0) || st->is_null(1) || st->column_type(3) != SQLITE_INTEGER) continue;
        // Filled by position, so the SELECT's columns and the fields of ArtCandidateRow must keep
        // the same order.
        out.push_back({st->text(0), st->text(1), st->opt_text(2), st->int64(3), st->opt_text(4)});
    }
    return out;
}

bool is_stored_art_candidate(Db& db, std::string_view url) {
    auto row = query_row(
        db, "SELECT 1 FROM art_candidates WHERE url=? LIMIT 1", [](const Stmt&) { return true; }, url);
    return row && row->has_value();
}

std::optional<std::string> album_art_file_by_akey(Db& db, std::string_view akey) {
    // Albums may share a key; the null test passes over those without a file, so text(0) always
    // has a value to read.
    auto row = query_row(
        db, "SELECT art_file FROM albums WHERE akey=? AND art_file IS NOT NULL LIMIT 1",
        [](const Stmt& s) { return s.text(0); }, akey);
    if (!row) return std::nullopt;
    return *row;
}

}  // namespace quorvel::core

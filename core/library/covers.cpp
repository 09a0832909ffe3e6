#include "core/library/covers.hpp"

namespace quorvel::core {

Result<bool> record_pass_cover(Db& db, int64_t album_id, const PassCover& cover, int64_t now_ms) {
    auto st = db.prepare(
        "UPDATE albums SET art_status=?, art_file=?, art_source=?, art_score=?, art_title=?, art_rev=art_rev+1, "
        "meta_state='done', meta_at=? WHERE id=? AND art_status NOT IN ('user','rejected')");
    if (!st) return std::unexpected(st.error());
    st->bind_all(cover.status, cover.file, cover.source, cover.score, cover.title, now_ms, album_id);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    if (db.changes() > 0) return true;
    auto done = db.prepare("UPDATE albums SET meta_state='done', meta_at=? WHERE id=?");
    if (!done) return std::unexpected(done.error());
    if (auto r = done->bind_all(now_ms, album_id).run(); !r) return std::unexpected(r.error());
    return false;
}

Status set_user_cover(Db& db, int64_t album_id, std::string_view file) {
    auto st = db.prepare(
        "UPDATE albums SET art_status='user', art_file=?, art_source='user', art_score=100, art_rev=art_rev+1 WHERE id=?");
    if (!st) return std::unexpected(st.error());
    return st->bind_all(file, album_id).run();
}

}  // namespace quorvel::core

// Playlists: every change is a user operation, so it travels to the user's other devices. Each
// body holds the library lock from its first query to its last write.
#include "core/library/browse.hpp"
#include "core/library/playlists.hpp"
#include "core/library/user_ops.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/records/records.hpp"

namespace quorvel::desktop::commands {

CommandResult playlists(Call& c) {
    std::vector<core::PlaylistRow> rows;
    {
        auto lk = c.st.db.lock();
        rows = core::list_playlists(*lk);
    }
    return answer(rows);
}

CommandResult playlist_create(Call& c) {
    QV_ARG(name, std::string, "name");
    QV_ARG(kind, std::string, "kind");
    QV_OPT(rules, std::string, "rules");
    QV_ARG(ids, std::vector<int64_t>, "ids");
    auto lk = c.st.db.lock();
    auto id = core::create_playlist(*lk, name, kind, std::move(rules));
    if (!id) return answer_error(id.error().message);
    if (!ids.empty()) {
        auto added = core::playlist_add_tracks(*lk, *id, ids);
        if (!added) return answer_error(added.error().message);
    }
    return answer(*id);
}

CommandResult playlist_add(Call& c) {
    QV_ARG(id, std::string, "id");
    QV_ARG(ids, std::vector<int64_t>, "ids");
    auto lk = c.st.db.lock();
    auto added = core::playlist_add_tracks(*lk, id, ids);
    if (!added) return answer_error(added.error().message);
    return answer_null();
}

CommandResult playlist_delete(Call& c) {
    QV_ARG(id, std::string, "id");
    auto lk = c.st.db.lock();
    auto r = core::record_user_op(*lk, core::PlaylistDeleteOp{id});
    if (!r) return answer_error(r.error().message);
    return answer_null();
}

}  // namespace quorvel::desktop::commands

// Smart lists: a rule set (or a stored playlist) turned into tracks, shown or played.
#include "core/library/smart.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/bridge.hpp"
#include "desktop/commands/records.hpp"

namespace quorvel::desktop::commands {

CommandResult smart(Call& c) {
    QV_ARG(rules, core::SmartRules, "rules");
    std::vector<core::Track> list;
    {
        std::lock_guard lk(c.st.db.mu);
        list = core::smart_tracks(c.st.db.value, rules);
    }
    return answer(list);
}

CommandResult play_smart(Call& c) {
    QV_ARG(rules, core::SmartRules, "rules");
    QV_ARG(index, uint64_t, "index");
    std::vector<core::Track> list;
    {
        std::lock_guard lk(c.st.db.mu);
        list = core::smart_tracks(c.st.db.value, rules);
    }
    play_tracks(c.st, std::move(list), index, 0);
    return answer_null();
}

CommandResult playlist_tracks(Call& c) {
    QV_ARG(id, std::string, "id");
    std::vector<core::Track> list;
    {
        std::lock_guard lk(c.st.db.mu);
        core::Db& db = c.st.db.value;
        std::optional<std::string> kind, rules;
        if (auto st = db.prepare("SELECT kind, rules FROM playlists WHERE id=?")) {
            st->bind(1, id);
            if (auto row = st->step(); row && *row) {
                kind = st->opt_text(0);
                rules = st->opt_text(1);
            }
        }
        if (kind == "smart" && rules) {
            // Stored rules that no longer read give an empty list, never an error.
            if (auto parsed = core::parse_smart_rules(*rules)) list = core::smart_tracks(db, *parsed);
        } else {
            core::SqlValue p[] = {id};
            list = core::query_tracks(db,
                "t.id IN (SELECT MIN(t2.id) FROM playlist_items i JOIN tracks t2 ON t2.tkey=i.tkey "
                "WHERE i.playlist=?1 GROUP BY i.item)",
                "(SELECT MIN(i.pos) FROM playlist_items i WHERE i.playlist=?1 AND i.tkey=t.tkey)", p);
        }
    }
    return answer(list);
}

}  // namespace quorvel::desktop::commands

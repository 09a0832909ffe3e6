// Smart lists: a rule set (or a stored playlist) turned into tracks, shown or played.
#include "core/library/smart.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/bridge.hpp"
#include "desktop/records/records.hpp"

namespace quorvel::desktop::commands {

CommandResult smart(Call& c) {
    QV_ARG(rules, core::SmartRules, "rules");
    std::vector<core::Track> list;
    {
        // The lock ends with this block, so the answer is built without holding the library.
        auto lk = read_library(c.st);
        list = core::smart_tracks(*lk, rules);
    }
    return answer(list);
}

CommandResult play_smart(Call& c) {
    QV_ARG(rules, core::SmartRules, "rules");
    QV_ARG(index, uint64_t, "index");
    std::vector<core::Track> list;
    {
        auto lk = c.st.db.lock();
        list = core::smart_tracks(*lk, rules);
    }
    // The library lock is already released here. The index counts into the list as the rules give
    // it now, evaluated anew, not into the list an earlier smart call returned.
    play_tracks(c.st, std::move(list), index, 0);
    return answer_null();
}

CommandResult playlist_tracks(Call& c) {
    QV_ARG(id, std::string, "id");
    std::vector<core::Track> list;
    {
        // As in smart, only the query itself runs under the lock.
        auto lk = read_library(c.st);
        list = core::playlist_tracks(*lk, id);
    }
    return answer(list);
}

}  // namespace quorvel::desktop::commands

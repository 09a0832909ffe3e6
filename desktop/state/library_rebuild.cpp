/*
 * Opens a separate library connection for each rebuild and reads only the fixed `data_dir` from
 * the state, so the shared `db` lock is not taken here.
 */
#include "desktop/state/library_rebuild.hpp"

#include <mutex>

#include "base/log.hpp"
#include "core/library/db.hpp"
#include "core/scan/rebuild.hpp"
#include "desktop/state/app_state.hpp"

namespace quorvel::desktop {

Status rebuild_on_own_connection(AppState& st, RebuildWhen when) {
    static std::mutex one_at_a_time;
    std::lock_guard lk(one_at_a_time);
    auto db = core::open_library(st.data_dir / "library.db");
    if (!db) return std::unexpected(db.error());
    if (when == RebuildWhen::due) {
        // The value inside is dropped: success does not tell the caller whether anything was
        // rebuilt.
        auto rebuilt = core::rebuild_if_due(*db);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        return {};
    }
    return core::rebuild_library(*db);
}

void library_changed_by_sync(AppState& st) {
    if (auto r = rebuild_on_own_connection(st, RebuildWhen::due); !r)
        log::warn("quorvel_desktop::commands", "sincronía: reconstrucción: {}", r.error().message);
    // By now the rebuild's mutex and connection are released, so neither is held during the emit.
    emit_event(st, "library", json::Value::object());
}

}  // namespace quorvel::desktop

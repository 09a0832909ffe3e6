#include "desktop/threads/meta_worker.hpp"

#include <utility>

#include "base/time.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/threads/spawn.hpp"

namespace quorvel::desktop {

core::EngineHost engine_host(AppState& st) {
    AppState* s = &st;
    return core::EngineHost{
        .db_mu = st.db.mu,
        .db = st.db.value,
        .art_dir = st.art_dir,
        .sources = st.sources,
        .emit = [s](std::string_view event, const json::Value& payload) { emit_event(*s, event, payload); },
        .now_ms = [] { return now_ms(); },
        .rebuild = [s] { return commands::rebuild_on_own_connection(*s); },
    };
}

bool spawn_meta_worker(std::shared_ptr<AppState> st) {
    // A state without metadata sources (set-up tests) has nothing to identify with.
    if (!st->sources) return true;
    std::weak_ptr<AppState> weak = st;
    st.reset();
    auto body = [weak] {
        while (true) {
            std::shared_ptr<AppState> s = weak.lock();
            if (!s) return;
            core::EngineHost host = engine_host(*s);
            core::WorkerHooks hooks{
                .online =
                    [&s] {
                        std::lock_guard lk(s->settings.mu);
                        return s->settings.value.network != "never";
                    },
                .idle_wait = {},
                .stop = {},
            };
            if (core::meta_worker_cycle(host, hooks)) continue;
            // Idle: the wait holds the state (its wake signal lives there) for at most 20 s.
            s->meta_wake.wait_for(core::kMetaIdleWait);
        }
    };
    return bool(spawn_detached("quorvel-meta", 0, std::move(body)));
}

}  // namespace quorvel::desktop

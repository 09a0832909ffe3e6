#include "desktop/threads/meta_worker.hpp"

#include <utility>

#include "base/thread.hpp"
#include "base/time.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/threads/scan.hpp"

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
        .rebuild = [s] { return rebuild_on_own_connection(*s); },
    };
}

core::WorkerHooks meta_worker_hooks(const std::shared_ptr<AppState>& st) {
    std::weak_ptr<AppState> weak = st;
    return core::WorkerHooks{
        // A cycle holds the state (its passes use it); between cycles only `weak` is kept.
        .host = [weak]() -> std::shared_ptr<core::EngineHost> {
            std::shared_ptr<AppState> s = weak.lock();
            if (!s) return nullptr;
            struct Held {
                std::shared_ptr<AppState> st;
                core::EngineHost host;
            };
            auto held = std::make_shared<Held>(Held{s, engine_host(*s)});
            return std::shared_ptr<core::EngineHost>(held, &held->host);
        },
        .online =
            [weak] {
                std::shared_ptr<AppState> s = weak.lock();
                if (!s) return false;
                std::lock_guard lk(s->settings.mu);
                return s->settings.value.network != "never";
            },
        // The end of the state wakes this wait too.
        .idle_wait = [wake = st->meta_wake.waiter()](std::chrono::milliseconds d) { (void)wake.wait_for(d); },
        .stop = [weak] { return weak.expired(); },
        .disk_full =
            [weak](bool full) {
                std::shared_ptr<AppState> s = weak.lock();
                if (!s) return;
                s->disk_full.store(full);
                if (full) emit_event(*s, "disk-full", json::Value::object());
            },
    };
}

bool spawn_meta_worker(std::shared_ptr<AppState> st) {
    // A state without metadata sources (set-up tests) has nothing to identify with.
    if (!st->sources) return true;
    core::WorkerHooks hooks = meta_worker_hooks(st);
    st.reset();
    return bool(spawn_detached("quorvel-meta", 0, [hooks = std::move(hooks)] { core::meta_worker(hooks); }));
}

}  // namespace quorvel::desktop

/*
 * Connects the engine's metadata loop to the application state through callbacks, and starts the
 * thread that runs it. The loop asks these hooks for its host, network setting, pause and stop, so
 * changes in the state reach it without a restart. The callbacks hold plain pointers, so the state
 * must outlive them.
 */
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
        .db = st.db,
        .art_dir = st.art_dir,
        .sources = st.sources,
        .emit = [s](std::string_view event, const json::Value& payload) { emit_event(*s, event, payload); },
        .now_ms = [] { return now_ms(); },
        .rebuild = [s] { return rebuild_on_own_connection(*s); },
    };
}

// `stop` is captured by reference and must outlive the returned hooks.
core::WorkerHooks meta_worker_hooks(AppState& st, const StopSignal& stop) {
    AppState* s = &st;
    return core::WorkerHooks{
        .host = [s] { return std::make_shared<core::EngineHost>(engine_host(*s)); },
        .online =
            [s] {
                auto lk = s->settings.lock();
                return lk->network != "never";
            },
        // The owner's stop wakes this wait too.
        .idle_wait = [wake = st.meta_wake.waiter()](std::chrono::milliseconds d) { (void)wake.wait_for(d); },
        .stop = [&stop] { return stop.requested(); },
        // A scan wakes the worker once it has ended.
        .paused = [s] { return s->scanning.load(); },
        .disk_full =
            [s](bool full) {
                // The flag follows both values, but the page gets an event only for true.
                s->disk_full.store(full);
                if (full) emit_event(*s, "disk-full", json::Value::object());
            },
    };
}

bool spawn_meta_worker(std::shared_ptr<AppState> st) {
    // A state without metadata sources (set-up tests) has nothing to identify with.
    if (!st->sources) return true;
    // A shared pointer captured here would form a cycle, as the state owns this thread.
    AppState* s = st.get();
    return bool(st->threads.meta_worker.start(
        "quorvel-meta", 0, [s](const StopSignal& stop) { core::meta_worker(meta_worker_hooks(*s, stop)); }));
}

}  // namespace quorvel::desktop

/*
 * Runs one background loop with two jobs: handing queued folders to start_scan, and deciding when
 * the caller's pass function runs. Each wake-up drains the shared queue first, then considers a
 * pass only if a sync key is set. The timing state lives in the thread's own locals, and each lock
 * is released before the next step, so none is held here while a scan starts or a pass blocks.
 */
#include "desktop/threads/sync_monitor.hpp"

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/library/devices.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/threads/scan.hpp"

namespace quorvel::desktop {

void spawn_outbox_monitor(std::shared_ptr<AppState> st, SyncPassFn pass) {
    AppState* s = st.get();
    auto started =
        st->threads.sync_monitor.start("quorvel-sync", 0, [s, pass = std::move(pass)](const StopSignal& stop) {
            AppState& st = *s;
            using clock = std::chrono::steady_clock;
            // Until the first pass, the periodic one is due 20 s after start.
            auto last_pass = clock::now() - std::chrono::seconds(280);
            // When changes were first seen waiting since the last pass (`marked` says whether they were).
            bool marked = false;
            clock::time_point mark{};
            while (!stop.wait_for(std::chrono::seconds(5))) {
                if (!st.scanning.load()) {
                    std::vector<std::filesystem::path> paths;
                    {
                        auto lk = st.sync.lock();
                        // Swapping with an empty vector takes the whole queue in one step; while a
                        // scan runs, the paths stay queued for a later wake-up.
                        paths.swap(lk->pending_scan);
                    }
                    if (!paths.empty()) start_scan(st, paths);
                }
                {
                    auto lk = st.sync.lock();
                    if (!lk->sync_key) continue;
                }
                int64_t pending = 0;
                {
                    auto lk = st.db.lock();
                    pending = core::sync_outbox_size(*lk);
                }
                const auto now = clock::now();
                // Only the first sighting sets the mark, so a steady flow of changes cannot keep
                // postponing the pass.
                if (pending > 0 && !marked) {
                    marked = true;
                    mark = now;
                }
                const bool changed = marked && now - mark >= std::chrono::seconds(20);
                const bool periodic = now - last_pass >= std::chrono::seconds(300);
                if (!changed && !periodic) continue;
                // A pass due on both grounds counts as periodic and so includes discovery.
                pass(st, periodic);
                last_pass = clock::now();
                marked = false;
            }
        });
    if (!started)
        log::warn("quorvel_desktop", "no se puede iniciar el monitor de sincronía: {}", started.error().message);
}

}  // namespace quorvel::desktop

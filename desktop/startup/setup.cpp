/*
 * Brings the running program up around the shared state, in an order the later steps rely on. The
 * handle and the registered state come first, since events and handlers reach the program through
 * them; the tray, media controls and threads follow, then playback. A step that fails returns at
 * once and leaves the earlier ones in place. The threads come in through a table of functions, so
 * a caller can swap them.
 */
#include "desktop/startup/setup.hpp"

#include <utility>

#include "base/log.hpp"
#include "desktop/commands/sync_pass.hpp"
#include "desktop/handlers/handlers.hpp"
#include "desktop/lan/lan_service.hpp"
#include "desktop/player/player_bridge.hpp"
#include "desktop/session/session.hpp"
#include "desktop/shell/media_channel.hpp"
#include "desktop/startup/opened_files.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/managed_state.hpp"
#include "desktop/suggest/suggest.hpp"
#include "desktop/threads/meta_worker.hpp"
#include "desktop/threads/scan.hpp"
#include "desktop/threads/status.hpp"
#include "desktop/threads/sync_monitor.hpp"
#include "desktop/update/updater.hpp"

namespace quorvel::desktop {

namespace {

void start_suggest_thread(std::shared_ptr<AppState> st) {
    (void)start_suggestion_flush(st->threads.suggest, suggest_outbox(*st));  // a failure is logged
}

void start_checker(std::shared_ptr<AppState> st) {
    // The state owns this thread, so a strong reference here could keep the state from ever being
    // destroyed.
    std::weak_ptr<AppState> weak = st;
    (void)start_update_checker(  // a failure is logged
        st->threads.update_checker, st->updater,
        [weak] {
            auto s = weak.lock();
            if (!s) return false;
            // Read under the lock on each call, so the answer follows the setting as it is then.
            auto lk = s->settings.lock();
            return lk->auto_update;
        },
        [weak] {
            auto s = weak.lock();
            return s ? ui_language(*s) : std::string("en");
        });
}

}  // namespace

// Filled by position: several fields share one signature, so two entries swapped would still
// compile.
SetupThreads SetupThreads::real() {
    return {&spawn_status_thread,
            &spawn_initial_scan,
            &spawn_resume_session,
            &start_suggest_thread,
            &start_checker,
            &spawn_meta_worker,
            [](std::shared_ptr<AppState> st) {
                restart_lan(*st);
                spawn_outbox_monitor(st, [](AppState& s, bool discover) {
                    if (auto r = sync_pass(s, discover); !r)
                        log::debug("quorvel_desktop::commands", "sincronía: {}", r.error());
                });
            }};
}

Status setup_app(ManagedState& managed, const std::shared_ptr<AppState>& st, std::shared_ptr<AppHandle> app,
                 const std::vector<std::string>& args, const std::filesystem::path& cwd, const SetupThreads& threads) {
    {
        // emit_event sends nothing while this handle is null, so it is set before any thread
        // starts.
        auto lk = st->app.lock();
        (*lk) = app;
    }
    set_update_app(app);
    if (threads.suggest) threads.suggest(st);

    // Until this call, forward_opened_paths finds no state and drops a second launch.
    managed.manage(st);

    // The handlers hold the state weakly: the handle they live in is itself held by the state.
    std::weak_ptr<AppState> weak = st;
    auto tray = app->build_tray(
        tray_menu(*st),
        [weak](std::string_view id) {
            if (auto s = weak.lock()) on_tray_menu(*s, id);
        },
        [weak](const TrayIconEvent& e) {
            if (auto s = weak.lock()) on_tray_icon_event(*s, e);
        });
    if (!tray) return tray;

    auto media = app->start_media_controls([weak](MediaKey key, int64_t n) {
        if (auto s = weak.lock()) on_media_key(*s, key, n);
    });
    std::shared_ptr<MediaChannel> earlier;  // closes when its last owner lets go, after the lock
    {
        auto lk = st->media.lock();
        earlier = std::exchange(*lk, std::move(media));
    }

    // status, initial_scan and resume are called without a test for empty, so a custom table must
    // supply them; the others may be left empty.
    if (!threads.status(st)) return fail("no se puede iniciar el hilo de estado");
    if (threads.meta_worker && !threads.meta_worker(st)) return fail("no se puede iniciar el motor de metadatos");
    // The initial scan's thread builds the folder watcher first, off this thread.
    if (!threads.initial_scan(st)) return fail("no se puede iniciar el escaneo inicial");
    if (threads.lan) threads.lan(st);

    // Files on the command line win over the saved queue: with one playable file this returns 1
    // and the restore is skipped.
    size_t opened = open_files(*st, args, cwd);
    if (opened == 0) {
        bool restore;
        {
            // Copied out so that the settings lock is released before the resume thread starts.
            auto lk = st->settings.lock();
            restore = lk->restore_session;
        }
        if (restore && !threads.resume(st)) return fail("no se puede iniciar la restauración de la sesión");
    }
    // The update checker starts last; it decides from its environment switches whether to run.
    if (threads.update_checker) threads.update_checker(st);
    return {};
}

}  // namespace quorvel::desktop

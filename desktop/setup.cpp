#include "desktop/setup.hpp"

#include <utility>

#include "desktop/app_state.hpp"
#include "desktop/handlers.hpp"
#include "desktop/managed_state.hpp"
#include "desktop/opened_files.hpp"
#include "desktop/queue.hpp"
#include "desktop/scan_thread.hpp"
#include "desktop/session.hpp"

namespace quorvel::desktop {

Status setup_app(ManagedState& managed, const std::shared_ptr<AppState>& st, std::shared_ptr<AppHandle> app,
                 const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    {
        std::lock_guard lk(st->app.mu);
        st->app.value = app;
    }
    // The update component and the suggestion thread take their share of the handle here once
    // they exist (set_update_app, start_suggestion_flush).

    managed.manage(st);

    // The handlers live as long as the tray and the media thread: for the whole process.
    auto tray = app->build_tray(
        tray_menu(*st), [st](std::string_view id) { on_tray_menu(*st, id); },
        [st](const TrayIconEvent& e) { on_tray_icon_event(*st, e); });
    if (!tray) return tray;

    auto media = app->start_media_controls([st](MediaKey key, int64_t n) { on_media_key(*st, key, n); });
    {
        std::lock_guard lk(st->media.mu);
        st->media.value = std::move(media);  // an earlier channel closes with its last owner
    }

    // The status thread "quorvel-status" and the metadata worker start here once they exist.
    rewatch_folders(*st);
    if (!spawn_initial_scan(st)) return fail("no se puede iniciar el escaneo inicial");
    // The LAN service and the sync-outbox monitor "quorvel-sync" start here once they exist.

    size_t opened = open_files(*st, args, cwd);
    if (opened == 0) {
        bool restore;
        {
            std::lock_guard lk(st->settings.mu);
            restore = st->settings.value.restore_session;
        }
        if (restore && !spawn_resume_session(st)) return fail("no se puede iniciar la restauración de la sesión");
    }
    // The update checker starts last; it decides from its environment switches whether to run.
    return {};
}

}  // namespace quorvel::desktop

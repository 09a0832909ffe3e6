#include "desktop/setup.hpp"

#include <utility>

#include "desktop/app_state.hpp"
#include "desktop/handlers.hpp"
#include "desktop/managed_state.hpp"
#include "desktop/opened_files.hpp"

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

    // Background work in its order: status thread, metadata worker, folder watcher, initial
    // scan, LAN service, sync-outbox monitor (each joins here as it arrives).

    size_t opened = open_files(*st, args, cwd);
    if (opened == 0) {
        bool restore;
        {
            std::lock_guard lk(st->settings.mu);
            restore = st->settings.value.restore_session;
        }
        (void)restore;  // the thread "quorvel-resume" restores the saved queue paused
    }
    // The update checker starts last; it decides from its environment switches whether to run.
    return {};
}

}  // namespace quorvel::desktop

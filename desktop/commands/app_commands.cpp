// Folders, settings and the application's windows.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "core/library/covers.hpp"
#include "core/library/folders.hpp"
#include "core/scan/rebuild.hpp"
#include "core/scan/scan.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/bridge.hpp"
#include "desktop/lan/lan_service.hpp"
#include "desktop/locale/language.hpp"
#include "desktop/state/settings.hpp"
#include "sync/state/devices.hpp"

namespace quorvel::desktop::commands {

namespace {

// The platform text of this build wherever the wire carries one.
constexpr std::string_view kPlatform = "linux";

std::shared_ptr<AppHandle> app_handle(AppState& st) {
    auto lk = st.app.lock();
    return *lk;
}

}  // namespace

CommandResult add_folder(Call& c) {
    QV_ARG(path, std::string, "path");
    {
        auto lk = c.st.db.lock();
        auto r = core::add_library_folder(*lk, path, now_ms());
        if (!r) return answer_error(r.error().message);
    }
    start_scan(c.st, std::nullopt);
    return answer_null();
}

CommandResult remove_folder(Call& c) {
    QV_ARG(path, std::string, "path");
    {
        auto lk = c.st.db.lock();
        auto r = core::remove_library_folder_rows(*lk, path);
        if (!r) return answer_error(r.error().message);
    }
    rewatch_folders(c.st);
    // This command runs on the main thread: the rebuild, seconds on a large library, goes to a
    // thread and a connection of its own, and "library" follows when it is done.
    // The job runs on a worker of the state's own, so it holds the state only while it runs: a
    // job still queued when the threads stop is dropped, and a share of its own would keep the
    // state (which owns the queue) alive. A rebuild that never ran or was cut off at the end of
    // the process leaves the library marked as due, and the next start rebuilds it.
    std::weak_ptr<AppState> weak = c.st.shared_from_this();
    c.st.threads.rebuild.submit([weak] {
        std::shared_ptr<AppState> st = weak.lock();
        if (!st) return;
        if (auto r = rebuild_on_own_connection(*st); !r) {
            log::warn("quorvel_desktop", "reconstrucción tras quitar una carpeta: {}", r.error().message);
            return;
        }
        emit_event(*st, "library", json::Value::object());
    });
    return answer_null();
}

CommandResult rescan(Call& c) {
    start_scan(c.st, std::nullopt);
    return answer_null();
}

CommandResult settings_set(Call& c) {
    const json::Value* v = c.args.find("settings");
    if (!v) return answer_error(missing_key_text(c.name, "settings"));
    auto decoded = settings_from_value(*v);
    if (!decoded) return answer_error(invalid_args_text("settings", c.name, decoded.error().message));
    AppSettings next = std::move(*decoded);
    // A name of megabytes would be saved, sent to every peer in hello and refused by them.
    if (auto overlong = overlong_setting_text(next))
        return answer_error(invalid_args_text("settings", c.name, *overlong));

    AppSettings old;
    {
        auto lk = c.st.settings.lock();
        old = *lk;
    }
    // The page never holds the token, and the peer list, the sync folder and the sync mode are
    // changed natively (pairing, sync commands) while the page may hold an older copy: those
    // always stay as the native side has them.
    next.account_token = old.account_token;
    next.maker = old.maker;  // the page neither sees nor sets the maker's services
    next.peers = old.peers;
    next.sync_folder = old.sync_folder;
    next.sync_mode = old.sync_mode;
    {
        auto lk = c.st.settings.lock();
        (*lk) = next;
    }

    if (c.st.player) {
        c.st.player->set_volume(std::clamp(next.volume, 0.0f, 1.0f));
        c.st.player->send(audio::PlayerCommand::Settings{player_settings(c.st)});
    }
    // The new settings hold for this run whether or not they reach the file; a failed save is
    // answered once the rest has taken effect, and this answer is how the page hears of it.
    const Status saved = save_settings(c.st);
    if (!saved) (void)take_unsaved_notice(c.st);

    if (old.restore_session && !next.restore_session) clear_session(c.st);

    if (next.network != old.network) {
        if (next.network != "never") {
            auto lk = c.st.db.lock();
            // The setting itself is saved; albums left out only wait for their next turn.
            if (auto r = core::requeue_albums_without_cover(*lk); !r)
                log::warn("quorvel_desktop::commands", "settings_set: no se pueden reencolar los álbumes: {}",
                          r.error().message);
        }
        c.st.meta_wake.notify();
    }
    // The running LAN service reads its settings on every request: handing it the new ones once
    // is enough (switched off it answers "off"; switched on for the first time it starts). The
    // sync folder is kept as it was above: sync_folder_set hands it over itself.
    if (next.lan_enabled != old.lan_enabled || next.serve_files != old.serve_files ||
        next.device_name != old.device_name)
        restart_lan(c.st);
    // The group knows this computer's name from its now-playing record, which is otherwise
    // rewritten only while something plays (every 15 s, with the name in effect): the record a
    // pause left goes out with the new name, stamped anew so that every peer and the account's
    // copy take it as the newer record, as they take any later record. The stamp cannot start a
    // hand-off anywhere: a take-over is read from `handoff_from` and `handoff_at`, which stay as
    // they were (a peer that accepted that take-over already refuses it again), and a record that
    // says paused carries its position as it is, whatever its `at`.
    if (next.device_name != old.device_name) {
        auto lk = c.st.db.lock();
        if (auto np = sync::load_now_playing_local(*lk); np && !np->playing && np->device_name != next.device_name) {
            np->device_name = next.device_name;
            np->at = std::max(now_ms(), np->at + 1);
            sync::store_now_playing_local(*lk, *np);
        }
    }
    if (!saved) return answer_error(to_valid_utf8(saved.error().message));
    return answer_null();
}

CommandResult app_info(Call& c) {
    std::string lang = ui_language(c.st);
    std::string system = system_ui_language().value_or("en");
    AppSettings page = settings_for_page(c.st);
    json::Writer w;
    w.begin_object();
    w.key("version");
    w.string(kVersion);
    w.key("lang");
    w.string(lang);
    w.key("system_lang");
    w.string(system);
    w.key("os");
    w.string(kPlatform);
    w.key("data_dir");
    w.string(to_valid_utf8(c.st.data_dir.string()));
    w.key("settings");
    json::write(w, page);
    // Until the page has said it (notice_seen): a settings.json that could not be read (or whose
    // overlong texts read as their defaults) and where it is kept, or why it could not be moved.
    if (auto n = settings_notice(c.st)) {
        if (n->kept_as) {
            w.key(n->overlong ? "settings_overlong" : "settings_unreadable");
            w.string(to_valid_utf8(*n->kept_as));
        } else {
            w.key(n->overlong ? "settings_overlong_stays" : "settings_unreadable_stays");
            w.string(to_valid_utf8(n->keep_error));
        }
    }
    // Also once: a settings save that failed before the page asked (or while no page listened).
    if (auto unsaved = take_unsaved_notice(c.st)) {
        w.key("settings_unsaved");
        w.string(to_valid_utf8(*unsaved));
    }
    // While the metadata worker cannot store its findings for want of room.
    if (c.st.disk_full.load()) {
        w.key("disk_full");
        w.boolean(true);
    }
    w.key("library_damaged");
    {
        auto lk = c.st.library_damaged.lock();
        if (*lk)
            w.string(**lk);
        else
            w.null();
    }
    w.end_object();
    return w.take();
}

CommandResult notice_seen(Call& c) {
    QV_ARG(notice, std::string, "notice");
    if (!desktop::notice_seen(c.st, notice)) return answer_error(invalid_args_text("notice", c.name, notice));
    return answer_null();
}

CommandResult app_ready(Call& c) {
    if (c.window == "main") {
        page_listens(c.st);
        if (auto app = app_handle(c.st)) app->show_main_window();
    }
    return answer_null();
}

Status toggle_mini_window(AppState& st) {
    auto app = app_handle(st);
    if (!app) return fail("no window layer");
    if (app->has_window("mini")) return app->close_window("mini");
    return app->create_window("mini", "index.html#mini", kProductName, 380, 120);
}

CommandResult mini_toggle(Call& c) {
    auto r = toggle_mini_window(c.st);
    if (!r) return answer_error(r.error().message);
    return answer_null();
}

}  // namespace quorvel::desktop::commands

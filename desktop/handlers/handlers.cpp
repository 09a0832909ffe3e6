/*
 * Turns tray, window, media-key and exit events into player commands, window calls or the end of
 * the program. Playback requests go through `send`, while showing, hiding and quitting use a copy
 * of the application handle, and both do nothing when their target is absent. Tray labels come
 * from the locale tables, with fallbacks that always leave some text to show. Quitting from the
 * tray, or by closing the main window when it does not hide to the tray, saves the settings before
 * asking the application to exit.
 */
#include "desktop/handlers/handlers.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/locale/locale_table.hpp"
#include "desktop/session/session.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/managed_state.hpp"

namespace quorvel::desktop {

namespace {

// `id` is the text on_tray_menu compares against, so a changed id must change there too; `key` is
// looked up in the locale tables.
struct TrayEntry {
    std::string_view id;
    std::string_view key;
    std::string_view english;
};

// The menu in its order; entries without an id are separators.
constexpr std::array<TrayEntry, 8> kTrayMenu = {{
    {"toggle", "tray.playPause", "Play / pause"},
    {"prev", "tray.prev", "Previous"},
    {"next", "tray.next", "Next"},
    {"", "", ""},
    {"mini", "tray.mini", "Mini player"},
    {"show", "tray.show", "Show Quorvel"},
    {"", "", ""},
    {"quit", "tray.quit", "Quit"},
}};

// The stored handle, copied under the `app` lock. Calls on it are made after the lock is
// released: some of them (exit) run the exit hook at once, which emits events itself.
std::shared_ptr<AppHandle> app_handle(AppState& st) {
    auto lk = st.app.lock();
    return *lk;
}

void send(AppState& st, audio::PlayerCommand command) {
    if (st.player) st.player->send(std::move(command));  // dropped when the player is gone
}

// Gives nothing for an unknown language, a table that does not parse to an object, or a key that
// is missing or not a string. The table is parsed anew on each call.
std::optional<std::string> locale_string(std::string_view language, std::string_view key) {
    auto text = locale_text(language);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value* v = parsed->find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// The save comes first because exit can run the exit hook before it returns.
void save_settings_and_quit(AppState& st) {
    save_settings(st);
    if (auto app = app_handle(st)) app->exit(0);
}

}  // namespace

void show_main_window(AppState& st) {
    if (auto app = app_handle(st)) app->show_main_window();
}

// Tries the given language, then "en", then the built-in English, and last returns the key itself.
// The built-in text is used only when there is no "en" table: if that table exists but lacks
// "tray.quit", the label reads "tray.quit".
std::string tray_label_for(std::string_view language, std::string_view key) {
    for (std::string_view lang : {language, std::string_view("en")}) {
        if (auto s = locale_string(lang, key)) return *s;
    }
    // A build without the locale tables still shows English.
    if (!locale_text("en")) {
        for (const auto& e : kTrayMenu)
            if (!e.key.empty() && e.key == key) return std::string(e.english);
    }
    return std::string(key);
}

std::string tray_label(AppState& st, std::string_view key) { return tray_label_for(ui_language(st), key); }

std::vector<TrayItem> tray_menu(AppState& st) {
    // Asked once, so that each entry starts its lookup from the same language.
    std::string language = ui_language(st);
    std::vector<TrayItem> items;
    for (const auto& e : kTrayMenu) {
        if (e.id.empty()) {
            items.push_back({});
        } else {
            items.push_back({std::string(e.id), tray_label_for(language, e.key)});
        }
    }
    return items;
}

// True means the close request was turned into hiding the main window. Other windows, other
// events, a missing state and a real quit all give false.
bool on_window_event(const ManagedState& managed, std::string_view label, WindowEventKind event) {
    if (event != WindowEventKind::close_requested || label != "main") return false;
    auto st = managed.get();
    if (!st) return false;
    bool to_tray;
    {
        // The flag is copied out so that the settings lock is not held while saving, exiting or
        // hiding.
        auto lk = st->settings.lock();
        to_tray = lk->close_to_tray;
    }
    if (!to_tray) {
        // The exit hook then saves queue and position one last time.
        save_settings_and_quit(*st);
        return false;
    }
    if (auto app = app_handle(*st)) app->hide_window("main");
    return true;
}

// Expects the ids of kTrayMenu; an unknown one is ignored.
void on_tray_menu(AppState& st, std::string_view id) {
    if (id == "toggle") {
        send(st, audio::PlayerCommand::TogglePause{});
    } else if (id == "next") {
        send(st, audio::PlayerCommand::Next{});
    } else if (id == "prev") {
        send(st, audio::PlayerCommand::Previous{});
    } else if (id == "mini") {
        // The page's own button reports this failure; from the tray only the log can.
        if (auto r = commands::toggle_mini_window(st); !r)
            log::warn("quorvel_desktop", "mini reproductor: {}", r.error().message);
    } else if (id == "show") {
        show_main_window(st);
    } else if (id == "quit") {
        save_settings_and_quit(st);
    }
}

// Acts on the release of the left button, so the press before it does nothing.
void on_tray_icon_event(AppState& st, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left && event.released)
        show_main_window(st);
}

// `number` matters only to set_position, which passes it on as an absolute position, and to
// seek_by, which adds it to the current one.
void on_media_key(AppState& st, MediaKey key, int64_t number) {
    using C = audio::PlayerCommand;
    switch (key) {
        case MediaKey::play: send(st, C::Play{}); break;
        case MediaKey::pause: send(st, C::Pause{}); break;
        case MediaKey::stop: send(st, C::Pause{}); break;  // the queue and position stay
        case MediaKey::toggle: send(st, C::TogglePause{}); break;
        case MediaKey::next: send(st, C::Next{}); break;
        case MediaKey::previous: send(st, C::Previous{}); break;
        case MediaKey::set_position: send(st, C::Seek{number}); break;
        case MediaKey::seek_by: {
            if (!st.player) break;
            // Stops at the start of the track: at 3000 ms, a step of -5000 gives -2000 and so
            // seeks to 0. No upper limit is applied here.
            int64_t target = st.player->status().position_ms + number;
            send(st, C::Seek{target > 0 ? target : 0});
            break;
        }
        case MediaKey::raise: show_main_window(st); break;
        case MediaKey::quit:
            if (auto app = app_handle(st)) app->exit(0);
            break;
    }
}

void on_exit(AppState& st) { finish_session(st); }

}  // namespace quorvel::desktop

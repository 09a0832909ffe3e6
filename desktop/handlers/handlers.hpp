#pragma once
// What the window layer's events do to the application: closing the main window, the tray menu
// and icon, the operating system's media keys and the exit hook. All of it works over AppState
// and the AppHandle interface, so it runs and is tested without a display.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/handle.hpp"

namespace quorvel::desktop {

struct AppState;
class ManagedState;

// Shows, unminimises and focuses the main window; nothing while no handle is stored.
void show_main_window(AppState& st);

// The tray menu, in its order; an entry with an empty id is a separator.
std::vector<TrayItem> tray_menu(AppState& st);

// The label of a tray key ("tray.playPause" …) in the interface language, else in English,
// else the key itself. Labels come from the embedded locale tables; a build without them uses
// the English texts built in here.
std::string tray_label(AppState& st, std::string_view key);
// The same for a given language code (what tray_label does after asking ui_language).
std::string tray_label_for(std::string_view language, std::string_view key);

enum class WindowEventKind { close_requested, other };

// A window event as the window layer reports it. Returns true when the default handling must be
// prevented: a close request of "main" with close_to_tray on (the window is hidden instead).
// With close_to_tray off, it saves the settings and ends the application with status 0.
// Before the state is registered, nothing happens and the window closes normally.
bool on_window_event(const ManagedState& managed, std::string_view label, WindowEventKind event);

// A tray menu choice by item id: "toggle", "next", "prev", "mini", "show", "quit"; anything
// else does nothing.
void on_tray_menu(AppState& st, std::string_view id);

// A mouse event on the tray icon: only the release of a left click raises the main window.
void on_tray_icon_event(AppState& st, const TrayIconEvent& event);

// A media key from the media-controls thread; `number` is the position (set_position) or the
// signed offset (seek_by) in milliseconds.
void on_media_key(AppState& st, MediaKey key, int64_t number);

// The application is exiting: a last forced save of queue and position, then the now-playing
// record is marked as not playing.
void on_exit(AppState& st);

}  // namespace quorvel::desktop

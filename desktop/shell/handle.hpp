#pragma once
// What the running application offers the rest of the program once the window layer exists:
// events to every window, the main window, and quitting. The window layer implements it; tests
// use a recording one.
//
// Threads: the event, window and exit members may be called from any thread, holding any
// lock, and never wait: on the main thread they act at once, from any other the window layer
// hands them to its main loop. The window members answer what the layer knows at the call (a
// window asked for is made later when called off the main thread).
// build_tray and start_media_controls are called once, on the main thread, by the set-up step.
// No member calls back into the application state.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace quorvel::desktop {

struct MediaChannel;  // sending end towards the media-controls thread

// One entry of the tray menu; an empty id is a separator.
struct TrayItem {
    std::string id;
    std::string label;
};

// A mouse event on the tray icon.
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
    enum class Button { left, right, middle } button = Button::left;
    bool released = false;  // for clicks: the button went up
};

// Media keys as the operating system's media controls report them.
enum class MediaKey { play, pause, toggle, next, previous, stop, set_position, seek_by, raise, quit };

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends the event with its payload to every window of the interface; failures are ignored.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    // The same with a payload already encoded, for records whose keys keep their declared
    // order (a Value prints its keys in byte order). The window layer passes the text through.
    virtual void emit_json(std::string_view event, std::string_view json_text) {
        if (auto v = json::parse(json_text)) emit(event, *v);
    }
    virtual void show_main_window() = 0;
    // Ends the application with the given exit status.
    virtual void exit(int code) = 0;

    // Windows by label, for the mini player. A layer without windows has none and can make none.
    virtual bool has_window(std::string_view) { return false; }
    virtual Status close_window(std::string_view label) { return fail("no window " + std::string(label)); }
    // A window showing `page` of the application ("index.html#mini") at an inner size in
    // logical pixels.
    virtual Status create_window(std::string_view label, std::string_view /*page*/, std::string_view /*title*/,
                                 double /*width*/, double /*height*/) {
        return fail("cannot create window " + std::string(label));
    }
    // Hides a window (close to tray); a missing window or a failure is ignored.
    virtual void hide_window(std::string_view) {}

    // Builds and shows the tray icon "main" (tooltip "Quorvel", the default window icon, a left
    // click does not open the menu) with `menu`; menu choices go to `on_menu` with the item id,
    // mouse events on the icon to `on_icon`. Both are called on the main thread.
    virtual Status build_tray(const std::vector<TrayItem>& /*menu*/,
                              std::function<void(std::string_view id)> /*on_menu*/,
                              std::function<void(const TrayIconEvent&)> /*on_icon*/) {
        return fail("no tray");
    }
    // Starts the media-controls thread "quorvel-media" (display name "Quorvel", the main
    // window's native handle where one exists); keys go to `on_key`. Returns the sending end of
    // its channel, or null when the thread cannot be started.
    virtual std::shared_ptr<MediaChannel> start_media_controls(std::function<void(MediaKey, int64_t)> /*on_key*/) {
        return nullptr;
    }
};

}  // namespace quorvel::desktop

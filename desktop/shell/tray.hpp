#pragma once
// The tray icon (StatusNotifier through Ayatana AppIndicator) with the program's menu.
// No GTK types here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop::shell {

struct TrayOptions {
    std::string id = "main";
    std::string tooltip = "Quorvel";
    std::string icon = "audio-x-generic";  // icon theme name or an image path
    // Label text for a key ("tray.playPause", ...); asked once per item when the tray is built.
    std::function<std::string(std::string_view key)> label;
    // The chosen item's id: "toggle", "prev", "next", "mini", "show" or "quit". Main thread.
    std::function<void(std::string_view id)> on_menu;
};

// Menu in order: toggle, prev, next, separator, mini, show, separator, quit.
// Desktops that show StatusNotifier items open the menu on a click; there is no separate
// left-click event on this platform.
class Tray {
public:
    // Main thread, with GTK running (inside the application's setup).
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::desktop::shell
